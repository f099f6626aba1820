// Scenario runs: event order, regular interrupts, link delays, the end of a run, script nodes,
// output files and scenario errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/kernel_ops.h"
#include "kernel/driver.h"
#include "kernel/simulation.h"
#include "kernel/stop_request.h"
#include "scenario/scenario_loader.h"
#include "scenario/script_sends.h"
#include "scenario/star_scenario.h"

namespace {

// ---- A recording model: logs every invocation; ends the run at the tick its "end at" names ----

struct Invocation {
    double time;
    // The node's id, which follows its position in sc.nodes: the tests expect 0 for the first node
    // listed.
    int node;
    int type;
    // Read on every invocation, but the tests look at it only where type is OPC_INTRPT_STRM.
    int stream;
};
// Global because the step function is a plain function with no argument to carry a log. It
// outlives a Simulation, so it has to be cleared before each run whose entries are checked; run()
// does that, and a test that builds its own Simulation must do it itself.
std::vector<Invocation> invocations;

// State of one recorder node, reached through op_sv_ptr(). It is sized in recorder_init, allocated
// in recorder_alloc and freed in recorder_terminate.
struct RecorderBlock {
    // Tick count at which the node ends the run; -1 means no such tick, as ticks only counts
    // upwards from zero.
    int end_at;
    int ticks;
    Stathandle stat;
};

// Logs first and branches afterwards, so interrupts it does nothing else with, such as packet
// arrivals, are in the log too. It never takes an arriving packet, which the test of unread
// packets depends on.
void recorder_step() {
    auto* b = static_cast<RecorderBlock*>(op_sv_ptr());
    const int type = prim_intrpt_type();
    invocations.push_back({prim_sim_time(), prim_id_self(), type, prim_intrpt_strm()});
    if (type == OPC_INTRPT_BEGSIM) {
        // The result of the attribute call below is ignored, so the default must be in place first
        // for nodes that have no "end at". ticks is not set here: the count relies on the block
        // starting out zeroed.
        b->end_at = -1;
        prim_ima_obj_attr_get(prim_id_self(), "end at", &b->end_at);
        b->stat = prim_stat_reg("ticks", OPC_STAT_INDEX_NONE, OPC_STAT_LOCAL);
    } else if (type == OPC_INTRPT_REGULAR) {
        ++b->ticks;
        prim_stat_write(b->stat, b->ticks);
        // Ticks are counted from 1, so "end at" 3 with an interval of 1.0 ends the run at time
        // 3.0. The tick's statistic is already written by then.
        if (b->ticks == b->end_at) {
            prim_sim_end("recorder gives up:", "second line");
        }
    }
}
// Gives the object type that recorder_alloc later receives. The size must be that of
// RecorderBlock, because recorder_step casts the state pointer to it.
VosT_Obtype recorder_init(int* init_block) {
    *init_block = 0;
    return Vos_Define_Object_Prstate("proc state vars (recorder)", sizeof(RecorderBlock));
}
VosT_Address recorder_alloc(VosT_Obtype type, int) {
    return Vos_Alloc_Object(type);
}
// Returns the block from recorder_alloc; op_sv_ptr() still gives this node's own block at
// terminate.
void recorder_terminate() {
    Vos_Poolmem_Dealloc(op_sv_ptr());
}

// Options that make the model name "recorder" known to a run. The "script" and "megaco_hub_node"
// models are used by the tests without being registered here. Tests add output files, bounds or an
// earlier end to the returned copy.
kv::RunOptions options() {
    kv::RunOptions o;
    o.local_models.emplace_back(
        "recorder", kv::ModelEntryPoints{recorder_step, recorder_init, recorder_alloc, nullptr,
                                         nullptr, recorder_terminate});
    return o;
}

// Without an interval the node gets no regular interrupts, only its begin and whatever arrives
// over links.
kv::NodeSpec node(std::string name, std::string model, std::optional<double> interval = {},
                  kv::AttrMap attributes = {}) {
    kv::NodeSpec n;
    n.name = std::move(name);
    n.model = std::move(model);
    n.interval = interval;
    n.attributes = std::move(attributes);
    return n;
}

// The streams are the output streams at the a end and the b end. With the defaults, 10 Mbit/s and
// 1 ms, a packet of 80 bits takes 8 us to transmit and arrives 1.008 ms after an idle link accepts
// it.
kv::LinkSpec link(std::string a, std::string b, int a_stream = 0, int b_stream = 0,
                  double data_rate = 10e6, double delay = 0.001) {
    kv::LinkSpec l;
    l.a = std::move(a);
    l.b = std::move(b);
    l.a_stream = a_stream;
    l.b_stream = b_stream;
    l.data_rate = data_rate;
    l.delay = delay;
    return l;
}

kv::ScriptSend send(double at, std::string to, std::string text) {
    return kv::ScriptSend{at, std::move(to), std::move(text), 0};
}

// Only builds a path and creates nothing. The process id keeps test processes running at the same
// time from sharing a file; within one process the name must differ or the file be removed between
// uses.
std::filesystem::path temp_file(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("kv_" + std::to_string(::getpid()) + "_" + name);
}

// A file that can't be opened gives an empty string, so a missing output shows up as a failed
// comparison in the caller.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every number that follows `key` in the text, in order.
std::vector<double> numbers_after(const std::string& text, const std::string& key) {
    std::vector<double> out;
    for (std::size_t pos = text.find(key); pos != std::string::npos;
         pos = text.find(key, pos + 1)) {
        // stod reads the longest number at the start of the rest and ignores what comes after it,
        // so a comma or brace following the value does no harm. It throws if no number follows the
        // key.
        out.push_back(std::stod(text.substr(pos + key.size())));
    }
    return out;
}

// Runs a scenario built by hand, its script nodes' sends added as their attributes first.
kv::RunResult run(kv::Scenario sc, kv::RunOptions o = options()) {
    // sc is taken by value, so the attributes added below stay in this copy and a test can run or
    // alter its own scenario again. The sends have to be added before the Simulation is built from
    // it.
    invocations.clear();
    kv::add_script_sends(sc);
    kv::Simulation sim(sc, o);
    return sim.run();
}

TEST(Simulation, BeginInterruptsFirstThenEqualTimesInScheduleOrder) {
    kv::Scenario sc;
    sc.duration = 1.0;
    // At 0.5 both a and b tick. a's tick was scheduled at time 0 and b's at 0.25, after b's first
    // tick, so a goes first. At 1.0 a's was scheduled at 0.5 and b's at 0.75, which gives the same
    // order.
    sc.nodes = {node("a", "recorder", 0.5), node("b", "recorder", 0.25), node("c", "recorder")};
    const kv::RunResult r = run(sc);
    std::vector<std::tuple<double, int, int>> got;
    for (const Invocation& i : invocations) {
        got.emplace_back(i.time, i.node, i.type);
    }
    const std::vector<std::tuple<double, int, int>> expected{
        {0.0, 0, OPC_INTRPT_BEGSIM},   {0.0, 1, OPC_INTRPT_BEGSIM},  {0.0, 2, OPC_INTRPT_BEGSIM},
        {0.25, 1, OPC_INTRPT_REGULAR}, {0.5, 0, OPC_INTRPT_REGULAR}, {0.5, 1, OPC_INTRPT_REGULAR},
        {0.75, 1, OPC_INTRPT_REGULAR}, {1.0, 0, OPC_INTRPT_REGULAR}, {1.0, 1, OPC_INTRPT_REGULAR},
    };
    EXPECT_EQ(got, expected);
    // Three begins, two ticks of a and four of b make 9 events; ticks exactly at the end of the
    // run are included.
    EXPECT_EQ(r.events, expected.size());
    EXPECT_EQ(r.sim_time, 1.0);
    EXPECT_FALSE(r.ended_by_model);
}

TEST(Simulation, RegularInterruptsComeAtMultiplesOfTheIntervalWithoutDrift) {
    kv::Scenario sc;
    sc.duration = 100.0;
    sc.nodes = {node("a", "recorder", 0.1)};
    run(sc);
    ASSERT_EQ(invocations.size(), 1u + 1000u);  // 0.1 * 1000 == 100.0 runs too
    for (std::size_t k = 1; k < invocations.size(); ++k) {
        // The comparison is exact on purpose. Adding 0.1 a thousand times would build up rounding
        // error and miss 100.0, while the product k * 0.1 is rounded only once per tick.
        ASSERT_EQ(invocations[k].time, static_cast<double>(k) * 0.1) << "tick " << k;
    }
}

// Ticks are counted as k x interval; one that lands past the end only through rounding (0.1 x 7
// is 0.7000000000000001) still runs, one that is really past it does not.
TEST(Simulation, TheLastTickRunsWhenRoundingPutsItJustPastTheEnd) {
    struct Case {
        double interval;
        double duration;
        // When set, it ends the run in place of the duration, as in the case with duration 5.0 and
        // until 0.7, which gives 7 ticks.
        std::optional<double> until;
        std::size_t ticks;
    };
    // 0.65 allows 6 ticks because the seventh, near 0.7, is really late. A duration of 0.0 leaves
    // only the begin interrupt, and an interval equal to the duration gives exactly one tick.
    const Case cases[] = {
        {0.1, 0.7, {}, 7},    {0.1, 0.65, {}, 6},   {0.1, 0.7000001, {}, 7},
        {0.1, 100.0, {}, 1000}, {0.02, 11.98, {}, 599}, {0.1, 5.0, 0.7, 7},
        {0.1, 0.0, {}, 0},    {0.7, 0.7, {}, 1},
    };
    for (const Case& c : cases) {
        kv::Scenario sc;
        sc.duration = c.duration;
        sc.nodes = {node("a", "recorder", c.interval)};
        kv::RunOptions o = options();
        o.until = c.until;
        const kv::RunResult r = run(sc, o);
        // The extra one is the begin interrupt, which is also why the loop below starts at index
        // 1.
        EXPECT_EQ(invocations.size(), 1 + c.ticks)
            << "interval " << c.interval << ", duration " << c.duration;
        for (std::size_t k = 1; k < invocations.size(); ++k) {
            // A last tick let through by the rounding rule keeps its own time and is not pulled
            // back to the end. For 0.1 and 0.7 the model sees 0.7000000000000001, while the run
            // reports 0.7.
            EXPECT_EQ(invocations[k].time, static_cast<double>(k) * c.interval);
        }
        EXPECT_EQ(r.sim_time, c.until.value_or(c.duration));
    }
}

// Two hubs wired into a loop with no delay and a rate at which transmission rounds to nothing:
// the packet circles at one simulated time. The bound of events at one time ends the run, says
// so and names the hubs; with a higher bound the same run goes further before it ends.
TEST(Simulation, AZeroTimeLoopEndsTheRunNamingItsNodes) {
    kv::Scenario sc;
    sc.duration = 5.0;
    kv::NodeSpec s = node("s", "script");
    s.sends = {send(1.0, "10.0.0.2", "round and round")};
    sc.nodes = {node("hub-a", "megaco_hub_node"), node("hub-b", "megaco_hub_node"), s,
                node("t", "recorder", 0.5)};
    // The link from s keeps the defaults: 15 characters make 32 + 16 * 8 = 160 bits, or 16 us, so
    // the packet reaches hub-a at 1.001016. Between the hubs 160 / 1e300 s is far too small to
    // change a time near 1.
    sc.links = {link("s", "hub-a", 0, 0), link("hub-a", "hub-b", 1, 1, 1e300, 0.0)};
    for (const std::uint64_t bound : {std::uint64_t{100}, std::uint64_t{5000}}) {
        kv::RunOptions o = options();
        o.max_events_per_instant = bound;
        o.until = 3.0;  // does not help: time never gets there
        testing::internal::CaptureStderr();
        const kv::RunResult r = run(sc, o);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r.zero_time_loop) << bound;
        EXPECT_GT(r.sim_time, 1.001);  // where the packet reached the hubs: 1 ms from s
        EXPECT_LT(r.sim_time, 1.002);
        EXPECT_NE(err.find("zero-time loop: more than " + std::to_string(bound) + " events"),
                  std::string::npos)
            << err;
        // Only the two hubs may be named: s and t also had events in this run, but not in the
        // loop.
        EXPECT_NE(err.find("among nodes \"hub-a\", \"hub-b\";"), std::string::npos) << err;
        ASSERT_FALSE(r.end_lines.empty());
        EXPECT_EQ(r.end_lines.back().text, "zero-time loop among nodes \"hub-a\", \"hub-b\"");
        // The begin interrupts, the ticks at 0.5 and 1.0, the send, then the packet's hops at
        // one time up to the bound.
        EXPECT_LE(r.events, 4 + 2 + 1 + bound + 1);
        // The bound counts events at one simulated time, not in the whole run, so the total is at
        // least the bound and only a few events above it.
        EXPECT_GE(r.events, bound);
    }
    // Hundreds of events at one time are normal (nodes that tick together): no loop there.
    kv::Scenario many;
    many.duration = 1.0;
    for (int i = 0; i < 300; ++i) {
        many.nodes.push_back(node("n" + std::to_string(i), "recorder", 0.5));
    }
    kv::RunOptions o = options();
    // The bound is set to exactly the number of events at one time, 300 at each of 0, 0.5 and 1.0.
    // Only more than the bound counts as a loop, so the run completes with 3 * 300 = 900 events.
    o.max_events_per_instant = 300;
    const kv::RunResult r = run(many, o);
    EXPECT_FALSE(r.zero_time_loop);
    EXPECT_EQ(r.events, 900u);
}

TEST(Simulation, AStopRequestedBeforeTheRunEndsItAtTheFirstTimeStep) {
    kv::Scenario sc;
    sc.duration = 1.0;
    sc.nodes = {node("a", "recorder", 0.5)};
    invocations.clear();
    kv::Simulation sim(sc, options());
    // The request comes after construction and before run(), so the run finds it at its first time
    // step. Not even the begin interrupts are executed, which is why the log must stay empty.
    kv::request_stop();
    const kv::RunResult r = sim.run();
    // The flag is global to the process. Left set, it would also stop the runs of the tests that
    // follow.
    kv::stop_requested.store(false);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(r.sim_time, 0.0);
    EXPECT_TRUE(invocations.empty());
}

TEST(Simulation, SimEndStopsAfterTheCurrentInvocation) {
    kv::Scenario sc;
    sc.duration = 10.0;
    // a ends at its third tick (t = 3); b's tick at the same time was scheduled later.
    sc.nodes = {node("a", "recorder", 1.0, {{"end at", std::int64_t{3}}}),
                node("b", "recorder", 1.0)};
    const kv::RunResult r = run(sc);
    ASSERT_FALSE(invocations.empty());
    EXPECT_EQ(invocations.back().time, 3.0);
    // The last entry is a's tick at 3.0. b's tick at that same time is never executed, so ending
    // the run doesn't finish the events that are still due at the current time.
    EXPECT_EQ(invocations.back().node, 0);
    EXPECT_TRUE(r.ended_by_model);
    EXPECT_EQ(r.sim_time, 3.0);
    // The strings passed to prim_sim_end become separate lines, each with the node and time of the
    // call.
    ASSERT_EQ(r.end_lines.size(), 2u);
    EXPECT_EQ(r.end_lines[0].node, "a");
    EXPECT_EQ(r.end_lines[0].text, "recorder gives up:");
    EXPECT_EQ(r.end_lines[1].text, "second line");
    EXPECT_EQ(r.end_lines[1].time, 3.0);
}

TEST(Simulation, LinkDelayIsTransmissionQueuedFifoPlusPropagation) {
    // 1000 bit/s, 0.5 s propagation; "abc" travels as 32 + (3 + 1) * 8 = 64 bits = 0.064 s.
    kv::Scenario sc;
    sc.duration = 10.0;
    kv::NodeSpec a = node("a", "script");
    // The first packet occupies the link from 1.0 to 1.064 and the second until 1.128. The third,
    // sent at 1.03, waits for that and is through at 1.192. By 3.0 the link is idle, so the fourth
    // starts at once. Each then needs another 0.5 s to arrive.
    a.sends = {send(1.0, "10.0.0.2", "abc"), send(1.0, "10.0.0.2", "abc"),
               send(1.03, "10.0.0.2", "abc"), send(3.0, "10.0.0.2", "abc")};
    sc.nodes = {a, node("b", "script")};
    sc.links = {link("a", "b", 0, 0, 1000.0, 0.5)};
    kv::RunOptions o = options();
    o.messages_file = temp_file("delay.jsonl");
    // Script nodes print the texts they receive; this output is captured only to keep it out of
    // the test log.
    testing::internal::CaptureStdout();
    run(sc, o);
    testing::internal::GetCapturedStdout();
    // The Simulation is local to run() and has been destroyed by now, so the log is read after its
    // writer is gone.
    const std::string log = slurp(*o.messages_file);
    std::filesystem::remove(*o.messages_file);
    const std::vector<double> arrivals = numbers_after(log, "\"arrival_time\":");
    ASSERT_EQ(arrivals.size(), 4u);
    // Arrival times are sums of rounded terms, so these checks allow a few units in the last
    // place, unlike the exact ones on tick times.
    EXPECT_DOUBLE_EQ(arrivals[0], 1.564);  // idle link
    EXPECT_DOUBLE_EQ(arrivals[1], 1.628);  // queued behind the first
    EXPECT_DOUBLE_EQ(arrivals[2], 1.692);  // sent at 1.03, starts when the second is through
    EXPECT_DOUBLE_EQ(arrivals[3], 3.564);  // idle again
    EXPECT_EQ(numbers_after(log, "\"size_bits\":"), std::vector<double>(4, 64.0));
}

TEST(Simulation, ScriptNodesExchangeTextsThroughTheHub) {
    kv::Scenario sc;
    sc.duration = 5.0;
    kv::NodeSpec a = node("a", "script");
    a.sends = {send(1.0, "10.0.0.2", "hello"), send(2.0, "192.168.7.0", "to nowhere")};
    kv::NodeSpec b = node("b", "script");
    // Quotes and a newline check the escaping in the message log. The text has 9 characters, so it
    // travels as 32 + 10 * 8 = 112 bits, 11.2 us per hop. Two hops bring it in at 2.5020224,
    // printed as 2.502022.
    b.sends = {send(2.5, "10.0.0.1", "say \"hi\"\n")};
    sc.nodes = {node("hub", "megaco_hub_node"), a, b};
    sc.links = {link("a", "hub", 0, 0), link("b", "hub", 0, 1)};
    kv::RunOptions o = options();
    o.messages_file = temp_file("relay.jsonl");
    o.fingerprint = true;
    testing::internal::CaptureStdout();
    const kv::RunResult r = run(sc, o);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string log = slurp(*o.messages_file);
    std::filesystem::remove(*o.messages_file);
    // "hello": 32 + 48 = 80 bits, 8 us per hop at 10 Mbit/s, plus 1 ms per hop.
    EXPECT_EQ(out, "1.002016 b\nhello\n2.502022 a\nsay \"hi\"\n");
    EXPECT_NE(
        log.find("\"from\":\"hub\",\"to\":\"a\",\"in_stream\":0,\"format\":\"megaco_pkt_v0\","
                 "\"inner_format\":\"NONE\",\"size_bits\":112,\"text\":\"say \\\"hi\\\"\\n\"}"),
        std::string::npos)
        << log;
    // The packet for an address ending in .0 leaves the hub on stream -1: reported, released.
    EXPECT_EQ(r.unconnected_sends, 1u);
    // A packet sent on a stream with no link is counted but doesn't end the run.
    EXPECT_FALSE(r.ended_by_model);
    ASSERT_GE(r.summary_lines.size(), 2u);
    EXPECT_EQ(r.summary_lines[0],
              "script node \"a\" received 1 message, 0 voice packets, 0 other packets");

    testing::internal::CaptureStdout();
    const kv::RunResult again = run(sc, o);
    testing::internal::GetCapturedStdout();
    std::filesystem::remove(*o.messages_file);
    // Same scenario and options, so the fingerprint must repeat exactly.
    EXPECT_EQ(again.fingerprint, r.fingerprint);
    // nodes[1] is a, as the hub comes first. Only the time of one send changes, and that alone has
    // to alter the fingerprint.
    sc.nodes[1].sends[0].at = 1.5;
    testing::internal::CaptureStdout();
    const kv::RunResult moved = run(sc, o);
    testing::internal::GetCapturedStdout();
    std::filesystem::remove(*o.messages_file);
    EXPECT_NE(moved.fingerprint, r.fingerprint);
}

TEST(Simulation, StatisticsStreamToCsvAndSummarise) {
    kv::Scenario sc;
    sc.duration = 3.0;
    sc.nodes = {node("a", "recorder", 1.0)};
    kv::RunOptions o = options();
    o.stats_file = temp_file("stats.csv");
    const kv::RunResult r = run(sc, o);
    const std::string csv = slurp(*o.stats_file);
    std::filesystem::remove(*o.stats_file);
    // The whole file is compared, so the header, the nine decimals of the time and the order of
    // the rows are all fixed by this test.
    EXPECT_EQ(csv,
              "time,node,statistic,value\n"
              "1.000000000,a,ticks,1\n2.000000000,a,ticks,2\n3.000000000,a,ticks,3\n");
    // One recorder registers one statistic. Its values 1, 2 and 3 give count 3, last 3, min 1 and
    // mean 2.
    ASSERT_EQ(r.statistics.size(), 1u);
    EXPECT_EQ(r.statistics[0].count, 3u);
    EXPECT_EQ(r.statistics[0].last, 3.0);
    EXPECT_EQ(r.statistics[0].min, 1.0);
    EXPECT_EQ(r.statistics[0].mean, 2.0);
}

TEST(Simulation, PacketsNobodyTakesAreDestroyedAndCounted) {
    kv::Scenario sc;
    sc.duration = 2.0;
    kv::NodeSpec a = node("a", "script");
    a.sends = {send(1.0, "10.0.0.2", "x"), send(1.0, "10.0.0.2", "y")};
    sc.nodes = {a, node("r", "recorder")};
    sc.links = {link("a", "r", 0, 0)};
    const kv::RunResult r = run(sc);
    // The arrivals at r invoke its step, but it leaves both packets where they are.
    EXPECT_EQ(r.unread_packets, 2u);
    // r's begin and the two arrivals; the script node a doesn't write to this log.
    ASSERT_EQ(invocations.size(), 3u);
    EXPECT_EQ(invocations[1].type, OPC_INTRPT_STRM);
    EXPECT_EQ(invocations[1].stream, 0);
}

TEST(Simulation, InputStreamsAreNumberedByLinksInFileOrder) {
    kv::Scenario sc;
    sc.duration = 2.0;
    kv::NodeSpec a = node("a", "script");
    a.sends = {send(1.0, "10.0.0.1", "from a")};
    kv::NodeSpec b = node("b", "script");
    b.sends = {send(1.0, "10.0.0.1", "from b")};
    sc.nodes = {node("r", "recorder"), a, b};
    // b's link is listed first, so r receives from b on input stream 0 and from a on 1, although a
    // comes before b among the nodes.
    sc.links = {link("b", "r", 0, 0), link("a", "r", 0, 1)};
    run(sc);
    std::vector<int> streams;
    for (const Invocation& i : invocations) {
        if (i.type == OPC_INTRPT_STRM) {
            streams.push_back(i.stream);
        }
    }
    // Both texts have 6 characters and use equal links, so they arrive at the same time. The order
    // of scheduling decides, and it puts a's packet, on stream 1, first.
    EXPECT_EQ(streams, (std::vector<int>{1, 0}));  // a's send was scheduled first
}

TEST(Simulation, ScenarioErrorsNameTheLineAndKey) {
    const auto with_lines = [](kv::Scenario sc) {
        for (std::size_t i = 0; i < sc.nodes.size(); ++i) {
            sc.nodes[i].line = 10 * static_cast<int>(i + 1);
        }
        for (std::size_t i = 0; i < sc.links.size(); ++i) {
            sc.links[i].line = 100 + static_cast<int>(i);
        }
        return sc;
    };
    // One faulty scenario, with the line and key its error must carry; what only labels a failure.
    struct Case {
        const char* what;
        kv::Scenario scenario;
        int line;
        const char* key;
    };
    // Valid on its own. The cases below copy it and break a single thing, so the error can come
    // from nothing else.
    kv::Scenario base;
    base.duration = 1.0;
    base.nodes = {node("a", "script"), node("b", "script")};
    std::vector<Case> cases;
    {
        kv::Scenario s = base;
        s.nodes.push_back(node("c", "no_such_model"));
        cases.push_back({"unknown model", s, 30, "model"});
    }
    {
        kv::Scenario s = base;
        s.nodes.push_back(node("a", "script"));
        cases.push_back({"duplicate name", s, 30, "name"});
    }
    {
        kv::Scenario s = base;
        s.links = {link("a", "zz")};
        cases.push_back({"link to an unknown node", s, 100, "b"});
    }
    {
        kv::Scenario s = base;
        s.nodes.push_back(node("c", "script"));
        s.links = {link("a", "b", 0, 0), link("a", "c", 0, 0)};
        cases.push_back({"two links on one output stream", s, 101, "a_stream"});
    }
    {
        kv::Scenario s = base;
        s.links = {link("a", "b", 0, 255)};
        cases.push_back({"stream beyond the hub's 255", s, 100, "b_stream"});
    }
    {
        kv::Scenario s = base;
        s.links = {link("a", "b", 0, 0, 0.0)};
        cases.push_back({"zero data rate", s, 100, "data_rate"});
    }
    {
        kv::Scenario s = base;
        // With ticks at k * interval, a zero interval would put every tick at time 0 and the run
        // would not advance.
        s.nodes[0].interval = 0.0;
        s.nodes[0].model = "recorder";
        cases.push_back({"zero interval", s, 10, "interval"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // The constructor has to throw; run() is never called. Getting past this line means
            // the fault was accepted, which is reported without stopping the remaining cases.
            kv::Simulation sim(with_lines(c.scenario), options());
            ADD_FAILURE() << "no error";
        } catch (const kv::ScenarioError& e) {
            EXPECT_EQ(e.line, c.line);
            EXPECT_EQ(e.key, c.key);
        }
    }
}

TEST(Simulation, UnopenableOutputFileIsAnOutputError) {
    kv::Scenario sc;
    sc.duration = 1.0;
    kv::RunOptions o = options();
    o.stats_file = "/nonexistent-dir/stats.csv";
    // The file is opened during construction, so a bad path is reported before any event is
    // executed.
    EXPECT_THROW(kv::Simulation(sc, o), kv::OutputError);
}

}  // namespace

// Prefetching ahead changes nothing but the speed: two stars run with it always on and with it
// never on execute the same events (the fingerprint, in the observed loop), and print the same
// trace and statistics (in the lean one).
TEST(Simulation, PrefetchingAheadChangesNothingTheModelsDo) {
    kv::StarOptions star;
    star.stars = 2;
    star.gateways = 6;
    star.call_length = 1.0;
    const kv::Scenario s = kv::load_scenario_text(kv::make_star_scenario(star), "stars.toml");
    // Asking for the fingerprint selects the observed loop and leaving it off the lean one, so
    // both loops are compared with and without prefetching.
    for (const bool observed : {true, false}) {
        // What must be equal between the two runs of a pair.
        struct Outcome {
            std::uint64_t events, fingerprint;
            std::string out;
            std::vector<double> means;
        };
        std::vector<Outcome> outcomes;
        // The threshold is a size in bytes: 0 is reached by any size, so prefetching is always on,
        // and SIZE_MAX keeps it off.
        for (const std::size_t from : {std::size_t{0}, SIZE_MAX}) {
            // Starts from plain options, without the recorder; the plugin set below is what this
            // scenario runs with.
            kv::RunOptions o;
            o.plugin = kv::Driver::default_plugin_path();
            o.fingerprint = observed;
            o.prefetch_from_bytes = from;
            testing::internal::CaptureStdout();
            // The Simulation is a temporary that is destroyed at the end of this statement, so
            // anything printed up to then is still inside the capture read next.
            const kv::RunResult r = kv::Simulation(s, o).run();
            Outcome c{r.events, r.fingerprint, testing::internal::GetCapturedStdout(), {}};
            for (const kv::StatSummary& stat : r.statistics) {
                c.means.push_back(stat.mean);
            }
            EXPECT_FALSE(r.ended_by_model);
            // Makes sure there was real traffic, since two nearly empty runs would agree whatever
            // prefetching did.
            EXPECT_GT(r.events, 1000u);
            outcomes.push_back(std::move(c));
        }
        EXPECT_EQ(outcomes[0].events, outcomes[1].events) << "observed " << observed;
        EXPECT_EQ(outcomes[0].fingerprint, outcomes[1].fingerprint) << "observed " << observed;
        EXPECT_EQ(outcomes[0].out, outcomes[1].out) << "observed " << observed;
        // Exact equality of doubles is intended: the same events in the same order must give the
        // same means to the last bit.
        EXPECT_EQ(outcomes[0].means, outcomes[1].means) << "observed " << observed;
    }
}

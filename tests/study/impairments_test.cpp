// Link impairments: the random engine, loss and jitter against their configured values over many
// packets, reproducibility by seed, independent streams per link direction, and the scenario keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/kernel_ops.h"
#include "kernel/random.h"
#include "scenario/scenario_loader.h"
#include "kernel/simulation.h"

namespace {

// ---- A ticker: one packet of 1000 bits on output stream 0 at every regular interrupt until
// ticker_until; the run goes on a little longer, so that every packet sent arrives ----------------

constexpr double kPacketBits = 1000.0;
double ticker_until = 0.0;

void ticker_step() {
    if (prim_intrpt_type() == OPC_INTRPT_REGULAR && prim_sim_time() <= ticker_until + 1e-9) {
        prim_pk_send(prim_pk_create(static_cast<std::int64_t>(kPacketBits)), 0);
    }
}
VosT_Obtype ticker_init(int* init_block) {
    *init_block = 0;
    return Vos_Define_Object_Prstate("proc state vars (ticker)", 8);
}
VosT_Address ticker_alloc(VosT_Obtype type, int) {
    return Vos_Alloc_Object(type);
}
void ticker_terminate() {
    Vos_Poolmem_Dealloc(op_sv_ptr());
}

kv::NodeSpec node(std::string name, std::string model, std::optional<double> interval = {}) {
    kv::NodeSpec n;
    n.name = std::move(name);
    n.model = std::move(model);
    n.interval = interval;
    return n;
}

// Tickers t0, t1, ... each linked to its own script node r0, r1, ...; `links` sets the impairments
// of link k (a = tk, b = rk). Each ticker sends one packet per millisecond for `seconds`.
kv::Scenario tickers(std::vector<kv::LinkSpec> links, double seconds,
                     std::uint64_t seed = kv::kDefaultSeed) {
    kv::Scenario sc;
    ticker_until = seconds;
    sc.duration = seconds + 0.1;
    sc.seed = seed;
    for (std::size_t k = 0; k < links.size(); ++k) {
        sc.nodes.push_back(node("t" + std::to_string(k), "ticker", 0.001));
        sc.nodes.push_back(node("r" + std::to_string(k), "script"));
        links[k].a = "t" + std::to_string(k);
        links[k].b = "r" + std::to_string(k);
    }
    sc.links = std::move(links);
    return sc;
}

kv::LinkSpec impaired(double loss, double jitter) {
    kv::LinkSpec l;
    l.loss_ab = loss;
    l.jitter_ab = jitter;
    return l;
}

struct Outcome {
    kv::RunResult result;
    std::string log;  // the messages file
};

Outcome run(const kv::Scenario& sc) {
    kv::RunOptions o;
    o.local_models.emplace_back(
        "ticker", kv::ModelEntryPoints{ticker_step, ticker_init, ticker_alloc, nullptr, nullptr,
                                       ticker_terminate});
    o.fingerprint = true;
    o.messages_file = std::filesystem::temp_directory_path() /
                      ("kv_studies_" + std::to_string(::getpid()) + ".jsonl");
    Outcome out;
    {
        kv::Simulation sim(sc, o);
        out.result = sim.run();
    }
    std::ifstream in(*o.messages_file);
    std::stringstream s;
    s << in.rdbuf();
    out.log = s.str();
    std::filesystem::remove(*o.messages_file);
    return out;
}

// The extra delay of every packet delivered on the link from `from`: arrival - send - the
// transmission and propagation of a perfect link.
std::vector<double> extra_delays(const std::string& log, const std::string& from,
                                 double delay = 0.001) {
    std::vector<double> extra;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("\"from\":\"" + from + "\"") == std::string::npos ||
            line.find("\"lost\"") != std::string::npos) {
            continue;
        }
        const double send = std::stod(line.substr(line.find("\"send_time\":") + 12));
        const double arrival = std::stod(line.substr(line.find("\"arrival_time\":") + 15));
        extra.push_back(arrival - send - kPacketBits / 10e6 - delay);
    }
    return extra;
}

TEST(Random, EnginesGiveTheirPublishedOutputs) {
    kv::Xoshiro256 g = kv::Xoshiro256::from_state(1, 2, 3, 4);
    const std::vector<std::uint64_t> expected{11520u, 0u, 1509978240u, 1215971899390074240u};
    for (const std::uint64_t e : expected) EXPECT_EQ(g.next(), e);
    kv::SplitMix64 sm(0);
    EXPECT_EQ(sm.next(), 0xe220a8397b1dcdafULL);
    // Uniform draws stay in [0, 1) and use the top 53 bits.
    kv::Xoshiro256 top = kv::Xoshiro256::from_state(~0ULL, ~0ULL, ~0ULL, ~0ULL);
    EXPECT_LT(top.uniform(), 1.0);
}

TEST(Random, StreamsOfDifferentSeedsAndDirectionsDiffer) {
    // Every (seed, stream) pair of a small grid starts differently; a symmetric mix of seed and
    // stream would make (1, 1) and (2, 0) alike.
    std::vector<std::uint64_t> firsts;
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        for (std::uint64_t stream = 0; stream < 8; ++stream) {
            firsts.push_back(kv::Xoshiro256::for_stream(seed, stream).next());
        }
    }
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(std::adjacent_find(firsts.begin(), firsts.end()), firsts.end());
}

// 20000 packets: the loss fraction's standard deviation is at most 0.0036, so a tolerance of
// 0.015 is more than four of them; with the fixed seed the counts are the same on every run.
TEST(Impairments, LossMatchesItsProbabilityOverManyPackets) {
    for (const double p : {0.0, 0.01, 0.1, 0.5, 1.0}) {
        const Outcome o = run(tickers({impaired(p, 0.0)}, 20.0));
        const kv::LinkTraffic& t = o.result.links.at(0);
        EXPECT_EQ(t.sent_ab, 20000u) << p;
        EXPECT_NEAR(static_cast<double>(t.lost_ab) / static_cast<double>(t.sent_ab), p, 0.015) << p;
        if (p == 0.0) {
            EXPECT_EQ(t.lost_ab, 0u);
        }
        if (p == 1.0) {
            EXPECT_EQ(t.lost_ab, t.sent_ab);
        }
        // Every packet is either delivered or logged as lost.
        std::size_t lost_lines = 0;
        for (std::size_t pos = o.log.find("\"lost\":true"); pos != std::string::npos;
             pos = o.log.find("\"lost\":true", pos + 1)) {
            ++lost_lines;
        }
        EXPECT_EQ(lost_lines, t.lost_ab);
        EXPECT_EQ(extra_delays(o.log, "t0").size(), t.sent_ab - t.lost_ab);
    }
}

// Uniform on [0, J): mean J / 2 (standard deviation of the mean over 20000 packets: 0.003 J),
// every draw inside the bound, and the extremes near both ends.
TEST(Impairments, JitterIsUniformBelowItsBound) {
    const double bound = 0.004;
    const Outcome o = run(tickers({impaired(0.0, bound)}, 20.0));
    const std::vector<double> extra = extra_delays(o.log, "t0");
    ASSERT_EQ(extra.size(), 20000u);
    double sum = 0.0, lo = 1.0, hi = -1.0;
    for (const double e : extra) {
        sum += e;
        lo = std::min(lo, e);
        hi = std::max(hi, e);
    }
    EXPECT_GE(lo, -2e-9);  // the log prints nine decimals
    EXPECT_LT(hi, bound + 2e-9);
    EXPECT_NEAR(sum / static_cast<double>(extra.size()), bound / 2, 0.0001);
    EXPECT_LT(lo, 0.0001);
    EXPECT_GT(hi, bound - 0.0001);
}

TEST(Impairments, JitterBeyondThePacketSpacingLetsPacketsOvertake) {
    // Packets leave every 1 ms; with up to 5 ms of extra delay some arrive before earlier ones.
    const Outcome o = run(tickers({impaired(0.0, 0.005)}, 1.0));
    std::vector<double> sends;
    std::istringstream lines(o.log);
    std::string line;
    while (std::getline(lines, line))
        sends.push_back(std::stod(line.substr(line.find("\"send_time\":") + 12)));
    ASSERT_EQ(sends.size(), 1000u);
    EXPECT_FALSE(std::is_sorted(sends.begin(), sends.end()));
}

TEST(Impairments, SameSeedRepeatsOtherSeedDrawsAnew) {
    const std::vector<kv::LinkSpec> links{impaired(0.1, 0.002)};
    const Outcome first = run(tickers(links, 2.0, 7));
    const Outcome again = run(tickers(links, 2.0, 7));
    const Outcome other = run(tickers(links, 2.0, 8));
    EXPECT_EQ(first.result.fingerprint, again.result.fingerprint);
    EXPECT_EQ(first.log, again.log);
    EXPECT_EQ(first.result.seed, 7u);
    EXPECT_NE(first.result.fingerprint, other.result.fingerprint);
    EXPECT_NE(extra_delays(first.log, "t0"), extra_delays(other.log, "t0"));
    // Every line is a packet, numbered from 1; the seed is in the result, not in the log.
    EXPECT_TRUE(first.log.starts_with("{\"packet\":1,\"send_time\":")) << first.log.substr(0, 80);
}

TEST(Impairments, EachDirectionDrawsFromItsOwnStream) {
    // Link 0's draws do not change when a link is added after it, nor when the added link is
    // impaired differently; a perfect direction loses nothing.
    const Outcome alone = run(tickers({impaired(0.2, 0.003)}, 2.0));
    const Outcome with_perfect = run(tickers({impaired(0.2, 0.003), kv::LinkSpec{}}, 2.0));
    const Outcome with_impaired = run(tickers({impaired(0.2, 0.003), impaired(0.5, 0.01)}, 2.0));
    const std::vector<double> reference = extra_delays(alone.log, "t0");
    EXPECT_EQ(extra_delays(with_perfect.log, "t0"), reference);
    EXPECT_EQ(extra_delays(with_impaired.log, "t0"), reference);
    EXPECT_EQ(with_perfect.result.links.at(1).lost_ab, 0u);
    const std::vector<double> perfect = extra_delays(with_perfect.log, "t1");
    EXPECT_EQ(perfect.size(), 2000u);
    for (const double e : perfect) ASSERT_NEAR(e, 0.0, 2e-9);  // the log prints nine decimals
    EXPECT_GT(with_impaired.result.links.at(1).lost_ab, 0u);
    // The summary names each lossy direction with its counts.
    const auto& lines = alone.result.summary_lines;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "link \"t0\" -> \"r0\": " + std::to_string(alone.result.links[0].lost_ab) +
                            " of 2000 packets lost"),
              lines.end());
}

TEST(Impairments, FourDirectionsOfTwoLinksLoseDifferentPackets) {
    // Both ends of both links tick, so all four directions carry the same packet train; a stream
    // numbering that gave link 0's b->a and link 1's a->b one stream would lose the same packets.
    std::vector<kv::LinkSpec> links(2);
    for (kv::LinkSpec& l : links) l.loss_ab = l.loss_ba = 0.5;
    kv::Scenario sc = tickers(links, 0.2);
    for (kv::NodeSpec& n : sc.nodes) n = node(n.name, "ticker", 0.001);
    const Outcome o = run(sc);
    // The send times of each sender's lost packets (every sender sends at the same times).
    std::map<std::string, std::set<std::string>> lost;
    std::map<std::string, std::size_t> sent;
    std::istringstream lines(o.log);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t from = line.find("\"from\":\"") + 8;
        const std::string sender = line.substr(from, line.find('"', from) - from);
        ++sent[sender];
        if (line.find("\"lost\":true") != std::string::npos) {
            const std::size_t at = line.find("\"send_time\":") + 12;
            lost[sender].insert(line.substr(at, line.find(',', at) - at));
        }
    }
    ASSERT_EQ(lost.size(), 4u);
    for (auto a = lost.begin(); a != lost.end(); ++a) {
        EXPECT_EQ(sent[a->first], 200u) << a->first;
        for (auto b = std::next(a); b != lost.end(); ++b) {
            EXPECT_NE(a->second, b->second) << a->first << " and " << b->first;
        }
    }
}

// ---- A mixed ticker: at every regular interrupt until ticker_until, a message packet (a
// "megaco_pkt_v0" carrying an unformatted payload) and then a voice packet (one carrying an
// "rtp_pkt_fmt"), both on output stream 0 ---------------------------------------------------------

void mixed_step() {
    if (prim_intrpt_type() != OPC_INTRPT_REGULAR || prim_sim_time() > ticker_until + 1e-9) return;
    for (const bool voice : {false, true}) {
        Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
        Packet* inner = voice ? prim_pk_create_fmt("rtp_pkt_fmt") : prim_pk_create(800);
        prim_pk_nfd_set(outer, "data", inner);
        prim_pk_send(outer, 0);
    }
}

struct MixedOutcome {
    kv::RunResult result;
    std::vector<bool> message_lost;  // per message packet, in send order
    std::vector<bool> voice_lost;    // per voice packet, in send order
};

// Runs `link` from a mixed ticker to a script node for `seconds` (1000 ticks a second).
MixedOutcome run_mixed(kv::LinkSpec link, double seconds, std::uint64_t seed = 5) {
    kv::Scenario sc = tickers({std::move(link)}, seconds, seed);
    sc.nodes[0].model = "mixed";
    kv::RunOptions o;
    o.local_models.emplace_back(
        "mixed", kv::ModelEntryPoints{mixed_step, ticker_init, ticker_alloc, nullptr, nullptr,
                                      ticker_terminate});
    o.messages_file = std::filesystem::temp_directory_path() /
                      ("kv_studies_mixed_" + std::to_string(::getpid()) + ".jsonl");
    MixedOutcome out;
    {
        kv::Simulation sim(sc, o);
        out.result = sim.run();
    }
    // The log's lines are in arrival order, lost packets at their send: order each kind's
    // packets by their send times (one of each kind per tick).
    std::map<double, bool> voice, messages;  // send time -> lost
    std::ifstream in(*o.messages_file);
    std::string line;
    while (std::getline(in, line)) {
        const double sent = std::stod(line.substr(line.find("\"send_time\":") + 12));
        (line.find("rtp_pkt_fmt") != std::string::npos ? voice : messages)[sent] =
            line.find("\"lost\":true") != std::string::npos;
    }
    std::filesystem::remove(*o.messages_file);
    for (const auto& [sent, lost] : voice) out.voice_lost.push_back(lost);
    for (const auto& [sent, lost] : messages) out.message_lost.push_back(lost);
    return out;
}

std::size_t count(const std::vector<bool>& v) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), true));
}

TEST(Impairments, ImpairsLimitsLossAndJitterToOneKindOfPacket) {
    struct Case {
        std::vector<std::string> formats;
        std::string kind;
        bool messages_lost, voice_lost;
    };
    for (const Case& c : {Case{{}, "", true, true}, Case{{"rtp_pkt_fmt"}, "voice", false, true},
                          Case{{"NONE", "megaco_pkt_v0"}, "signalling", true, false}}) {
        SCOPED_TRACE(c.kind);
        kv::LinkSpec l = impaired(1.0, 0.0);
        l.impaired_formats = c.formats;
        l.impaired_kind = c.kind;
        const MixedOutcome o = run_mixed(l, 0.2);
        ASSERT_EQ(o.message_lost.size(), 200u);
        ASSERT_EQ(o.voice_lost.size(), 200u);
        EXPECT_EQ(count(o.message_lost), c.messages_lost ? 200u : 0u);
        EXPECT_EQ(count(o.voice_lost), c.voice_lost ? 200u : 0u);
        const auto& lines = o.result.summary_lines;
        const std::string expected = c.kind.empty()
                                         ? "link \"t0\" -> \"r0\": 400 of 400 packets lost"
                                         : "link \"t0\" -> \"r0\": 200 of 200 " + c.kind +
                                               " packets lost (400 packets sent)";
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
}

TEST(Impairments, PacketsALinkDoesNotImpairDrawNothing) {
    // With impairs = voice, the voice packets' losses are those of a link that carried the voice
    // alone: the messages between them take no draws. Messages pass with no extra delay.
    kv::LinkSpec voice_only = impaired(0.3, 0.002);
    voice_only.impaired_formats = {"rtp_pkt_fmt"};
    const MixedOutcome mixed = run_mixed(voice_only, 1.0);
    EXPECT_EQ(count(mixed.message_lost), 0u);
    // The same stream, drawn for voice packets only: reproduce it from the seed and the stream
    // number (link 0, direction a to b), one loss draw per packet and a jitter draw per delivery.
    kv::Xoshiro256 rng = kv::Xoshiro256::for_stream(5, 0);
    std::vector<bool> expected;
    for (std::size_t i = 0; i < mixed.voice_lost.size(); ++i) {
        expected.push_back(rng.bernoulli(0.3));
        if (!expected.back()) rng.uniform(0.002);
    }
    EXPECT_EQ(mixed.voice_lost, expected);
    EXPECT_GT(count(expected), 200u);
    // Reproducible by seed; another seed loses other packets.
    EXPECT_EQ(run_mixed(voice_only, 1.0).voice_lost, mixed.voice_lost);
    EXPECT_NE(run_mixed(voice_only, 1.0, 6).voice_lost, mixed.voice_lost);
    // An unknown format is the scenario's fault, named by the key.
    kv::LinkSpec unknown = impaired(0.3, 0.0);
    unknown.impaired_formats = {"voice"};
    try {
        run_mixed(unknown, 0.01);
        ADD_FAILURE() << "an unknown format was accepted";
    } catch (const kv::ScenarioError& e) {
        EXPECT_EQ(e.key, "impairs");
    }
}

TEST(ImpairmentKeys, ImpairsNamesTheKindOfPacket) {
    const std::string base =
        "[simulation]\nduration = 1.0\n"
        "[[node]]\nname = \"a\"\nmodel = \"script\"\n[[node]]\nname = \"b\"\nmodel = \"script\"\n"
        "[[link]]\na = \"a\"\nb = \"b\"\nloss = 0.1\n";
    struct Case {
        std::string line;  // added to the link
        std::vector<std::string> set;
        std::vector<std::string> formats;  // expected; "!" first: refused
        std::string kind;
    };
    for (const Case& c : {
             Case{"", {}, {}, ""},
             Case{"impairs = \"all\"\n", {}, {}, ""},
             Case{"impairs = \"voice\"\n", {}, {"rtp_pkt_fmt"}, "voice"},
             Case{"impairs = \"signalling\"\n", {}, {"NONE", "megaco_pkt_v0"}, "signalling"},
             Case{"", {"link.*.impairs=voice"}, {"rtp_pkt_fmt"}, "voice"},
             Case{"impairs = \"voice\"\n", {"link.a-b.impairs=all"}, {}, ""},
             Case{"impairs = \"Voice\"\n", {}, {"!"}, ""},
             Case{"impairs = 1\n", {}, {"!"}, ""},
             Case{"", {"link.0.impairs=rtp"}, {"!"}, ""},
         }) {
        SCOPED_TRACE(c.line + (c.set.empty() ? "" : c.set[0]));
        try {
            const kv::Scenario sc = kv::load_scenario_text(base + c.line, "s.toml", c.set);
            EXPECT_TRUE(c.formats.empty() || c.formats[0] != "!") << "accepted";
            EXPECT_EQ(sc.links[0].impaired_formats, c.formats);
            EXPECT_EQ(sc.links[0].impaired_kind, c.kind);
        } catch (const kv::ScenarioError& e) {
            EXPECT_TRUE(!c.formats.empty() && c.formats[0] == "!") << e.what();
            EXPECT_EQ(e.key, "impairs");
            EXPECT_EQ(e.line, c.set.empty() ? 13 : 0) << e.what();
        }
    }
}

TEST(ImpairmentKeys, SharedAndPerDirectionKeysAndTheSeed) {
    const std::string base =
        "[simulation]\nduration = 1.0\nseed = 42\n"
        "[[node]]\nname = \"a\"\nmodel = \"script\"\n[[node]]\nname = \"b\"\nmodel = \"script\"\n"
        "[[link]]\na = \"a\"\nb = \"b\"\nloss = 0.25\njitter = 0.003\nloss_ba = 0.5\njitter_ab = "
        "0.001\n";
    const kv::Scenario sc = kv::load_scenario_text(base, "s.toml");
    EXPECT_EQ(sc.seed, 42u);
    EXPECT_EQ(sc.links[0].loss_ab, 0.25);
    EXPECT_EQ(sc.links[0].loss_ba, 0.5);
    EXPECT_EQ(sc.links[0].jitter_ab, 0.001);
    EXPECT_EQ(sc.links[0].jitter_ba, 0.003);
    EXPECT_EQ(
        kv::load_scenario_text(base, "s.toml", std::vector<std::string>{"simulation.seed=9"}).seed,
        9u);
    // A probability of 1 is valid: the link loads and loses every packet.
    const kv::Scenario certain = kv::load_scenario_text(
        base, "s.toml", std::vector<std::string>{"link.0.loss=1.0", "link.0.loss_ba=1"});
    EXPECT_EQ(certain.links[0].loss_ab, 1.0);
    EXPECT_EQ(certain.links[0].loss_ba, 1.0);
    const kv::LinkTraffic all_lost = run(tickers({certain.links[0]}, 0.2)).result.links.at(0);
    EXPECT_EQ(all_lost.sent_ab, 200u);
    EXPECT_EQ(all_lost.lost_ab, all_lost.sent_ab);
    const kv::Scenario plain = kv::load_scenario_text(
        "[simulation]\nduration = 1.0\n[[node]]\nname = \"a\"\nmodel = \"script\"\n[[node]]\nname "
        "= \"b\"\n"
        "model = \"script\"\n[[link]]\na = \"a\"\nb = \"b\"\n",
        "s.toml");
    EXPECT_EQ(plain.seed, kv::kDefaultSeed);
    EXPECT_EQ(plain.links[0].loss_ab + plain.links[0].loss_ba + plain.links[0].jitter_ab +
                  plain.links[0].jitter_ba,
              0.0);

    struct Bad {
        std::string set;
        std::string key;
    };
    for (const Bad& bad :
         {Bad{"link.0.loss=1.5", "loss"}, Bad{"link.0.loss_ab=-0.1", "loss_ab"},
          Bad{"link.0.jitter=-1", "jitter"}, Bad{"link.0.jitter_ba=\"x\"", "jitter_ba"},
          Bad{"simulation.seed=-1", "seed"}, Bad{"simulation.seed=1.5", "seed"}}) {
        try {
            kv::load_scenario_text(base, "s.toml", std::vector<std::string>{bad.set});
            ADD_FAILURE() << bad.set << " was accepted";
        } catch (const kv::ScenarioError& e) {
            EXPECT_EQ(e.key, bad.key) << bad.set << ": " << e.what();
        }
    }
}

}  // namespace

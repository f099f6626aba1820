// Voice measured in runs of the built runner: streams split at a hold and a switch in call waiting,
// the new call-table and stream-table columns read back by name, losses against the kernel's own
// log, the run record's voice figures, and agreement with tshark's RTP statistics.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "tests/report/report_fixture.h"

namespace {

using kvtest::RunnerTest;

using Row = std::map<std::string, std::string>;

double number(const Row& row, const std::string& column) {
    const std::string& cell = row.at(column);
    EXPECT_FALSE(cell.empty()) << column;
    return cell.empty() ? std::nan("") : std::stod(cell);
}

TEST_F(RunnerTest, CallWaitingHasANewStreamAtEveryHoldAndSwitch) {
    const auto o = run("run '" + kvtest::scenario("call-waiting.toml") +
                       "' --streams streams.csv --calls calls.csv");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto streams = kvtest::read_csv(path("streams.csv"));
    // gw-a and gw-b talk from t = 18, gw-b switches to gw-c at t = 30, back to gw-a at t = 37
    // and to gw-c for good at t = 43: two stretches of each pair, each way.
    struct Expected {
        const char* from;
        const char* to;
        const char* call;
        double start_after;
        double start_before;
    };
    const Expected expected[] = {
        {"gw-b", "gw-a", "1", 17.0, 19.0}, {"gw-a", "gw-b", "1", 18.0, 20.0},
        {"gw-b", "gw-c", "2", 30.0, 32.0}, {"gw-c", "gw-b", "2", 31.0, 33.0},
        {"gw-b", "gw-a", "1", 37.0, 39.0}, {"gw-a", "gw-b", "1", 38.0, 40.0},
        {"gw-b", "gw-c", "2", 43.0, 45.0}, {"gw-c", "gw-b", "2", 44.0, 46.0},
    };
    ASSERT_EQ(streams.size(), std::size(expected));
    std::set<std::string> ssrcs;
    double received = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const Row& s = streams[i];
        EXPECT_EQ(s.at("from"), expected[i].from);
        EXPECT_EQ(s.at("to"), expected[i].to);
        EXPECT_EQ(s.at("call"), expected[i].call);
        EXPECT_GT(number(s, "start"), expected[i].start_after);
        EXPECT_LT(number(s, "start"), expected[i].start_before);
        EXPECT_LE(number(s, "start"), number(s, "end"));
        EXPECT_EQ(s.at("seq_first"), "1");  // each stretch restarts its sequence numbers
        EXPECT_EQ(number(s, "packets_sent"), number(s, "packets_received"));
        EXPECT_EQ(s.at("lost"), "0");
        EXPECT_EQ(s.at("duplicated"), "0");
        EXPECT_EQ(s.at("reordered"), "0");
        ssrcs.insert(s.at("ssrc"));
        received += number(s, "packets_received");
        // The network delay is two links of 1 ms and two transmissions: a few milliseconds.
        EXPECT_GT(number(s, "delay_min_ms"), 2.0);
        EXPECT_LT(number(s, "delay_max_ms"), 3.0);
        EXPECT_LE(number(s, "delay_min_ms"), number(s, "delay_p50_ms"));
        EXPECT_LE(number(s, "delay_p50_ms"), number(s, "delay_p95_ms"));
        EXPECT_LE(number(s, "delay_p95_ms"), number(s, "delay_p99_ms"));
        EXPECT_LE(number(s, "delay_p99_ms"), number(s, "delay_max_ms"));
        EXPECT_LE(number(s, "jitter_ms"), number(s, "jitter_max_ms"));
    }
    EXPECT_EQ(ssrcs.size(), streams.size());
    // Every voice packet delivered to a gateway is in exactly one stream.
    EXPECT_NE(o.err.find(std::to_string(static_cast<int>(received)) + " voice packets delivered"),
              std::string::npos)
        << o.err;

    // The call table: the old columns first, then the measured figures, by name.
    const auto calls = kvtest::read_csv(path("calls.csv"));
    ASSERT_EQ(calls.size(), 2u);
    for (const Row& c : calls) {
        SCOPED_TRACE("call " + c.at("context"));
        EXPECT_FALSE(c.at("released_by").empty());
        for (const char* direction : {"caller_to_callee_", "callee_to_caller_"}) {
            const std::string d = direction;
            EXPECT_EQ(number(c, d + "loss_pct"), 0.0);
            EXPECT_GT(number(c, d + "delay_mean_ms"), 2.0);
            EXPECT_LE(number(c, d + "delay_mean_ms"), number(c, d + "delay_p95_ms") + 1e-3);
            EXPECT_LE(number(c, d + "jitter_ms"), number(c, d + "jitter_max_ms"));
        }
        // A packet a second carries 20 ms of voice: no voice call to rate.
        EXPECT_EQ(c.at("r_factor"), "");
        EXPECT_EQ(c.at("mos"), "");
        EXPECT_EQ(c.at("rating"), "not rated: a packet every 1000 ms carries 20 ms of voice");
        EXPECT_EQ(c.at("controller"), "mgc");
    }
    for (const Row& s : streams) {
        EXPECT_EQ(s.at("rating"), "not rated: a packet every 1000 ms carries 20 ms of voice");
        EXPECT_EQ(s.at("r_factor"), "");
        EXPECT_EQ(s.at("controller"), "mgc");
    }
    EXPECT_NE(o.err.find("voice: 8 streams in 0 rated calls; 2 calls and 8 streams not rated: a "
                         "packet every 1000 ms carries 20 ms of voice (use an interval of 0.02 s "
                         "to rate them)"),
              std::string::npos)
        << o.err;
    const std::string header = kvtest::read_file(path("calls.csv")).substr(0, 200);
    EXPECT_EQ(header.rfind("context,caller,callee,off_hook,", 0), 0u) << header;
}

TEST_F(RunnerTest, LostVoiceIsWhatTheKernelLostAndTheRecordCarriesTheRunsFigures) {
    const auto o = run("run '" + kvtest::scenario("study-delay.toml") +
                       "' --set 'link.*.loss=0.01' --seed 2 --streams streams.csv "
                       "--messages log.jsonl --run-json run.json --mos-threshold 4.3");
    ASSERT_EQ(o.status, 0) << o.err;
    // The kernel logs each packet a link loses; count the voice among them per direction.
    std::map<std::string, int> lost_from;
    std::istringstream log(kvtest::read_file(path("log.jsonl")));
    for (std::string line; std::getline(log, line);) {
        if (line.find("\"lost\":true") == std::string::npos ||
            line.find("\"inner_format\":\"rtp_pkt_fmt\"") == std::string::npos) {
            continue;
        }
        // The payload is the sender's address; a packet lost past the hub names the hub as its
        // sender, so the address in the text decides.
        const nlohmann::json packet = nlohmann::json::parse(line);
        std::string from = packet.at("from").get<std::string>();
        if (from == "hub") {
            from = packet.at("to").get<std::string>() == "gw-a" ? "gw-b" : "gw-a";
        }
        ++lost_from[from];
    }
    const auto streams = kvtest::read_csv(path("streams.csv"));
    ASSERT_EQ(streams.size(), 2u);
    for (const Row& s : streams) {
        SCOPED_TRACE(s.at("from"));
        EXPECT_EQ(number(s, "lost"), lost_from[s.at("from")]);
        EXPECT_GT(number(s, "lost"), 0.0);
        EXPECT_EQ(number(s, "packets_sent"), number(s, "packets_received") + number(s, "lost"));
        EXPECT_NEAR(number(s, "loss_pct"),
                    100.0 * number(s, "lost") / number(s, "packets_sent"), 1e-3);
    }
    // run.json: the figures by name; with a threshold of 4.3 this call (MOS about 3.1: the loss
    // and the packets its jitter buffer of twice the final jitter discards) is below.
    const std::string record = kvtest::read_file(path("run.json"));
    for (const char* name :
         {"\"mos_mean\": 3.", "\"mos_min\": 3.", "\"mos_worst_call\": 3.", "\"loss_mean_pct\": ",
          "\"delay_p95_ms\": ", "\"mos_threshold\": 4.3", "\"calls_below_mos_threshold\": 1",
          "\"voice_streams\": 2", "\"voice_streams_not_rated\": 0", "\"voice_calls_not_rated\": 0",
          "\"discard_mean_pct\": "}) {
        EXPECT_NE(record.find(name), std::string::npos) << name << "\n" << record;
    }
}

// The delay study (20 ms packets, 2 ms of jitter per link) against the same with 40 ms of jitter
// per link: a 30 ms buffer holds the first and discards much of the second, which rates visibly
// worse; a 200 ms buffer keeps nearly all of it at the cost of the delay it adds.
TEST_F(RunnerTest, HeavyJitterCostsLateDiscardsAndRatesWorse) {
    struct Result {
        double mos = 0, late = 0, sent = 0, buffer = 0;
    };
    const auto measure = [this](const std::string& extra) {
        const auto o = run("run '" + kvtest::scenario("study-delay.toml") + "' --seed 3" + extra +
                           " --streams streams.csv --calls calls.csv");
        EXPECT_EQ(o.status, 0) << o.err;
        Result r;
        for (const Row& s : kvtest::read_csv(path("streams.csv"))) {
            EXPECT_EQ(s.at("rating"), "rated");
            r.late += number(s, "late_discarded");
            r.sent += number(s, "packets_sent");
            r.buffer = number(s, "jitter_buffer_ms");
            // d: the first arrival's delay, the buffer and 20 ms of voice per packet.
            EXPECT_GT(number(s, "mouth_to_ear_ms"), 20.0 + number(s, "jitter_buffer_ms"));
            EXPECT_NEAR(number(s, "discard_pct"),
                        100.0 * number(s, "late_discarded") / number(s, "packets_sent"), 1e-3);
        }
        const auto calls = kvtest::read_csv(path("calls.csv"));
        EXPECT_EQ(calls.size(), 1u);
        r.mos = calls.empty() ? 0.0 : number(calls[0], "mos");
        return r;
    };
    const Result clean = measure(" --jitter-buffer 30");
    const Result heavy = measure(" --jitter-buffer 30 --set 'link.*.jitter=0.04'");
    EXPECT_NEAR(clean.buffer, 30.0, 1e-9);
    EXPECT_EQ(clean.late, 0.0);
    EXPECT_GT(heavy.late, 0.05 * heavy.sent);
    EXPECT_LT(heavy.mos, clean.mos - 1.0);
    const Result deep = measure(" --jitter-buffer 200 --set 'link.*.jitter=0.04'");
    EXPECT_LT(deep.late, 0.01 * deep.sent);
    EXPECT_GT(deep.mos, heavy.mos);
    // The default buffer, twice the final jitter, discards some of the heavy case too.
    EXPECT_GT(measure(" --set 'link.*.jitter=0.04'").late, 0.0);
}

// Two stars, each with its own controller numbering contexts from 1: the call key names the
// controller in both tables, and the summary's worst call is unambiguous.
TEST_F(RunnerTest, SeveralControllersGiveEveryCallAKeyOfItsOwn) {
    const auto made = run("scenario star --stars 2 --gateways 2 --duration 5");
    ASSERT_EQ(made.status, 0) << made.err;
    {
        std::ofstream out(path("stars.toml"));
        out << made.out;
    }
    const auto o = run("run stars.toml --streams streams.csv --calls calls.csv");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto calls = kvtest::read_csv(path("calls.csv"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].at("context"), calls[1].at("context"));
    EXPECT_NE(calls[0].at("controller"), calls[1].at("controller"));
    std::set<std::pair<std::string, std::string>> keys;
    for (const Row& c : calls) {
        keys.insert({c.at("context"), c.at("controller")});
        EXPECT_EQ(c.at("rating"), "rated");
    }
    const auto streams = kvtest::read_csv(path("streams.csv"));
    ASSERT_EQ(streams.size(), 4u);
    for (const Row& s : streams) {
        EXPECT_TRUE(keys.contains({s.at("call"), s.at("controller")}))
            << s.at("call") << " " << s.at("controller");
    }
    const std::string worst = o.err.substr(o.err.find("worst call "));
    EXPECT_TRUE(worst.starts_with("worst call 1 (" + calls[0].at("controller") + ") at ") ||
                worst.starts_with("worst call 1 (" + calls[1].at("controller") + ") at "))
        << o.err;
}

TEST_F(RunnerTest, ACaptureWhoseTimesPassPcapsSecondsIsRefusedBeforeTheRun) {
    const auto o = run("run '" + kvtest::scenario("basic-call.toml") +
                       "' --pcap call.pcap --wall-clock 2030-01-01T00:00:00"
                       " --set simulation.duration=2500000000");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("cannot hold this run's times"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--wall-clock"), std::string::npos) << o.err;
}

// One stream of tshark's "-z rtp,streams" table.
struct TsharkStream {
    std::string src, dst;
    std::uint32_t ssrc = 0;
    long packets = 0;
    long lost = 0;
    double max_jitter = 0.0;
    double mean_jitter = 0.0;
    bool problem = false;
};

std::vector<TsharkStream> tshark_streams(const std::string& out) {
    std::vector<TsharkStream> streams;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        // start end src port dst port ssrc payload packets lost (pct) min mean max minj meanj
        // maxj [X]
        if (w.size() < 17 || w[6].rfind("0x", 0) != 0) continue;
        TsharkStream s;
        s.src = w[2];
        s.dst = w[4];
        s.ssrc = static_cast<std::uint32_t>(std::stoul(w[6], nullptr, 16));
        s.packets = std::stol(w[8]);
        s.lost = std::stol(w[9]);
        s.mean_jitter = std::stod(w[15]);
        s.max_jitter = std::stod(w[16]);
        s.problem = w.size() > 17 && w[17] == "X";
        streams.push_back(s);
    }
    return streams;
}

TEST_F(RunnerTest, TsharksRtpStatisticsAgreeWithEveryMeasuredStream) {
    if (!kvtest::have_program("tshark")) {
        GTEST_SKIP() << "tshark is not installed (Debian package tshark); .ci/run installs it";
    }
    struct Case {
        std::string args;
        bool impaired;  // loss and reordering are real there: tshark flags them as problems
    };
    std::vector<Case> cases;
    for (const auto& entry : kvtest::fs::directory_iterator(KV_SOURCE_DIR "/scenarios")) {
        if (entry.path().extension() == ".toml") {
            cases.push_back({"'" + entry.path().string() + "'", false});
        }
    }
    std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.args < b.args; });
    // The delay study with 1 % loss and up to 30 ms of jitter per link: packets are lost before
    // and after the hub and overtake each other.
    cases.push_back({"'" + kvtest::scenario("study-delay.toml") +
                         "' --set 'link.*.loss=0.01' --set 'link.*.jitter=0.03' --seed 2",
                     true});
    bool any_voice = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const auto o = run("run " + c.args + " --pcap call.pcap --streams streams.csv");
        ASSERT_TRUE(o.status == 0 || o.status == 3) << o.err;  // 3: a model ended the run
        const auto t = shell("tshark -q -r call.pcap -z rtp,streams");
        ASSERT_EQ(t.status, 0) << t.err;
        const std::vector<TsharkStream> seen = tshark_streams(t.out);
        const auto measured = kvtest::read_csv(path("streams.csv"));
        ASSERT_EQ(seen.size(), measured.size()) << t.out;
        for (const Row& m : measured) {
            SCOPED_TRACE(m.at("from") + " -> " + m.at("to") + " ssrc " + m.at("ssrc"));
            const auto it = std::find_if(seen.begin(), seen.end(), [&](const TsharkStream& s) {
                return std::to_string(s.ssrc) == m.at("ssrc") && s.src == m.at("src_ip") &&
                       s.dst == m.at("dst_ip");
            });
            ASSERT_NE(it, seen.end()) << t.out;
            any_voice = true;
            EXPECT_EQ(it->packets, number(m, "packets_received") + number(m, "duplicated"));
            // tshark counts loss from the first arrival's sequence number to the last arrival's.
            EXPECT_EQ(it->lost, number(m, "lost_rfc3550") -
                                    (number(m, "seq_last") - number(m, "seq_last_arrived")));
            EXPECT_GE(it->lost, 0);
            EXPECT_LE(it->lost, number(m, "lost"));
            EXPECT_NEAR(it->max_jitter, number(m, "jitter_max_ms"), 0.01);
            EXPECT_NEAR(it->mean_jitter, number(m, "jitter_mean_ms"), 0.01);
            if (!c.impaired) {
                EXPECT_FALSE(it->problem) << t.out;
                EXPECT_EQ(it->lost, 0);
            }
        }
    }
    EXPECT_TRUE(any_voice);
}

TEST_F(RunnerTest, TsharkSeesEveryMegacoRequestOfAStarAnsweredOnce) {
    if (!kvtest::have_program("tshark")) {
        GTEST_SKIP() << "tshark is not installed (Debian package tshark); .ci/run installs it";
    }
    const auto star = run("scenario star --gateways 6");
    ASSERT_EQ(star.status, 0) << star.err;
    write("star.toml", star.out);
    const auto o = run("run star.toml --pcap star.pcap");
    ASSERT_EQ(o.status, 0) << o.err;
    // Response times need Wireshark's context tracking (off by default).
    const auto t = shell("tshark -q -r star.pcap -o megaco.ctx_info:TRUE -o h248.ctx_info:TRUE "
                         "-z megaco,rtd");
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("Open requests: 0\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Duplicate requests: 0\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Discarded responses: 0\n"), std::string::npos) << t.out;
    // Every response within a few link round trips (2 ms and a little per exchange here).
    std::istringstream lines(t.out);
    int types = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" msec ") == std::string::npos) continue;
        ++types;
        const std::size_t bar = line.find('|', line.find('|', line.find('|') + 1) + 1);
        const double max_rtd = std::stod(line.substr(bar + 1));
        EXPECT_LT(max_rtd, 10.0) << line;
    }
    EXPECT_GT(types, 3);
}

}  // namespace

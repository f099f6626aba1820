// Parameter sweeps: expansion and seeds, local runs and printed commands giving the same summary,
// a failing run among good ones, and the readers of run records and Subtract replies.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run_record.h"
#include "cli/sweep.h"

namespace {

namespace fs = std::filesystem;

const std::string kBinary = KV_BINARY_DIR "/kestrelvox";

// A basic call on one-second ticks: gw-a calls gw-b at tick 7, gw-b answers at 14, gw-a hangs up
// at 30; both Subtract replies arrive before the end at 40 s.
const std::string kBasicCall = R"toml([simulation]
duration = 40.0
seed = 5
[simulation.attributes]
"MGC debug information" = 0
"MG debug information" = 0
"Voice debug information" = 0
[[node]]
name = "hub"
model = "megaco_hub_node"
[[node]]
name = "mgc"
model = "megaco_mgc_node"
interval = 1.0
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC UDP Port" = "2944"
[[node]]
name = "gw-a"
model = "megaco_mg_node"
interval = 1.0
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC IP Port" = "2944"
"MG IP Address" = "10.0.0.2"
"MG IP Port" = "2944"
"MG Transaction ID" = 100
"User Dial-Up IP Address" = "10.0.0.3"
"User Off-Hook Time (sec)" = 7
"User Flash-Hook 1 Time (sec)" = 0
"User Flash-Hook 2 Time (sec)" = 0
"User On-Hook Time (sec)" = 30
[[node]]
name = "gw-b"
model = "megaco_mg_node"
interval = 1.0
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC IP Port" = "2944"
"MG IP Address" = "10.0.0.3"
"MG IP Port" = "2944"
"MG Transaction ID" = 200
"User Dial-Up IP Address" = "10.0.0.2"
"User Off-Hook Time (sec)" = 14
"User Flash-Hook 1 Time (sec)" = 0
"User Flash-Hook 2 Time (sec)" = 0
"User On-Hook Time (sec)" = 0
[[link]]
a = "mgc"
b = "hub"
b_stream = 0
[[link]]
a = "gw-a"
b = "hub"
b_stream = 1
[[link]]
a = "gw-b"
b = "hub"
b_stream = 2
)toml";

// A file that cannot be opened reads as an empty string, so a missing output shows up later as a
// failed comparison or count, not as an error here.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final line end adds no empty line: "a\nb\n" gives two lines, so the counts below are counts of
// real rows and commands.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The fields of a CSV line without quoted commas (ours have none in the columns compared here).
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) fields.push_back(field);
    // getline reports no field after a final comma, so "a,b," would give two fields; adding the
    // empty third keeps rows as long as their header.
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

class Sweep : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests apart when several test processes
        // run at once.
        dir_ = fs::temp_directory_path() /
               ("kv-sweep-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test starts the program on it.
        std::ofstream(dir_ / "call.toml", std::ios::binary) << kBasicCall;
    }
    // Also runs after a failed ASSERT, so the folder is gone by the time a failure is read; what
    // is needed from it has to go into the failure message, as err.txt does below.
    void TearDown() override { fs::remove_all(dir_); }

    // Runs a shell command line in the temporary folder; its exit status.
    int shell(const std::string& line) const {
        // If the cd fails, && skips the command and its failure becomes the status, so nothing
        // runs in the wrong folder.
        const int raw = std::system(("cd '" + dir_.string() + "' && " + line).c_str());
        // std::system returns a wait status, not an exit code, so it must be decoded before it is
        // compared with 0, 1 or 2; -1 stands for a shell that did not exit normally.
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    int kestrelvox(const std::string& args) const {
        // Each call overwrites out.txt and err.txt, so a test must read them before it calls the
        // program again.
        return shell("'" + kBinary + "' " + args + " </dev/null >out.txt 2>err.txt");
    }

    // summary.csv of a folder as rows of fields, without the wall_seconds column.
    std::vector<std::vector<std::string>> summary(const std::string& out) const {
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : lines_of(read_file(dir_ / out / "summary.csv"))) {
            std::vector<std::string> fields = fields_of(line);
            // Elapsed time differs between otherwise equal runs. The fifth field is dropped from
            // the header row too, so header positions still match the values; fields before it
            // keep their index.
            if (fields.size() > 4) fields.erase(fields.begin() + 4);
            rows.push_back(std::move(fields));
        }
        return rows;
    }

    fs::path dir_;
};

TEST(SweepAxis, ValuesSplitAtCommasOutsideQuotes) {
    struct Case {
        std::string setting;
        std::string key;
        std::vector<std::string> values;
    };
    // Quotes stay part of the value and protect the comma inside them, and "k=" gives one empty
    // value, not an empty list.
    for (const Case& c :
         {Case{"link.*.delay=0.001,0.01,0.1", "link.*.delay", {"0.001", "0.01", "0.1"}},
          Case{
              "node.gw-a.attributes.Name=\"a,b\",c", "node.gw-a.attributes.Name", {"\"a,b\"", "c"}},
          Case{"simulation.seed=7", "simulation.seed", {"7"}}, Case{"k=", "k", {""}}}) {
        const kv::SweepAxis axis = kv::parse_sweep_axis(c.setting);
        EXPECT_EQ(axis.key, c.key) << c.setting;
        EXPECT_EQ(axis.values, c.values) << c.setting;
    }
    // An empty key and a setting without "=" are both refused with an exception.
    EXPECT_THROW(kv::parse_sweep_axis("=1,2"), std::invalid_argument);
    EXPECT_THROW(kv::parse_sweep_axis("link.*.delay"), std::invalid_argument);
}

TEST_F(Sweep, RunsGoFirstKeySlowestRepeatFastestWithSeedsFromTheBase) {
    kv::SweepOptions options;
    options.scenario = dir_ / "call.toml";
    options.axes = {kv::parse_sweep_axis("link.*.delay=0.001,0.002"),
                    kv::parse_sweep_axis("link.*.loss=0,0.1,0.2")};
    options.repeat = 2;
    options.out = "study";
    const std::vector<kv::SweepRun> runs = kv::expand_sweep(options);
    // Two delays times three losses times two repeats.
    ASSERT_EQ(runs.size(), 12u);
    const std::vector<std::pair<std::string, std::string>> run7{{"link.*.delay", "0.002"},
                                                                {"link.*.loss", "0"}};
    // Index 7 is 1 * 6 + 0 * 2 + 1: each delay spans six runs and each loss two, which leaves the
    // second delay, the first loss and the second repeat.
    EXPECT_EQ(runs[7].parameters, run7);
    EXPECT_EQ(runs[7].index, 7);
    EXPECT_EQ(runs[7].repeat, 1);
    // The scenario's seed is 5: repeats use 5 and 6; --seed replaces the base.
    EXPECT_EQ(runs[6].seed, 5u);
    EXPECT_EQ(runs[7].seed, 6u);
    options.seed = 100;
    // The new base of 100 plus repeat 1.
    EXPECT_EQ(kv::expand_sweep(options)[7].seed, 101u);
    // A combination that sets the seed itself keeps it, whatever --seed says.
    options.axes = {kv::parse_sweep_axis("simulation.seed=40,50")};
    // options.seed is still 100 here, yet the seeds are 40, 41, 50 and 51: the swept value becomes
    // the base and the repeat is added to it.
    const std::vector<kv::SweepRun> seeded = kv::expand_sweep(options);
    ASSERT_EQ(seeded.size(), 4u);
    EXPECT_EQ(seeded[2].seed, 50u);
    EXPECT_EQ(seeded[3].seed, 51u);
    // No --set: one combination, the repeats only.
    options.axes.clear();
    EXPECT_EQ(kv::expand_sweep(options).size(), 2u);
}

TEST_F(Sweep, PrintedCommandsRunElsewhereAndCollectGivesTheSameSummary) {
    // Both sweeps share this text, fixed wall clock included, so they differ only in output folder
    // and in how the runs are started. The trailing space lets further options be appended.
    const std::string sweep =
        "sweep call.toml --set link.*.delay=0.001,0.003 --set link.*.jitter=0.002 --repeat 2 "
        "--wall-clock 2010-12-10T11:34:12 ";
    ASSERT_EQ(kestrelvox(sweep + "--jobs 3 --out local"), 0) << read_file(dir_ / "err.txt");
    ASSERT_EQ(kestrelvox(sweep + "--out elsewhere --print-commands"), 0)
        << read_file(dir_ / "err.txt");
    // Must come before the collect call below, which overwrites out.txt.
    const std::vector<std::string> commands = lines_of(read_file(dir_ / "out.txt"));
    ASSERT_EQ(commands.size(), 4u);
    // The printed commands run one after another from the scenario's folder, while the local sweep
    // used three jobs, so equal summaries also show that running in parallel changes no result.
    for (const std::string& line : commands) ASSERT_EQ(shell(line), 0) << line;
    ASSERT_EQ(kestrelvox("sweep --collect elsewhere"), 0) << read_file(dir_ / "err.txt");

    const auto local = summary("local");
    EXPECT_EQ(summary("elsewhere"), local);
    // A header and four runs: two delays, one jitter value, two repeats.
    ASSERT_EQ(local.size(), 5u);
    const std::vector<std::string>& header = local[0];
    // Finds a column by its header name, so the checks do not depend on the order of the columns.
    const auto column = [&](const std::string& name) {
        const auto it = std::find(header.begin(), header.end(), name);
        EXPECT_NE(it, header.end()) << name;
        return static_cast<std::size_t>(it - header.begin());
    };
    for (std::size_t r = 1; r < local.size(); ++r) {
        EXPECT_EQ(local[r][column("exit_status")], "0");
        EXPECT_EQ(local[r][column("subtract_replies")], "2");
        EXPECT_NE(local[r][column("gw-a:rtp/ps")], "");
        EXPECT_NE(local[r][column("gw-b:RTP Traffic Packet Rx")], "0");
        // The measured voice, last: one call, one stream each way, 2 ms of jitter per link.
        EXPECT_EQ(local[r][column("voice_streams")], "2");
        EXPECT_EQ(local[r][column("voice_calls_rated")], "1");
        EXPECT_NE(local[r][column("mos_mean")], "");
        EXPECT_GT(std::stod(local[r][column("jitter_ms")]), 0.1);
        // With one rated call per run the count can only be 0 or 1, and it must be 1 exactly when
        // that call's MOS is under 3.6.
        EXPECT_EQ(local[r][column("calls_below_mos_threshold")],
                  std::stod(local[r][column("mos_worst_call")]) < 3.6 ? "1" : "0");
        EXPECT_EQ(header.back(), "calls_below_mos_threshold");
    }
    // Row r holds run r - 1, because row 0 is the header: rows 1 and 2 are the repeats at the
    // first delay, and row 3 starts the second delay.
    EXPECT_EQ(local[1][column("seed")], "5");
    EXPECT_EQ(local[2][column("seed")], "6");
    EXPECT_EQ(local[3][column("link.*.delay")], "0.003");
    // Different seeds draw different jitter; the fingerprints differ.
    EXPECT_NE(local[1][column("fingerprint")], local[2][column("fingerprint")]);
    // Every run folder holds the run's outputs and record.
    for (const char* name :
         {"stdout.txt", "stderr.txt", "stats.csv", "messages.jsonl", "streams.csv", "run.json"}) {
        EXPECT_TRUE(fs::exists(dir_ / "local" / "run-3" / name)) << name;
    }
    const auto record = kv::read_run_record(dir_ / "local" / "run-3" / "run.json");
    ASSERT_TRUE(record);
    // run-3 is the last of the four, the second repeat at the second delay, hence seed 5 + 1.
    EXPECT_EQ(record->seed, 6u);
    EXPECT_TRUE(record->fingerprint);
    EXPECT_GT(record->wall_seconds, 0.0);
}

TEST_F(Sweep, AFailingRunIsRecordedAndTheOthersComplete) {
    // A negative delay is refused: that run exits 1 before anything runs.
    EXPECT_EQ(kestrelvox("sweep call.toml --set link.*.delay=0.001,-1,0.002 --jobs 2 --out study"),
              2);
    // Runs are numbered from 0, so run-1 is the one with the delay of -1; its record must exist
    // although the run was refused.
    const auto bad = kv::read_run_record(dir_ / "study" / "run-1" / "run.json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->exit_status, 1);
    EXPECT_NE(bad->error.find("delay"), std::string::npos) << bad->error;
    // A refused run has an exit status and an error text but no simulation result, so readers must
    // check before using it.
    EXPECT_FALSE(bad->result);
    const auto rows = summary("study");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1][1], "0");
    EXPECT_EQ(rows[2][1], "1");
    EXPECT_EQ(rows[3][1], "0");
    EXPECT_NE(read_file(dir_ / "err.txt").find("3 runs, 1 failed"), std::string::npos)
        << read_file(dir_ / "err.txt");
    // A folder without runs cannot be collected.
    fs::create_directories(dir_ / "empty");
    // Collecting nothing exits with 1, unlike the 2 of a sweep in which some run failed.
    EXPECT_EQ(kestrelvox("sweep --collect empty"), 1);
}

TEST(RunRecord, RoundTripsAndRefusesEveryTruncation) {
    kv::RunRecord record;
    // The quotes here, and the non-ASCII letter and line end in the last parameter, need correct
    // escaping in the JSON to come back unchanged.
    record.scenario = "study \"one\".toml";
    record.parameters =
        kv::parameters_of({"node.gw-a.attributes.User Off-Hook Time (sec)=7", "link.*.loss=0.1",
                           "link.*.loss=0.2", "x=caf\xc3\xa9\n"});
    // The largest 64-bit value; a reader that passed it through a double would not return it
    // exactly.
    record.seed = 18446744073709551615ULL;
    record.exit_status = 3;
    record.fingerprint = 0xfedcba9876543210ULL;
    record.wall_seconds = 1.25;
    kv::RunResult result;
    result.events = 12;
    result.sim_time = 2.5;
    result.ended_by_model = true;
    result.end_lines = {{2.5, "gw-a", "Error in MG process model:"}};
    kv::LinkTraffic link{"gw-a", "hub"};
    link.sent_ab = 10;
    link.lost_ab = 1;
    link.loss_ab = 0.1;
    result.links = {link};
    result.statistics = {{"gw-a", "RTP Traffic Packet Tx", 3, 3.0, 1.0, 3.0, 2.0}};
    record.result = result;

    const fs::path file =
        fs::temp_directory_path() / ("kv-record-" + std::to_string(::getpid()) + ".json");
    ASSERT_TRUE(kv::write_run_record(file, record));
    const auto back = kv::read_run_record(file);
    // Removed before the assertion, so a failed read leaves no file behind.
    fs::remove(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->scenario, record.scenario);
    // link.*.loss was given twice, as 0.1 and then 0.2: the last value wins and the key appears
    // once.
    const std::vector<std::pair<std::string, std::string>> parameters{
        {"node.gw-a.attributes.User Off-Hook Time (sec)", "7"},
        {"link.*.loss", "0.2"},
        {"x", "caf\xc3\xa9\n"}};
    EXPECT_EQ(back->parameters, parameters);
    EXPECT_EQ(back->seed, record.seed);
    EXPECT_EQ(back->fingerprint, record.fingerprint);
    EXPECT_EQ(back->exit_status, 3);
    ASSERT_TRUE(back->result);
    EXPECT_EQ(back->result->end_lines.at(0).text, "Error in MG process model:");
    EXPECT_EQ(back->result->links.at(0).lost_ab, 1u);
    // Compared exactly, so the number must be written with enough digits to give the same double
    // back.
    EXPECT_EQ(back->result->links.at(0).loss_ab, 0.1);
    EXPECT_EQ(back->result->statistics.at(0).last, 3.0);

    const std::string text = kv::run_record_json(record);
    // Prefixes run from empty to two characters short of the whole. The one missing only the last
    // character is left out, since it would still be complete JSON if that character were a line
    // end.
    for (std::size_t n = 0; n + 1 < text.size(); ++n) {
        ASSERT_FALSE(kv::parse_json(std::string_view(text).substr(0, n))) << n;
    }
    EXPECT_FALSE(kv::parse_json(std::string(100, '[') + std::string(100, ']')));  // too deep
}

TEST(SubtractReply, StatisticsAreReadAndEveryTruncationIsRefused) {
    // Two terminations are subtracted, and only the second carries statistics, so the reader has
    // to get past the first.
    const std::string reply =
        "MEGACO/1 [10.0.0.2]:2944\nReply = 7 {\nContext = 1 {\nSubtract = at/hf,\nSubtract = tr {\n"
        "Statistics "
        "{\nrtp/ps=2900,\nrtp/pr=2899,\nrtp/pl=3,\nrtp/jit=1,\nrtp/delay=42\n}\n}\n}\n}\n";
    const auto stats = kv::parse_subtract_reply(reply);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->ps, 2900);
    EXPECT_EQ(stats->pr, 2899);
    EXPECT_EQ(stats->pl, 3);
    EXPECT_EQ(stats->jit, 1);
    EXPECT_EQ(stats->delay, 42);
    // 13 is the length of "rtp/delay=42\n". The line end counts as part of the value: without it,
    // a reply cut after "rtp/delay=4" would pass for a delay of 4.
    const std::size_t complete = reply.find("rtp/delay=42\n") + 13;
    for (std::size_t n = 0; n < complete; ++n) {
        ASSERT_FALSE(kv::parse_subtract_reply(std::string_view(reply).substr(0, n))) << n;
    }
    std::string bad = reply;
    // The replacement has the same length, so only the digits are wrong; a reader that stopped at
    // the first non-digit would accept 28.
    bad.replace(bad.find("2899"), 4, "28x9");
    EXPECT_FALSE(kv::parse_subtract_reply(bad));
}

}  // namespace

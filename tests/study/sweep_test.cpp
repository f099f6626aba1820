// Parameter sweeps: expansion and seeds, local runs and printed commands giving the same summary,
// a failing run among good ones, and the readers of run records and Subtract replies.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <cmath>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "study/file_hash.h"
#include "study/run_record.h"
#include "study/slurm.h"
#include "study/sweep.h"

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

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

class Sweep : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kv-sweep-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        std::ofstream(dir_ / "call.toml", std::ios::binary) << kBasicCall;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs a shell command line in the temporary folder; its exit status.
    int shell(const std::string& line) const {
        const int raw = std::system(("cd '" + dir_.string() + "' && " + line).c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    int kestrelvox(const std::string& args) const {
        return shell("'" + kBinary + "' " + args + " </dev/null >out.txt 2>err.txt");
    }

    // summary.csv of a folder as rows of fields, without the wall_seconds column.
    std::vector<std::vector<std::string>> summary(const std::string& out) const {
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : lines_of(read_file(dir_ / out / "summary.csv"))) {
            std::vector<std::string> fields = fields_of(line);
            if (fields.size() > 5) fields.erase(fields.begin() + 5);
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
    for (const Case& c :
         {Case{"link.*.delay=0.001,0.01,0.1", "link.*.delay", {"0.001", "0.01", "0.1"}},
          Case{
              "node.gw-a.attributes.Name=\"a,b\",c", "node.gw-a.attributes.Name", {"\"a,b\"", "c"}},
          Case{"simulation.seed=7", "simulation.seed", {"7"}}, Case{"k=", "k", {""}}}) {
        const kv::SweepAxis axis = kv::parse_sweep_axis(c.setting);
        EXPECT_EQ(axis.key, c.key) << c.setting;
        EXPECT_EQ(axis.values, c.values) << c.setting;
    }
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
    ASSERT_EQ(runs.size(), 12u);
    const std::vector<std::pair<std::string, std::string>> run7{{"link.*.delay", "0.002"},
                                                                {"link.*.loss", "0"}};
    EXPECT_EQ(runs[7].parameters, run7);
    EXPECT_EQ(runs[7].index, 7);
    EXPECT_EQ(runs[7].repeat, 1);
    // The scenario's seed is 5: repeats use 5 and 6; --seed replaces the base.
    EXPECT_EQ(runs[6].seed, 5u);
    EXPECT_EQ(runs[7].seed, 6u);
    options.seed = 100;
    EXPECT_EQ(kv::expand_sweep(options)[7].seed, 101u);
    // A combination that sets the seed itself keeps it, whatever --seed says.
    options.axes = {kv::parse_sweep_axis("simulation.seed=40,50")};
    const std::vector<kv::SweepRun> seeded = kv::expand_sweep(options);
    ASSERT_EQ(seeded.size(), 4u);
    EXPECT_EQ(seeded[2].seed, 50u);
    EXPECT_EQ(seeded[3].seed, 51u);
    // A combination that cannot be read keeps the scenario's own seed (a run that fails reports
    // it), or --seed's.
    options.axes = {kv::parse_sweep_axis("link.*.dealy=0.01")};
    options.seed.reset();
    EXPECT_EQ(kv::expand_sweep(options)[1].seed, 6u);
    options.seed = 100;
    EXPECT_EQ(kv::expand_sweep(options)[1].seed, 101u);
    // No --set: one combination, the repeats only.
    options.axes.clear();
    EXPECT_EQ(kv::expand_sweep(options).size(), 2u);
}

TEST_F(Sweep, PrintedCommandsRunElsewhereAndCollectGivesTheSameSummary) {
    const std::string sweep =
        "sweep call.toml --set link.*.delay=0.001,0.003 --set link.*.jitter=0.002 --repeat 2 "
        "--wall-clock 2010-12-10T11:34:12 ";
    ASSERT_EQ(kestrelvox(sweep + "--jobs 3 --out local"), 0) << read_file(dir_ / "err.txt");
    ASSERT_EQ(kestrelvox(sweep + "--out elsewhere --print-commands"), 0)
        << read_file(dir_ / "err.txt");
    const std::vector<std::string> commands = lines_of(read_file(dir_ / "out.txt"));
    ASSERT_EQ(commands.size(), 4u);
    for (const std::string& line : commands) ASSERT_EQ(shell(line), 0) << line;
    ASSERT_EQ(kestrelvox("sweep --collect elsewhere"), 0) << read_file(dir_ / "err.txt");

    const auto local = summary("local");
    EXPECT_EQ(summary("elsewhere"), local);
    ASSERT_EQ(local.size(), 5u);
    const std::vector<std::string>& header = local[0];
    const auto column = [&](const std::string& name) {
        const auto it = std::find(header.begin(), header.end(), name);
        EXPECT_NE(it, header.end()) << name;
        return static_cast<std::size_t>(it - header.begin());
    };
    for (std::size_t r = 1; r < local.size(); ++r) {
        EXPECT_EQ(local[r][column("exit_status")], "0");
        EXPECT_EQ(local[r][column("subtract_replies")], "2");
        // The run's registration and call outcome figures; no column per gateway.
        EXPECT_EQ(local[r][column("gateways")], "2");
        EXPECT_EQ(local[r][column("gateways_registered")], "2");
        EXPECT_EQ(local[r][column("calls_dialled")], "1");
        EXPECT_EQ(local[r][column("calls_connected")], "1");
        EXPECT_EQ(local[r][column("calls_broken")], "0");
        EXPECT_EQ(local[r][column("call_completion_ratio")], "1.000000000");
        EXPECT_NE(local[r][column("post_dial_delay_mean_s")], "");
        EXPECT_EQ(local[r][column("error")], "");
        EXPECT_EQ(std::count_if(header.begin(), header.end(),
                                [](const std::string& h) { return h.starts_with("gw-"); }),
                  0);
        // The measured voice, last: one call, one stream each way, 2 ms of jitter per link. A
        // packet a second carries 20 ms of voice: the call is not rated, and says so.
        EXPECT_EQ(local[r][column("voice_streams")], "2");
        EXPECT_EQ(local[r][column("voice_calls_rated")], "0");
        EXPECT_EQ(local[r][column("voice_calls_not_rated")], "1");
        EXPECT_EQ(local[r][column("voice_streams_not_rated")], "2");
        EXPECT_EQ(local[r][column("mos_mean")], "not rated");
        EXPECT_EQ(local[r][column("mos_worst_call")], "not rated");
        EXPECT_GT(std::stod(local[r][column("jitter_ms")]), 0.1);
        EXPECT_EQ(local[r][column("calls_below_mos_threshold")], "0");
        EXPECT_EQ(header.back(), "mos_stream_mean");
        // The packet counts add up both directions of every link of the run's record.
        const auto own = kv::read_run_record(dir_ / "local" / ("run-" + local[r][column("run")]) /
                                             "run.json");
        ASSERT_TRUE(own && own->result);
        std::uint64_t sent = 0, sent_ba = 0, lost = 0;
        for (const kv::LinkTraffic& t : own->result->links) {
            sent += t.sent_ab + t.sent_ba;
            sent_ba += t.sent_ba;
            lost += t.lost_ab + t.lost_ba;
        }
        EXPECT_GT(sent_ba, 0u);
        EXPECT_EQ(local[r][column("packets_sent")], std::to_string(sent));
        EXPECT_EQ(local[r][column("packets_lost")], std::to_string(lost));
    }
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
    EXPECT_EQ(record->seed, 6u);
    EXPECT_TRUE(record->fingerprint);
    EXPECT_GT(record->wall_seconds, 0.0);
}

// Every combination is loaded and checked before any run starts: a fault is refused once, with
// status 1, naming the --set and the value (or the scenario) at fault, and nothing is written.
TEST_F(Sweep, ACombinationThatCannotRunIsRefusedBeforeAnythingIsWritten) {
    std::string broken = kBasicCall;
    broken.replace(broken.find("megaco_hub_node"), 15, "megaco_nope_node");
    std::ofstream(dir_ / "broken.toml", std::ios::binary) << broken;
    struct Case {
        std::string sets;
        std::string culprit;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"--set 'link.*.dealy=0.01,0.02'", "--set link.*.dealy=0.01: ", "unknown key \"dealy\""},
        {"--set link.*.delay=0.001,-1,0.002", "--set link.*.delay=-1: ", "delay must be"},
        {"--set link.*.loss=0,0.1 --set node.gw-z.interval=1", "--set node.gw-z.interval=1: ",
         "no node named \"gw-z\""},
        {"--set 'node.gw-a.attributes.MG Transaction ID=5,-5'",
         "--set node.gw-a.attributes.MG Transaction ID=-5: ", "outside the declared range"},
        {"--set 'simulation.attributes.MG debug information=0,2' --print-commands",
         "--set simulation.attributes.MG debug information=2: ", "outside the declared range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sets);
        EXPECT_EQ(kestrelvox("sweep call.toml " + c.sets + " --out study"), 1);
        const std::string err = read_file(dir_ / "err.txt");
        EXPECT_NE(err.find("kestrelvox: sweep: " + c.culprit), std::string::npos) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_NE(err.find("no run was started and nothing was written"), std::string::npos);
        EXPECT_EQ(lines_of(err).size(), 1u) << err;
        EXPECT_FALSE(fs::exists(dir_ / "study"));
    }
    // A fault of the scenario itself is the scenario's, whatever the --set.
    EXPECT_EQ(kestrelvox("sweep broken.toml --set link.*.delay=0.001 --out study"), 1);
    EXPECT_NE(read_file(dir_ / "err.txt").find("kestrelvox: sweep: the scenario: broken.toml:"),
              std::string::npos)
        << read_file(dir_ / "err.txt");
    EXPECT_FALSE(fs::exists(dir_ / "study"));
    // A folder without runs cannot be collected.
    fs::create_directories(dir_ / "empty");
    EXPECT_EQ(kestrelvox("sweep --collect empty"), 1);
}

// The summary of runs that failed after they started: each row gives its error on one line
// (the record's, else the run's last line on stderr) and the seed it ran with; a run without a
// record has no figures, even with a message log in its folder.
TEST_F(Sweep, FailedRunsGiveTheirErrorAndSeedAndMissingRunsNoFigures) {
    ASSERT_EQ(kestrelvox("sweep call.toml --set link.*.delay=0.001 --repeat 4 --out study"), 0)
        << read_file(dir_ / "err.txt");
    const fs::path study = dir_ / "study";
    auto failed = kv::read_run_record(study / "run-1" / "run.json");
    ASSERT_TRUE(failed);
    failed->exit_status = 1;
    failed->error = "cannot write stats.csv: No space left on device\nsecond line";
    ASSERT_TRUE(kv::write_run_record(study / "run-1" / "run.json", *failed));
    failed = kv::read_run_record(study / "run-2" / "run.json");
    ASSERT_TRUE(failed);
    failed->exit_status = 2;
    ASSERT_TRUE(kv::write_run_record(study / "run-2" / "run.json", *failed));
    std::ofstream(study / "run-2" / "stderr.txt", std::ios::trunc) << "noise\nthe last word\n\n";
    fs::remove(study / "run-3" / "run.json");
    ASSERT_EQ(kestrelvox("sweep --collect study"), 2);
    const auto rows = summary("study");
    ASSERT_EQ(rows.size(), 5u);
    const std::vector<std::string>& header = rows[0];
    const auto cell = [&](std::size_t row, const std::string& name) {
        const auto it = std::find(header.begin(), header.end(), name);
        EXPECT_NE(it, header.end()) << name;
        return it == header.end() ? std::string("?") : rows[row].at(it - header.begin());
    };
    EXPECT_EQ(cell(1, "error"), "");
    EXPECT_EQ(cell(2, "error"), "cannot write stats.csv: No space left on device | second line");
    EXPECT_EQ(cell(3, "error"), "the last word");
    // The scenario's seed is 5: repeat r ran with 5 + r.
    EXPECT_EQ(cell(2, "seed"), "6");
    EXPECT_EQ(cell(3, "seed"), "7");
    EXPECT_EQ(cell(1, "calls_connected"), "1");
    EXPECT_EQ(cell(4, "state"), "missing");
    for (const char* name : {"seed", "subtract_replies", "calls_dialled", "gateways",
                                    "post_dial_delay_mean_s", "error"}) {
        EXPECT_EQ(cell(4, name), "") << name;
    }
}

TEST(RunRecord, RoundTripsAndRefusesEveryTruncation) {
    kv::RunRecord record;
    record.inputs.version = "0.1.0";
    record.inputs.scenario = "study \"one\".toml";
    record.inputs.scenario_sha256 = std::string(64, 'a');
    record.inputs.plugin = "lib/libkestrelvox.so";
    record.inputs.plugin_build_id = "0123abcd";
    record.parameters =
        kv::parameters_of({"node.gw-a.attributes.User Off-Hook Time (sec)=7", "link.*.loss=0.1",
                           "link.*.loss=0.2", "x=caf\xc3\xa9\n"});
    record.seed = 18446744073709551615ULL;
    record.exit_status = 3;
    record.interrupted = true;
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
    const double none = std::numeric_limits<double>::quiet_NaN();
    record.figures = {{"calls_dialled", 3}, {"call_completion_ratio", 2.0 / 3}, {"setup_delay_mean_s", none}};

    const fs::path file =
        fs::temp_directory_path() / ("kv-record-" + std::to_string(::getpid()) + ".json");
    ASSERT_TRUE(kv::write_run_record(file, record));
    const auto back = kv::read_run_record(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->inputs.version, record.inputs.version);
    EXPECT_EQ(back->inputs.scenario, record.inputs.scenario);
    EXPECT_EQ(back->inputs.scenario_sha256, record.inputs.scenario_sha256);
    EXPECT_EQ(back->inputs.plugin, record.inputs.plugin);
    EXPECT_EQ(back->inputs.plugin_build_id, record.inputs.plugin_build_id);
    const std::vector<std::pair<std::string, std::string>> parameters{
        {"node.gw-a.attributes.User Off-Hook Time (sec)", "7"},
        {"link.*.loss", "0.2"},
        {"x", "caf\xc3\xa9\n"}};
    EXPECT_EQ(back->parameters, parameters);
    EXPECT_EQ(back->seed, record.seed);
    EXPECT_EQ(back->fingerprint, record.fingerprint);
    EXPECT_EQ(back->exit_status, 3);
    EXPECT_TRUE(back->interrupted);
    ASSERT_TRUE(back->result);
    EXPECT_EQ(back->result->end_lines.at(0).text, "Error in MG process model:");
    EXPECT_EQ(back->result->links.at(0).lost_ab, 1u);
    EXPECT_EQ(back->result->links.at(0).loss_ab, 0.1);
    EXPECT_EQ(back->result->statistics.at(0).last, 3.0);
    // Counts are written as integers, a figure the run has none of as null.
    ASSERT_EQ(back->figures.size(), 3u);
    EXPECT_EQ(back->figures[0], (std::pair<std::string, double>{"calls_dialled", 3}));
    EXPECT_EQ(back->figures[1].second, 2.0 / 3);
    EXPECT_TRUE(std::isnan(back->figures[2].second));
    EXPECT_NE(kv::run_record_json(record).find("\"calls_dialled\": 3,"), std::string::npos);

    // A record cut anywhere is no record; neither is a deeply nested value nor another type
    // where a number belongs.
    const std::string text = kv::run_record_json(record);
    for (std::size_t n = 0; n + 1 < text.size(); n += 7) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text.substr(0, n);
        ASSERT_FALSE(kv::read_run_record(file)) << n;
    }
    for (const std::string& bad :
         {std::string(100000, '[') + std::string(100000, ']'),
          std::string("{\"exit_status\": \"0\"}"), std::string("[1]")}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
        EXPECT_FALSE(kv::read_run_record(file)) << bad.substr(0, 40);
    }
    fs::remove(file);
}


}  // namespace

namespace {

namespace fs = std::filesystem;

bool folder_has(const fs::path& dir, const std::string& name) { return fs::exists(dir / name); }

// A basic call that runs for about a tenth of a second of wall time: long enough to be caught
// running by a signal.
// Long enough (a few tenths of a second a run) that a signal 30 ms after the second run starts
// finds runs still to go, even on a loaded machine.
const std::string kLongCall = "--set simulation.duration=60000 "
                              "--set 'node.gw-a.attributes.User On-Hook Time (sec)=59900'";

class Study : public Sweep {
protected:
    std::string sweep_of(const std::string& values, const std::string& extra = "") const {
        return "sweep call.toml --set link.*.delay=" + values +
               " --repeat 2 --wall-clock 2010-12-10T11:34:12 " + extra;
    }
    std::string err() const { return read_file(dir_ / "err.txt"); }
};

TEST_F(Study, AUsedFolderIsRefusedResumedForRunsOfTheSameInputsOrEmptiedByForce) {
    ASSERT_EQ(kestrelvox(sweep_of("0.001,0.002", "--out study")), 0) << err();
    const auto first = summary("study");
    ASSERT_EQ(first.size(), 5u);

    // The same folder again: refused, naming what is there, and nothing changes.
    EXPECT_EQ(kestrelvox(sweep_of("0.001,0.002", "--out study")), 1);
    EXPECT_NE(err().find("study is not empty (it holds calls.csv, gateways.csv, points.csv, report.html and 6 "
                          "more)"),
              std::string::npos)
        << err();
    EXPECT_EQ(summary("study"), first);

    // --resume keeps every run whose record shows the same inputs and runs the others again:
    // run 1 has lost its record, run 2's record has another seed.
    fs::remove(dir_ / "study" / "run-1" / "run.json");
    std::string record = read_file(dir_ / "study" / "run-2" / "run.json");
    record.replace(record.find("\"seed\": 5"), 9, "\"seed\": 9");
    std::ofstream(dir_ / "study" / "run-2" / "run.json", std::ios::binary | std::ios::trunc) << record;
    ASSERT_EQ(kestrelvox(sweep_of("0.001,0.002", "--out study --resume")), 0) << err();
    EXPECT_NE(err().find("2 of 4 runs kept from the earlier sweep, 2 to run"), std::string::npos)
        << err();
    EXPECT_EQ(summary("study"), first);

    // Another study's folder is refused by --resume; a changed scenario runs everything again.
    EXPECT_EQ(kestrelvox(sweep_of("0.001,0.003", "--out study --resume")), 1);
    EXPECT_NE(err().find("was made by another study (its sets differ)"), std::string::npos) << err();
    std::ofstream(dir_ / "call.toml", std::ios::app) << "# changed\n";
    ASSERT_EQ(kestrelvox(sweep_of("0.001,0.002", "--out study --resume")), 0) << err();
    EXPECT_NE(err().find("0 of 4 runs kept"), std::string::npos) << err();

    // --force empties a study folder first, but never a folder holding what no study writes.
    ASSERT_EQ(kestrelvox(sweep_of("0.001", "--out study --force")), 0) << err();
    EXPECT_FALSE(folder_has(dir_ / "study", "run-2"));
    EXPECT_EQ(summary("study").size(), 3u);
    std::ofstream(dir_ / "study" / "notes.txt") << "mine\n";
    EXPECT_EQ(kestrelvox(sweep_of("0.001", "--out study --force")), 1);
    EXPECT_NE(err().find("holds what its study did not write: notes.txt"), std::string::npos) << err();
    EXPECT_TRUE(folder_has(dir_ / "study", "notes.txt"));
}

TEST_F(Study, OneRunNumberInProgressFoldersSummaryAndPrintedCommands) {
    ASSERT_EQ(kestrelvox(sweep_of("0.001,0.002,0.003", "--out study --verbose --jobs 3")), 0);
    const std::string progress = err();
    ASSERT_EQ(kestrelvox(sweep_of("0.001,0.002,0.003", "--out study --print-commands --resume")), 0)
        << err();
    const std::vector<std::string> commands = lines_of(read_file(dir_ / "out.txt"));
    const auto rows = summary("study");
    ASSERT_EQ(commands.size(), 6u);
    ASSERT_EQ(rows.size(), 7u);
    for (int k = 0; k < 6; ++k) {
        const std::string folder = "study/run-" + std::to_string(k) + "/";
        EXPECT_NE(progress.find("run " + std::to_string(k) + " exited 0 after"), std::string::npos)
            << progress;
        EXPECT_NE(commands[k].find(folder + "run.json"), std::string::npos) << commands[k];
        EXPECT_EQ(rows[k + 1][0], std::to_string(k));
        const auto record = kv::read_run_record(dir_ / folder / "run.json");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->seed, 5u + static_cast<unsigned>(k % 2));
    }
    EXPECT_EQ(progress.find("run 6 "), std::string::npos) << progress;
}

TEST_F(Study, CollectNamesMissingAndUnreadableRunsAndExitsAsTheSweepWould) {
    ASSERT_EQ(kestrelvox(sweep_of("0.001,0.002", "--out study")), 0) << err();
    ASSERT_EQ(kestrelvox("sweep --collect study"), 0) << err();
    fs::remove(dir_ / "study" / "run-1" / "run.json");
    std::ofstream(dir_ / "study" / "run-3" / "run.json", std::ios::trunc) << "{\"exit_st";
    EXPECT_EQ(kestrelvox("sweep --collect study"), 2);
    EXPECT_NE(err().find("1 of 4 runs missing (no study/run-K/run.json): 1\n"), std::string::npos)
        << err();
    EXPECT_NE(err().find("1 of 4 runs unreadable (run.json is no record): 3\n"), std::string::npos)
        << err();
    const auto rows = summary("study");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1][1], "done");
    EXPECT_EQ(rows[2][1], "missing");
    EXPECT_EQ(rows[4][1], "unreadable");
    // A run folder that vanished entirely is missing too: study.json knows the study's size.
    fs::remove_all(dir_ / "study" / "run-3");
    EXPECT_EQ(kestrelvox("sweep --collect study"), 2);
    EXPECT_EQ(summary("study").size(), 5u);
}

TEST_F(Study, KeepLeavesWhatTheSummaryNeedsAndTheSameSummary) {
    // Runs 2 and 3 exit 3: the model ends them when gw-a goes off-hook before it was armed.
    const auto sweep = [](const std::string& extra) {
        return "sweep call.toml --set 'node.gw-a.attributes.User Off-Hook Time (sec)=7,1' "
               "--repeat 2 --wall-clock 2010-12-10T11:34:12 " + extra;
    };
    ASSERT_EQ(kestrelvox(sweep("--out all")), 3) << err();
    const auto expected = summary("all");
    struct Case {
        const char* keep;
        bool good_run_whole;
        bool failed_run_whole;
    };
    for (const Case& c : {Case{"summary", false, false}, Case{"failed", false, true}}) {
        const std::string out = std::string("keep-") + c.keep;
        EXPECT_EQ(kestrelvox(sweep("--out " + out + " --keep " + c.keep)), 3) << err();
        EXPECT_EQ(summary(out), expected) << c.keep;
        EXPECT_TRUE(folder_has(dir_ / out / "run-0", "run.json"));
        EXPECT_EQ(folder_has(dir_ / out / "run-0", "messages.jsonl"), c.good_run_whole) << c.keep;
        EXPECT_EQ(folder_has(dir_ / out / "run-0", "stats.csv"), c.good_run_whole) << c.keep;
        EXPECT_EQ(folder_has(dir_ / out / "run-2", "stderr.txt"), c.failed_run_whole) << c.keep;
    }
}

// Whether some process's command line holds `text` (read from /proc, so that nothing but the
// processes of this test can match a name made unique by the test's folder).
bool a_process_names(const std::string& text) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = read_file(entry.path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The sweep runs as our child in a process group of its own, with SIGINT and SIGTERM at their
// default action or SIGINT ignored, whatever this test inherited (a background job's SIGINT is
// ignored). The signal goes to the sweep only, or to its whole group as a terminal's Ctrl-C does.
TEST_F(Study, ASignalStopsTheRunsLeavesAPartialSummaryAndResumeFinishes) {
    struct Case {
        int signal;
        bool ignored;     // the sweep starts with the signal ignored
        int status;
    };
    for (const Case& c : {Case{SIGTERM, false, 143}, Case{SIGINT, false, 130}, Case{SIGINT, true, 0}}) {
        SCOPED_TRACE(c.signal);
        SCOPED_TRACE(c.ignored ? "ignored" : "handled");
        const fs::path out = dir_ / ("stopped-" + std::to_string(c.signal) + (c.ignored ? "-ignored" : ""));
        const std::string args = sweep_of("0.001,0.002,0.003", kLongCall + " --jobs 2 --keep summary --out '" +
                                                                   out.string() + "'");
        const std::string line = "cd '" + dir_.string() + "' && exec '" + kBinary + "' " + args +
                                 " </dev/null >out.txt 2>err.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::signal(SIGINT, c.ignored ? SIG_IGN : SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // Wait until the first runs are going, then stop the sweep.
        for (int i = 0; i < 6000 && !fs::exists(out / "run-1"); ++i) ::usleep(10000);
        ASSERT_TRUE(fs::exists(out / "run-1")) << "the sweep did not start its runs in 60 s";
        ::usleep(30000);
        ::kill(c.ignored ? -pid : pid, c.signal);
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), c.status) << err();
        // No run is left running.
        EXPECT_FALSE(a_process_names(out.string() + "/run-"));
        if (c.ignored) {
            // Neither the sweep nor its runs took the signal: the study is whole.
            EXPECT_EQ(err().find("is partial"), std::string::npos) << err();
            for (const auto& row : summary(out.string())) EXPECT_NE(row[1], "missing");
            continue;
        }
        EXPECT_NE(err().find("is partial; --resume continues the study"), std::string::npos) << err();
        // The summary marks the unfinished runs.
        const auto partial = summary(out.string());
        ASSERT_EQ(partial.size(), 7u);
        std::size_t missing = 0;
        for (std::size_t r = 1; r < partial.size(); ++r) missing += partial[r][1] == "missing";
        EXPECT_GT(missing, 0u);

        ASSERT_EQ(kestrelvox(args + " --resume"), 0) << err();
        for (const auto& row : summary(out.string())) EXPECT_NE(row[1], "missing");
    }
}

TEST_F(Study, RefusedBeforeAnythingIsWritten) {
    struct Case {
        std::string args;
        std::string message;
    };
    for (const Case& c :
         {Case{sweep_of("0.001", "--set link.*.delay=0.002 --out study"),
               "--set link.*.delay is given twice"},
          Case{"sweep call.toml --set link.*.delay=0.001 --out study --slurm",
               "sbatch is not on PATH"},
          Case{"sweep call.toml --out study --resume --force", "excludes"},
          Case{"sweep --status study", "holds no study"}}) {
        // PATH without Slurm's commands (the runner is called by its full path).
        EXPECT_EQ(shell("PATH=/nonexistent '" + kBinary + "' " + c.args +
                        " </dev/null >out.txt 2>err.txt"),
                  1)
            << c.args;
        EXPECT_NE(err().find(c.message), std::string::npos) << c.args << "\n" << err();
        EXPECT_FALSE(fs::exists(dir_ / "study")) << c.args;
    }
}

TEST_F(Study, RunRecordsNameTheirInputs) {
    ASSERT_EQ(kestrelvox(sweep_of("0.001", "--out study")), 0) << err();
    const auto record = kv::read_run_record(dir_ / "study" / "run-0" / "run.json");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->inputs.version, kv::kestrelvox_version());
    EXPECT_EQ(record->inputs.scenario, "call.toml");
    EXPECT_EQ(record->inputs.scenario_sha256, kv::sha256_hex(kBasicCall));
    EXPECT_EQ(fs::path(record->inputs.plugin).filename(), "libkestrelvox.so");
    EXPECT_GE(record->inputs.plugin_build_id.size(), 16u);
    const std::vector<std::pair<std::string, std::string>> parameters{{"link.*.delay", "0.001"}};
    EXPECT_EQ(record->parameters, parameters);
    EXPECT_EQ(record->seed, 5u);
}

}  // namespace

namespace {

TEST(SlurmIds, ArrayRangesAndSqueueTaskCounts) {
    struct Ranges {
        std::vector<int> indices;
        std::string ranges;
    };
    for (const Ranges& c : {Ranges{{0, 1, 2, 3}, "0-3"}, Ranges{{3}, "3"},
                            Ranges{{9, 7, 0, 1, 10, 7}, "0-1,7,9-10"}}) {
        EXPECT_EQ(kv::array_ranges(c.indices), c.ranges);
    }
    struct Tasks {
        std::string id;
        int tasks;
    };
    for (const Tasks& c : {Tasks{"12_3", 1}, Tasks{"12", 1}, Tasks{"12_[4-7]", 4},
                           Tasks{"12_[4-7,9%2]", 5}, Tasks{"12_[0-2%1]", 3}, Tasks{"12_[5]", 1}}) {
        EXPECT_EQ(kv::tasks_in_squeue_id(c.id), c.tasks) << c.id;
    }
}

}  // namespace

namespace {

// summary.csv read back by Python's csv module (where Python is installed): a value with double
// quotes and commas keeps them, and every row has the header's width.
TEST_F(Study, SummaryReadsBackThroughPythonsCsvModule) {
    if (shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is missing";
    ASSERT_EQ(kestrelvox("sweep call.toml --set 'node.gw-b.attributes.MG IP Port=\"2944\","
                         "\"2,94\"' --out study"),
              0)
        << err();
    std::ofstream(dir_ / "read.py") << "import csv\n"
                                       "rows = list(csv.reader(open('study/summary.csv', newline='')))\n"
                                       "key = rows[0].index('node.gw-b.attributes.MG IP Port')\n"
                                       "assert len({len(r) for r in rows}) == 1, rows\n"
                                       "print('|'.join(r[key] for r in rows[1:]))\n";
    ASSERT_EQ(shell("python3 read.py >py.txt 2>&1"), 0) << read_file(dir_ / "py.txt");
    EXPECT_EQ(read_file(dir_ / "py.txt"), "\"2944\"|\"2,94\"\n");
}

}  // namespace

namespace {

// The words a user can put into a sweep's command lines. A control character is refused before
// anything is written (a line feed or carriage return would make one run two lines of
// commands.txt, and the second a command of its own); everything else is quoted so that the
// shell reads back exactly the word, runs nothing of it, and one run stays one line.
TEST_F(Study, CommandLinesKeepEveryWordOneWordAndRefuseControlCharacters) {
    struct Case {
        std::string value;
        std::string refused;  // what the refusal names; "" when the word is taken
    };
    for (const Case& c : {Case{"1\ntouch pwned", "line feed (U+000A)"},
                          Case{"1\rtouch pwned", "carriage return (U+000D)"},
                          Case{std::string("1\0touch pwned", 13), "NUL (U+0000)"},
                          Case{"1\ttouch", "tab (U+0009)"},
                          Case{"50%", ""},
                          Case{"it's", ""},
                          Case{"say \"hi\"", ""},
                          Case{"$(touch pwned)", ""},
                          Case{"`touch pwned`", ""},
                          Case{" two  spaces ", ""}}) {
        SCOPED_TRACE(c.value);
        kv::SweepOptions options;
        options.scenario = dir_ / "call.toml";
        options.out = dir_ / "study";
        options.axes = {kv::SweepAxis{"node.gw-a.name", {c.value}}};
        const std::vector<kv::SweepRun> runs{kv::SweepRun{0, {{"node.gw-a.name", c.value}}, 0, 5}};
        if (!c.refused.empty()) {
            try {
                kv::check_command_words(options, kBinary);
                ADD_FAILURE() << "taken";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("--set node.gw-a.name"), std::string::npos);
            }
            // The same refusal through the paths, for a word the shell can pass (no NUL).
            if (c.value.find('\0') == std::string::npos) {
                kv::SweepOptions in_path = options;
                in_path.axes.clear();
                in_path.out = dir_ / ("study" + c.value);
                EXPECT_THROW(kv::check_command_words(in_path, kBinary), std::invalid_argument);
            }
            continue;
        }
        EXPECT_NO_THROW(kv::check_command_words(options, kBinary));
        const std::vector<std::string> lines = kv::run_commands(options, runs, "/bin/echo");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].find('\n'), std::string::npos);
        // The line run by the shell (as a Slurm task runs it): echo prints the words it got.
        ASSERT_EQ(shell(lines[0]), 0) << lines[0];
        const std::string printed = read_file(dir_ / "study" / "run-0" / "stdout.txt");
        EXPECT_NE(printed.find(" --set node.gw-a.name=" + c.value + " --seed 5 "),
                  std::string::npos)
            << printed;
        EXPECT_FALSE(fs::exists(dir_ / "pwned"));
        // The quoting alone, read back by the shell.
        ASSERT_EQ(shell("printf %s " + kv::shell_quote(c.value) + " >word.txt"), 0);
        EXPECT_EQ(read_file(dir_ / "word.txt"), c.value);
        fs::remove_all(dir_ / "study");
    }
    // Through the command line: refused with status 1 and nothing written, for every kind of
    // sweep.
    for (const std::string mode : {"", "--print-commands", "--slurm"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(shell("PATH=/nonexistent:$PATH '" + kBinary +
                        "' sweep call.toml --set \"node.gw-a.name=$(printf 'a\\nb')\" --out study " +
                        mode + " </dev/null >out.txt 2>err.txt"),
                  1);
        EXPECT_NE(err().find("line feed"), std::string::npos) << err();
        EXPECT_FALSE(fs::exists(dir_ / "study"));
    }
}

}  // namespace

namespace {

// The job scripts follow the umask as every other file does (never wider), yet stay readable and
// executable by their owner; a '%' of --out reaches sbatch's --output as "%%", so that Slurm
// does not read it as one of its patterns. A stand-in sbatch records its arguments.
TEST_F(Study, SlurmScriptsFollowTheUmaskAndOutputPathsEscapePercent) {
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "sbatch") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"$0.args\"\n"
                                              "echo 4711\n";
    fs::permissions(dir_ / "bin" / "sbatch", fs::perms::owner_all);
    struct Case {
        std::string umask;
        fs::perms expected;
    };
    const auto owner_rx = fs::perms::owner_read | fs::perms::owner_exec;
    for (const Case& c :
         {Case{"022", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec},
          Case{"077", fs::perms::owner_all}, Case{"0277", owner_rx}}) {
        SCOPED_TRACE(c.umask);
        fs::remove_all(dir_ / "50%");
        fs::remove(dir_ / "bin" / "sbatch.args");
        ASSERT_EQ(shell("umask " + c.umask + " && PATH='" + (dir_ / "bin").string() + ":'$PATH '" +
                        kBinary + "' sweep call.toml --set link.*.delay=0.001 --out 50% --slurm" +
                        " </dev/null >out.txt 2>err.txt"),
                  0)
            << err();
        for (const char* script : {"array.sh", "collect.sh"}) {
            EXPECT_EQ(fs::status(dir_ / "50%" / "slurm" / script).permissions(), c.expected)
                << script;
        }
    }
    const std::string args = read_file(dir_ / "bin" / "sbatch.args");
    EXPECT_NE(args.find("--output=" + (dir_ / "50%%" / "slurm").string() + "/task-%a.out\n"),
              std::string::npos)
        << args;
    EXPECT_NE(args.find("--output=" + (dir_ / "50%%" / "slurm").string() + "/collect-%j.out\n"),
              std::string::npos)
        << args;
}

}  // namespace

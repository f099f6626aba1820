// What a study writes beside summary.csv: points.csv against a hand computation, the long tables
// of a sweep over a generated star network, and the study report in headless Chromium.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "study/csv_table.h"
#include "study/points.h"
#include "study/run_record.h"
#include "study/study_file.h"
#include "study/study_outputs.h"
#include "tests/support/runner.h"

namespace {

namespace fs = std::filesystem;

// The system's Python, which has the Debian packages (Selenium, pandas) when they are installed.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

TEST(StudentT, QuantilesAtTheSeventyFifthPermilleMatchTheTables) {
    for (const auto& [df, t] : std::vector<std::pair<int, double>>{{1, 12.706204736},
                                                                  {2, 4.302652730},
                                                                  {4, 2.776445105},
                                                                  {9, 2.262157163},
                                                                  {19, 2.093024054},
                                                                  {29, 2.045229642},
                                                                  {1000, 1.962339081}}) {
        SCOPED_TRACE(df);
        EXPECT_NEAR(kv::student_t_975(df), t, 1e-8);
    }
}

TEST(CsvTable, ReadsBackWhatTheWritersQuote) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> header;
        std::vector<std::vector<std::string>> rows;
    };
    for (const Case& c : {
             Case{"plain", "a,b\n1,2\n", {"a", "b"}, {{"1", "2"}}},
             Case{"quoted", "a,b\n\"x, \"\"y\"\"\",\"l1\nl2\"\n", {"a", "b"},
                  {{"x, \"y\"", "l1\nl2"}}},
             Case{"CRLF and no last line break", "a,b\r\n1,\r\n,2", {"a", "b"}, {{"1", ""}, {"", "2"}}},
             Case{"short row padded, long row kept", "a,b\n1\n1,2,3\n", {"a", "b"},
                  {{"1", ""}, {"1", "2", "3"}}},
             Case{"unterminated quote", "a\n\"open", {"a"}, {{"open"}}},
             Case{"empty", "", {}, {}},
         }) {
        SCOPED_TRACE(c.name);
        const kv::CsvTable table = kv::parse_csv(c.text);
        EXPECT_EQ(table.header, c.header);
        EXPECT_EQ(table.rows, c.rows);
    }
}

class StudyOutputs : public kvtest::TempDirTest {
protected:
    // A run's record: its parameter, exit status, and a result unless it failed to start.
    void record(int run, const std::string& loss, int status) const {
        kv::RunRecord r;
        r.parameters = {{"link.*.loss", loss}};
        r.seed = 5;
        r.exit_status = status;
        if (status != 1) r.result = kv::RunResult{};
        fs::create_directories(path("study/run-" + std::to_string(run)));
        ASSERT_TRUE(kv::write_run_record(path("study/run-" + std::to_string(run) + "/run.json"), r));
    }

    // points.csv as a header and rows, by column name.
    std::map<std::string, std::string> point(std::size_t row) const {
        const std::optional<kv::CsvTable> table = kv::read_csv_file(path("study/points.csv"));
        EXPECT_TRUE(table);
        std::map<std::string, std::string> cells;
        if (!table || row >= table->rows.size()) return cells;
        for (std::size_t c = 0; c < table->header.size(); ++c)
            cells[table->header[c]] = table->rows[row][c];
        return cells;
    }
};

TEST_F(StudyOutputs, PointsHoldTheMeansAndHalfWidthsOfAHandComputation) {
    // Two points of three repeats: run 2 was ended by a model (it counts), run 3 failed (its
    // figures do not), run 5 has not run yet (missing: not counted).
    kv::SweepOptions options;
    options.scenario = "s.toml";
    options.axes = {kv::SweepAxis{"link.*.loss", {"0", "0.1"}}};
    options.repeat = 3;
    options.out = path("study");
    fs::create_directories(options.out);
    nlohmann::ordered_json study;
    study["kestrelvox"] = kv::kestrelvox_version();
    study["definition"] = kv::study_definition(options);
    study["runs"] = 6;
    kv::write_study_file(options.out, study);
    record(0, "0", 0);
    record(1, "0", 0);
    record(2, "0", 3);
    record(3, "0.1", 1);
    record(4, "0.1", 0);
    // Columns of every kind: identity, the swept key, text, per gateway, numbers with gaps.
    write("study/summary.csv",
          "run,state,exit_status,seed,fingerprint,wall_seconds,link.*.loss,ended_by_model,"
          "end_lines,gw-a:rtp/ps,mos_mean,calls_connected,error\n"
          "0,done,0,5,0000000000000012,0.5,0,0,,7,4.0,1,\n"
          "1,done,0,6,0000000000000013,0.5,0,0,,8,4.2,2,\n"
          "2,done,3,7,0000000000000014,0.5,0,1,\"t=1 gw-a: Error, again\",9,4.4,,\n"
          "3,done,1,5,,0.5,0.1,,,,1.0,9,the run failed\n"
          "4,done,0,6,0000000000000016,0.5,0.1,0,,8,3.0,2,\n"
          "5,missing,,,,,,,,,,,\n");
    kv::write_study_outputs(options.out);

    const std::string header = kvtest::read_file(path("study/points.csv")).substr(0, 200);
    EXPECT_EQ(header.substr(0, header.find('\n')),
              "link.*.loss,runs,runs_failed,runs_ended_by_model,wall_seconds,wall_seconds_ci95,"
              "mos_mean,mos_mean_ci95,calls_connected,calls_connected_ci95");
    // Loss 0: MOS 4.0, 4.2, 4.4: mean 4.2, s = 0.2, half-width t(0.975, 2) * 0.2 / sqrt(3);
    // calls 1 and 2 (run 2 has none): mean 1.5, s = sqrt(0.5), t(0.975, 1) * s / sqrt(2).
    auto p = point(0);
    EXPECT_EQ(p["link.*.loss"], "0");
    EXPECT_EQ(p["runs"], "3");
    EXPECT_EQ(p["runs_failed"], "0");
    EXPECT_EQ(p["runs_ended_by_model"], "1");
    EXPECT_NEAR(std::stod(p["mos_mean"]), 4.2, 1e-9);
    EXPECT_NEAR(std::stod(p["mos_mean_ci95"]), 4.302652729911275 * 0.2 / std::sqrt(3.0), 1e-8);
    EXPECT_NEAR(std::stod(p["calls_connected"]), 1.5, 1e-9);
    EXPECT_NEAR(std::stod(p["calls_connected_ci95"]), 12.706204736174707 * 0.5, 1e-7);
    EXPECT_EQ(p["wall_seconds_ci95"], "0");
    // Loss 0.1: the failed run's figures stay out; one value leaves the half-width empty.
    p = point(1);
    EXPECT_EQ(p["runs"], "2");
    EXPECT_EQ(p["runs_failed"], "1");
    EXPECT_EQ(p["runs_ended_by_model"], "0");
    EXPECT_EQ(p["mos_mean"], "3");
    EXPECT_EQ(p["mos_mean_ci95"], "");
    EXPECT_EQ(p["calls_connected"], "2");
    EXPECT_TRUE(point(2).empty());
}

// A star of 4 or 6 gateways, whose calls last 2 s.
constexpr const char* kStar = "[star]\ngateways = 4\ncall_length = 2\n\n[simulation]\nseed = 3\n";

TEST_F(StudyOutputs, ASweepOverNetworkSizeWritesPointsAndLongTablesThatCollectWritesAgain) {
    write("star.toml", kStar);
    const auto check = run("check star.toml --explain --no-run --set star.gateways=6");
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.err.find("star.toml:1: [star] expands to the network that `kestrelvox scenario "
                             "star --gateways 6 --call-length 2` writes"),
              std::string::npos)
        << check.err;
    EXPECT_NE(check.out.find("name = \"gw-007\""), std::string::npos) << check.out;

    const auto sweep = run("sweep star.toml --set star.gateways=4,6 --set link.*.jitter=0,0.004 "
                           "--repeat 2 --jobs 3 --keep summary --out study");
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    EXPECT_FALSE(fs::exists(path("study/run-0/messages.jsonl")));

    // points.csv: one row per combination, the first key slowest, read back by Python's csv
    // module (and pandas, when it is there) with no arguments.
    const std::string reader =
        "import csv,sys\n"
        "rows=list(csv.reader(open('study/points.csv',newline='')))\n"
        "assert len(rows)==5 and all(len(r)==len(rows[0]) for r in rows), rows\n"
        "print(' '.join(r[0]+'/'+r[1]+'/'+r[2] for r in rows[1:]))\n"
        "try:\n import pandas\nexcept ImportError:\n sys.exit(0)\n"
        "d=pandas.read_csv('study/points.csv')\n"
        "assert d.shape[0]==4 and d['mos_mean'].dtype.kind=='f', d.dtypes\n";
    write("read.py", reader);
    const auto read = shell(python() + " read.py");
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "4/0/2 4/0.004/2 6/0/2 6/0.004/2\n");

    // calls.csv: every call of every run, behind its run and swept values.
    const std::optional<kv::CsvTable> calls = kv::read_csv_file(path("study/calls.csv"));
    ASSERT_TRUE(calls);
    ASSERT_GE(calls->header.size(), 4u);
    EXPECT_EQ(calls->header[0], "run");
    EXPECT_EQ(calls->header[1], "star.gateways");
    EXPECT_EQ(calls->header[2], "link.*.jitter");
    ASSERT_EQ(calls->rows.size(), 2u * (2 + 2 + 3 + 3));
    std::map<std::string, std::size_t> calls_per_run;
    for (const auto& row : calls->rows) ++calls_per_run[row[0]];
    EXPECT_EQ(calls_per_run["0"], 2u);
    EXPECT_EQ(calls_per_run["7"], 3u);
    const auto caller = calls->column("caller");
    const auto caller_ps = calls->column("caller_ps");
    ASSERT_TRUE(caller && caller_ps);
    EXPECT_EQ(calls->rows[0][1], "4");
    EXPECT_EQ(calls->rows[0][*caller], "gw-002");

    // gateways.csv: per run, each gateway's two packet counters and five Subtract figures (from
    // subtract.jsonl, as the runs were kept with --keep summary).
    const std::optional<kv::CsvTable> gateways = kv::read_csv_file(path("study/gateways.csv"));
    ASSERT_TRUE(gateways);
    EXPECT_EQ(gateways->header, (std::vector<std::string>{"run", "star.gateways", "link.*.jitter",
                                                          "gateway", "statistic", "value"}));
    EXPECT_EQ(gateways->rows.size(), 2u * 2 * (4 + 6) * 7);
    std::set<std::string> statistics;
    for (const auto& row : gateways->rows) {
        statistics.insert(row[4]);
        if (row[0] == "0" && row[3] == "gw-002" && row[4] == "rtp/ps") {
            EXPECT_EQ(row[5], calls->rows[0][*caller_ps]);  // the caller's own Subtract reply
        }
    }
    EXPECT_EQ(statistics, (std::set<std::string>{"RTP Traffic Packet Tx", "RTP Traffic Packet Rx",
                                                 "rtp/ps", "rtp/pr", "rtp/pl", "rtp/jit",
                                                 "rtp/delay"}));

    // --collect writes the same tables again (points.csv but for the wall time).
    const auto without_wall = [&]() {
        kv::CsvTable t = *kv::read_csv_file(path("study/points.csv"));
        const std::size_t c = *t.column("wall_seconds");
        for (auto& row : t.rows) row.erase(row.begin() + c, row.begin() + c + 2);
        return t.rows;
    };
    const auto points = without_wall();
    const std::string calls_text = kvtest::read_file(path("study/calls.csv"));
    const std::string gateways_text = kvtest::read_file(path("study/gateways.csv"));
    for (const char* name : {"points.csv", "calls.csv", "gateways.csv", "report.html"})
        fs::remove(path("study") / name);
    const auto collect = run("sweep --collect study");
    ASSERT_EQ(collect.status, 0) << collect.err;
    EXPECT_EQ(without_wall(), points);
    EXPECT_EQ(kvtest::read_file(path("study/calls.csv")), calls_text);
    EXPECT_EQ(kvtest::read_file(path("study/gateways.csv")), gateways_text);
    EXPECT_TRUE(fs::exists(path("study/report.html")));
}

TEST_F(StudyOutputs, BrowserShowsTheStudyReportWithAPlotPerSweptKeyAndFigure) {
    const auto have = [](const char* program) {
        return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
    };
    if (!have("chromium") || !have("chromedriver")) {
        GTEST_SKIP() << "chromium or chromium-driver is not installed; .ci/run installs them";
    }
    // Jitter of 7 ms ends some runs of this star, 10 ms every run (whose voice figures are then
    // empty).
    write("star.toml", kStar);
    const auto sweep = run("sweep star.toml --set star.gateways=4,6 "
                           "--set link.*.jitter=0,0.007,0.01 --repeat 3 --jobs 4 --out study");
    ASSERT_EQ(sweep.status, 3) << sweep.err;
    // A run that failed, as a crash or a full disk would leave it, collected with the others.
    const fs::path failed = path("study/run-2/run.json");
    std::optional<kv::RunRecord> record = kv::read_run_record(failed);
    ASSERT_TRUE(record);
    record->exit_status = 1;
    record->error = "cannot write the call table";
    ASSERT_TRUE(kv::write_run_record(failed, *record));
    ASSERT_EQ(run("sweep --collect study").status, 2);
    const fs::path artefacts = KV_BINARY_DIR "/report-artefacts";
    const auto check = shell("timeout 240 " + python() + " '" KV_SOURCE_DIR
                             "/tests/study/study_report_check.py' study '" +
                             artefacts.string() + "'");
    if (check.status == 77) GTEST_SKIP() << check.err;
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    const std::string html = kvtest::read_file(path("study/report.html"));
    EXPECT_NE(html.find("class=\"failed\""), std::string::npos);
    EXPECT_NE(html.find("class=\"model-ended\""), std::string::npos);
    EXPECT_NE(html.find("class=\"point no-value\""), std::string::npos);
    EXPECT_EQ(html.find("http://www.w3.org/2000/svg\" width"), html.find("http://"))
        << "the page refers to nothing but the SVG namespace";
}

}  // namespace

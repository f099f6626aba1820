// The kestrelvox runner end to end: what it prints where, and its exit statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/runner.h"

namespace {

namespace fs = std::filesystem;

// Runs the program with real command lines and compares its exit status, standard output and
// standard error, and in some tests the files it leaves behind. The statuses seen are 0 for
// success, 1 for refused input or a zero-time loop, and 3 when a model ends the run. Scenarios
// come from the source tree or are written as text into a temporary directory. Many expectations
// contain exact times and scenario line numbers, so a change to a scenario, even an added line,
// can require a change here.
const std::string kHubRelay = KV_SOURCE_DIR "/scenarios/hub-relay.toml";

using kvtest::Outcome;
using kvtest::read_file;

// The base class supplies run, write, path and dir_. Commands run with the temporary directory as
// their current one: a file written as bad.toml is named just so on the command line, and
// stats.csv is read back from dir_.
class Runner : public kvtest::TempDirTest {};

// Each message is a heading with its time to six decimals and a node, followed by the text, which
// may take more than one line, as the third shows. The early-stop test cuts this string at
// "2.018500", so that time must not appear earlier in it.
const std::string kHubRelayOutput =
    "1.011250 bob\n"
    "hello bob, this is alice\n"
    "1.019125 bob\n"
    "a second message, queued behind the first\n"
    "2.018500 alice\n"
    "bob here: both messages arrived\n"
    "a text may span lines\n"
    "3.014750 alice\n"
    "a note to myself, back through the hub\n";

TEST_F(Runner, HubRelayPrintsExactlyTheMessagesOnStdout) {
    const Outcome o = run("run '" + kHubRelay + "'");
    EXPECT_EQ(o.status, 0) << o.err;
    // Equality rather than a search: one extra line on standard output, such as a summary, would
    // fail.
    EXPECT_EQ(o.out, kHubRelayOutput);
    // The summary goes to standard error. Its prefix is matched up to the comma, leaving the rest
    // of the line free to vary.
    EXPECT_NE(o.err.find("kestrelvox: simulated time 5.000000 s, "), std::string::npos) << o.err;
}

TEST_F(Runner, UntilStopsEarlyAndQuietLeavesStderrEmpty) {
    const Outcome o =
        run("run '" + kHubRelay + "' --until 1.5 --quiet --wall-clock 2010-12-10T11:34:12");
    EXPECT_EQ(o.status, 0);
    // Keeps the text before the third message, that is the messages at 1.011250 and 1.019125, both
    // earlier than the limit of 1.5.
    EXPECT_EQ(o.out, kHubRelayOutput.substr(0, kHubRelayOutput.find("2.018500")));
    // The summary line that the previous test finds must be gone too. The given wall clock is
    // accepted without adding a word to either stream.
    EXPECT_EQ(o.err, "");
}

TEST_F(Runner, SameScenarioGivesSameFingerprintAndStatsHeader) {
    // The first run writes statistics and the second doesn't, so the equalities below also show
    // that asking for them changes neither the fingerprint nor the messages.
    const Outcome first = run("run '" + kHubRelay + "' --quiet --fingerprint --stats stats.csv");
    const Outcome second = run("run '" + kHubRelay + "' --quiet --fingerprint");
    ASSERT_EQ(first.status, 0) << first.err;
    // rfind with position 0 can match at the start alone, which makes it a starts-with test.
    EXPECT_EQ(first.err.rfind("fingerprint: ", 0), 0u) << first.err;
    // 13 characters of prefix, 16 of fingerprint and a newline make 30; the exact size also rules
    // out any other text on standard error.
    EXPECT_EQ(first.err.size(), std::string("fingerprint: ").size() + 16 + 1) << first.err;
    EXPECT_EQ(first.err, second.err);
    EXPECT_EQ(first.out, second.out);
    // The header is 25 characters and its newline the 26th.
    EXPECT_EQ(read_file(dir_ / "stats.csv").substr(0, 26), "time,node,statistic,value\n");
}

TEST_F(Runner, RefusesBadInputWithStatusOneBeforeAnythingRuns) {
    write("bad.toml",
          "[simulation]\nduration = 5\n[[node]]\nname = \"x\"\nmodel = \"script\"\ncolour = 1\n");
    write("unknown-model.toml",
          "[simulation]\nduration = 5\n[[node]]\nname = \"x\"\nmodel = \"no_such_model\"\n");
    struct Case {
        std::string args;
        std::string err_part;
    };
    const std::string relay = "'" + kHubRelay + "'";
    // The cases cover a command line that can't be parsed, a scenario that can't be read or is
    // refused, an override for a node that doesn't exist, and output paths in a directory that
    // doesn't exist. Wherever the scenario itself is sound, the error must still come before the
    // run.
    const std::vector<Case> cases = {
        {"", "A subcommand is required"},
        {"run", "SCENARIO is required"},
        {"run missing.toml", "missing.toml: cannot read the scenario file"},
        {"run bad.toml", "bad.toml:6: node \"x\": unknown key \"colour\""},
        {"check bad.toml", "bad.toml:6: node \"x\": unknown key \"colour\""},
        {"check unknown-model.toml", "unknown-model.toml:3: node \"x\": model \"no_such_model\""},
        {"run " + relay + " --set node.carol.interval=1", "no node named \"carol\""},
        {"run " + relay + " --stats no-such-dir/stats.csv", "no-such-dir/stats.csv"},
        {"run " + relay + " --messages no-such-dir/messages.jsonl", "no-such-dir/messages.jsonl"},
        {"run " + relay + " --trace=no-such-dir/trace.txt", "no-such-dir/trace.txt"},
        {"run " + relay + " --wall-clock yesterday", "YYYY-MM-DDTHH:MM:SS"},
        {"run " + relay + " --plugin no-such-plugin.so", "no-such-plugin.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 1);
        // The hub relay prints messages as soon as it runs, so an empty standard output shows that
        // a bad output path was found beforehand and not when the file was to be written at the
        // end.
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.err_part), std::string::npos) << o.err;
    }
}

TEST_F(Runner, CheckReportsWarningsAndSucceeds) {
    const Outcome clean = run("check '" + kHubRelay + "'");
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_NE(clean.err.find("0 warnings"), std::string::npos) << clean.err;

    // The override gives bob another address than the wiring of the hub leads to. The argument is
    // quoted because the attribute's name contains spaces.
    const Outcome warned =
        run("check '" + kHubRelay + "' --set 'node.bob.attributes.MG IP Address=10.0.0.7'");
    // A warning doesn't change the exit status; a caller that wants to act on warnings has to read
    // standard error.
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_EQ(warned.out, "");
    // 69 is a line of the shipped hub-relay.toml, so lines added above it there move this number.
    EXPECT_NE(warned.err.find("hub-relay.toml:69: warning: link \"bob\"\u2013\"hub\": hub output "
                              "stream 1 leads to bob"),
              std::string::npos)
        << warned.err;
}

// check --explain prints, on standard output, what each [[call]] compiled to; a refused call
// stops check and run alike with its line.
TEST_F(Runner, CheckExplainPrintsWhatEachCallCompiledTo) {
    // Every attribute the gateways need besides the user's, so that check validates cleanly;
    // --no-run: with no controller, the dry run would end at the first request.
    const std::string gateway =
        "\"MG IP Port\" = \"2944\"\n\"MGC IP Address\" = \"10.0.0.1\"\n"
        "\"MGC IP Port\" = \"2944\"\n\"MG Transaction ID\" = 100\n";
    write("calls.toml",
          "[simulation]\nduration = 40\n[simulation.attributes]\n"
          "\"MG debug information\" = 0\n\"Voice debug information\" = 0\n"
          "[[node]]\nname = \"gw-a\"\nmodel = \"megaco_mg_node\"\ninterval = 0.5\n"
          "[node.attributes]\n\"MG IP Address\" = \"10.0.0.2\"\n" + gateway +
          "[[node]]\nname = \"gw-b\"\nmodel = \"megaco_mg_node\"\ninterval = 1\n"
          "[node.attributes]\n\"MG IP Address\" = \"10.0.0.3\"\n" + gateway +
          "\"User Flash-Hook 2 Time (sec)\" = 0\n"
          "[[call]]\nfrom = \"gw-a\"\nto = \"gw-b\"\nat = 3.5\nanswer = 9\nhang_up = 20\n"
          "hang_up_by = \"to\"\n");
    const Outcome o = run("check calls.toml --explain --no-run");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "call 1 (line 27): gw-a calls gw-b\n"
              "  gw-a \"User Off-Hook Time (sec)\" = 7          # at = 3.5 s / interval 0.5 s\n"
              "  gw-a \"User Dial-Up IP Address\" = \"10.0.0.3\"  # to = gw-b's \"MG IP Address\"\n"
              "  gw-b \"User Off-Hook Time (sec)\" = 9          # answer = 9 s / interval 1 s\n"
              "  gw-b \"User On-Hook Time (sec)\" = 20          # hang_up = 20 s / interval 1 s\n"
              "no action (set by no call and not by the node):\n"
              "  gw-a \"User Flash-Hook 1 Time (sec)\" = 0      # no action\n"
              "  gw-a \"User Flash-Hook 2 Time (sec)\" = 0      # no action\n"
              "  gw-a \"User On-Hook Time (sec)\" = 0           # no action\n"
              "  gw-b \"User Dial-Up IP Address\" = \"10.0.0.2\"  # never dials: its first caller's address\n"
              "  gw-b \"User Flash-Hook 1 Time (sec)\" = 0      # no action\n");
    // The verdict goes to standard error, so standard output carries the explanation alone.
    EXPECT_NE(o.err.find("the scenario loads and is wired"), std::string::npos) << o.err;

    // A scenario without calls still gets a line of its own, so empty output can't be mistaken for
    // an answer.
    const Outcome plain = run("check '" + kHubRelay + "' --explain");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "the scenario has no [[call]] entries\n");

    for (const char* command : {"check calls.toml --explain", "run calls.toml --quiet"}) {
        // The override gives the very value that hang_up compiles to, 20 s over 1 s, and is
        // refused all the same: two sources for one attribute clash even when they agree.
        const Outcome refused = run(std::string(command) + " --set 'node.gw-b.attributes.User On-Hook Time (sec)=20'");
        EXPECT_EQ(refused.status, 1) << command;
        EXPECT_EQ(refused.out, "") << command;
        // The whole of standard error is compared. The line named is that of hang_up, the key that
        // clashes, and not that of the [[call]] header.
        EXPECT_EQ(refused.err,
                  "calls.toml:32: call 1 (gw-a to gw-b): hang_up sets gw-b's \"User On-Hook Time "
                  "(sec)\", which the node also sets (set by --set node.gw-b.attributes.User "
                  "On-Hook Time (sec)=20); remove one of the two\n")
            << command;
    }
}

TEST_F(Runner, ModelEndingTheRunExitsThreeWithItsLinesOnStderr) {
    // busy.toml: the controller ends the simulation when gw-d dials gw-b, which has two calls.
    const std::string busy = (kvtest::kSourceDir / "scenarios" / "busy.toml").string();
    // --quiet drops the summary of a normal run, but the lines that tell why a model stopped must
    // still come through.
    const Outcome o = run("run '" + busy + "' --quiet");
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_NE(o.err.find("t=31.002232 mgc: The destination MG is busy!\n"), std::string::npos)
        << o.err;
    // The closing line repeats the time of the model's own line, so both have to change together
    // if the scenario's timing does.
    EXPECT_NE(o.err.find("kestrelvox: a model ended the simulation at t=31.002232"),
              std::string::npos)
        << o.err;
}

// The record names the scenario by the SHA-256 of its bytes, as sha256sum prints it; the
// lengths straddle the hash's 64-byte blocks and the 55/56 bytes where its padding spills over.
TEST_F(Runner, RunJsonGivesTheScenariosSha256AsSha256sumDoes) {
    // 26 bytes long. The digests below belong to exactly this text, so changing a character means
    // computing all of them again.
    const std::string base = "[simulation]\nduration = 1\n";
    // The hash's padding takes at least 9 bytes: 55 + 9 fills one 64-byte block exactly, while 56
    // needs a second. 64 is a full block with padding alone after it, and 1000 is 15 blocks and 40
    // bytes.
    const struct {
        std::size_t bytes;
        const char* sha256;
    } cases[] = {
        {base.size(), "62ada3f0309a7b90ccd2cb34dc30aecc28c8d9a973084927dc65e972526b9efd"},
        {55, "df7274b84efc2b5ce4c8a945768a793db4ef3bc84fc0c5400dd7b8dd82c0d9b0"},
        {56, "b4ad28b744c5579d5c809f44dadb9e8b9b0cca023f07035f1845657ceb9302c0"},
        {64, "5203f4d95b4a4bf9bbfe8c557760c8bc396de8ac735300b1bfcb57752f3ae77e"},
        {1000, "d83cf7d9653eb7ce41fcd7d56e8898955d150818c85206793d7f27cb486cbfd4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A comment of x's pads the file to its length.
        const std::string text =
            c.bytes == base.size() ? base : base + "#" + std::string(c.bytes - base.size() - 2, 'x') + "\n";
        // The padding is the length less 26 and less 2 for "#" and the newline, so 55 takes 27
        // x's. A base of more than 53 bytes would make that unsigned subtraction wrap for the
        // 55-byte case.
        ASSERT_EQ(text.size(), c.bytes);
        write("s.toml", text);
        const Outcome o = run("run s.toml --quiet --run-json run.json");
        ASSERT_EQ(o.status, 0) << o.err;
        // The quotes on both sides are part of the search, so the digest must be the entire value
        // and not a piece of a longer one.
        EXPECT_NE(read_file(path("run.json")).find(std::string("\"scenario_sha256\": \"") + c.sha256 + "\""),
                  std::string::npos)
            << read_file(path("run.json")).substr(0, 400);
    }
}

// A packet circling two hubs at one simulated time (no delay, a transmission time that rounds
// to nothing) ends the run as a zero-time loop: a fault of the scenario, status 1 in the exit
// status and the record alike.
TEST_F(Runner, AZeroTimeLoopEndsTheRunWithStatusOne) {
    // The link between the hubs needs both delay = 0 and the huge data rate; with either left out,
    // a hop could take time and the clock would move on. The link from s keeps its defaults, which
    // is why a text sent at 1.0 is reported as looping at t=1.001016.
    write("loop.toml",
          "[simulation]\nduration = 5\n"
          "[[node]]\nname = \"hub-a\"\nmodel = \"megaco_hub_node\"\n"
          "[[node]]\nname = \"hub-b\"\nmodel = \"megaco_hub_node\"\n"
          "[[node]]\nname = \"s\"\nmodel = \"script\"\n[node.attributes]\n"
          "\"MG IP Address\" = \"10.0.0.1\"\n"
          "[[node.send]]\nat = 1.0\nto = \"10.0.0.2\"\ntext = \"round and round\"\n"
          "[[link]]\na = \"s\"\nb = \"hub-a\"\nb_stream = 0\n"
          "[[link]]\na = \"hub-a\"\nb = \"hub-b\"\na_stream = 1\nb_stream = 1\ndelay = 0\n"
          "data_rate = 1e300\n");
    // The lowered limit lets the loop be declared after about a thousand events, so the test stays
    // quick.
    const Outcome o = run("run loop.toml --quiet --max-events-per-instant 1000 --run-json run.json");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("zero-time loop: more than 1000 events"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("t=1.001016 kernel: zero-time loop among nodes \"hub-a\", \"hub-b\""),
              std::string::npos)
        << o.err;
    // The record has to be written for a failed run as well, and to agree with the status the
    // process returned.
    EXPECT_NE(read_file(path("run.json")).find("\"exit_status\": 1"), std::string::npos);
}

// Temporary names stay short, so that every output takes a name as long as the file system
// allows (255 bytes), not only those written in place.
TEST_F(Runner, OutputsTakeNamesOf250Bytes) {
    std::string args;
    std::vector<std::string> names;
    for (const char* option : {"--stats", "--messages", "--report", "--calls", "--streams",
                               "--pcap", "--run-json", "--trace"}) {
        // Skips the two dashes and fills up with n's: "stats" gets 245 and "run-json" 242. The
        // option's name in front keeps the eight files apart.
        names.push_back(std::string(option + 2) + std::string(250 - std::strlen(option + 2), 'n'));
        // --trace takes its file after an equals sign, the other options after a space.
        args += std::string(" ") + option + (std::string(option) == "--trace" ? "=" : " ") +
                names.back();
    }
    // All eight outputs are requested in one run, so a name that fails for one of them fails the
    // status check. 250 leaves five bytes to the limit, too few for a temporary name made by
    // adding a long suffix.
    const Outcome o = run("run '" + kHubRelay + "' --quiet" + args);
    EXPECT_EQ(o.status, 0) << o.err;
    for (const std::string& name : names) {
        EXPECT_EQ(name.size(), 250u);
        // Size is checked because a file could be created under its long name and yet be left
        // empty; a missing file fails as well, as file_size throws.
        EXPECT_GT(fs::file_size(path(name)), 0u) << name.substr(0, 12);
    }
}

TEST_F(Runner, HelpAndVersionSucceed) {
    const Outcome version = run("--version");
    EXPECT_EQ(version.status, 0);
    // Leaves the number after the name out of the match, so a new release doesn't break the test.
    EXPECT_NE(version.out.find("kestrelvox "), std::string::npos);
    const Outcome help = run("run --help");
    EXPECT_EQ(help.status, 0);
    // Help that was asked for is a success and goes to standard output, unlike the complaint about
    // a missing subcommand, which goes to standard error with status 1.
    EXPECT_NE(help.out.find("--stats"), std::string::npos);
}

}  // namespace

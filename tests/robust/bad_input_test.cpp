// Bad input gets a clear answer: what the runner prints and the status it ends with, per kind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scenario/scenario_loader.h"
#include "tests/support/runner.h"

namespace {

namespace fs = std::filesystem;

using kvtest::Outcome;

// ---- Scenario text the TOML parser must not be handed ------------------------------------------

TEST(ScenarioText, NonAsciiWhereOnlyWhitespaceOrAsciiMayStandIsRefusedWithItsLine) {
    const std::string head = "[simulation]\nduration = 1\n";
    struct Case {
        const char* what;
        std::string text;
        int line;  // 0: passed on to the parser (the loader may still refuse what it reads)
    };
    const std::vector<Case> cases = {
        {"bare key", head + "\xC3\xA9 = 1\n", 3},
        {"after a value", head + "[simulation.attributes]\nx = 1\xC3\xA9\n", 4},
        {"where a key may stand", head + "   \xEF\xBB\xBE\n", 3},
        {"after a line-ending backslash", head + "[simulation.attributes]\nx = \"\"\"a\\\n  \xC3\xA9\"\"\"\n", 5},
        {"after a quote inside a bare word", head + "[simulation.attributes]\nx = +-a\"9\xCE\x9A\n", 4},
        {"after a quote inside an array's bare word", "n=[[[[1[[\"\xEF\xBB\x9F[\x15" "2", 1},
        {"after '=' inside a value", head + "[simulation.attributes]\nx = a=\"\xC3\xA9\"\n", 4},
        {"as an escape", head + "[simulation.attributes]\nx = \"\"\"\\\xC3\xA9\"\"\"\n", 4},
        {"in strings and comments", head + "# caf\xC3\xA9\n[simulation.attributes]\n\"caf\xC3\xA9\" = 'caf\xC3\xA9'\n"
                                    "y = \"\"\"caf\xC3\xA9\"\"\"\nz = '''\xC3\xA9'''\n", 0},
        {"in arrays, inline tables and quoted keys",
         head + "[simulation.attributes]\na = [\n  \"\xC3\xA9\", # \xC3\xA9\n  '\xC3\xA9',\n]\n"
                "b = { c = \"\xC3\xA9\", \"\xC3\xA9\" = [] }\n\"x\".\"\xC3\xA9\" = 1\n", 0},
        {"after a closing run of quotes", head + "[simulation.attributes]\nx = \"\"\"a\"\"\"\"\n# \xC3\xA9\n", 0},
        {"byte order mark", "\xEF\xBB\xBF" + head, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            kv::load_scenario_text(c.text, "s.toml");
            // Reached when nothing was thrown, which is right just for the cases marked 0; a case
            // that expects a refusal fails here.
            EXPECT_EQ(c.line, 0) << "accepted";
        } catch (const kv::ScenarioError& e) {
            // A ScenarioError alone does not tell which check refused the text, since the loader
            // may throw it for other faults. The phrase "non-ASCII character" marks the refusal
            // under test, so a case marked 0 may still throw as long as its message lacks that
            // phrase.
            const bool refused_here = std::string(e.what()).find("non-ASCII character") != std::string::npos;
            EXPECT_EQ(refused_here, c.line != 0) << e.what();
            if (c.line != 0) {
                EXPECT_EQ(e.line, c.line);
            }
        }
    }
    // An override value that is no TOML value is taken as text, non-ASCII or not.
    const std::vector<std::string> overrides = {"simulation.attributes.label=caf\xC3\xA9",
                                                "simulation.attributes.quoted=0c.\"\xC3\xA9"};
    // There is no try here, so a refused override fails the test by its exception. The second
    // value starts like a number and holds a quote that is not closed, yet it must come back byte
    // for byte.
    const kv::Scenario s = kv::load_scenario_text(head, "s.toml", overrides);
    // at() throws if the attribute is missing and std::get if it holds another type, so these two
    // lines check the kind of value as well as its bytes.
    EXPECT_EQ(std::get<std::string>(s.sim_attributes.at("label")), "caf\xC3\xA9");
    EXPECT_EQ(std::get<std::string>(s.sim_attributes.at("quoted")), "0c.\"\xC3\xA9");
}

// ---- The runner on bad input --------------------------------------------------------------------

class BadInput : public kvtest::TempDirTest {
protected:
    // Runs `kestrelvox run s.toml ARGS` on the scenario text.
    Outcome run(const std::string& scenario, const std::string& args = "") const {
        // The scenario has to be on disk before the runner starts, as the command names it by
        // file. Tests that call this twice use the same file name for both scenarios.
        write("s.toml", scenario);
        // The base class must be named: this run() hides the inherited one, and an unqualified
        // call would take the command line for a scenario text and recurse without end.
        return TempDirTest::run("run s.toml " + args);
    }
};

// A hub with a controller on stream 0, a gateway on stream 1 and a probe on stream 2 that sends
// the given text to `to` at 2.0 s.
std::string network(const std::string& to, const std::string& text, const std::string& gateway_port = "2944") {
    return "[simulation]\nduration = 5\n[simulation.attributes]\n\"MGC debug information\" = 0\n"
           "\"MG debug information\" = 0\n\"Voice debug information\" = 0\n"
           "[[node]]\nname = \"hub\"\nmodel = \"megaco_hub_node\"\n"
           "[[node]]\nname = \"mgc\"\nmodel = \"megaco_mgc_node\"\ninterval = 1\n[node.attributes]\n"
           "\"MGC IP Address\" = \"10.0.0.1\"\n\"MGC UDP Port\" = \"2944\"\n"
           "[[node]]\nname = \"gw\"\nmodel = \"megaco_mg_node\"\ninterval = 1\n[node.attributes]\n"
           "\"MGC IP Address\" = \"10.0.0.1\"\n\"MGC IP Port\" = \"2944\"\n\"MG IP Address\" = \"10.0.0.2\"\n"
           "\"MG IP Port\" = \"" + gateway_port + "\"\n\"MG Transaction ID\" = 1\n"
           "\"User Dial-Up IP Address\" = \"10.0.0.3\"\n\"User Off-Hook Time (sec)\" = 0\n"
           "\"User Flash-Hook 1 Time (sec)\" = 0\n\"User Flash-Hook 2 Time (sec)\" = 0\n"
           "\"User On-Hook Time (sec)\" = 0\n"
           "[[node]]\nname = \"probe\"\nmodel = \"script\"\n[node.attributes]\n\"MG IP Address\" = \"10.0.0.3\"\n"
           "[[node.send]]\nat = 2.0\nto = \"" + to + "\"\ntext = \"" + text + "\"\n"
           "[[node.send]]\nat = 3.0\nto = \"10.0.0.3\"\ntext = \"still running\"\n"
           "[[link]]\na = \"mgc\"\nb = \"hub\"\nb_stream = 0\n"
           "[[link]]\na = \"gw\"\nb = \"hub\"\nb_stream = 1\n"
           "[[link]]\na = \"probe\"\nb = \"hub\"\nb_stream = 2\n";
}

// The probe sends "hello" at 2.0 s and the model's error is stamped 2.002, so the text has crossed
// the network and been handed to the addressed model before the run ends.
TEST_F(BadInput, UnreadableTextEndsWithTheModelsLinesAndStatusThree) {
    struct Case {
        const char* what;
        std::string scenario;
        // Fragments looked for one by one, so their order in the output is not checked. The space
        // before the node name keeps a longer name that ends in the same letters from matching.
        std::vector<std::string> err_lines;
    };
    const std::vector<Case> cases = {
        {"text the gateway cannot read", network("10.0.0.2", "hello"),
         {"t=2.002", " gw: Error in MG process model:\n", " gw: MG receives invalid message\n",
          " gw: Error in MG_Pr module:\n", " gw: Receiving unknown Megaco command!\n"}},
        {"text the controller cannot read", network("10.0.0.1", "hello"),
         {"t=2.002", " mgc: MGC ERROR: \n", " mgc: Failed to evaluate the command!\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The models' error lines and the runner's closing line are expected even with --quiet.
        const Outcome o = run(c.scenario, "--quiet");
        EXPECT_EQ(o.status, 3) << o.err;
        for (const std::string& line : c.err_lines) {
            EXPECT_NE(o.err.find(line), std::string::npos) << line << " in\n" << o.err;
        }
        EXPECT_NE(o.err.find("kestrelvox: a model ended the simulation"), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("still running"), std::string::npos);  // the run stopped there
    }
}

// An attribute the gateway could not read no longer reaches the model: the runner refuses it
// against the gateway's declaration, names the line and the model's own failure, and runs nothing.
TEST_F(BadInput, AttributeTheModelCannotReadIsRefusedWithStatusOneBeforeAnythingRuns) {
    // "294400" has six characters where the field holds five. The probe's text goes to its own
    // address, so the port is the one thing here meant to be refused.
    const Outcome o = run(network("10.0.0.3", "x", "294400"), "--quiet");
    EXPECT_EQ(o.status, 1) << o.err;
    for (const std::string line :
         {"error: node \"gw\": \"MG IP Port\" = \"294400\" has 6 characters; the model's field holds 5",
          "Can't obtain object attribute - MG IP Port", "nothing was run"}) {
        EXPECT_NE(o.err.find(line), std::string::npos) << line << " in\n" << o.err;
    }
    // Status 1 without this line tells a refusal before the start from a run that a model ended,
    // which gives status 3.
    EXPECT_EQ(o.err.find("a model ended the simulation"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
}

TEST_F(BadInput, PacketToAStreamWithoutALinkIsReportedAndTheRunGoesOn) {
    // 10.0.0.9 leaves the hub on output stream 8, which has no link.
    const Outcome o = run(network("10.0.0.9", "lost"));
    // A packet lost for want of a link is a report, not a failure, so the status stays 0.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("node \"hub\" sent a packet on output stream 8, which has no link; the packet is released"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("1 packet was sent on an output stream with no link"), std::string::npos) << o.err;
    // This run leaves out --quiet because the check reads the probe's text from the normal output.
    // That text is sent at 3.0 s, a second after the lost packet, and so shows that the run went
    // on.
    EXPECT_NE(o.out.find("probe\nstill running\n"), std::string::npos) << o.out;
}

TEST_F(BadInput, OutputFileThatFillsUpEndsWithStatusOneEvenWhenQuiet) {
    // On Linux, writing to this device fails with "No space left on device", which stands in for a
    // full disk. Systems without the device skip the whole test.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const Outcome o = run(network("10.0.0.3", "x"), "--quiet --messages /dev/full");
    // The scenario itself is good input, the probe writing to its own address, so status 1 can be
    // put down to the failed output.
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("kestrelvox: cannot write /dev/full: No space left on device"),
              std::string::npos)
        << o.err;
    // A failed output outranks a model's end (status 3): the files are not what the run made.
    const Outcome ended = run(network("10.0.0.2", "hello"), "--quiet --calls /dev/full");
    EXPECT_EQ(ended.status, 1) << ended.err;
    // The higher-ranking status does not hide the other cause: the model's end is still reported
    // beside it.
    EXPECT_NE(ended.err.find("kestrelvox: a model ended the simulation"), std::string::npos);
    // busy.toml ends by a model (status 3 on its own): the failed output outranks that too.
    const Outcome busy = TempDirTest::run(
        "run '" + (kvtest::kSourceDir / "scenarios" / "busy.toml").string() +
        "' --quiet --messages /dev/full");
    EXPECT_EQ(busy.status, 1) << busy.err;
    EXPECT_NE(busy.err.find("kestrelvox: cannot write /dev/full: No space left on device"),
              std::string::npos)
        << busy.err;
}

// Each hostile input the runner or loader must answer with a message in the runner's own form
// (the file, its line where there is one, what is wrong) and status 1 before anything runs; and
// the edge values that must still be taken.
TEST_F(BadInput, HostileInputIsRefusedWithAMessageBeforeAnythingRuns) {
    const std::string good = network("10.0.0.3", "x");
    // Written once, because the cases below call the base class's run() and share this file. It
    // stays unchanged while they run.
    write("s.toml", good);
    // One "a" and 20000 times ".a" make 20001 parts, against a limit of 32, in 40001 characters.
    // One case passes the key on the command line, where Linux takes at most 128 KiB in a single
    // argument, so there is limited room to make it longer.
    const std::string deep_key = "a" + [] {
        std::string dots;
        for (int i = 0; i < 20000; ++i) dots += ".a";
        return dots;
    }();
    write("deep-key.toml", good + "[simulation.attributes]\n" + deep_key + " = 1\n");
    write("deep-header.toml", "[simulation]\nduration = 1\n[" + deep_key + "]\n");
    write("nul-name.toml", "[simulation]\nduration = 1\n[[node]]\nname = \"a\\u0000b\"\nmodel = \"script\"\n");
    write("tab-name.toml", "[simulation]\nduration = 1\n[[node]]\nname = \"a\\tb\"\nmodel = \"script\"\n");
    // A lone E9 byte opens a three-byte sequence in UTF-8, and the quote after it cannot continue
    // one. In name = "gw-b the letter b is column 12, hence the column 13 in the message.
    write("latin1.toml", "[simulation]\nduration = 1\n[[node]]\nname = \"gw-b\xe9\"\nmodel = \"script\"\n");
    write("duplicate.toml", "[simulation]\nduration = 1\n[simulation.attributes]\n\"a\\u00e9b\" = 1\n\"a\\u00e9b\" = 2\n");
    const auto with_text_file = [&](const std::string& file) {
        std::string text = good;
        const std::string from = "text = \"x\"";
        text.replace(text.find(from), from.size(), "text_file = \"" + file + "\"");
        return text;
    };
    // /dev/zero has no end, so a loader that read until end of file would not finish. The kind of
    // file has to be checked first.
    write("text-zero.toml", with_text_file("/dev/zero"));
    write("text-fifo.toml", with_text_file("fifo"));
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // missing check would show as a hang. ASSERT stops the test if the FIFO cannot be made, as its
    // cases would then meet a missing file.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // 17 MiB without writing them: a sparse file.
    write("huge.toml", good);
    // 17u << 20 is 17825792 bytes, just past the 16 MiB limit of 16777216. The good scenario
    // remains at the front, so size is what gets the file refused.
    fs::resize_file(path("huge.toml"), 17u << 20);

    struct Case {
        // Shell text: the quotes and the $(printf ...) below are for the shell to resolve, and
        // octal \351 there becomes the raw byte E9.
        std::string args;
        int status;
        // A part of the error output, not the whole. The pcap message takes two cases with the
        // same arguments because the bit count in its middle depends on the build.
        std::string message;
    };
    // Several numbers can be worked out. The star's 42 ticks of 1e308 s come to 4.2e309, beyond
    // the largest double; that double, about 1.798e308, divided by 42 gives the
    // 4.28022174967218e+306 offered instead. The sweep asks for 1000000 repeats of 2 durations,
    // 2000000 runs against a limit of 1000000. The seed 18446744073709551615 is the largest 64-bit
    // value and is taken, while one more is refused. The 1960 wall clock is refused with --pcap
    // and accepted without it.
    const std::vector<Case> cases = {
        {"run deep-key.toml", 1, "deep-key.toml:58: a dotted key or table header with more than 32 parts"},
        {"run deep-header.toml", 1, "deep-header.toml:3: a dotted key or table header with more than 32 parts"},
        {"run s.toml --set 'simulation.attributes.x={" + deep_key + "=1}'", 1,
         "s.toml: --set simulation.attributes.x={a.a.a"},
        {"run /dev/zero", 1, "/dev/zero: cannot read the scenario file: it is not a regular file"},
        {"check /dev/urandom", 1, "/dev/urandom: cannot read the scenario file: it is not a regular file"},
        {"run fifo", 1, "fifo: cannot read the scenario file: it is not a regular file"},
        {"run huge.toml", 1, "huge.toml: cannot read the scenario file: it is larger than 16 MiB"},
        // A shipped scenario named from another folder: a build-tree runner names the source tree's.
        {"run basic-call.toml", 1,
         "basic-call.toml: cannot read the scenario file: No such file or directory; the shipped "
         "scenarios are in " KV_SOURCE_DIR "/scenarios/ (" KV_SOURCE_DIR
         "/scenarios/basic-call.toml is one)"},
        {"run text-zero.toml", 1, "text-zero.toml:40: node \"probe\": send at line 37: cannot read text_file \"/dev/zero\": it is not a regular file"},
        {"run text-fifo.toml", 1, "text-fifo.toml:40: node \"probe\": send at line 37: cannot read text_file \"fifo\": it is not a regular file"},
        {"run nul-name.toml", 1, "nul-name.toml:4: node \"a\\u0000b\": a node name may not hold control characters"},
        {"run tab-name.toml", 1, "tab-name.toml:4: node \"a\\tb\": a node name may not hold control characters"},
        {"run latin1.toml", 1, "latin1.toml:4: the file is not valid UTF-8 (column 13)"},
        {"run s.toml --set \"simulation.attributes.x=$(printf 'gw-b\\351')\"", 1,
         "--set simulation.attributes.x=gw-b\\xE9: the setting is not valid UTF-8"},
        {"run duplicate.toml", 1, "duplicate.toml:5: TOML syntax: the key \"a\\u00e9b\" is defined twice in its table"},
        {"run s.toml --set node.gw=1", 1, "s.toml: --set node.gw=1: name a key of node \"gw\": node.gw.KEY"},
        {"run s.toml --set simulation.duration=1e400", 1, "--set simulation.duration=1e400: 1e400 is out of range"},
        {"run s.toml --set simulation.seed=99999999999999999999", 1, "99999999999999999999 is out of range"},
        {"run s.toml --seed -1", 1, "--seed: expected a whole number from 0 to 18446744073709551615, got -1"},
        {"run s.toml --seed 18446744073709551616", 1, "--seed: expected a whole number from 0 to 18446744073709551615"},
        {"run s.toml --wall-clock 2010-02-30T10:00:00", 1, "--wall-clock: expected a local date and time that exists"},
        {"run s.toml --wall-clock 2010-02-03", 1, "--wall-clock: expected a local date and time that exists"},
        {"run s.toml --until inf", 1, "--until: expected a finite number of seconds, 0 or more, got inf"},
        {"sweep s.toml --out o --repeat 0", 1, "--repeat: expected a whole number from 1 to 1000000, got 0"},
        {"sweep s.toml --out o --repeat 1e9", 1, "--repeat: expected a whole number from 1 to 1000000, got 1e9"},
        {"sweep s.toml --out o --repeat 1000000 --set simulation.duration=1,2", 1,
         "kestrelvox: sweep: more than 1000000 runs"},
        // Messages that name the operation, the object and the remedy, where they once named
        // the wrong remedy, a 309-digit bound, an empty list of nodes or nothing at all.
        {"scenario star --gateways 4 --tick 1e308", 1,
         "--tick 1e+308 does not fit: the run's 42 ticks of 1e+308 s last longer than the largest "
         "number of seconds (about 1.8e308); the largest --tick with these options is "
         "4.28022174967218e+306"},
        {"scenario star --gateways 4 --tick 1e-320", 1,
         "--data-rate 1e+07 is too low for one voice packet (1401 bits) per tick of 1e-320 s: "
         "give a --tick of at least 0.0002802 s"},
        {"scenario star --gateways 4 --tick 1e300 --link-delay 1e308", 1,
         "--link-delay 1e+308 does not fit: the run would need more ticks than the largest tick "
         "count 2147483647; the largest --link-delay with these options is "},
        {"run s.toml --max-events-per-instant 0", 1,
         "--max-events-per-instant: expected a whole number from 1 to 18446744073709551615, got 0"},
        {"sweep s.toml --out o --slurm --array-max 0", 1,
         "--array-max: expected a whole number from 1 to 2147483647, got 0"},
        {"check s.toml --budget 0", 1, "--budget: expected a finite number of seconds, more than 0, got 0"},
        {"run s.toml --jitter-buffer inf", 1,
         "--jitter-buffer: expected a finite number of milliseconds, 0 or more, got inf"},
        {"run s.toml --jitter-buffer nan", 1,
         "--jitter-buffer: expected a finite number of milliseconds, 0 or more, got nan"},
        {"run s.toml --mos-threshold nan", 1,
         "--mos-threshold: expected a mean opinion score from 1 to 4.5, got nan"},
        // The override renamed the node at line 10; line 17 is as the file wrote it.
        {"run s.toml --set node.mgc.name=gw", 1,
         "s.toml: node \"gw\": --set node.mgc.name=gw gives the node at line 10 the name of the "
         "node at line 17; node names must be unique"},
        {"run s.toml --quiet --max-events-per-instant 1", 1,
         "kestrelvox: 0.000000: --max-events-per-instant 1 ends the run at its start: more events "
         "than that come at time 0, where its 4 nodes begin together (among them \"mgc\"); that "
         "is the start-up, not a loop: give a larger bound (the default is 10000000)"},
        {"run s.toml --quiet --pcap x.pcap --wall-clock 1960-02-29T10:00:00", 1,
         // (31 bits where time_t has 32, as on a 32-bit build)
         "the capture x.pcap cannot hold this run's times: pcap counts whole seconds since 1970 "
         "UTC in 3"},
        {"run s.toml --quiet --pcap x.pcap --wall-clock 1960-02-29T10:00:00", 1,
         " bits, and the run's wall clock lies before 1970; pin a --wall-clock from "
         "1970-01-01T00:00:00 UTC on"},
        // Edges that are good input.
        {"run s.toml --quiet --seed 18446744073709551615", 0, ""},
        {"run s.toml --quiet --seed 0", 0, ""},
        {"run s.toml --quiet --wall-clock 1960-02-29T10:00:00", 0, ""},
        {"run s.toml --quiet --max-events-per-instant 18446744073709551615", 0, ""},
        {"run s.toml --quiet --mos-threshold 4.5 --jitter-buffer 0", 0, ""},
    };
    for (const Case& c : cases) {
        // Shortened because one case carries the 40001-character key in its arguments.
        SCOPED_TRACE(c.args.substr(0, 120));
        // Calls the base version since these are whole command lines; the run() of this class
        // would write them into s.toml as a scenario.
        const Outcome o = TempDirTest::run(c.args);
        EXPECT_EQ(o.status, c.status) << o.err.substr(0, 400);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err.substr(0, 400);
        EXPECT_EQ(o.err.find('\0'), std::string::npos);  // control characters are escaped
        EXPECT_EQ(o.err.find("std::"), std::string::npos) << o.err.substr(0, 400);
        if (c.status != 0) {
            // The deep key given to --set is far longer than this, so its message has to cut the
            // setting short. The message for basic-call.toml holds the source folder's path twice,
            // so a very long checkout path counts against the bound too.
            EXPECT_LT(o.err.size(), 600u) << "a message, not a dump";
        }
    }
    EXPECT_FALSE(fs::exists(path("o")));  // no refused sweep made its folder
}

}  // namespace

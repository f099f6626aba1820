// Bad input gets a clear answer: what the runner prints and the status it ends with, per kind.
#include <gtest/gtest.h>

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
            EXPECT_EQ(c.line, 0) << "accepted";
        } catch (const kv::ScenarioError& e) {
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
    const kv::Scenario s = kv::load_scenario_text(head, "s.toml", overrides);
    EXPECT_EQ(std::get<std::string>(s.sim_attributes.at("label")), "caf\xC3\xA9");
    EXPECT_EQ(std::get<std::string>(s.sim_attributes.at("quoted")), "0c.\"\xC3\xA9");
}

// ---- The runner on bad input --------------------------------------------------------------------

class BadInput : public kvtest::TempDirTest {
protected:
    // Runs `kestrelvox run s.toml ARGS` on the scenario text.
    Outcome run(const std::string& scenario, const std::string& args = "") const {
        write("s.toml", scenario);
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

TEST_F(BadInput, UnreadableTextOrUnfitAttributeEndsWithTheModelsLinesAndStatusThree) {
    struct Case {
        const char* what;
        std::string scenario;
        std::vector<std::string> err_lines;
    };
    const std::vector<Case> cases = {
        {"text the gateway cannot read", network("10.0.0.2", "hello"),
         {"t=2.002", " gw: Error in MG process model:\n", " gw: MG receives invalid message\n",
          " gw: Error in MG_Pr module:\n", " gw: Receiving unknown Megaco command!\n"}},
        {"text the controller cannot read", network("10.0.0.1", "hello"),
         {"t=2.002", " mgc: MGC ERROR: \n", " mgc: Failed to evaluate the command!\n"}},
        {"attribute longer than its field", network("10.0.0.3", "x", "294400"),
         {"t=0.000000 gw: Error in MG process model:\n", "t=0.000000 gw: Can't obtain object attribute - MG IP Port\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(c.scenario, "--quiet");
        EXPECT_EQ(o.status, 3) << o.err;
        for (const std::string& line : c.err_lines) {
            EXPECT_NE(o.err.find(line), std::string::npos) << line << " in\n" << o.err;
        }
        EXPECT_NE(o.err.find("kestrelvox: a model ended the simulation"), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("still running"), std::string::npos);  // the run stopped there
    }
}

TEST_F(BadInput, PacketToAStreamWithoutALinkIsReportedAndTheRunGoesOn) {
    // 10.0.0.9 leaves the hub on output stream 8, which has no link.
    const Outcome o = run(network("10.0.0.9", "lost"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("node \"hub\" sent a packet on output stream 8, which has no link; the packet is released"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("1 packets were sent on output streams with no link"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("probe\nstill running\n"), std::string::npos) << o.out;
}

TEST_F(BadInput, OutputFileThatFillsUpEndsWithStatusOneEvenWhenQuiet) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    write("s.toml", network("10.0.0.3", "x"));
    // busy.toml ends by a model (status 3 on its own): the failed output outranks that.
    for (const std::string& scenario :
         {std::string("s.toml"), (kvtest::kSourceDir / "scenarios" / "busy.toml").string()}) {
        SCOPED_TRACE(scenario);
        const Outcome o = TempDirTest::run("run '" + scenario + "' --quiet --messages /dev/full");
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(
            o.err.find("writing an output file failed (disk full?); its contents are incomplete"),
            std::string::npos)
            << o.err;
    }
}

}  // namespace

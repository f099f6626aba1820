// Attribute checks against the plug-in's own declarations: each kind of fault with its line and
// key, every fault listed at once, the nearest declared name for a misspelling, nodes without a
// declaration left alone; the declared address rule is the codec's conversion; loops of hubs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/ip_address.h"
#include "kernel/model_declaration.h"
#include "scenario/attribute_check.h"
#include "scenario/hub_loop_check.h"
#include "scenario/scenario_loader.h"

namespace {

// KV_BINARY_DIR is a macro holding a string literal, joined to the file name at compile time. The
// declarations under test come from this built library.
const std::string kPlugin = KV_BINARY_DIR "/libkestrelvox.so";

// A controller and one gateway with every attribute they read.
const std::string kComplete = R"toml([simulation]
duration = 10
[simulation.attributes]
"MG debug information" = 0
"Voice debug information" = 0

[[node]]
name = "mgc"
model = "megaco_mgc_node"
interval = 1
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC UDP Port" = "2944"

[[node]]
name = "gw"
model = "megaco_mg_node"
interval = 1
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC IP Port" = "2944"
"MG IP Address" = "10.0.0.2"
"MG IP Port" = 2944
"MG Transaction ID" = 100
"User Dial-Up IP Address" = "10.0.0.2"
"User Off-Hook Time (sec)" = 0
"User Flash-Hook 1 Time (sec)" = 0
"User Flash-Hook 2 Time (sec)" = 0
"User On-Hook Time (sec)" = 0
)toml";

// Tests in this fixture edit the text of kComplete, load it and compare the findings as strings.
// The plug-in catalogue is loaded once for the suite and shared, so a test must not alter it; one
// that needs other declarations changes the set that declarations_for returned to it.
class AttributeCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { catalogue_ = new kv::PluginCatalogue(kPlugin); }
    static void TearDownTestSuite() {
        delete catalogue_;
        catalogue_ = nullptr;
    }

    // "LINE KEY error|warning: MESSAGE" for each finding.
    static std::vector<std::string> findings(const std::string& text,
                                             const std::vector<std::string>& overrides = {}) {
        // Loading comes first and applies the overrides, written KEY=VALUE as for --set. The check
        // then works on the loaded scenario together with the declarations of the models it uses.
        const kv::Scenario scenario = kv::load_scenario_text(text, "s.toml", overrides);
        std::vector<std::string> out;
        for (const kv::AttributeFinding& f :
             kv::check_attributes(scenario, kv::declarations_for(scenario, *catalogue_))) {
            out.push_back(std::to_string(f.line) + " " + f.key + (f.error ? " error: " : " warning: ") +
                          f.message);
        }
        return out;
    }

    // Replaces the first occurrence only, so a text that occurs in both nodes needs more context:
    // the gateway's "MGC IP Address" is picked out by including the port line that follows it.
    static std::string replaced(std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        // A text that is not found is a failure in itself; otherwise a typo in a case would leave
        // the scenario unchanged and blame the checker for finding nothing.
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    }

    static kv::PluginCatalogue* catalogue_;
};

// The out-of-class definition that the static member needs; it stays null until SetUpTestSuite
// runs.
kv::PluginCatalogue* AttributeCheck::catalogue_ = nullptr;

// The baseline for the fault cases: as the unchanged text gives no finding, whatever they report
// comes from their one edit. It also shows that a port may be given as a string ("2944") or as an
// integer (2944) where the model reads text.
TEST_F(AttributeCheck, CompleteScenarioHasNoFinding) {
    EXPECT_EQ(findings(kComplete), std::vector<std::string>{});
}

TEST_F(AttributeCheck, EachFaultIsFoundWithItsLineAndKey) {
    struct Case {
        const char* what;
        std::string from;  // a line of kComplete and what replaces it
        std::string to;
        std::string expected;  // the start of the one finding
    };
    const std::vector<Case> cases = {
        {"missing node attribute", "\"MGC IP Port\" = \"2944\"\n", "",
         "15 MGC IP Port error: node \"gw\": no \"MGC IP Port\" (string of at most 5 characters"},
        {"missing simulation attribute", "\"Voice debug information\" = 0\n", "",
         "1 Voice debug information error: [simulation.attributes]: no \"Voice debug "
         "information\", which megaco_mg_node reads"},
        {"missing controller attribute", "\"MGC UDP Port\" = \"2944\"\n", "",
         "7 MGC UDP Port error: node \"mgc\": no \"MGC UDP Port\""},
        {"string for an integer", "\"MG Transaction ID\" = 100", "\"MG Transaction ID\" = \"100\"",
         "24 MG Transaction ID error: node \"gw\": \"MG Transaction ID\" = \"100\" is a string; the "
         "model reads an integer; the model would end the run with \"Error in MG process model: / "
         "Can't obtain object attribute - MG Transaction ID\""},
        {"fraction for an integer", "\"MG Transaction ID\" = 100", "\"MG Transaction ID\" = 100.5",
         "24 MG Transaction ID error: node \"gw\": \"MG Transaction ID\" = 100.5 has a fractional "
         "part"},
        {"integer beyond int", "\"MG Transaction ID\" = 100", "\"MG Transaction ID\" = 3000000000",
         "24 MG Transaction ID error: node \"gw\": \"MG Transaction ID\" = 3000000000 does not fit "
         "the model's integer"},
        {"string for a tick count", "\"User Off-Hook Time (sec)\" = 0",
         "\"User Off-Hook Time (sec)\" = \"7\"",
         "26 User Off-Hook Time (sec) error: node \"gw\": \"User Off-Hook Time (sec)\" = \"7\" is a "
         "string; the model reads a number (tick count (ticks))"},
        {"float for a text", "\"MG IP Port\" = 2944", "\"MG IP Port\" = 2944.0",
         "23 MG IP Port error: node \"gw\": \"MG IP Port\" = 2944 is a float"},
        {"text longer than the field", "\"MG IP Port\" = 2944", "\"MG IP Port\" = \"294400\"",
         "23 MG IP Port error: node \"gw\": \"MG IP Port\" = \"294400\" has 6 characters; the "
         "model's field holds 5"},
        {"controller text longer than its field", "\"MGC UDP Port\" = \"2944\"",
         "\"MGC UDP Port\" = \"2944294429442944\"",
         "13 MGC UDP Port error: node \"mgc\": \"MGC UDP Port\" = \"2944294429442944\" has 16 "
         "characters; the model's field holds 15"},
        {"address of three parts", "\"MG IP Address\" = \"10.0.0.2\"", "\"MG IP Address\" = \"10.0.0\"",
         "22 MG IP Address error: node \"gw\": \"MG IP Address\" = \"10.0.0\" is not an address the "
         "model's conversion accepts"},
        {"address ending in a dot", "\"User Dial-Up IP Address\" = \"10.0.0.2\"",
         "\"User Dial-Up IP Address\" = \"10.0.0.\"",
         "25 User Dial-Up IP Address error: node \"gw\": \"User Dial-Up IP Address\" = \"10.0.0.\" "
         "is not an address"},
        {"integer for an address", "\"MGC IP Address\" = \"10.0.0.1\"\n\"MGC IP Port\"",
         "\"MGC IP Address\" = 167772161\n\"MGC IP Port\"",
         "20 MGC IP Address error: node \"gw\": \"MGC IP Address\" = 167772161 is not an address"},
        {"out of range", "\"MG debug information\" = 0", "\"MG debug information\" = 2",
         "4 MG debug information error: [simulation.attributes]: \"MG debug information\" = 2 is "
         "outside the declared range 0 to 1"},
        {"negative transaction id", "\"MG Transaction ID\" = 100", "\"MG Transaction ID\" = -1",
         "24 MG Transaction ID error: node \"gw\": \"MG Transaction ID\" = -1 is outside the "
         "declared range 0 to 2147483647"},
        {"misspelt node attribute", "\"MGC IP Port\" = \"2944\"\n",
         "\"MGC IP Port\" = \"2944\"\n\"MG IP port\" = \"2944\"\n",
         "22 MG IP port warning: node \"gw\": \"MG IP port\" is not read by megaco_mg_node; did you "
         "mean \"MG IP Port\"?"},
        {"unrelated node attribute", "\"MGC IP Port\" = \"2944\"\n",
         "\"MGC IP Port\" = \"2944\"\n\"colour\" = \"blue\"\n",
         "22 colour warning: node \"gw\": \"colour\" is not read by megaco_mg_node"},
        {"simulation attribute on a node", "\"MGC IP Port\" = \"2944\"\n",
         "\"MGC IP Port\" = \"2944\"\n\"Voice debug information\" = 1\n",
         "22 Voice debug information warning: node \"gw\": \"Voice debug information\" is not read "
         "by megaco_mg_node; it is a simulation attribute: move it to [simulation.attributes]"},
        {"misspelt simulation attribute", "\"MG debug information\" = 0\n",
         "\"MG debug information\" = 0\n\"MGC debug informaton\" = 1\n",
         "5 MGC debug informaton warning: [simulation.attributes]: \"MGC debug informaton\" is "
         "read by no model of the scenario; did you mean \"MGC debug information\"?"},
        {"node attribute in the simulation table", "\"MG debug information\" = 0\n",
         "\"MG debug information\" = 0\n\"MG IP Port\" = \"2944\"\n",
         "5 MG IP Port warning: [simulation.attributes]: \"MG IP Port\" is read by no model of the "
         "scenario; it is a node attribute of megaco_mg_node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> found = findings(replaced(kComplete, c.from, c.to));
        // One edit must give exactly one finding, with no follow-up complaint about the same
        // attribute. ASSERT is needed because found[0] is read next.
        ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
        // Only the start is compared, so a message may go on with more detail than the case spells
        // out.
        EXPECT_EQ(found[0].substr(0, c.expected.size()), c.expected) << found[0];
    }
}

TEST_F(AttributeCheck, EveryFaultIsListedAndAnOverrideIsNamedInsteadOfALine) {
    const std::string faulty = replaced(replaced(kComplete, "\"MG IP Port\" = 2944\n", ""),
                                        "\"MG Transaction ID\" = 100", "\"MG Transaction ID\" = \"x\"");
    const std::vector<std::string> found =
        findings(faulty, {"node.gw.attributes.MG IP Address=10.0.0", "simulation.attributes.MG debug information=7"});
    ASSERT_EQ(found.size(), 4u) << ::testing::PrintToString(found);
    EXPECT_EQ(found[0].substr(0, 24), "0 MG debug information e");
    // With no line to point to, the message repeats the whole override, so the user can find it on
    // the command line.
    EXPECT_NE(found[0].find("(set by --set simulation.attributes.MG debug information=7)"), std::string::npos);
    EXPECT_EQ(found[1].substr(0, 17), "0 MG IP Address e");
    EXPECT_NE(found[1].find("(set by --set node.gw.attributes.MG IP Address=10.0.0)"), std::string::npos);
    EXPECT_EQ(found[2].substr(0, 16), "15 MG IP Port er");
    EXPECT_EQ(found[3].substr(0, 23), "23 MG Transaction ID er");
}

TEST_F(AttributeCheck, ScriptNodesHubsAndUndeclaredModelsAreNotChecked) {
    // Script nodes read nothing; they carry an address for the wiring checks only.
    const std::string scripted = R"toml([simulation]
duration = 5
[simulation.attributes]
"MGC debug information" = 0
[[node]]
name = "hub"
model = "megaco_hub_node"
[[node]]
name = "alice"
model = "script"
[node.attributes]
"MG IP Address" = "10.0.0.1"
"anything" = 1
)toml";
    // The unknown "anything" on the script node and the hub without attributes add nothing to the
    // count.
    EXPECT_EQ(findings(scripted).size(), 1u);  // only the controller attribute no model reads

    // A model that publishes no declaration: its node is not checked, and simulation attributes
    // are not called unread, since that model may read them.
    const kv::Scenario scenario = kv::load_scenario_text(
        replaced(kComplete, "\"MG debug information\" = 0\n", "\"Their flag\" = 0\n"), "s.toml");
    kv::ScenarioDeclarations declarations = kv::declarations_for(scenario, *catalogue_);
    // The entry stays in the map but holds nothing, which stands for a model without a
    // declaration. With the declaration in place this text would give two findings, the missing
    // "MG debug information" and the unread "Their flag"; both must disappear. The controller
    // keeps its declaration and is complete, so the total is zero.
    declarations["megaco_mg_node"].reset();
    EXPECT_EQ(kv::check_attributes(scenario, declarations).size(), 0u);
}

TEST_F(AttributeCheck, DeclaredAddressRuleIsTheCodecsConversion) {
    const auto gateway = catalogue_->declaration("megaco_mg_node");
    ASSERT_TRUE(gateway);
    // The lookup takes the scope as well as the name, since node and simulation attributes are
    // declared separately. The assertions that follow guard the pointer and the rule before they
    // are used.
    const kv::AttributeDeclaration* address =
        gateway->find("MG IP Address", kv::AttributeScope::Node);
    ASSERT_NE(address, nullptr);
    ASSERT_EQ(address->type, kv::AttributeType::Address);
    ASSERT_NE(address->accepts, nullptr);
    // The test does not say which of these texts are valid. It demands that the declared rule and
    // the codec's conversion agree on each one, including short, overlong, non-numeric and empty
    // input, so that the checker neither refuses an address the model would take nor passes one it
    // would reject.
    for (const char* text : {"10.0.0.2", "10.0.0", "10.0.0.", "1.2.3.4.5", "a.b.c.d", "..1.",
                             " 1.2.3.4", "999.1.1.1", "1234567890123456.1.1.1", "", "10..0.1"}) {
        SCOPED_TRACE(text);
        // The converted number is not examined; the conversion merely needs somewhere to put it.
        int value = 0;
        EXPECT_EQ(address->accepts(text), ip_string_to_int(text, &value));
    }
}

TEST(NearestName, SuggestsOnlyLikelyMisspellings) {
    const std::vector<std::string> names = {"MGC IP Port", "MG IP Port", "MGC IP Address",
                                            "User Off-Hook Time (sec)"};
    // An empty expectation means no suggestion. Wrong case, a dropped letter and a missing "(sec)"
    // are still recognised. "MGC IP port" is one letter from "MGC IP Port" and two from "MG IP
    // Port", so the nearer name must win. "Port" occurs inside two of the names, yet that is not
    // enough for a suggestion.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MGC IP port", "MGC IP Port"},
        {"mg ip port", "MG IP Port"},
        {"MGC IP Adress", "MGC IP Address"},
        {"User Off-Hook Time", "User Off-Hook Time (sec)"},
        {"colour", ""},
        {"Port", ""},
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(kv::nearest_name(given, names).value_or(""), expected);
    }
}

TEST(HubLoops, EachLinkThatClosesALoopOfHubsIsWarnedAbout) {
    // Puts the given links behind three hubs and one script node, and returns the part of each
    // warning before its first colon. That part names the closing link and the hubs of the loop;
    // the advice after it is left out of the comparison.
    const auto loops = [](const std::string& links) {
        const std::string text = "[simulation]\nduration = 1\n"
                                 "[[node]]\nname = \"h1\"\nmodel = \"megaco_hub_node\"\n"
                                 "[[node]]\nname = \"h2\"\nmodel = \"megaco_hub_node\"\n"
                                 "[[node]]\nname = \"h3\"\nmodel = \"megaco_hub_node\"\n"
                                 "[[node]]\nname = \"gw\"\nmodel = \"script\"\n" + links;
        std::vector<std::string> out;
        for (const kv::ScenarioWarning& w :
             kv::hub_loop_warnings(kv::load_scenario_text(text, "s.toml"))) {
            out.push_back(w.message.substr(0, w.message.find(':')));
        }
        return out;
    };
    // Where a node already has a link, the next one names stream 1 for that end, so that two links
    // do not meet on one stream of the same node.
    const std::string h1h2 = "[[link]]\na = \"h1\"\nb = \"h2\"\n";
    const std::string h2h3 = "[[link]]\na = \"h2\"\nb = \"h3\"\na_stream = 1\n";
    EXPECT_EQ(loops(h1h2 + h2h3), std::vector<std::string>{});  // a chain
    // Two parallel links between the same pair of hubs are already a loop. The warning belongs to
    // the second link, the one that closes it, and not to the first.
    EXPECT_EQ(loops(h1h2 + "[[link]]\na = \"h2\"\nb = \"h1\"\na_stream = 1\nb_stream = 1\n"),
              std::vector<std::string>{"link \"h2\"\u2013\"h1\" closes a loop of hubs (\"h2\", \"h1\")"});
    // The hubs are listed along the path from the closing link's a end to its b end: h3, over h2,
    // to h1. The same two links without the third are the chain above, which gives no warning.
    EXPECT_EQ(loops(h1h2 + h2h3 + "[[link]]\na = \"h3\"\nb = \"h1\"\na_stream = 1\nb_stream = 1\n"),
              std::vector<std::string>{
                  "link \"h3\"\u2013\"h1\" closes a loop of hubs (\"h3\", \"h2\", \"h1\")"});
    // A script node between two hubs is no hub-to-hub link.
    EXPECT_EQ(loops(h1h2 + "[[link]]\na = \"h2\"\nb = \"gw\"\na_stream = 1\n"
                           "[[link]]\na = \"gw\"\nb = \"h1\"\nb_stream = 1\na_stream = 1\n"),
              std::vector<std::string>{});
}

}  // namespace

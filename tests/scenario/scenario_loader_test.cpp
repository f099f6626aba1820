// Scenario files: what the loader reads, every kind of fault it refuses, and --set overrides.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scenario/scenario_loader.h"

namespace {

namespace fs = std::filesystem;

// Passes small scenario texts to kv::load_scenario_text and checks the kv::Scenario it returns or
// the kv::ScenarioError it throws. The first tests cover the text itself: values and defaults,
// then a table of faults with the line and key of each. The others load a fixed network with --set
// strings and check the resulting values or the refusal. Expected line numbers are counted by
// hand, so a line added to this header shifts them.
const std::string kHeader = "[simulation]\nduration = 10\n";  // lines 1-2

// A relative text_file is looked up from the directory of file, so a test that reads one passes a
// path inside its own directory.
kv::Scenario load(const std::string& text, const std::vector<std::string>& overrides = {},
                  const fs::path& file = "s.toml") {
    return kv::load_scenario_text(text, file, overrides);
}

// A small network used by the override cases: gw-a and gw-b on hub streams 1 and 2.
const std::string kNetwork = kHeader + R"(
[[node]]
name = "hub"
model = "megaco_hub_node"

[[node]]
name = "gw-a"
model = "megaco_mg_node"
interval = 1.0
[node.attributes]
"MG IP Address" = "10.0.0.2"

[[node]]
name = "gw-b"
model = "megaco_mg_node"

[[link]]
a = "gw-a"
b = "hub"
b_stream = 1

[[link]]
a = "gw-b"
b = "hub"
b_stream = 2
)";

// Returns a reference into s, so the scenario must outlive its use. An unknown name throws, as
// there is no node to refer to.
const kv::NodeSpec& node(const kv::Scenario& s, std::string_view name) {
    for (const auto& n : s.nodes) {
        if (n.name == name) return n;
    }
    throw std::runtime_error("no node " + std::string(name));
}

TEST(ScenarioLoader, ReadsEveryKeyAndFillsDefaults) {
    const fs::path dir = fs::temp_directory_path() / ("kv-loader-" + std::to_string(::getpid()));
    fs::create_directories(dir / "msgs");
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before load reads it. Binary mode keeps the newlines as written, which the exact comparison
    // of sends[1].text needs.
    std::ofstream(dir / "msgs" / "captured.txt", std::ios::binary)
        << "MEGACO/1 [10.0.0.1]:2944\nline two\n";

    const kv::Scenario s = load(R"([simulation]
duration = 60
[simulation.attributes]
"MG debug information" = 1
"ratio" = 0.5

[[node]]
name = "alice"
model = "script"
[node.attributes]
"MG IP Address" = "10.0.0.1"
"flag" = true
[[node.send]]
at = 1
to = "10.0.0.2"
text = "hello"
[[node.send]]
at = 2.5
to = "10.0.0.2"
text_file = "msgs/captured.txt"

[[node]]
name = "bob"
model = "megaco_hub_node"
interval = 2

[[link]]
a = "alice"
b = "bob"

[[link]]
a = "bob"
b = "alice"
a_stream = 1
b_stream = 3
data_rate = 64000
delay = 0.25
)",
                                {}, dir / "net.toml");
    // Removed before the checks, because a failing ASSERT leaves the test at once and would leave
    // the files behind. The check of sends[1].text then also shows that the scenario holds the
    // file's content, not just its path.
    fs::remove_all(dir);

    EXPECT_EQ(s.duration, 60.0);
    // std::get throws if the variant holds another type, so the type is checked too: 1 stays an
    // integer and 0.5 is a double.
    EXPECT_EQ(std::get<std::int64_t>(s.sim_attributes.at("MG debug information")), 1);
    EXPECT_EQ(std::get<double>(s.sim_attributes.at("ratio")), 0.5);
    ASSERT_EQ(s.nodes.size(), 2u);
    const kv::NodeSpec& alice = s.nodes[0];
    EXPECT_EQ(alice.line, 7);
    EXPECT_FALSE(alice.interval.has_value());
    EXPECT_EQ(std::get<std::string>(alice.attributes.at("MG IP Address")), "10.0.0.1");
    // A boolean is stored as an integer, true as 1.
    EXPECT_EQ(std::get<std::int64_t>(alice.attributes.at("flag")), 1);
    ASSERT_EQ(alice.sends.size(), 2u);
    EXPECT_EQ(alice.sends[0].at, 1.0);
    EXPECT_EQ(alice.sends[0].to, "10.0.0.2");
    EXPECT_EQ(alice.sends[0].text, "hello");
    EXPECT_EQ(alice.sends[0].line, 13);
    EXPECT_EQ(alice.sends[1].text, "MEGACO/1 [10.0.0.1]:2944\nline two\n");
    EXPECT_EQ(s.nodes[1].interval, 2.0);
    ASSERT_EQ(s.links.size(), 2u);
    // The first link gives only its two ends, so these four values are the loader's defaults.
    EXPECT_EQ(s.links[0].a_stream, 0);
    EXPECT_EQ(s.links[0].b_stream, 0);
    EXPECT_EQ(s.links[0].data_rate, 10e6);
    EXPECT_EQ(s.links[0].delay, 0.001);
    // A stream belongs to the node at that end: bob uses 1 here and alice 3, so neither meets the
    // stream 0 that both use on the first link.
    EXPECT_EQ(s.links[1].a_stream, 1);
    EXPECT_EQ(s.links[1].b_stream, 3);
    EXPECT_EQ(s.links[1].data_rate, 64000.0);
    EXPECT_EQ(s.links[1].delay, 0.25);
    EXPECT_EQ(s.links[1].line, 31);
}

struct ErrorCase {
    const char* what;
    std::string text;
    int line;
    std::string key;
    std::string message_part;
};

TEST(ScenarioLoader, RefusesEachFaultWithLineAndKey) {
    const std::string a = "[[node]]\nname = \"a\"\nmodel = \"script\"\n";  // 3 lines
    const std::string b = "[[node]]\nname = \"b\"\nmodel = \"script\"\n";
    const std::string ab = kHeader + a + b;  // lines 1-8
    const std::vector<ErrorCase> cases = {
        {"TOML syntax", "[simulation\nduration = 1\n", 1, "", "TOML syntax"},
        {"unknown top-level key", kHeader + "[extra]\nx = 1\n", 3, "extra",
         "unknown key \"extra\""},
        {"no [simulation]", a, 0, "simulation", "no [simulation]"},
        {"missing duration", "[simulation]\n" + a, 1, "duration", "has no duration"},
        {"duration of wrong type", "[simulation]\nduration = \"60\"\n", 2, "duration",
         "must be a number"},
        {"zero duration", "[simulation]\nduration = 0\n", 2, "duration", "more than 0"},
        {"unknown node key", kHeader + a + "intervall = 1\n", 6, "intervall",
         "unknown key \"intervall\""},
        {"node without name", kHeader + "[[node]]\nmodel = \"script\"\n", 3, "name", "has no name"},
        {"node without model", kHeader + "[[node]]\nname = \"a\"\n", 3, "model", "has no model"},
        {"duplicate node name", kHeader + a + a, 7, "name", "already used by the node at line 3"},
        {"zero interval", kHeader + a + "interval = 0\n", 6, "interval", "more than 0"},
        {"negative interval", kHeader + a + "interval = -1.5\n", 6, "interval", "more than 0"},
        {"interval on a script node", kHeader + a + "interval = 1\n", 6, "interval",
         "takes no interval"},
        {"interval of wrong type", kHeader + a + "interval = true\n", 6, "interval",
         "not a boolean"},
        {"attribute of wrong type", kHeader + a + "[node.attributes]\nx = [1, 2]\n", 7, "x",
         "not an array"},
        {"send on a model node",
         kHeader + "[[node]]\nname = \"a\"\nmodel = \"megaco_hub_node\"\n"
                   "[[node.send]]\nat = 1\nto = \"10.0.0.1\"\ntext = \"x\"\n",
         6, "send", "belong to script nodes"},
        {"send without to", kHeader + a + "[[node.send]]\nat = 1\ntext = \"x\"\n", 6, "to",
         "has no to"},
        {"send without at", kHeader + a + "[[node.send]]\nto = \"10.0.0.1\"\ntext = \"x\"\n", 6,
         "at", "has no at"},
        {"send without text", kHeader + a + "[[node.send]]\nat = 1\nto = \"10.0.0.1\"\n", 6, "text",
         "has no text"},
        {"send with text and text_file",
         kHeader + a + "[[node.send]]\nat = 1\nto = \"1.2.3.4\"\ntext = \"x\"\ntext_file = \"f\"\n",
         10, "text_file", "not both"},
        {"unreadable text_file",
         kHeader + a + "[[node.send]]\nat = 1\nto = \"1.2.3.4\"\ntext_file = \"nowhere.txt\"\n", 9,
         "text_file", "cannot read text_file \"nowhere.txt\""},
        {"link to an unknown node", ab + "[[link]]\na = \"a\"\nb = \"c\"\n", 11, "b",
         "no node is named \"c\""},
        {"link from a node to itself", ab + "[[link]]\na = \"a\"\nb = \"a\"\n", 11, "b",
         "two different nodes"},
        {"unknown link key", ab + "[[link]]\na = \"a\"\nb = \"b\"\nlatency = 1\n", 12, "latency",
         "unknown key"},
        {"two links on one output stream",
         ab + "[[link]]\na = \"a\"\nb = \"b\"\n[[link]]\na = \"b\"\nb = \"a\"\na_stream = "
              "1\nb_stream = 0\n",
         16, "b_stream",
         "link \"b\"\u2013\"a\": output stream 0 of a already feeds another link (line 9)"},
        {"fractional stream", ab + "[[link]]\na = \"a\"\nb = \"b\"\na_stream = 1.5\n", 12,
         "a_stream", "must be an integer"},
        {"stream out of range", ab + "[[link]]\na = \"a\"\nb = \"b\"\nb_stream = 255\n", 12,
         "b_stream", "from 0 to 254"},
        {"zero data rate", ab + "[[link]]\na = \"a\"\nb = \"b\"\ndata_rate = 0\n", 12, "data_rate",
         "more than 0"},
        {"negative delay", ab + "[[link]]\na = \"a\"\nb = \"b\"\ndelay = -0.1\n", 12, "delay",
         "0 seconds or more"},
        {"infinite delay", ab + "[[link]]\na = \"a\"\nb = \"b\"\ndelay = inf\n", 12, "delay",
         "finite"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            load(c.text);
            // Reached when load returns normally. ADD_FAILURE records the failure without leaving
            // the test, so the remaining cases still run.
            ADD_FAILURE() << "loaded without error";
        } catch (const kv::ScenarioError& e) {
            EXPECT_EQ(e.line, c.line) << e.what();
            EXPECT_EQ(e.key, c.key) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

TEST(ScenarioLoader, ErrorTextNamesFileAndLine) {
    try {
        load(kHeader + "[[node]]\nname = 1\n", {}, "net.toml");
        FAIL();
    } catch (const kv::ScenarioError& e) {
        EXPECT_EQ(kv::format_scenario_error("net.toml", e),
                  "net.toml:4: [[node]] at line 3: name must be a string, not an integer");
    }
}

// Returns by value, because a missing name has no stored element to refer to and yields a
// default-built AttrValue, where at() would throw.
kv::AttrValue attr_of(const kv::AttrMap& attributes, const std::string& name) {
    const auto it = attributes.find(name);
    return it == attributes.end() ? kv::AttrValue{} : it->second;
}

// Each case loads kNetwork afresh with one override, so none sees another's change. An override
// can replace a key the file has, such as gw-a's interval, or add one it lacks, such as gw-b's.
TEST(ScenarioOverrides, SetValuesBeforeTheDocumentIsRead) {
    using S = const kv::Scenario&;
    struct Case {
        std::string set;
        std::function<bool(S)> holds;
    };
    const auto gw_a = [](S s, const std::string& name) {
        return attr_of(node(s, "gw-a").attributes, name);
    };
    const std::vector<Case> cases = {
        {"simulation.duration=5", [](S s) { return s.duration == 5.0; }},
        {"simulation.attributes.MG debug information=1",
         [](S s) {
             // Variants are equal only if they hold the same type, so the override must give the
             // integer 1, not 1.0 or a string.
             return attr_of(s.sim_attributes, "MG debug information") ==
                    kv::AttrValue{std::int64_t{1}};
         }},
        {"simulation.attributes.\"MGC debug information\"=1",
         [](S s) {
             return attr_of(s.sim_attributes, "MGC debug information") ==
                    kv::AttrValue{std::int64_t{1}};
         }},
        {"node.gw-a.interval=0.5", [](S s) { return node(s, "gw-a").interval == 0.5; }},
        {"node.gw-b.interval=2", [](S s) { return node(s, "gw-b").interval == 2.0; }},
        {"node.gw-a.attributes.User Off-Hook Time (sec)=3",
         [&](S s) {
             return gw_a(s, "User Off-Hook Time (sec)") == kv::AttrValue{std::int64_t{3}};
         }},
        {"node.gw-a.attributes.MG IP Address=10.0.0.3",
         [&](S s) { return gw_a(s, "MG IP Address") == kv::AttrValue{"10.0.0.3"}; }},
        {"node.gw-a.attributes.MG IP Address=\"x=y\"",
         [&](S s) { return gw_a(s, "MG IP Address") == kv::AttrValue{"x=y"}; }},
        {"node.gw-a.attributes.flag=false",
         [&](S s) { return gw_a(s, "flag") == kv::AttrValue{std::int64_t{0}}; }},
        {"node.*.interval=0.25",
         [](S s) { return node(s, "hub").interval == 0.25 && node(s, "gw-b").interval == 0.25; }},
        {"link.gw-a-hub.delay=0.01",
         [](S s) { return s.links[0].delay == 0.01 && s.links[1].delay == 0.001; }},
        {"link.hub-gw-b.delay=0.02",
         [](S s) { return s.links[1].delay == 0.02 && s.links[0].delay == 0.001; }},
        {"link.1.data_rate=1e3", [](S s) { return s.links[1].data_rate == 1e3; }},
        {"link.*.a_stream=3",
         [](S s) { return s.links[0].a_stream == 3 && s.links[1].a_stream == 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        // The loaded scenario is a temporary that lives to the end of this expression, as long as
        // the references that holds takes from node() are in use.
        EXPECT_TRUE(c.holds(load(kNetwork, {c.set})));
    }
}

// If the override cannot be applied, the error's key is the whole path, as in node.gw-c.interval.
// If it is applied and the scenario is then refused, the key is the last part alone, as in
// interval.
TEST(ScenarioOverrides, RefusesOverridesThatNameNothingOrBreakTheScenario) {
    struct Case {
        std::string set;
        std::string key;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {"simulation.duration", "simulation.duration", "expected KEY=VALUE"},
        {"nodes.gw-a.interval=1", "nodes.gw-a.interval",
         "must start with simulation., node., link., call. or star."},
        {"star.gateways=10", "star.gateways", "the scenario has no [star] table"},
        {"node.gw-c.interval=1", "node.gw-c.interval", "no node named \"gw-c\""},
        {"node.gw-a.=1", "node.gw-a.", "names no entry"},
        {"link.2.delay=1", "link.2.delay", "there is no link 2"},
        {"link.gw-a-gw-b.delay=1", "link.gw-a-gw-b.delay", "no link joins"},
        // Overridden values are validated like the file's own, and the error names the override.
        {"node.gw-a.interval=-1", "interval", "(set by --set node.gw-a.interval=-1)"},
        {"node.gw-a.interval=soon", "interval", "must be a number"},
        {"link.0.colour=1", "colour", "unknown key \"colour\""},
        {"simulation.duration=\"long\"", "duration", "not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        try {
            load(kNetwork, {c.set});
            ADD_FAILURE() << "loaded without error";
        } catch (const kv::ScenarioError& e) {
            // The fault lies in the override and not on a line of the file, hence 0 in every case.
            EXPECT_EQ(e.line, 0) << e.what();
            EXPECT_EQ(e.key, c.key) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

// Names that contain the path's own separators can be told apart only by matching them against the
// scenario: gw-a-b could also split into gw-a and b, but only gw and a-b are nodes.
TEST(ScenarioOverrides, NamesWithDotsAndDashesAndRepeatedPairs) {
    // The three links take streams 0, 1 and 2 of a-b, and the two from gw.a take its streams 0 and
    // 1. Without these settings the text would be refused for a reused output stream.
    const std::string text = kHeader + R"(
[[node]]
name = "gw"
model = "megaco_hub_node"
[[node]]
name = "gw.a"
model = "megaco_hub_node"
[[node]]
name = "a-b"
model = "megaco_hub_node"
[[link]]
a = "gw"
b = "a-b"
[[link]]
a = "gw.a"
b = "a-b"
b_stream = 1
[[link]]
a = "gw.a"
b = "a-b"
a_stream = 1
b_stream = 2
)";
    const kv::Scenario s = load(text, {"node.gw.a.interval=3", "link.gw-a-b.delay=0.5"});
    EXPECT_EQ(node(s, "gw.a").interval, 3.0);
    // gw is a prefix of gw.a, so this shows that the override did not land on the shorter name.
    EXPECT_FALSE(node(s, "gw").interval.has_value());
    EXPECT_EQ(s.links[0].delay, 0.5);
    try {
        // Links 1 and 2 both join this pair, so the pair picks no single link; the message must
        // point to the form with an index.
        load(text, {"link.gw.a-a-b.delay=1"});
        FAIL() << "two links join gw.a and a-b";
    } catch (const kv::ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("link.N.delay"), std::string::npos) << e.what();
    }
}

}  // namespace

// The network's rules: a scenario built by hand is refused by check_network with the message the
// loader gives for the same fault in a file, at the line of the node, send or link at fault.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scenario/network_check.h"
#include "scenario/scenario_loader.h"

namespace {

// Nodes t (line 3), b (line 7) and a (line 10, a script with one send at line 13); links a–b
// (line 17) and t–b (line 20).
const std::string kValid = R"([simulation]
duration = 1.0
[[node]]
name = "t"
model = "ticker"
interval = 0.5
[[node]]
name = "b"
model = "script"
[[node]]
name = "a"
model = "script"
[[node.send]]
at = 0.25
to = "10.0.0.2"
text = "x"
[[link]]
a = "a"
b = "b"
[[link]]
a = "t"
b = "b"
b_stream = 1
)";

// Replaces the first match only, so a pattern must reach far enough to single out its place: "b =
// \"b\"\n[[link]]" can match the first link but not the last. A pattern that is not found is
// recorded as a failure and the text comes back unchanged; without the guard, replace would throw
// on npos.
std::string with(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Each fault is made twice, once in the text given to the loader and once in a copy of the loaded
// scenario. The loader's message then serves as the expected one, so the table spells out only the
// line and the key.
TEST(NetworkCheck, AHandBuiltScenarioGetsTheLoadersMessageAtTheLineOfWhatIsAtFault) {
    const kv::Scenario valid = kv::load_scenario_text(kValid, "s.toml");
    // If the unchanged scenario were refused, the cases below could be refused for that reason
    // instead of their own, so the test ends here.
    ASSERT_NO_THROW(kv::check_network(valid));
    struct Case {
        const char* what;
        std::string text;                          // the fault written in the file
        std::function<void(kv::Scenario&)> fault;  // the same fault made by hand
        int line;                                  // where check_network puts it
        const char* key;
    };
    const std::vector<Case> cases = {
        {"zero duration", with(kValid, "duration = 1.0", "duration = 0"),
         [](kv::Scenario& s) { s.duration = 0.0; }, 1, "duration"},
        {"a control character in a name", with(kValid, "name = \"t\"", "name = \"t\\u0007\""),
         [](kv::Scenario& s) { s.nodes[0].name = "t\a"; }, 3, "name"},
        {"a name used twice", with(kValid, "name = \"b\"", "name = \"t\""),
         [](kv::Scenario& s) { s.nodes[1].name = "t"; }, 7, "name"},
        {"zero interval", with(kValid, "interval = 0.5", "interval = 0"),
         [](kv::Scenario& s) { s.nodes[0].interval = 0.0; }, 3, "interval"},
        {"an interval on a script node",
         with(kValid, "model = \"script\"\n[[node]]", "model = \"script\"\ninterval = 1\n[[node]]"),
         [](kv::Scenario& s) { s.nodes[1].interval = 1.0; }, 7, "interval"},
        {"sends on a model's node",
         with(kValid, "name = \"a\"\nmodel = \"script\"", "name = \"a\"\nmodel = \"ticker\""),
         [](kv::Scenario& s) { s.nodes[2].model = "ticker"; }, 10, "send"},
        {"a send before time 0", with(kValid, "at = 0.25", "at = -1"),
         [](kv::Scenario& s) { s.nodes[2].sends[0].at = -1.0; }, 13, "at"},
        {"a send to no dotted address", with(kValid, "to = \"10.0.0.2\"", "to = \"10.0.0\""),
         [](kv::Scenario& s) { s.nodes[2].sends[0].to = "10.0.0"; }, 13, "to"},
        {"a link to no node", with(kValid, "b = \"b\"\n[[link]]", "b = \"zz\"\n[[link]]"),
         [](kv::Scenario& s) { s.links[0].b = "zz"; }, 17, "b"},
        {"a link from a node to itself", with(kValid, "b = \"b\"\n[[link]]", "b = \"a\"\n[[link]]"),
         [](kv::Scenario& s) { s.links[0].b = "a"; }, 17, "b"},
        {"a stream beyond the hub's", with(kValid, "b_stream = 1", "b_stream = 255"),
         [](kv::Scenario& s) { s.links[1].b_stream = 255; }, 20, "b_stream"},
        {"an output stream feeding two links", with(kValid, "b_stream = 1", "b_stream = 0"),
         [](kv::Scenario& s) { s.links[1].b_stream = 0; }, 20, "b_stream"},
        {"zero data rate", with(kValid, "b_stream = 1", "b_stream = 1\ndata_rate = 0"),
         [](kv::Scenario& s) { s.links[1].data_rate = 0.0; }, 20, "data_rate"},
        {"a delay that is not finite", with(kValid, "b_stream = 1", "b_stream = 1\ndelay = inf"),
         [](kv::Scenario& s) { s.links[1].delay = INFINITY; }, 20, "delay"},
        {"a negative delay", with(kValid, "b_stream = 1", "b_stream = 1\ndelay = -0.5"),
         [](kv::Scenario& s) { s.links[1].delay = -0.5; }, 20, "delay"},
        {"a loss above 1", with(kValid, "b_stream = 1", "b_stream = 1\nloss_ab = 1.5"),
         [](kv::Scenario& s) { s.links[1].loss_ab = 1.5; }, 20, "loss_ab"},
        {"a negative jitter", with(kValid, "b_stream = 1", "b_stream = 1\njitter_ba = -1"),
         [](kv::Scenario& s) { s.links[1].jitter_ba = -1.0; }, 20, "jitter_ba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays empty if the loader accepts the text, in which case the message comparison below
        // fails as well.
        std::string from_file;
        try {
            kv::load_scenario_text(c.text, "s.toml");
            // Reached only when nothing was thrown. It does not end the test, so the hand-made
            // half and the remaining cases still run.
            ADD_FAILURE() << "the loader accepted it";
        } catch (const kv::ScenarioError& e) {
            from_file = e.what();
            EXPECT_EQ(e.key, c.key);
        }
        // A fresh copy for each case keeps one fault from carrying over into the next.
        kv::Scenario by_hand = valid;
        c.fault(by_hand);
        try {
            kv::check_network(by_hand);
            ADD_FAILURE() << "check_network accepted it";
        } catch (const kv::ScenarioError& e) {
            // from_file is a std::string, so this compares the characters and not two pointers.
            EXPECT_EQ(e.what(), from_file);
            // Only check_network's line is compared; the line of the loader's error is not looked
            // at above.
            EXPECT_EQ(e.line, c.line);
            EXPECT_EQ(e.key, c.key);
        }
    }
}

// Values a file cannot hold but a program can: an empty name and numbers that are not finite.
TEST(NetworkCheck, RefusesWhatOnlyAHandBuiltScenarioCanHold) {
    // Built field by field, without the loader, so the line numbers the messages rely on have to
    // be set here too. One script node with no sends and no links is enough to pass.
    kv::Scenario valid;
    valid.duration = 1.0;
    valid.simulation_line = 1;
    kv::NodeSpec node;
    node.name = "a";
    node.model = "script";
    // Appears in the expected message for the empty name, where there is no name to identify the
    // node by. The infinite interval is reported by the node's name instead.
    node.line = 3;
    valid.nodes = {node};
    ASSERT_NO_THROW(kv::check_network(valid));
    struct Case {
        const char* what;
        std::function<void(kv::Scenario&)> fault;
        const char* key;
        // Written out in full, as no loader run supplies the expected text here.
        std::string message;
    };
    // NaN compares false with every number, so a test such as duration <= 0 would let it through;
    // finiteness needs a check of its own. The third case puts the infinite interval on a script
    // node, which may not have an interval at all, and still expects the finiteness message, so
    // that check has to come before the rule about script nodes.
    const std::vector<Case> cases = {
        {"an empty name", [](kv::Scenario& s) { s.nodes[0].name.clear(); }, "name",
         "[[node]] at line 3: name is empty; add name = \"NAME\" (unique)"},
        {"a duration that is not a number", [](kv::Scenario& s) { s.duration = NAN; }, "duration",
         "[simulation]: duration must be a finite number"},
        {"an infinite interval", [](kv::Scenario& s) { s.nodes[0].interval = INFINITY; },
         "interval", "node \"a\": interval must be a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied again for each case, so valid stays sound.
        kv::Scenario s = valid;
        c.fault(s);
        try {
            kv::check_network(s);
            ADD_FAILURE() << "accepted";
        } catch (const kv::ScenarioError& e) {
            EXPECT_EQ(e.key, c.key);
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Looks at the files directly in the scenarios directory, not in its subdirectories, and in no
// fixed order; the trace names the file that failed.
TEST(NetworkCheck, EveryShippedScenarioPassesAsLoaded) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(KV_SOURCE_DIR) + "/scenarios")) {
        if (entry.path().extension() != ".toml") continue;
        SCOPED_TRACE(entry.path().filename().string());
        // Loading happens inside the macro too, so a file the loader refuses also counts as a
        // failure, and the loop carries on with the next one.
        EXPECT_NO_THROW(kv::check_network(kv::load_scenario(entry.path())));
    }
}

}  // namespace

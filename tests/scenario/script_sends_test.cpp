// A script node's sends become the attributes the script model reads, and a send the model
// could not act on is refused with the line of the send and the key at fault.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "scenario/scenario_loader.h"
#include "scenario/script_sends.h"

namespace {

kv::NodeSpec script_node() {
    kv::NodeSpec node;
    node.name = "s";
    node.model = "script";
    node.sends = {{1.5, "10.0.0.2", "hello", 12}, {2.0, "10.1.2.3", "again", 15}};
    return node;
}

TEST(ScriptSends, BecomeTheScriptModelsAttributes) {
    kv::NodeSpec node = script_node();
    kv::add_script_sends(node);
    EXPECT_EQ(node.attributes.at("send count"), kv::AttrValue{std::int64_t{2}});
    EXPECT_EQ(node.attributes.at("send 0 at"), kv::AttrValue{1.5});
    EXPECT_EQ(node.attributes.at("send 0 address"), kv::AttrValue{std::int64_t{0x0a000002}});
    EXPECT_EQ(node.attributes.at("send 0 text"), kv::AttrValue{std::string("hello")});
    EXPECT_EQ(node.attributes.at("send 1 address"), kv::AttrValue{std::int64_t{0x0a010203}});
    EXPECT_EQ(node.attributes.at("send 1 text"), kv::AttrValue{std::string("again")});
}

TEST(ScriptSends, AScriptNodeWithoutSendsSendsNothingAndOtherModelsAreLeftAlone) {
    kv::NodeSpec node = script_node();
    node.sends.clear();
    kv::add_script_sends(node);
    // The count is written even when it is 0.
    EXPECT_EQ(node.attributes.at("send count"), kv::AttrValue{std::int64_t{0}});
    // This node still has its two sends, so the empty attributes show that the model decides, not
    // a lack of sends.
    kv::NodeSpec other = script_node();
    other.model = "megaco_hub_node";
    kv::add_script_sends(other);
    EXPECT_TRUE(other.attributes.empty());
}

TEST(ScriptSends, RefuseATimeOrDestinationTheModelCannotActOn) {
    struct Case {
        const char* what;
        double at;
        const char* to;
        const char* key;
        std::string message;
    };
    // NAN needs its own case because every ordered comparison with it is false: a test for at < 0
    // alone would let it through.
    const Case cases[] = {
        {"a time before 0", -1.0, "10.0.0.2", "at", "node \"s\": send time must be >= 0"},
        {"a time that is not finite", NAN, "10.0.0.2", "at", "node \"s\": send time must be >= 0"},
        {"no dotted address", 1.0, "10.0.0", "to",
         "node \"s\": \"10.0.0\" is not a dotted address such as \"10.0.0.2\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv::Scenario scenario;
        scenario.nodes = {script_node()};
        scenario.nodes[0].sends[1].at = c.at;
        scenario.nodes[0].sends[1].to = c.to;
        try {
            kv::add_script_sends(scenario);
            ADD_FAILURE() << "accepted";
        } catch (const kv::ScenarioError& e) {
            EXPECT_EQ(e.line, 15);
            EXPECT_EQ(e.key, c.key);
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// The loader adds a script node's sends as it reads them.
TEST(ScriptSends, TheLoaderAddsThemToEveryScriptNode) {
    const kv::Scenario scenario = kv::load_scenario_text(R"([simulation]
duration = 1.0
[[node]]
name = "s"
model = "script"
[[node.send]]
at = 0.5
to = "10.0.0.3"
text = "x"
)",
                                                         "s.toml");
    const kv::AttrMap& attributes = scenario.nodes.at(0).attributes;
    EXPECT_EQ(attributes.at("send count"), kv::AttrValue{std::int64_t{1}});
    EXPECT_EQ(attributes.at("send 0 at"), kv::AttrValue{0.5});
    EXPECT_EQ(attributes.at("send 0 address"), kv::AttrValue{std::int64_t{0x0a000003}});
}

}  // namespace

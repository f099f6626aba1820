// The wiring checks of `kestrelvox check`: each kind of miswiring gives its warning, a sound
// network none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/scenario_loader.h"
#include "scenario/wiring_check.h"
#include "scenario/star_scenario.h"

namespace {

// Controller on hub stream 0, gateways A and B on streams 1 and 2; A calls B.
const std::string kWired = R"toml([simulation]
duration = 60

[[node]]
name = "hub"
model = "megaco_hub_node"

[[node]]
name = "mgc"
model = "megaco_mgc_node"
interval = 0.5
[node.attributes]
"MGC IP Address" = "10.0.0.1"
"MGC UDP Port" = "2944"

[[node]]
name = "gw-a"
model = "megaco_mg_node"
interval = 1
[node.attributes]
"MG IP Address" = "10.0.0.2"
"MGC IP Address" = "10.0.0.1"
"User Dial-Up IP Address" = "10.0.0.3"
"User Off-Hook Time (sec)" = 5
"User Flash-Hook 1 Time (sec)" = 0
"User Flash-Hook 2 Time (sec)" = -1
"User On-Hook Time (sec)" = 30.0

[[node]]
name = "gw-b"
model = "megaco_mg_node"
interval = 1
[node.attributes]
"MG IP Address" = "10.0.0.3"
"MGC IP Address" = "10.0.0.1"
"User Off-Hook Time (sec)" = 8

[[link]]
a = "mgc"
b = "hub"

[[link]]
a = "gw-a"
b = "hub"
b_stream = 1

[[link]]
a = "hub"
b = "gw-b"
a_stream = 2
)toml";

// The overrides are handed to the loader beside the text instead of being edited into it, so the
// line numbers in the expected warnings remain those of kWired. A node is addressed by its name, a
// link by the names of its two ends.
std::vector<std::string> warnings_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> messages;
    for (const auto& w :
         kv::check_scenario(kv::load_scenario_text(kWired, "wired.toml", overrides))) {
        messages.push_back(std::to_string(w.line) + ": " + w.message);
    }
    return messages;
}

// The network also holds values that must pass unremarked: flash times of 0 and -1, an on-hook
// time written as 30.0, and one link written from the gateway's side and one from the hub's.
TEST(ScenarioCheck, SoundNetworkHasNoWarnings) {
    EXPECT_EQ(warnings_with({}), std::vector<std::string>{});
}

TEST(ScenarioCheck, WarnsWhereTheNetworkCannotWorkAsWired) {
    struct Case {
        // Must not be empty, since the first entry is used as the trace.
        std::vector<std::string> set;
        std::vector<std::string> expected;
    };
    // A gateway whose address ends in .n belongs on hub stream n-1: .2 on 1 and .3 on 2, so stream
    // 3 asks for .4. The second case moves gw-a's dial-up address along with gw-b's, otherwise it
    // would name no gateway and add a warning. Hook times are multiplied by the node's interval: 8
    // ticks of 10 s come at 80 s, past the end at 60 s. A time equal to the duration still runs
    // but gets the warning about the last tick. Link warnings are expected before node warnings,
    // whatever their lines.
    const std::vector<Case> cases = {
        {{"link.hub-gw-b.a_stream=3"},
         {"47: link \"hub\"\u2013\"gw-b\": hub output stream 3 leads to gw-b, whose \"MG IP "
          "Address\" 10.0.0.3 "
          "does not end in .4; the hub sends packets for it on stream 2"}},
        {{"node.gw-b.attributes.MG IP Address=10.1.1.2",
          "node.gw-a.attributes.User Dial-Up IP Address=10.1.1.2"},
         {"47: link \"hub\"\u2013\"gw-b\": hub output stream 2 leads to gw-b, whose \"MG IP "
          "Address\" 10.1.1.2 "
          "does not end in .3; the hub sends packets for it on stream 1",
          "29: node \"gw-b\": \"MG IP Address\" 10.1.1.2 ends in .2 like the address of gw-a; the "
          "hub cannot tell "
          "them apart"}},
        {{"node.gw-b.attributes.MGC IP Address=10.0.0.9"},
         {"29: node \"gw-b\": \"MGC IP Address\" 10.0.0.9 names no controller (megaco_mgc_node) of "
          "the scenario"}},
        {{"node.gw-a.attributes.User Dial-Up IP Address=10.0.0.4"},
         {"16: node \"gw-a\": \"User Dial-Up IP Address\" 10.0.0.4 names no gateway "
          "(megaco_mg_node) of the scenario"}},
        {{"node.gw-a.attributes.User Off-Hook Time (sec)=2.5"},
         {"16: node \"gw-a\": \"User Off-Hook Time (sec)\" = 2.5 is not a whole tick count, so it "
          "never happens "
          "(hook times count ticks, not seconds)"}},
        {{"node.gw-b.interval=10"},
         {"29: node \"gw-b\": \"User Off-Hook Time (sec)\" = 8 comes at 80 s, after the end of the "
          "run at 60 s, so it "
          "never happens"}},
        {{"simulation.duration=20"},
         {"16: node \"gw-a\": \"User On-Hook Time (sec)\" = 30 comes at 30 s, after the end of the "
          "run at 20 s, so it "
          "never happens"}},
        // An action at the last tick happens, but nothing can answer it before the end.
        {{"simulation.duration=30"},
         {"16: node \"gw-a\": \"User On-Hook Time (sec)\" = 30 comes at 30 s, the node's last "
          "tick in the run of 30 s, so the run ends before the controller can answer it"}},
        // Tick 30 of 0.1 s lands at 3.0000000000000004 s through rounding; it still runs.
        {{"node.*.interval=0.1", "simulation.duration=3"},
         {"16: node \"gw-a\": \"User On-Hook Time (sec)\" = 30 comes at 3 s, the node's last "
          "tick in the run of 3 s, so the run ends before the controller can answer it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set.front());
        EXPECT_EQ(warnings_with(c.set), c.expected);
    }
}

// Independent stars reuse the last octets on their own hubs: no hub sees two nodes with one octet.
TEST(ScenarioCheck, StarsOnTheirOwnHubsMayShareLastOctets) {
    kv::StarOptions options;
    options.gateways = 6;
    options.stars = 3;
    // The same options are used again below, so the two networks differ only by the overrides.
    const kv::Scenario stars = kv::load_scenario_text(kv::make_star_scenario(options), "stars.toml");
    EXPECT_TRUE(kv::check_scenario(stars).empty());
    // Wired to one hub, s02's gateway .2 collides with s01's.
    const auto warnings = kv::check_scenario(
        kv::load_scenario_text(kv::make_star_scenario(options), "stars.toml",
                               std::vector<std::string>{"link.s02-gw-002-s02-hub.b=s01-hub",
                                                        "link.s02-gw-002-s01-hub.b_stream=7"}));
    std::vector<std::string> shared;
    // The move brings other warnings with it: stream 7 calls for an address ending in .8 and this
    // one ends in .2. Only the collision matters here, so the rest are filtered out.
    for (const auto& w : warnings) {
        if (w.message.find("cannot tell them apart") != std::string::npos) shared.push_back(w.message);
    }
    // The pair is expected once, on s02's gateway, and not a second time from the side of
    // s01-gw-002.
    EXPECT_EQ(shared, std::vector<std::string>{"node \"s02-gw-002\": \"MG IP Address\" 10.0.1.2 ends "
                                               "in .2 like the address of s01-gw-002; the hub cannot "
                                               "tell them apart"});
}

TEST(ScenarioCheck, GatewayWithoutIntervalNeverTicks) {
    const std::string text =
        "[simulation]\nduration = 5\n[[node]]\nname = \"gw\"\nmodel = \"megaco_mg_node\"\n";
    const auto warnings = kv::check_scenario(kv::load_scenario_text(text, "one.toml", {}));
    // Fatal, because the lines below read element 0. The count also shows that this lone gateway,
    // with no attributes and no link, gets no further warning from these checks.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].line, 3);
    EXPECT_NE(warnings[0].message.find("never ticks"), std::string::npos);
}

}  // namespace

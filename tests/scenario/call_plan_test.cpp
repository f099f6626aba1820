// [[call]] tables compiled into the gateways' user attributes: seconds to ticks, the "no action"
// defaults, call waiting, and every refusal with its line and key.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scenario/call_plan.h"
#include "scenario/scenario_loader.h"
#include "scenario/star_scenario.h"

namespace {

// gw-a ticks every 0.02 s, gw-b, gw-c and gw-d every second; none sets a user attribute. Line 1 is
// "[simulation]"; the calls of each case follow from line 33.
const std::string kNetwork = R"toml([simulation]
duration = 60
[[node]]
name = "mgc"
model = "megaco_mgc_node"
interval = 1
[node.attributes]
"MGC IP Address" = "10.0.0.1"
[[node]]
name = "gw-a"
model = "megaco_mg_node"
interval = 0.02
[node.attributes]
"MG IP Address" = "10.0.0.2"
[[node]]
name = "gw-b"
model = "megaco_mg_node"
interval = 1
[node.attributes]
"MG IP Address" = "10.0.0.3"
[[node]]
name = "gw-c"
model = "megaco_mg_node"
interval = 1
[node.attributes]
"MG IP Address" = "10.0.0.4"
[[node]]
name = "gw-d"
model = "megaco_mg_node"
interval = 1
[node.attributes]
"MG IP Address" = "10.0.0.5"
)toml";

// These strings must match the keys of the node attributes character for character. They serve
// both to look attributes up and to build the expected maps, while the case tables below spell the
// same names out in full.
constexpr const char* kDial = "User Dial-Up IP Address";
constexpr const char* kOff = "User Off-Hook Time (sec)";
constexpr const char* kFlash1 = "User Flash-Hook 1 Time (sec)";
constexpr const char* kFlash2 = "User Flash-Hook 2 Time (sec)";
constexpr const char* kOn = "User On-Hook Time (sec)";

// Finds the node by a linear search and returns a reference into the scenario, so the scenario
// must outlive the result. An unknown name throws, which fails the test with the name instead of
// handing back some other node.
const kv::NodeSpec& node(const kv::Scenario& s, const std::string& name) {
    for (const kv::NodeSpec& n : s.nodes) {
        if (n.name == name) return n;
    }
    throw std::runtime_error("no node " + name);
}

// "gw-a:User Off-Hook Time (sec)" -> value, for every user attribute of every gateway.
using Attributes = std::map<std::string, kv::AttrValue>;

// Flattens the gateways' five user attributes into one map, so that two scenarios or a scenario
// and a table can be compared with a single equality. The controller node is skipped by its model.
Attributes user_attributes(const kv::Scenario& s) {
    Attributes result;
    for (const kv::NodeSpec& n : s.nodes) {
        if (n.model != "megaco_mg_node") continue;
        for (const char* name : {kDial, kOff, kFlash1, kFlash2, kOn}) {
            // A missing attribute gets no entry at all, not a default. A gateway that the loader
            // left without its "no action" value therefore shows up as a difference between the
            // maps.
            if (const auto it = n.attributes.find(name); it != n.attributes.end()) {
                result[n.name + ":" + name] = it->second;
            }
        }
    }
    return result;
}

std::string error_of(const std::string& calls, const std::vector<std::string>& overrides = {}) {
    try {
        kv::load_scenario_text(kNetwork + calls, "calls.toml", overrides);
    } catch (const kv::ScenarioError& e) {
        // The key goes in front because the formatted message alone does not show which key the
        // error carries, and the tests pin both.
        return e.key + " | " + kv::format_scenario_error("calls.toml", e);
    }
    // A text that no refusal produces: a case that loads by mistake fails the comparison and says
    // so. Exceptions of other types are not caught here and fail the test by themselves.
    return "(loaded)";
}

// Each time is divided by the interval of the gateway that acts, not of the caller. With gw-a at
// 0.02 s, at = 7.02 becomes 7.02 / 0.02 = 351 and hang_up = 30 becomes 1500, while answer = 14
// stays 14 on gw-b, which ticks once a second.
TEST(CallPlan, CompilesSecondsIntoTicksAndFillsNoActionValues) {
    struct Case {
        const char* calls;
        Attributes expected;  // the attributes the case sets apart from the defaults below
    };
    // The callee's dial address is set to the caller's even when it never answers, as for gw-d in
    // the second case. In the third, both calls go to gw-c: the first gives flash 34 as a list,
    // the second 27.0 as a plain number, and sorting by time puts 27 into Flash-Hook 1 although it
    // belongs to the later call.
    const Case cases[] = {
        // The basic call: the caller dials the callee's address, times become each gateway's ticks.
        {"[[call]]\nfrom = \"gw-a\"\nto = \"gw-b\"\nat = 7.02\nanswer = 14\nhang_up = 30\n",
         {{"gw-a:User Dial-Up IP Address", "10.0.0.3"},
          {"gw-a:User Off-Hook Time (sec)", 351.0},
          {"gw-a:User On-Hook Time (sec)", 1500.0},
          {"gw-b:User Dial-Up IP Address", "10.0.0.2"},
          {"gw-b:User Off-Hook Time (sec)", 14.0}}},
        // The callee hangs up; a call never answered sets only the caller's actions.
        {"[[call]]\nfrom = \"gw-b\"\nto = \"gw-a\"\nat = 5\nanswer = 5.26\nhang_up = 9\n"
         "hang_up_by = \"to\"\n"
         "[[call]]\nfrom = \"gw-c\"\nto = \"gw-d\"\nat = 6\n",
         {{"gw-b:User Dial-Up IP Address", "10.0.0.2"},
          {"gw-b:User Off-Hook Time (sec)", 5.0},
          {"gw-a:User Dial-Up IP Address", "10.0.0.3"},
          {"gw-a:User Off-Hook Time (sec)", 263.0},
          {"gw-a:User On-Hook Time (sec)", 450.0},
          {"gw-c:User Dial-Up IP Address", "10.0.0.5"},
          {"gw-c:User Off-Hook Time (sec)", 6.0},
          {"gw-d:User Dial-Up IP Address", "10.0.0.4"}}},
        // Call waiting: gw-c calls gw-b while gw-b talks to gw-a; gw-b's flashes from both calls
        // fill Flash-Hook 1 and 2 in time order.
        {"[[call]]\nfrom = \"gw-b\"\nto = \"gw-c\"\nat = 9\nanswer = 16\nflash = [34]\n"
         "[[call]]\nfrom = \"gw-d\"\nto = \"gw-c\"\nat = 20\nflash = 27.0\nhang_up = 50\n",
         {{"gw-b:User Dial-Up IP Address", "10.0.0.4"},
          {"gw-b:User Off-Hook Time (sec)", 9.0},
          {"gw-c:User Dial-Up IP Address", "10.0.0.3"},
          {"gw-c:User Off-Hook Time (sec)", 16.0},
          {"gw-c:User Flash-Hook 1 Time (sec)", 27.0},
          {"gw-c:User Flash-Hook 2 Time (sec)", 34.0},
          {"gw-d:User Dial-Up IP Address", "10.0.0.4"},
          {"gw-d:User Off-Hook Time (sec)", 20.0},
          {"gw-d:User On-Hook Time (sec)", 50.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls);
        kv::CallPlan plan;
        // The plan is filled through the last argument; the scenario holds the resulting
        // attributes, and the plan tells which call or default each of them came from.
        const kv::Scenario s = kv::load_scenario_text(kNetwork + c.calls, "calls.toml", {}, &plan);
        // Every user attribute no call sets means "no action"; one that never dials dials itself.
        Attributes expected;
        // Builds the full table of 4 gateways times 5 attributes, 20 entries, before the case's
        // own values are laid over it.
        for (const char* gw : {"gw-a", "gw-b", "gw-c", "gw-d"}) {
            expected[std::string(gw) + ":" + kDial] =
                std::get<std::string>(node(s, gw).attributes.at("MG IP Address"));
            for (const char* hook : {kOff, kFlash1, kFlash2, kOn}) expected[std::string(gw) + ":" + hook] = 0.0;
        }
        // Must come after the defaults, since assigning to an existing key replaces its value. In
        // the other order the defaults would wipe out what the case expects.
        for (const auto& [key, value] : c.expected) expected[key] = value;
        // Compares whole maps, so an attribute that a call sets on the wrong gateway fails the
        // case just as a missing one does.
        EXPECT_EQ(user_attributes(s), expected);
        // Defaults and call attributes together must come to the same 20. An attribute counted
        // both as a default and as set by a call, or by two calls, would push the sum above that,
        // and one that the plan forgot would leave it short.
        std::size_t planned = plan.defaults.size();
        for (const kv::CompiledCall& call : plan.calls) planned += call.attributes.size();
        EXPECT_EQ(planned, expected.size()) << kv::explain_call_plan(plan);
    }
}

TEST(CallPlan, RefusesWhatTheGatewaysCannotPlay) {
    struct Case {
        const char* calls;
        // Settings in the form that --set takes on the command line. A clash with one of them is
        // reported with the text of the setting, where a clash with a value written in the file is
        // reported with its line.
        std::vector<std::string> overrides;
        const char* error;  // "KEY | FILE:LINE: MESSAGE"
    };
    const std::string ab = "[[call]]\nfrom = \"gw-a\"\nto = \"gw-b\"\n";  // lines 33 to 35
    // Messages are compared in full, numbers included. For 7.01 s the division by 0.02 gives 350.5
    // ticks, so the neighbours are ticks 350 and 351, or 7 s and 7.02 s. For 0.01 s it gives 0.5,
    // and as tick 0 is not a time of the run, only 0.02 s is offered.
    const Case cases[] = {
        {"at = 7.01\n", {},
         "at | calls.toml:36: call 1 (gw-a to gw-b): at = 7.01 s is not a whole number of gw-a's "
         "ticks (interval 0.02 s: tick k comes at k * 0.02 s); the nearest valid times are 7 s or "
         "7.02 s"},
        {"at = 0.01\n", {},
         "at | calls.toml:36: call 1 (gw-a to gw-b): at = 0.01 s is not a whole number of gw-a's "
         "ticks (interval 0.02 s: tick k comes at k * 0.02 s); the nearest valid time is 0.02 s"},
        {"at = 0\n", {},
         "at | calls.toml:36: call 1 (gw-a to gw-b): at = 0 s is not a time of the run; gw-a ticks "
         "first at 0.02 s (its interval)"},
        {"at = 7\nanswer = 14.5\n", {},
         "answer | calls.toml:37: call 1 (gw-a to gw-b): answer = 14.5 s is not a whole number of "
         "gw-b's ticks (interval 1 s: tick k comes at k * 1 s); the nearest valid times are 14 s "
         "or 15 s"},
        // gw-b answers call 1, so it cannot go off-hook again to make call 2.
        {"at = 7\nanswer = 14\n[[call]]\nfrom = \"gw-b\"\nto = \"gw-c\"\nat = 20\n", {},
         "at | calls.toml:41: call 2 (gw-b to gw-c): gw-b's user would go off-hook a second time, "
         "but a gateway's user goes off-hook once, flashes twice and goes on-hook once in a run; "
         "call 1 (gw-a to gw-b) already sets its \"User Off-Hook Time (sec)\". Remove this at or "
         "let another gateway act"},
        {"at = 7\nanswer = 14\nhang_up = 30\nhang_up_by = \"to\"\n[[call]]\nfrom = \"gw-c\"\n"
         "to = \"gw-b\"\nat = 20\nhang_up = 40\nhang_up_by = \"to\"\n", {},
         "hang_up_by | calls.toml:45: call 2 (gw-c to gw-b): hang_up_by = \"to\" needs an answer: "
         "the callee hangs up only a call it has answered"},
        {"at = 7\nanswer = 14\nflash = [20, 25]\n[[call]]\nfrom = \"gw-c\"\nto = \"gw-b\"\n"
         "at = 22\nflash = [30]\n", {},
         "flash | calls.toml:43: call 2 (gw-c to gw-b): gw-b's user would flash 3 times, but a "
         "gateway's user flashes at most twice in a run (\"User Flash-Hook 1 Time (sec)\" and "
         "\"User Flash-Hook 2 Time (sec)\")"},
        // The node's own attribute and a call set the same value.
        {"at = 7\n", {"node.gw-a.attributes.User Off-Hook Time (sec)=350"},
         "at | calls.toml:36: call 1 (gw-a to gw-b): at sets gw-a's \"User Off-Hook Time (sec)\", "
         "which the node also sets (set by --set node.gw-a.attributes.User Off-Hook Time "
         "(sec)=350); remove one of the two"},
        {"at = 7\n", {"node.gw-a.attributes.User Dial-Up IP Address=10.0.0.4"},
         "to | calls.toml:35: call 1 (gw-a to gw-b): to sets gw-a's \"User Dial-Up IP Address\", "
         "which the node also sets (set by --set node.gw-a.attributes.User Dial-Up IP "
         "Address=10.0.0.4); remove one of the two"},
        {"at = 7\nanswer = 5\n", {},
         "answer | calls.toml:37: call 1 (gw-a to gw-b): answer = 5 s comes before the caller's "
         "off-hook at = 7 s; the callee can answer only once it rings"},
        // An answer at the very time of the off-hook is refused too: nothing rings yet.
        {"at = 7\nanswer = 7\n", {},
         "answer | calls.toml:37: call 1 (gw-a to gw-b): answer = 7 s is the time of the caller's "
         "off-hook at = 7 s; the callee can answer only once it rings"},
        {"at = 7\nhang_up_by = \"both\"\n", {},
         "hang_up_by | calls.toml:37: call 1 (gw-a to gw-b): hang_up_by must be \"from\" or \"to\", "
         "not \"both\""},
        {"at = 7\nanswer_at = 9\n", {},
         "answer_at | calls.toml:37: call 1: unknown key \"answer_at\"; the known keys are from, "
         "to, at, answer, hang_up, hang_up_by, flash, after_registration, answer_after, "
         "hang_up_after, flash_after"},
        {"", {}, "at | calls.toml:33: call 1 (gw-a to gw-b) has no at; add at = SECONDS, when the "
                 "caller goes off-hook (or after_registration = SECONDS, that long after its "
                 "registration)"},
        {"at = \"7\"\n", {},
         "at | calls.toml:36: call 1 (gw-a to gw-b): at must be a time in seconds, not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls);
        EXPECT_EQ(error_of(ab + c.calls, c.overrides), c.error);
    }
    // The parties themselves.
    const struct {
        const char* calls;
        const char* error;
    } parties[] = {
        {"[[call]]\nfrom = \"gw-x\"\nto = \"gw-b\"\nat = 7\n",
         "from | calls.toml:34: call 1 (gw-x to gw-b): no node is named \"gw-x\""},
        {"[[call]]\nfrom = \"gw-a\"\nto = \"mgc\"\nat = 7\n",
         "to | calls.toml:35: call 1 (gw-a to mgc): to = \"mgc\" is a megaco_mgc_node node; a call "
         "joins two gateways (megaco_mg_node)"},
        {"[[call]]\nfrom = \"gw-a\"\nto = \"gw-a\"\nat = 7\n",
         "to | calls.toml:35: call 1 (gw-a to gw-a): a gateway cannot call itself"},
        // A gateway written in the file with its own off-hook.
        {"[[node]]\nname = \"gw-e\"\nmodel = \"megaco_mg_node\"\ninterval = 1\n[node.attributes]\n"
         "\"MG IP Address\" = \"10.0.0.6\"\n\"User Off-Hook Time (sec)\" = 4\n"
         "[[call]]\nfrom = \"gw-e\"\nto = \"gw-b\"\nat = 5\n",
         "at | calls.toml:43: call 1 (gw-e to gw-b): at sets gw-e's \"User Off-Hook Time (sec)\", "
         "which the node also sets (line 39); remove one of the two"},
    };
    for (const auto& c : parties) {
        SCOPED_TRACE(c.calls);
        EXPECT_EQ(error_of(c.calls), c.error);
    }
}

// Each relative key becomes a story action on the acting gateway, counted from its anchor, and
// holds "no action" until a run resolves it; absolute and relative keys mix in one call.
TEST(CallPlan, RelativeTimesBecomeStoryActionsOnTheirAnchors) {
    using kv::Anchor;
    // Holds the parts of a story action that differ from case to case. The parts that are the same
    // for all of them, such as the call number and the unresolved tick, are checked directly in
    // the loop.
    struct Action {
        std::string key, node, attribute;
        // Seconds as written in the scenario, not ticks: the moment they count from is not known
        // when the file is loaded.
        double after;
        Anchor anchor;
        // A key that comes from --set has no line of its own in the file and takes the line of its
        // [[call]] header, 33 here, even when it replaces a key that was written on a line.
        int line;
    };
    struct Case {
        const char* calls;
        std::vector<std::string> overrides;
        std::vector<Action> expected;
        // Only the attributes listed here are checked, unlike the first test, which compares the
        // whole map.
        Attributes absolute;  // the absolute ticks the case also sets
    };
    const std::string ab = "[[call]]\nfrom = \"gw-a\"\nto = \"gw-b\"\n";  // lines 33 to 35
    // The hang-up's anchor depends on whether the call has an answer in either form: Connection
    // with answer or answer_after, Ringback with neither. A list such as flash_after = [1, 4.5]
    // gives one action per time, both with the line of the one key.
    const Case cases[] = {
        {"after_registration = 2\nanswer_after = 1.5\nhang_up_after = 30\n", {},
         {{"after_registration", "gw-a", kOff, 2.0, Anchor::Registration, 36},
          {"answer_after", "gw-b", kOff, 1.5, Anchor::Ringing, 37},
          {"hang_up_after", "gw-a", kOn, 30.0, Anchor::Connection, 38}},
         {}},
        // Never answered: the hang-up counts from the ring-back; `at` stays absolute.
        {"at = 7\nhang_up_after = 0\n", {},
         {{"hang_up_after", "gw-a", kOn, 0.0, Anchor::Ringback, 37}},
         {{"gw-a:User Off-Hook Time (sec)", 350.0}}},
        // The callee hangs up an answered call; an absolute answer still counts as answered.
        {"after_registration = 1\nanswer = 20\nhang_up_after = 5\nhang_up_by = \"to\"\n", {},
         {{"after_registration", "gw-a", kOff, 1.0, Anchor::Registration, 36},
          {"hang_up_after", "gw-b", kOn, 5.0, Anchor::Connection, 38}},
         {{"gw-b:User Off-Hook Time (sec)", 20.0}}},
        // Flashes count from the waiting call reaching the callee, and fill both attributes.
        {"at = 7\nflash_after = [1, 4.5]\n", {},
         {{"flash_after", "gw-b", kFlash1, 1.0, Anchor::Ringing, 37},
          {"flash_after", "gw-b", kFlash2, 4.5, Anchor::Ringing, 37}},
         {{"gw-a:User Off-Hook Time (sec)", 350.0}}},
        // --set call.N.KEY adds or changes a call's key (which then has the call's line).
        {"at = 7\n", {"call.1.answer_after=3"},
         {{"answer_after", "gw-b", kOff, 3.0, Anchor::Ringing, 33}},
         {{"gw-a:User Off-Hook Time (sec)", 350.0}}},
        {"at = 7\nanswer_after = 1\n", {"call.1.answer_after=2.5"},
         {{"answer_after", "gw-b", kOff, 2.5, Anchor::Ringing, 33}},
         {{"gw-a:User Off-Hook Time (sec)", 350.0}}},
    };
    for (const Case& c : cases) {
        // The override is part of the trace because the calls text alone does not show what the
        // case changed.
        SCOPED_TRACE(c.calls + (c.overrides.empty() ? std::string() : " " + c.overrides[0]));
        kv::CallPlan plan;
        const kv::Scenario s =
            kv::load_scenario_text(kNetwork + ab + c.calls, "calls.toml", c.overrides, &plan);
        // Has to be an ASSERT: the loop below indexes the story by the expected count, and a
        // shorter story would be read past its end.
        ASSERT_EQ(plan.story.size(), c.expected.size()) << kv::explain_call_plan(plan);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const kv::StoryAction& got = plan.story[i];
            const Action& want = c.expected[i];
            EXPECT_EQ(got.key, want.key);
            EXPECT_EQ(got.node, want.node);
            EXPECT_EQ(got.attribute, want.attribute);
            // Exact equality of doubles is intended, since the number is carried over from the
            // text without any arithmetic.
            EXPECT_EQ(got.after, want.after);
            EXPECT_EQ(got.anchor, want.anchor);
            EXPECT_EQ(got.line, want.line);
            EXPECT_EQ(got.call, 1);
            // The action carries the tick length of the gateway that acts, which is the callee's
            // for an answer or a flash. Only gw-a differs from 1 s in this network.
            EXPECT_EQ(got.interval, want.node == "gw-a" ? 0.02 : 1.0);
            // Tick 0 together with an empty anchor time marks an action that no run has resolved
            // yet.
            EXPECT_EQ(got.tick, 0);
            EXPECT_FALSE(got.anchor_time.has_value());
            // Unresolved: the gateway holds "no action", and --explain says so.
            EXPECT_EQ(node(s, want.node).attributes.at(want.attribute), kv::AttrValue(0.0));
            // The action points back, by index, at the attribute of its call that it will fill.
            // Calls are numbered from 1 but stored from 0, so call 1 is calls[0], and at() throws
            // if the index is out of range.
            EXPECT_EQ(plan.calls[0].attributes.at(got.planned).name, want.attribute);
        }
        const Attributes all = user_attributes(s);
        // Shows that a relative key leaves the absolute ones beside it alone: at = 7 still becomes
        // 7 / 0.02 = 350 ticks on gw-a.
        for (const auto& [key, value] : c.absolute) EXPECT_EQ(all.at(key), value) << key;
        EXPECT_NE(kv::explain_call_plan(plan).find("(not resolved)"), std::string::npos);
    }
}

TEST(CallPlan, RefusesRelativeTimesItCannotPlan) {
    struct Case {
        const char* calls;
        std::vector<std::string> overrides;
        // Refusals of a --set have no LINE part, as the key is not in the file. When the setting
        // names no existing call, KEY is its whole path, such as call.2.at; when the call exists
        // but the key is unknown, KEY is the bare key.
        const char* error;  // "KEY | FILE:LINE: MESSAGE"
    };
    const std::string ab = "[[call]]\nfrom = \"gw-a\"\nto = \"gw-b\"\n";  // lines 33 to 35
    // The limit in the 1e300 case is 2^53 ticks of 0.02 s: 9007199254740992 * 0.02 =
    // 180143985094819.84 s. Where both forms of one time are given, the refusal names the relative
    // key. For flashes the two forms may not be mixed even across calls, because they share the
    // same two attributes of one gateway.
    const Case cases[] = {
        {"at = 7\nafter_registration = 2\n", {},
         "after_registration | calls.toml:37: call 1 (gw-a to gw-b): give either at or "
         "after_registration, not both"},
        {"at = 7\nanswer = 9\nanswer_after = 2\n", {},
         "answer_after | calls.toml:38: call 1 (gw-a to gw-b): give either answer or answer_after, "
         "not both"},
        {"at = 7\nhang_up = 30\nhang_up_after = 2\n", {},
         "hang_up_after | calls.toml:38: call 1 (gw-a to gw-b): give either hang_up or "
         "hang_up_after, not both"},
        {"at = 7\nflash = 9\nflash_after = 2\n", {},
         "flash_after | calls.toml:38: call 1 (gw-a to gw-b): give either flash or flash_after, "
         "not both"},
        {"after_registration = 1e300\n", {},
         "after_registration | calls.toml:36: call 1 (gw-a to gw-b): after_registration = 1e+300 s "
         "is more ticks of gw-a than a gateway counts exactly (2^53); write at most "
         "180143985094819.84 s"},
        {"after_registration = -1\n", {},
         "after_registration | calls.toml:36: call 1 (gw-a to gw-b): after_registration must be 0 "
         "seconds or more (a time after its anchor)"},
        {"at = 7\nflash_after = [3, 1]\n", {},
         "flash_after | calls.toml:37: call 1 (gw-a to gw-b): flash_after must list its times in "
         "increasing order (seconds after the waiting call reached the callee)"},
        {"at = 7\nflash_after = [1, \"2\"]\n", {},
         "flash_after | calls.toml:37: call 1 (gw-a to gw-b): flash_after must be a time in "
         "seconds, not a string"},
        {"at = 7\nhang_up_after = 5\nhang_up_by = \"to\"\n", {},
         "hang_up_by | calls.toml:38: call 1 (gw-a to gw-b): hang_up_by = \"to\" needs an answer: "
         "the callee hangs up only a call it has answered"},
        {"at = 7\nflash_after = [1, 2, 3]\n", {},
         "flash_after | calls.toml:37: call 1 (gw-a to gw-b): gw-b's user would flash 3 times, but a "
         "gateway's user flashes at most twice in a run (\"User Flash-Hook 1 Time (sec)\" and "
         "\"User Flash-Hook 2 Time (sec)\")"},
        // One gateway's flashes, from two calls, written both ways.
        {"at = 7\nflash = 9\n[[call]]\nfrom = \"gw-c\"\nto = \"gw-b\"\nat = 8\nflash_after = 1\n",
         {},
         "flash_after | calls.toml:42: call 2 (gw-c to gw-b): gw-b's flashes are written both as "
         "flash and as flash_after; write all of one gateway's flashes the same way"},
        // The overrides that name no call.
        {"at = 7\n", {"call.2.at=3"},
         "call.2.at | calls.toml: --set call.2.at=3: there is no call 2 (the scenario has 1, "
         "counted from 1)"},
        {"at = 7\n", {"call.0.at=3"},
         "call.0.at | calls.toml: --set call.0.at=3: name a call by its number, counted from 1 in "
         "file order: call.N.KEY (for example call.1.answer_after)"},
        {"at = 7\n", {"call.gw-a.at=3"},
         "call.gw-a.at | calls.toml: --set call.gw-a.at=3: name a call by its number, counted from "
         "1 in file order: call.N.KEY (for example call.1.answer_after)"},
        {"at = 7\n", {"call.1.answer_later=3"},
         "answer_later | calls.toml: call 1: unknown key \"answer_later\"; the known keys are from, "
         "to, at, answer, hang_up, hang_up_by, flash, after_registration, answer_after, "
         "hang_up_after, flash_after"},
    };
    for (const Case& c : cases) {
        // Several cases share the calls text "at = 7" and differ only in their override, so the
        // trace needs both to tell them apart.
        SCOPED_TRACE(c.calls + (c.overrides.empty() ? std::string() : " " + c.overrides[0]));
        EXPECT_EQ(error_of(ab + c.calls, c.overrides), c.error);
    }
}

// The shipped call-waiting scenario written as two calls sets the very attributes it writes by
// hand.
TEST(CallPlan, CallWaitingAsCallsMatchesTheHandWrittenAttributes) {
    std::ifstream in(std::string(KV_SOURCE_DIR) + "/scenarios/call-waiting.toml");
    std::stringstream raw;
    raw << in.rdbuf();
    std::string as_calls;
    std::istringstream lines(raw.str());
    for (std::string line; std::getline(lines, line);) {
        // Drops the hand-written user attributes, which have to start their line with the quoted
        // name to be found. Left in, they would clash with the calls, as a value set by both a
        // node and a call is refused.
        if (!line.starts_with("\"User ")) as_calls += line + "\n";
    }
    // Both calls go to gw-b, so the two flashes written in the second call land on gw-b, next to
    // the off-hook at 16 that the first call gives it.
    as_calls +=
        "[[call]]\nfrom = \"gw-a\"\nto = \"gw-b\"\nat = 9\nanswer = 16\nhang_up = 42\n"
        "[[call]]\nfrom = \"gw-c\"\nto = \"gw-b\"\nat = 20\nflash = [27, 34]\nhang_up = 50\n";
    const kv::Scenario expected = kv::load_scenario_text(raw.str(), "call-waiting.toml");
    const kv::Scenario compiled = kv::load_scenario_text(as_calls, "call-waiting.toml");
    // Only user attributes of gateways are compared. The "no action" values count too, so both
    // scenarios must hold the same set of attributes and not just the same actions.
    EXPECT_EQ(user_attributes(compiled), user_attributes(expected));
}

// The star generator writes its calls in seconds; the loader turns them back into the very ticks
// of its plan, whatever the tick length rounds to.
TEST(CallPlan, StarCallsLoadAsThePlannedTicks) {
    // The lengths include 1/3, which has no finite decimal form, so the seconds in the generated
    // text are rounded and the loader has to find the intended tick all the same.
    for (const double tick : {0.02, 0.1, 0.013, 1.0 / 3.0, 0.001}) {
        for (const int stars : {1, 2}) {
            kv::StarOptions o;
            // An odd number leaves one gateway without a partner: seven make three pairs, and the
            // last one must hold zeros.
            o.gateways = 7;
            o.stars = stars;
            o.tick = tick;
            o.call_length = 3.7;
            SCOPED_TRACE("tick " + std::to_string(tick) + ", stars " + std::to_string(stars));
            const kv::StarPlan p = kv::plan_star(o);
            const kv::Scenario s = kv::load_scenario_text(kv::make_star_scenario(o), "star.toml");
            for (const kv::NodeSpec& n : s.nodes) {
                if (n.model != "megaco_mg_node") continue;
                // The last three characters of the name are a number that starts at 2. Even
                // numbers call the odd one that follows: 4 and 5 both give pair (4 - 2) / 2 = (5 -
                // 2) / 2 = 1 by integer division, with 4 as the caller. Number 8 gives pair 3 and
                // stays idle.
                const int octet = std::stoi(n.name.substr(n.name.size() - 3));
                const int pair = (octet - 2) / 2;
                const bool caller = octet % 2 == 0;
                double off = 0.0;
                double on = 0.0;
                if (pair < 3) {
                    // Works in whole ticks. Each pair starts one window after the pair before it,
                    // the callee answers six command times after the caller's off-hook, and only
                    // the caller hangs up, so the callee's on-hook stays 0.
                    const int base = p.registration_end + pair * p.window;
                    off = caller ? base : base + 6 * p.ticks_per_command;
                    on = caller ? base + p.talk_ticks : 0;
                }
                // The ticks are whole numbers that a double holds exactly, so plain equality is
                // right here. std::get throws if the attribute holds a string instead of a number.
                EXPECT_EQ(std::get<double>(n.attributes.at(kOff)), off) << n.name;
                EXPECT_EQ(std::get<double>(n.attributes.at(kOn)), on) << n.name;
                EXPECT_EQ(std::get<double>(n.attributes.at(kFlash1)), 0.0) << n.name;
            }
        }
    }
}

// Checks the two conversions against each other over very short and very long ticks, up to the
// largest 32-bit signed tick number. The seconds pass through decimal text, as they do in a
// scenario file.
TEST(CallPlan, TickTimesReadBackAsTheirTicks) {
    for (const double interval : {0.02, 0.1, 0.3, 1.0 / 7.0, 1e-6, 86400.0}) {
        for (const std::int64_t k : {std::int64_t{1}, std::int64_t{3}, std::int64_t{7},
                                     std::int64_t{123457}, std::int64_t{2147483647}}) {
            const std::string text = kv::seconds_of_tick(k, interval);
            // The conversion back returns an optional, so a time that is not accepted as a tick is
            // empty and compares unequal to any k.
            EXPECT_EQ(kv::tick_of_seconds(std::stod(text), interval), k) << text << " / " << interval;
        }
    }
    // The text must be the short decimal. In doubles 7 * 0.1 comes to 0.7000000000000001, which
    // must not reach the file in place of 0.7.
    EXPECT_EQ(kv::seconds_of_tick(351, 0.02), "7.02");
    EXPECT_EQ(kv::seconds_of_tick(7, 0.1), "0.7");
    // The tolerance that absorbs rounding must stay far below half a tick: 7.01 / 0.02 is 350.5
    // and has to be refused, not rounded to a neighbour.
    EXPECT_EQ(kv::tick_of_seconds(7.01, 0.02), std::nullopt);
}

}  // namespace

// Call outcomes, delays and talk time on the shipped scenarios, and which messages belong to
// which call.
#include <gtest/gtest.h>

#include "report/call_outcome.h"
#include "report/recorder.h"
#include "scenario/scenario_loader.h"
#include "tests/report/report_fixture.h"

namespace {

using kv::report::CallOutcome;
using kv::report::CallRecord;
using kv::report::FlowMessage;

struct Observed {
    std::vector<CallRecord> calls;
    std::vector<std::string> names;
    double end = 0.0;
};

Observed run_scenario(const std::string& file) {
    const kv::Scenario scenario = kv::load_scenario(KV_SOURCE_DIR "/scenarios/" + file, {});
    kv::report::Recorder recorder(scenario, kv::report::RecorderOptions{});
    const kv::RunResult result = kvtest::run_observed(scenario, recorder);
    Observed o;
    o.calls = recorder.tracker().calls();
    for (const kv::NodeSpec& n : scenario.nodes) {
        o.names.push_back(n.name);
    }
    o.end = result.sim_time;
    return o;
}

TEST(CallOutcomes, OfTheShippedScenarios) {
    struct Case {
        std::string scenario;
        std::vector<CallOutcome> outcomes;
        std::vector<std::string> hung_up_by;  // "" where nobody hung up
    };
    const std::vector<Case> cases = {
        {"basic-call.toml", {CallOutcome::Connected}, {"gw-a"}},
        // The first caller hangs up during its dial tone (the callee's ringing comes later),
        // the second while the callee rings.
        {"early-hangup.toml", {CallOutcome::Abandoned, CallOutcome::NotAnswered}, {"gw-a", "gw-c"}},
        // gw-b switches between its two parties; gw-a hangs up first, then gw-c.
        {"call-waiting.toml", {CallOutcome::Connected, CallOutcome::Connected}, {"gw-a", "gw-c"}},
        // The controller ends the run when gw-d dials gw-b, whose two lines are in use.
        {"busy.toml",
         {CallOutcome::EndedTheRun, CallOutcome::EndedTheRun, CallOutcome::Busy},
         {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const Observed o = run_scenario(c.scenario);
        const auto summaries = kv::report::summarise_calls(o.calls, o.end);
        ASSERT_EQ(summaries.size(), c.outcomes.size());
        for (std::size_t i = 0; i < summaries.size(); ++i) {
            EXPECT_EQ(kv::report::outcome_name(summaries[i].outcome),
                      kv::report::outcome_name(c.outcomes[i]))
                << "call " << i + 1;
            const int by = o.calls[i].released_by;
            EXPECT_EQ(by >= 0 ? o.names[static_cast<std::size_t>(by)] : "", c.hung_up_by[i]);
        }
    }
}

TEST(CallOutcomes, DelaysAndTalkTimeComeFromTheCallsMoments) {
    const Observed basic = run_scenario("basic-call.toml");
    ASSERT_EQ(basic.calls.size(), 1u);
    const CallRecord& c = basic.calls[0];
    const auto s = kv::report::summarise_calls(basic.calls, basic.end).at(0);
    ASSERT_TRUE(s.post_dial_delay && s.setup_delay && s.talk_time);
    EXPECT_DOUBLE_EQ(*s.post_dial_delay, *c.ringback_applied - *c.dial_reported);
    EXPECT_DOUBLE_EQ(*s.setup_delay, *c.media_sendreceive - *c.answer_reported);
    // Voice both ways from the second answer Modify (two ticks after the answer at 14 s) until
    // gw-a hangs up at 30 s.
    EXPECT_DOUBLE_EQ(*s.talk_time, *c.release_requested - *c.media_sendreceive);
    EXPECT_NEAR(*s.talk_time, 14.0, 0.1);

    // A connected call that is still up when the run ends talks until the end.
    const Observed busy = run_scenario("busy.toml");
    const auto b = kv::report::summarise_calls(busy.calls, busy.end);
    ASSERT_EQ(b.size(), 3u);
    ASSERT_TRUE(b[0].talk_time && b[0].ended_at);
    EXPECT_DOUBLE_EQ(*b[0].ended_at, busy.end);
    EXPECT_DOUBLE_EQ(*b[0].talk_time, busy.end - *busy.calls[0].media_sendreceive);
    EXPECT_FALSE(b[2].talk_time);
    EXPECT_FALSE(b[2].post_dial_delay);
}

// One case per outcome, from the moments of a call alone (the busy case also needs the two calls
// in progress at the callee before it). Times are seconds; the run ends at 100.
TEST(CallOutcomes, EachOutcomeFromTheCallsMoments) {
    const std::string stall =
        "Add T11 to gw-003, sent at t=0.300000: lost on the link from mgc to hub at t=0.300000";
    struct Case {
        std::string name;
        CallRecord call;
        CallOutcome outcome;
        std::string detail;
    };
    const auto call = [](std::optional<double> ringing, std::optional<double> ringback,
                         std::optional<double> answer, std::optional<double> media,
                         std::optional<double> release, std::string stalled = {}) {
        CallRecord c;
        c.context = "1";
        c.caller = 2;
        c.callee = 3;
        c.dial_reported = 10.0;
        c.ringing_applied = ringing;
        c.ringback_applied = ringback;
        c.answer_reported = answer;
        c.media_sendreceive = media;
        c.release_requested = release;
        c.controller_stall = std::move(stalled);
        return c;
    };
    const std::nullopt_t none = std::nullopt;
    std::vector<Case> cases = {
        {"connected", call(11.0, 12.0, 14.0, 15.0, 30.0), CallOutcome::Connected, ""},
        // A stall after the call was set up and released changes nothing.
        {"connected, stall later", call(11.0, 12.0, 14.0, 15.0, 30.0, stall),
         CallOutcome::Connected, ""},
        {"not answered", call(11.0, 12.0, none, none, 20.0), CallOutcome::NotAnswered, ""},
        {"abandoned", call(none, none, none, none, 10.5), CallOutcome::Abandoned, ""},
        // Ringing that arrives after the hang-up does not count.
        {"abandoned, ringing overtaken", call(10.7, none, none, none, 10.5),
         CallOutcome::Abandoned, ""},
        {"ended the run while ringing", call(11.0, 12.0, none, none, none),
         CallOutcome::EndedTheRun, ""},
        {"ended the run while talking", call(11.0, 12.0, 14.0, 15.0, none, stall),
         CallOutcome::EndedTheRun, ""},
        // Waiting for the callee to answer, not for the stalled controller.
        {"ringing when the controller stalled", call(11.0, 12.0, none, none, none, stall),
         CallOutcome::EndedTheRun, ""},
        {"broken before ringing", call(none, none, none, none, none, stall), CallOutcome::Broken,
         stall},
        {"broken before ring-back", call(11.0, none, none, none, none, stall),
         CallOutcome::Broken, stall},
        {"broken after the answer", call(11.0, 12.0, 14.0, none, none, stall),
         CallOutcome::Broken, stall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CallRecord> one = {c.call};
        const auto s = kv::report::summarise_calls(one, 100.0).at(0);
        EXPECT_EQ(kv::report::outcome_name(s.outcome), kv::report::outcome_name(c.outcome));
        EXPECT_EQ(s.detail, c.detail);
    }
    // Busy: the callee had two calls in progress when it was dialled; busy wins over a stall.
    std::vector<CallRecord> calls = {call(11.0, 12.0, 14.0, 15.0, none),
                                     call(11.0, 12.0, 14.0, 15.0, none),
                                     call(none, none, none, none, none, stall)};
    calls[1].caller = 4;
    calls[2].caller = 5;
    calls[2].context.clear();
    calls[2].dial_reported = 20.0;
    const auto busy = kv::report::summarise_calls(calls, 100.0);
    EXPECT_EQ(kv::report::outcome_name(busy[2].outcome), "busy");
    // Every name, as the report and the call table write them.
    std::vector<std::string> names;
    for (const CallOutcome o :
         {CallOutcome::Connected, CallOutcome::NotAnswered, CallOutcome::Abandoned,
          CallOutcome::Busy, CallOutcome::EndedTheRun, CallOutcome::Broken}) {
        names.emplace_back(kv::report::outcome_name(o));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"connected", "not answered", "abandoned", "busy",
                                               "ended the run", "broken"}));
}

TEST(CallMessages, ByContextByPartyInProgressAndRegistrationToEveryCall) {
    // Gateways 1 and 2 in call 0 (context 7), then gateway 1 calls gateway 3 (context 8) while
    // its first call still runs; gateway 4 is in no call.
    std::vector<CallRecord> calls(2);
    calls[0].context = "7";
    calls[0].caller = 1;
    calls[0].callee = 2;
    calls[0].off_hook = 10.0;
    calls[0].dial_reported = 11.0;
    calls[0].release_requested = 40.0;
    calls[0].caller_subtract_reply = 41.0;
    calls[1].context = "8";
    calls[1].caller = 3;
    calls[1].callee = 1;
    calls[1].dial_reported = 20.0;
    const auto msg = [](double t, int a, int b, std::vector<std::string_view> ctx) {
        FlowMessage m;
        m.sent = t;
        m.gateway_a = a;
        m.gateway_b = b;
        m.contexts = std::move(ctx);
        return m;
    };
    const std::vector<FlowMessage> messages = {
        msg(1.0, 1, -1, {"-"}),        // 0: gateway 1 registers: both of its calls
        msg(1.0, 4, -1, {"-"}),        // 1: a gateway in no call: none
        msg(10.0, 1, -1, {"-"}),       // 2: call 0's off-hook
        msg(12.0, 2, -1, {"7"}),       // 3: call 0's context
        msg(21.0, 3, -1, {"8"}),       // 4: call 1's context
        msg(25.0, 1, -1, {"-"}),       // 5: gateway 1 in both calls (a hook flash): both
        msg(30.0, 1, -1, {"-", "8"}),  // 6: names call 1's context: call 1 only
        msg(41.0, 2, -1, {"-"}),       // 7: call 0's last reply is at 41: call 0
        msg(50.0, 2, -1, {"-"}),       // 8: after call 0 ended: still the latest call of 2
        msg(5.0, 3, -1, {"-"}),        // 9: before gateway 3's only call: its registration
    };
    const auto of = kv::report::messages_of_calls(calls, messages);
    ASSERT_EQ(of.size(), 2u);
    EXPECT_EQ(of[0], (std::vector<std::uint32_t>{0, 2, 3, 5, 7, 8}));
    EXPECT_EQ(of[1], (std::vector<std::uint32_t>{0, 4, 5, 6, 9}));
}

}  // namespace

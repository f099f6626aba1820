// Calls written as stories: relative times resolved by dry runs hold their meaning under a delay
// sweep and under voice loss, a plan that cannot be met is refused with its call's line, and a
// run that leaves its plan is named.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/simulation.h"
#include "report/call_story.h"
#include "report/recorder.h"
#include "scenario/call_plan.h"
#include "scenario/scenario_loader.h"

namespace {

const std::string kStory = KV_SOURCE_DIR "/scenarios/study-story.toml";
constexpr std::time_t kWallClock = 1292000052;  // 2010-12-10T16:54:12Z
constexpr double kTick = 0.02;                   // study-story's interval

struct StoryRun {
    kv::CallPlan plan;
    int dry_runs = 0;
    kv::RunResult result;
    std::vector<kv::report::CallRecord> calls;
    std::vector<std::string> departures;
};

kv::Scenario load(const std::string& text, const std::vector<std::string>& overrides,
                  kv::CallPlan* plan) {
    return kv::load_scenario_text(text, "story.toml", overrides, plan);
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Resolves the story, then runs it as `run` does: with the plan's check and a recorder whose
// call table the test reads. `tamper` may change the plan between the two.
StoryRun run_story(const std::string& text, const std::vector<std::string>& overrides,
                   const std::function<void(kv::CallPlan&)>& tamper = {}) {
    StoryRun r;
    kv::Scenario scenario = load(text, overrides, &r.plan);
    kv::report::StoryOptions options;
    options.plugin = KV_BINARY_DIR "/libkestrelvox.so";
    options.wall_clock = kWallClock;
    r.dry_runs = kv::report::resolve_story(scenario, r.plan, options);
    if (tamper) tamper(r.plan);
    kv::report::StoryCheck check(scenario);
    kv::report::Recorder recorder(scenario, kv::report::RecorderOptions{});
    kv::RunOptions run;
    run.plugin = options.plugin;
    run.wall_clock = kWallClock;
    run.observers = check.observers();
    run.observers.push_back(&recorder);
    testing::internal::CaptureStdout();
    {
        kv::Simulation simulation(scenario, run);
        r.result = simulation.run();
    }
    testing::internal::GetCapturedStdout();
    r.calls = recorder.tracker().calls();
    r.departures = check.departures(r.plan, "story.toml");
    return r;
}

// The one call of study-story: connected, each action one tick or less after anchor + S, and
// the run as planned. Returns the talk time (connection to the caller's on-hook).
double check_story_call(const StoryRun& r) {
    EXPECT_FALSE(r.result.ended_by_model) << r.result.end_lines.front().text;
    EXPECT_TRUE(r.departures.empty()) << r.departures.front();
    EXPECT_EQ(r.calls.size(), 1u);
    if (r.calls.size() != 1 || r.plan.story.size() != 3) return -1.0;
    const kv::report::CallRecord& call = r.calls.front();
    EXPECT_TRUE(call.media_sendreceive && call.release_requested && call.off_hook &&
                call.answer_reported && call.ringing_applied);
    if (!call.media_sendreceive || !call.release_requested || !call.off_hook ||
        !call.answer_reported || !call.ringing_applied) {
        return -1.0;
    }
    // The hook reports leave at the acting tick: at most one tick after anchor + S.
    const auto within_a_tick = [](double what, double anchor, double after) {
        EXPECT_GE(what, anchor + after - 1e-9);
        EXPECT_LT(what, anchor + after + kTick + 1e-9);
    };
    within_a_tick(*call.off_hook, *r.plan.story[0].anchor_time, 2.0);
    EXPECT_EQ(*r.plan.story[1].anchor_time, *call.ringing_applied);
    within_a_tick(*call.answer_reported, *call.ringing_applied, 2.0);
    EXPECT_EQ(*r.plan.story[2].anchor_time, *call.media_sendreceive);
    within_a_tick(*call.release_requested, *call.media_sendreceive, 55.0);
    return *call.release_requested - *call.media_sendreceive;
}

TEST(CallStory, DelaySweepKeepsTheCallConnectedWithTheSameTalkTime) {
    const std::string text = file_text(kStory);
    std::vector<double> talk;
    for (const char* delay : {"0.001", "0.01", "0.05", "0.1", "0.15"}) {
        SCOPED_TRACE(delay);
        const StoryRun r = run_story(text, {std::string("link.*.delay=") + delay});
        talk.push_back(check_story_call(r));
        // Registration, then the off-hook, then the answer, then the hang-up: four rounds at most.
        EXPECT_LE(r.dry_runs, 4);
    }
    const auto [low, high] = std::minmax_element(talk.begin(), talk.end());
    EXPECT_GE(*low, 55.0 - 1e-9);
    EXPECT_LE(*high - *low, kTick + 1e-9);

    // The same call at absolute times (the delay study) does not survive the longest delay.
    kv::RunOptions run;
    run.plugin = KV_BINARY_DIR "/libkestrelvox.so";
    run.wall_clock = kWallClock;
    const kv::Scenario absolute = kv::load_scenario(KV_SOURCE_DIR "/scenarios/study-delay.toml",
                                                    std::vector<std::string>{"link.*.delay=0.15"});
    testing::internal::CaptureStdout();
    const kv::RunResult ended = kv::Simulation(absolute, run).run();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended.ended_by_model);
}

TEST(CallStory, HoldsUnderVoiceLossWithSeveralSeeds) {
    const std::string text = file_text(kStory);
    for (const char* seed : {"1", "2", "3", "4"}) {
        SCOPED_TRACE(seed);
        const StoryRun r = run_story(text, {"link.*.delay=0.05", "link.*.loss=0.05",
                                            "link.*.impairs=voice",
                                            std::string("simulation.seed=") + seed});
        const double talk = check_story_call(r);
        EXPECT_GE(talk, 55.0 - 1e-9);
        EXPECT_LT(talk, 55.0 + kTick + 1e-9);
        std::uint64_t lost = 0;
        for (const kv::LinkTraffic& t : r.result.links) lost += t.lost_ab + t.lost_ba;
        EXPECT_GT(lost, 100u);  // the voice did lose packets
    }
}

TEST(CallStory, CallWaitingFlashesCountFromTheWaitingCall) {
    // calls.toml's two calls (gw-c calls gw-b while gw-b talks to gw-a) as a story.
    std::string text = file_text(KV_SOURCE_DIR "/scenarios/calls.toml");
    text = text.substr(0, text.find("\n[[call]]") + 1) +
           "[[call]]\nfrom = \"gw-a\"\nto = \"gw-b\"\nafter_registration = 8\nanswer_after = 3\n"
           "hang_up_after = 24\n"
           "[[call]]\nfrom = \"gw-c\"\nto = \"gw-b\"\nafter_registration = 19\n"
           "flash_after = [4, 11]\nhang_up_after = 25\n";
    const StoryRun r = run_story(text, {});
    EXPECT_FALSE(r.result.ended_by_model) << r.result.end_lines.front().text;
    EXPECT_TRUE(r.departures.empty()) << r.departures.front();
    ASSERT_EQ(r.plan.story.size(), 7u);
    // Call 2 is answered by the flashes, not by an off-hook: its hang-up counts from the
    // ring-back. The two flashes fill Flash-Hook 1 and 2 in time order, one second ticks.
    const kv::StoryAction& first = r.plan.story[5];
    const kv::StoryAction& second = r.plan.story[6];
    EXPECT_EQ(r.plan.story[4].anchor, kv::Anchor::Ringback);
    ASSERT_TRUE(first.anchor_time && second.anchor_time);
    EXPECT_EQ(first.tick, kv::report::tick_after(*first.anchor_time, 4.0, 1.0));
    EXPECT_EQ(second.tick, kv::report::tick_after(*second.anchor_time, 11.0, 1.0));
    EXPECT_EQ(first.attribute, "User Flash-Hook 1 Time (sec)");
    EXPECT_EQ(second.attribute, "User Flash-Hook 2 Time (sec)");
    ASSERT_EQ(r.calls.size(), 2u);
    for (const kv::report::CallRecord& call : r.calls) {
        EXPECT_TRUE(call.media_sendreceive.has_value());
        EXPECT_TRUE(call.release_requested.has_value());
    }
    // --explain shows each resolved tick with its anchor.
    const std::string explained = kv::explain_call_plan(r.plan);
    EXPECT_NE(explained.find("flash_after = 4 s after the ringing reached gw-b at t="),
              std::string::npos)
        << explained;
    EXPECT_EQ(explained.find("not resolved"), std::string::npos) << explained;
}

TEST(CallStory, APlanThatCannotBeMetIsRefusedWithTheCallsLine) {
    // gw-b's signalling is lost: it never registers, so the ringing never reaches it.
    const std::string text = file_text(kStory);
    kv::CallPlan plan;
    kv::Scenario scenario =
        load(text, {"link.gw-b-hub.loss=1", "link.gw-b-hub.impairs=signalling"}, &plan);
    kv::report::StoryOptions options;
    options.plugin = KV_BINARY_DIR "/libkestrelvox.so";
    options.wall_clock = kWallClock;
    const int line = plan.story.at(1).line;
    EXPECT_EQ(line, 91);  // answer_after
    try {
        testing::internal::CaptureStdout();
        kv::report::resolve_story(scenario, plan, options);
        testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "the plan was resolved";
    } catch (const kv::ScenarioError& e) {
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(e.line, line);
        EXPECT_EQ(e.key, "answer_after");
        EXPECT_EQ(std::string(e.what()).rfind("call 1 (gw-a to gw-b): answer_after = 2 s cannot be "
                                              "planned: the ringing never reached the callee in "
                                              "a run of the plan (",
                                              0),
                  0u)
            << e.what();
    }
}

TEST(CallStory, ARunThatLeavesItsPlanIsNamed) {
    // A plan whose ringing is expected half a second later than it comes.
    const StoryRun r = run_story(file_text(kStory), {}, [](kv::CallPlan& plan) {
        *plan.story.at(1).anchor_time += 0.5;
    });
    ASSERT_EQ(r.departures.size(), 1u);
    const std::string& line = r.departures.front();
    EXPECT_EQ(line.rfind("story.toml:91: call 1 (gw-a to gw-b): answer_after = 2 s counts from the "
                         "ringing, planned at t=",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find("; the run did not follow its plan"), std::string::npos) << line;
}

TEST(CallStory, TheActingTickIsTheFirstAtOrAfterTheAnchorPlusTheDelay) {
    struct Case {
        double anchor, after, interval;
        std::int64_t tick;
    };
    for (const Case& c : {
             Case{0.064750, 2.0, 0.02, 104},  // 2.06475 s: the tick at 2.08 s
             Case{1.0, 1.0, 0.5, 4},          // exactly on a tick: that tick
             Case{0.7, 0.3, 0.1, 10},         // 1.0 s, which 0.7 + 0.3 misses by rounding
             Case{2.0, 0.0, 0.02, 101},       // the anchor's own tick runs before its message
             Case{0.001, 0.0, 1.0, 1},        // never before the first tick
             Case{0.0, 0.0, 1.0, 1},
             Case{1.0, 1e300, 1.0, 9007199254740992},  // counted no further than a gateway can
         }) {
        SCOPED_TRACE(std::to_string(c.anchor) + " + " + std::to_string(c.after));
        EXPECT_EQ(kv::report::tick_after(c.anchor, c.after, c.interval), c.tick);
    }
}

}  // namespace

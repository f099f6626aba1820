// Calls written as stories: the relative times of [[call]] tables (after_registration,
// answer_after, hang_up_after, flash_after) resolved into the gateways' tick counts by dry runs
// of the network, and the check that a run followed the plan.
//
// The models read their hook times once, at init, so a time that counts from a moment of the
// run (the caller's registration, the ringing reaching the callee, ...) can only be known by
// running the network. resolve_story runs it quietly with every unresolved time at "no action",
// reads each anchor from the delivered messages and sets its action to the acting gateway's first
// tick at or after anchor + S (and after the anchor itself, so that the tick comes after the
// message is handled); then it runs again with those ticks, and so on until a run gives back
// exactly the ticks it ran with. An action changes only what comes after it, so every round
// settles at least one more action; that last run is then, event for event, the run the plan
// makes (same scenario, seed and wall clock), which is what makes the resolution exact.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/run_observer.h"
#include "kernel/scenario.h"
#include "report/dry_run.h"
#include "report/recorder.h"
#include "scenario/call_plan.h"

namespace kv::report {

struct StoryOptions {
    std::filesystem::path plugin;
    std::optional<std::time_t> wall_clock;  // must be the run's: the Notify texts carry it
    std::optional<double> until;            // the run's --until
};

// Resolves every StoryAction of `plan` in `scenario` (whose gateways hold the plan's attributes):
// the ticks go into the gateways' attributes, the plan's actions (tick, anchor_time) and the
// reasons that `check --explain` prints. A plan that cannot be met (an anchor that never
// happens, or rounds that do not settle) throws ScenarioError with the line of the call's key.
// Returns the number of dry runs it took.
int resolve_story(Scenario& scenario, CallPlan& plan, const StoryOptions& options);

// The time of an action's anchor in a run, from the messages delivered in it and its calls as
// the call table follows them; none when it did not happen.
std::optional<double> anchor_time(const StoryAction& action, const Scenario& scenario,
                                  std::span<const SeenMessage> messages,
                                  std::span<const CallRecord> calls);

// The first tick k >= 1 of a gateway ticking every `interval` with k * interval at or after
// anchor + after (within 10^-9 of a tick) and strictly after the anchor.
std::int64_t tick_after(double anchor, double after, double interval);

// Watches a run of a resolved plan and says where it did not follow it.
class StoryCheck {
public:
    explicit StoryCheck(const Scenario& scenario);
    // The observers to add to the run's options.
    std::vector<RunObserver*> observers();
    // One line per action whose anchor did not come where the plan put it ("FILE:LINE: call N
    // ..."); empty when the run followed the plan.
    std::vector<std::string> departures(const CallPlan& plan,
                                        const std::filesystem::path& file) const;

private:
    const Scenario& scenario_;
    DryRunLog log_;
    Recorder recorder_;
};

}  // namespace kv::report

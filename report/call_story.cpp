// Resolving the relative times of [[call]] tables by dry runs, and checking a run against them.
#include "report/call_story.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "scenario/scenario_loader.h"
#include "scenario/model_catalogue.h"

namespace kv::report {
namespace {

using models::attr::kFlash1;
using models::attr::kFlash2;

std::string shortest(double v) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

// Fixed notation with six decimals, 2.5 becoming "2.500000". A value too long for the buffer gives
// an empty text.
std::string fixed6(double v) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 6);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

// The first node of that name wins; -1 means there is none, and callers must test for it before
// indexing.
int node_index(const Scenario& scenario, const std::string& name) {
    for (std::size_t i = 0; i < scenario.nodes.size(); ++i) {
        if (scenario.nodes[i].name == name) return static_cast<int>(i);
    }
    return -1;
}

// True when the comma-separated event list holds `event`.
bool arms(std::string_view events, std::string_view event) {
    while (!events.empty()) {
        const std::size_t comma = events.find(',');
        std::string_view item = events.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        // Compares the whole trimmed item, so an event that merely begins with the wanted name
        // does not match.
        if (item == event) return true;
        if (comma == std::string_view::npos) break;
        events.remove_prefix(comma + 1);
    }
    return false;
}

std::string call_name(const StoryAction& a) {
    return "call " + std::to_string(a.call) + " (" + a.from + " to " + a.to + ")";
}

// What the anchor is, as a message says it: "the ringing reached gw-b".
std::string anchor_phrase(const StoryAction& a) {
    switch (a.anchor) {
        case Anchor::Registration: return a.from + "'s registration completed";
        case Anchor::Ringing: return "the ringing reached " + a.to;
        case Anchor::Ringback: return "the ring-back reached " + a.from;
        case Anchor::Connection: return "the call was connected";
    }
    return "";
}

std::string_view anchor_never(const StoryAction& a) {
    switch (a.anchor) {
        case Anchor::Registration: return "the controller never armed key/kd on the caller";
        case Anchor::Ringing: return "the ringing never reached the callee";
        case Anchor::Ringback: return "the ring-back never reached the caller";
        case Anchor::Connection: return "the call was never connected";
    }
    return "";
}

// Writes every action's tick into its gateway's attribute and the plan's explanation. A
// gateway's relative flashes fill "Flash-Hook 1" and "Flash-Hook 2" in time order, the
// unresolved ones last.
void apply(Scenario& scenario, CallPlan& plan) {
    // Holds pointers into plan.story, which must not grow or shrink while they are in use.
    std::map<std::string, std::vector<StoryAction*>> flashes;
    for (StoryAction& a : plan.story) {
        if (a.key == "flash_after") flashes[a.node].push_back(&a);
    }
    for (auto& [node, list] : flashes) {
        std::stable_sort(list.begin(), list.end(), [](const StoryAction* x, const StoryAction* y) {
            const auto order = [](const StoryAction* a) {
                // Tick 0 marks an action without an anchor time; tick_after never returns less
                // than 1, so the two cannot be confused. Ranking 0 as the largest value puts such
                // flashes last.
                return a->tick == 0 ? INT64_MAX : a->tick;
            };
            return order(x) < order(y);
        });
        // The slots depend on the current ticks, so they are assigned anew on each call. Flashes
        // at ticks 40 and 25 put 25 in the first slot and 40 in the second, whatever their order
        // in the story.
        for (std::size_t i = 0; i < list.size(); ++i) {
            list[i]->attribute = i == 0 ? kFlash1 : kFlash2;
        }
    }
    for (StoryAction& a : plan.story) {
        const int index = node_index(scenario, a.node);
        if (index < 0) continue;
        // An unresolved action writes 0 here, replacing a tick left by an earlier round.
        scenario.nodes[static_cast<std::size_t>(index)].attributes[a.attribute] =
            static_cast<double>(a.tick);
        // Call numbers start at 1, so call 1 is plan.calls[0]. An action whose call or planned
        // index is out of range still sets the node's attribute but gets no explanation.
        if (a.call < 1 || static_cast<std::size_t>(a.call) > plan.calls.size()) continue;
        auto& attributes = plan.calls[static_cast<std::size_t>(a.call) - 1].attributes;
        if (a.planned >= attributes.size()) continue;
        PlannedAttribute& p = attributes[a.planned];
        p.name = a.attribute;
        p.value = static_cast<double>(a.tick);
        p.reason = a.key + " = " + shortest(a.after) + " s after ";
        if (a.anchor_time) {
            p.reason += anchor_phrase(a) + " at t=" + fixed6(*a.anchor_time) + ": tick " +
                        std::to_string(a.tick) + " at t=" + seconds_of_tick(a.tick, a.interval) +
                        " s";
        } else {
            p.reason += "the " + std::string(anchor_name(a.anchor)) + ", which never happened";
        }
    }
}

}  // namespace

// First tick at or after anchor + after that also lies strictly after the anchor. With an interval
// of 0.5, an anchor at 1.2 and 1.0 s after it give 4.4 intervals, hence tick 5 at 2.5 s. The
// interval must be positive.
std::int64_t tick_after(double anchor, double after, double interval) {
    // Past 2^53 a gateway's tick count is no longer exact (and k + 1 == k): the count stops there.
    constexpr double kLargestTick = 9007199254740992.0;
    const double target = (anchor + after) / interval;
    // The 1e-9 allowance keeps a quotient that rounding left just above a whole number from being
    // pushed to the next tick. With an interval of 0.5, an anchor at 1.0 and a delay of 0 start at
    // tick 2, which is the anchor's own moment, and the loop below moves on to 3.
    double k = std::max(1.0, std::ceil(target - 1e-9));
    // Rounding may leave k on the anchor's own tick; one or two steps move it past.
    for (int step = 0; step < 4 && k < kLargestTick && k * interval <= anchor; ++step) k += 1.0;
    // The limit is applied before the cast, because converting a double outside the integer's
    // range is undefined.
    return static_cast<std::int64_t>(std::min(k, kLargestTick));
}

std::optional<double> anchor_time(const StoryAction& action, const Scenario& scenario,
                                  std::span<const SeenMessage> messages,
                                  std::span<const CallRecord> calls) {
    const int caller = node_index(scenario, action.from);
    const int callee = node_index(scenario, action.to);
    if (action.anchor == Anchor::Registration) {
        for (const SeenMessage& m : messages) {
            // The first request in list order that arms key/kd decides; replies and messages
            // without an events descriptor are passed over.
            if (m.to == caller && !m.reply && m.events_descriptor && arms(m.events, "key/kd")) {
                return m.arrived;
            }
        }
        return std::nullopt;
    }
    // A gateway's user goes off-hook once in a run, so the caller dials in one call only.
    for (const CallRecord& c : calls) {
        // The first call between the two gateways settles the answer, even when its moment is
        // empty because the event never happened.
        if (c.caller != caller || c.callee != callee) continue;
        switch (action.anchor) {
            case Anchor::Ringing: return c.ringing_applied;
            case Anchor::Ringback: return c.ringback_applied;
            case Anchor::Connection: return c.media_sendreceive;
            case Anchor::Registration: break;
        }
    }
    return std::nullopt;
}

// Repeats dry runs until one reproduces the ticks and anchor times it was started with, and
// returns the number of runs. With one action at tick 0, run 1 finds its anchor and sets the tick,
// and run 2 confirms both, so the result is 2.
int resolve_story(Scenario& scenario, CallPlan& plan, const StoryOptions& options) {
    if (plan.story.empty()) return 0;
    DryRunOptions dry;
    dry.plugin = options.plugin;
    dry.budget_seconds = 0.0;
    dry.wall_clock = options.wall_clock;
    dry.until = options.until;
    // Each round settles at least the earliest action still open; two more make room for the
    // run that confirms the last one.
    const std::size_t rounds = plan.story.size() + 2;
    // Puts the plan's present ticks into the scenario before the first run, so that each run plays
    // exactly what the story holds.
    apply(scenario, plan);
    DryRunOutcome outcome;
    bool settled = false;
    int runs = 0;
    for (std::size_t round = 0; round < rounds && !settled; ++round) {
        outcome = dry_run(scenario, dry);
        ++runs;
        settled = true;
        for (StoryAction& a : plan.story) {
            const auto at = anchor_time(a, scenario, outcome.messages, outcome.calls);
            const std::int64_t tick = at ? tick_after(*at, a.after, a.interval) : 0;
            // Must compare before the new values are stored. Two empty anchors compare equal, so
            // an event that keeps failing to happen also settles and is reported after the loop.
            // The times are compared exactly, which relies on equal plans giving equal runs.
            if (tick != a.tick || at != a.anchor_time) settled = false;
            a.tick = tick;
            a.anchor_time = at;
        }
        apply(scenario, plan);
    }
    if (!settled) {
        const StoryAction& a = plan.story.front();
        throw ScenarioError(a.line, a.key,
                            call_name(a) + ": the call times did not settle after " +
                                std::to_string(runs) +
                                " dry runs; the network does not answer the plan the same way "
                                "twice");
    }
    // The plan is stable here, so a missing anchor is final. The first such action in story order
    // is reported, with the end of the last dry run as the explanation.
    for (const StoryAction& a : plan.story) {
        if (a.anchor_time) continue;
        std::string how = "the run reached its end at t=" + fixed6(outcome.result.sim_time);
        if (outcome.result.ended_by_model) {
            how = "a model ended the run at t=" + fixed6(outcome.result.sim_time);
            if (!outcome.result.end_lines.empty()) {
                // The model's lines in one: "mgc: MGC ERROR: Failed to ...".
                std::string text;
                for (const EndLine& end : outcome.result.end_lines) {
                    std::string_view t = end.text;
                    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
                    // Only the first non-empty piece carries the node's name; the later ones
                    // follow after a space, as continuations of one message.
                    text += (text.empty() ? end.node + ": " : std::string(" ")) + std::string(t);
                }
                how += ": " + text;
            }
        }
        throw ScenarioError(a.line, a.key,
                            call_name(a) + ": " + a.key + " = " + shortest(a.after) +
                                " s cannot be planned: " + std::string(anchor_never(a)) +
                                " in a run of the plan (" + how + ")");
    }
    return runs;
}

StoryCheck::StoryCheck(const Scenario& scenario)
    : scenario_(scenario), log_(scenario, 0.0), recorder_(scenario, RecorderOptions{}) {}

// Both observers must watch the run before departures() is called: it takes the messages from log_
// and the calls from recorder_. The pointers refer to members, so this object has to outlive the
// run.
std::vector<RunObserver*> StoryCheck::observers() {
    return {&recorder_, &log_};
}

// Looks up each anchor again in the observed run and returns one formatted line per action whose
// anchor moved, vanished or newly appeared. An empty result means that all anchors came at their
// planned times.
std::vector<std::string> StoryCheck::departures(const CallPlan& plan,
                                                const std::filesystem::path& file) const {
    std::vector<std::string> lines;
    for (const StoryAction& a : plan.story) {
        const auto at = anchor_time(a, scenario_, log_.messages(), recorder_.tracker().calls());
        // Uses the same exact comparison as resolve_story, so even a tiny shift in time counts as
        // a departure.
        if (at == a.anchor_time) continue;
        const std::string planned = a.anchor_time ? "at t=" + fixed6(*a.anchor_time) : "never";
        const std::string happened = at ? "at t=" + fixed6(*at) : "never";
        lines.push_back(format_scenario_error(
            file, ScenarioError(a.line, a.key,
                                call_name(a) + ": " + a.key + " = " + shortest(a.after) +
                                    " s counts from the " + std::string(anchor_name(a.anchor)) +
                                    ", planned " + planned + ", which in the run came " +
                                    happened + "; the run did not follow its plan")));
    }
    return lines;
}

}  // namespace kv::report

// The explainer of `check`'s dry run, shared by its two source files: dry_run_explain.cpp (the
// ending's dispatch, the user actions, the earliest-time search, registration and the generic
// endings) and dry_run_explain_calls.cpp (the endings of calls: busy, dials, flashes, answers,
// and the summary of a normal end).
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/dry_run.h"
#include "report/endings.h"
#include "scenario/model_catalogue.h"

namespace kv::report::explain {


inline constexpr std::string_view kGatewayModel = models::kGateway;
inline constexpr std::string_view kControllerModel = models::kController;
inline constexpr std::string_view kHubModel = models::kHub;

namespace attr = models::attr;
using models::attr::kFlash1;
using models::attr::kFlash2;
using models::attr::kOffHook;
using models::attr::kOnHook;
using models::quoted;

// At most this many further dry runs look for the earliest working tick.
inline constexpr int kMaxSearchRuns = 120;

inline std::string at(double t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "t=%.6f", t);
    return buffer;
}

inline std::uint32_t parse_dotted(std::string_view text) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        std::size_t end = text.find('.', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string part(text.substr(at, end - at));
        if (part.empty() || part.size() > 3) return 0;
        value = (value << 8) | static_cast<std::uint32_t>(std::atoi(part.c_str()) & 0xff);
        ++parts;
        if (end == text.size()) break;
        at = end + 1;
    }
    return parts == 4 ? value : 0;
}

inline std::optional<std::string> text_attr(const NodeSpec& node, std::string_view name) {
    return attr_text(node.attributes, name);
}

inline std::optional<double> number_attr(const NodeSpec& node, std::string_view name) {
    return attr_number(node.attributes, name);
}

// The user action of a gateway's ending "Invalid user-initiated operation - ...".
struct Action {
    std::string_view attribute;
    std::string_view event;  // the event the controller must have armed
    std::string_view words;  // what the user did
};

inline std::optional<Action> action_of(const Ending* ending) {
    if (ending == nullptr) return std::nullopt;
    if (ending->id == "mg.off-hook-not-armed") return Action{kOffHook, "key/kd", "went off-hook"};
    if (ending->id == "mg.flash-1-not-armed") return Action{kFlash1, "key/kf", "flashed the hook (flash 1)"};
    if (ending->id == "mg.flash-2-not-armed") return Action{kFlash2, "key/kf", "flashed the hook (flash 2)"};
    if (ending->id == "mg.on-hook-not-armed") return Action{kOnHook, "key/ku", "hung up"};
    return std::nullopt;
}

class Explainer {
public:
    Explainer(const Scenario& scenario, const DryRunOutcome& outcome, const DryRunOptions& options)
        : scenario_(scenario), outcome_(outcome), options_(options) {
        for (std::size_t i = 0; i < scenario.nodes.size(); ++i) {
            const NodeSpec& node = scenario.nodes[i];
            index_[node.name] = static_cast<int>(i);
            if (auto address = models::own_address(node)) {
                address_owner_.emplace(*address, static_cast<int>(i));
            }
        }
    }

    std::vector<std::string> explain();

private:
    const NodeSpec& node_spec(int node) const { return scenario_.nodes[static_cast<std::size_t>(node)]; }
    const std::string& name(int node) const { return node_spec(node).name; }
    bool is_model(int node, std::string_view model) const { return node_spec(node).model == model; }

    double interval(int node) const { return node_spec(node).interval.value_or(1.0); }
    long tick_at(int node, double t) const { return std::lround(t / interval(node)); }
    double tick_time(int node, long tick) const { return static_cast<double>(tick) * interval(node); }

    std::string node_of_address(const std::string& address) const {
        const auto it = address_owner_.find(address);
        return it != address_owner_.end() ? name(it->second) : std::string();
    }

    std::string tick_words(int node, long tick) const;

    // The last message that reached `node` at `time`: the one whose arrival the model handled.
    const SeenMessage* last_arrival(int node, double time) const;

    // When the gateway's ServiceChange was answered, if it was.
    struct Registration {
        std::optional<double> sent;
        std::optional<double> answered;
    };
    static Registration registration_in(const std::vector<SeenMessage>& messages, int node);

    // What the controller had done for `node` by `time`: its registration and the commands that
    // reached it, newest last.
    std::string controller_record(int node, double time) const;

    // The events armed at `node` just after `time`: the Events descriptor of the last command
    // that set them.
    static std::optional<const SeenMessage*> arming_before(const std::vector<SeenMessage>& messages,
                                                           int node, double time);

    // The first command after `time` that arms `event` at `node`.
    static const SeenMessage* arming_after(const std::vector<SeenMessage>& messages, int node,
                                           double time, std::string_view event);

    // Further dry runs with `attribute` of `node` at the ticks after `from_tick`: the first tick
    // at which the run gets past the action (it runs to its end, or ends for another reason more
    // than `settle` ticks later), with that run's outcome.
    struct Found {
        long tick = 0;
        DryRunOutcome outcome;
    };
    std::optional<Found> earliest_tick(int node, std::string_view attribute, long from_tick,
                                       long settle);

    void add_earliest(std::vector<std::string>& out, int node, std::string_view attribute,
                      long tick, long settle, const std::function<std::string(const Found&)>& why);

    std::string header(int node, long tick, std::string_view attribute, std::string_view words);

    // A hook action the controller had not armed.
    std::vector<std::string> user_action(int node, double time, const Action& action);

    // The fix for a registration that was lost on its way (the request or its reply).
    void add_registration_fix(std::vector<std::string>& out, int node, double time) const;

    std::string not_registered_reason(int node, const Registration& reg, double time) const;

    // A gateway that received a request from another gateway, taken for its controller's reply.
    std::optional<std::vector<std::string>> not_a_controller(int node, const SeenMessage& trigger) const;

    std::string controllers_list() const;

    // Two requests of one gateway in one tick: the second reply does not match.
    std::vector<std::string> two_requests_in_one_tick(int node, double time);

    static std::string describe(const SeenMessage& m);

    // The calls `node` was in at `time`: dialled by then and not yet released.
    std::vector<const CallRecord*> calls_of(int node, double time) const;

    std::string calls_text(int node, double time) const;

    // The callee's Notify key/kd, sent by `time`, that answered a call before the ringing reached
    // it; failing that, the last one that answered a call not yet set up.
    const SeenMessage* early_answer(double time) const;

    // A callee's off-hook that reached the controller before the call to it was dialled: the
    // controller takes it for a call of the callee's own. A callee is a gateway whose address
    // another gateway dials.
    const SeenMessage* answer_before_dial(double time) const;

    // The callee's Notify key/kd that came after a call to it was dialled and before its ringing.
    const SeenMessage* answer_before_ring() const;

    int caller_of(const SeenMessage& trigger) const { return trigger.from; }

    std::vector<std::string> busy(const SeenMessage& trigger);

    std::vector<std::string> dialled_nowhere(const SeenMessage& trigger) const;

    std::vector<std::string> flash_without_waiting(const SeenMessage& trigger);

    std::vector<std::string> answer_before_ringing(const SeenMessage& trigger, const Ending* ending);

    // A request from a node the controller never registered.
    std::vector<std::string> unknown_sender(const SeenMessage& trigger) const;

    std::vector<std::string> generic(int node, double time, const Ending* ending) const;

    // The kernel's own ending (a zero-time loop): its line, cause and fix.
    std::vector<std::string> kernel_ending(const RunResult& r) const;

    // A gateway whose transaction id grew to ten digits cannot read the reply to its request.
    std::optional<std::vector<std::string>> unverifiable_id(int node, double time) const;

    // After a normal end: registrations and calls.
    std::vector<std::string> summary() const;

    const Scenario& scenario_;
    const DryRunOutcome& outcome_;
    const DryRunOptions& options_;
    std::map<std::string, int, std::less<>> index_;
    std::map<std::string, int, std::less<>> address_owner_;
    bool searched_out_ = false;
    // The ending that a search run met before the action's tick: no later tick can pass it.
    std::optional<EndLine> blocked_;
};

}  // namespace kv::report::explain

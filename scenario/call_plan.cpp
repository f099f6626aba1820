// Compiles [[call]] tables into the gateways' user attributes; see call_plan.h.
#include "scenario/call_plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "scenario/model_catalogue.h"

namespace kv {
namespace {

using models::kGateway;
using models::attr::kDialled;
using models::attr::kFlash1;
using models::attr::kFlash2;
using models::attr::kOffHook;
using models::attr::kOnHook;

// A gateway's tick count is a double that grows by one per tick: exact up to 2^53.
constexpr double kLargestTick = 9007199254740992.0;
// How far from a whole tick count a time may lie and still be that tick: a millionth of a tick
// covers the rounding of decimal times (k * interval read back from "7.02") for every count that
// a run can reach, and no time a user means as another tick.
constexpr double kTickTolerance = 1e-6;

// Quotes node names, attribute names and string values alike, in refusals as well as in the
// listing of explain_call_plan.
std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The shortest text that reads back as v ("30", "7.02", "1e+20").
std::string shortest(double v) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

// One action of a gateway's user, planned by a call.
struct Action {
    // The time as written, kept beside the tick so that the reason and the attribute's source can
    // quote the user's own number.
    double seconds = 0.0;
    // What assign_flashes sorts by, and the value the attribute receives.
    std::int64_t tick = 0;
    // Points into the vector of calls given to the Compiler, which must stay unchanged until
    // compile returns.
    const CallSpec* call = nullptr;
    int index = 0;  // the call's number, from 1
};

std::string call_name(const CallSpec& call, int index) {
    return "call " + std::to_string(index) + " (" + call.from + " to " + call.to + ")";
}

// Turns each call into user attributes on its two gateways. compile_one handles a call at a time
// and writes through set, which refuses conflicts; absolute flashes wait in flashes_ until the
// calls have all been read, and attributes that nobody set get defaults last. The maps below carry
// what earlier calls did to a gateway into the checks of later ones.
class Compiler {
public:
    // Keeps references to all three arguments, so they must outlive the compiler. The scenario is
    // changed in place.
    Compiler(const std::vector<CallSpec>& calls, Scenario& scenario,
             const AttributeWhere& attribute_where)
        : calls_(calls), scenario_(scenario), attribute_where_(attribute_where) {}

    CallPlan compile() {
        CallPlan plan;
        // Without calls the scenario stays as it is: not even the "no action" defaults are filled
        // in.
        if (calls_.empty()) return plan;
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            plan.calls.push_back(compile_one(calls_[i], static_cast<int>(i) + 1));
        }
        // Has to follow the loop, since a later call may flash a gateway earlier in time than a
        // previous call, and has to precede the defaults, which would otherwise occupy the flash
        // attributes and make set refuse them.
        assign_flashes(plan);
        plan.story = std::move(story_);
        for (NodeSpec& node : scenario_.nodes) {
            if (node.model != kGateway) continue;
            for (const std::string_view name : models::kUserActions) {
                // Skips what a call or the node itself has set, so a default never replaces a
                // chosen value.
                if (node.attributes.contains(name)) continue;
                PlannedAttribute a{node.name, std::string(name), 0.0, "no action"};
                if (name == kDialled) {
                    const auto caller = first_caller_.find(node.name);
                    // A gateway that dials nobody still gets a number to dial: the address of the
                    // first gateway that calls it, else its own.
                    const std::string* address =
                        caller != first_caller_.end() ? &caller->second : own_address(node);
                    if (address == nullptr) continue;  // the model reports it missing
                    a.value = *address;
                    a.reason = caller != first_caller_.end()
                                   ? "never dials: its first caller's address"
                                   : "never dials: its own address";
                }
                // The node gets a copy, because the value is still needed for the plan entry that
                // is moved away on the next line.
                node.attributes.emplace(name, a.value);
                plan.defaults.push_back(std::move(a));
            }
        }
        return plan;
    }

private:
    // Points the error at the key's own line when one is recorded, else at the line of the call.
    // It throws, so code after a call to it can rely on the condition that was tested.
    [[noreturn]] void fail(const CallSpec& call, std::string_view key,
                           const std::string& message) const {
        const auto it = call.key_lines.find(key);
        throw ScenarioError(it != call.key_lines.end() ? it->second : call.line, std::string(key),
                            message);
    }

    // Null covers both a missing address and one that is not a string. The result points into the
    // node's attributes, so it is valid only while that entry exists.
    static const std::string* own_address(const NodeSpec& node) {
        const auto it = node.attributes.find(models::own_address_attribute(node.model));
        if (it == node.attributes.end()) return nullptr;
        return std::get_if<std::string>(&it->second);
    }

    // Finds the node a call names and refuses one that cannot act. The other methods dereference
    // node.interval without testing it and rely on the check made here.
    NodeSpec& gateway(const CallSpec& call, int index, std::string_view key,
                      const std::string& name) {
        const std::string context = call_name(call, index) + ": ";
        if (name.empty()) fail(call, key, context + std::string(key) + " names no node");
        for (NodeSpec& node : scenario_.nodes) {
            if (node.name != name) continue;
            if (node.model != kGateway) {
                fail(call, key,
                     context + std::string(key) + " = " + in_quotes(name) + " is a " +
                         node.model + " node; a call joins two gateways (" +
                         std::string(kGateway) + ")");
            }
            if (!node.interval) {
                fail(call, key,
                     context + "gateway " + in_quotes(name) +
                         " has no interval, so it never ticks and its user never acts; give "
                         "the node interval = SECONDS");
            }
            return node;
        }
        fail(call, key, context + "no node is named " + in_quotes(name));
    }

    // The tick of a time written in seconds, or a refusal that names the two nearest ticks.
    std::int64_t tick(const CallSpec& call, int index, std::string_view key,
                      const NodeSpec& node, double seconds) const {
        const double interval = *node.interval;
        const std::string context =
            call_name(call, index) + ": " + std::string(key) + " = " + shortest(seconds) + " s";
        if (!std::isfinite(seconds) || seconds <= 0.0) {
            fail(call, key,
                 context + " is not a time of the run; " + node.name + " ticks first at " +
                     seconds_of_tick(1, interval) + " s (its interval)");
        }
        const double count = seconds / interval;
        // Written as a negated <= so that a count that is not a number is refused too. It also
        // keeps the conversion to an integer further down within range.
        if (!(count <= kLargestTick)) {
            fail(call, key,
                 context + " is " + shortest(count) + " ticks of " + node.name +
                     ", more than a gateway counts exactly (2^53); write a time of at most " +
                     shortest(kLargestTick * interval) + " s");
        }
        if (const auto k = tick_of_seconds(seconds, interval)) {
            // A tiny positive time can round to tick 0, which is before the first tick; it then
            // falls through to the refusal below.
            if (*k >= 1) return *k;
        }
        // For 0.05 s at interval 0.02 the count is 2.5, so the message offers 0.04 s or 0.06 s.
        // Below the first tick only the upper neighbour is offered.
        const auto below = static_cast<std::int64_t>(std::floor(count));
        const std::int64_t above = below + 1;
        std::string nearest = below >= 1 ? seconds_of_tick(below, interval) + " s or " : "";
        nearest += seconds_of_tick(above, interval) + " s";
        fail(call, key,
             context + " is not a whole number of " + node.name + "'s ticks (interval " +
                 shortest(interval) + " s: tick k comes at k * " + shortest(interval) +
                 " s); the nearest valid time" + (below >= 1 ? "s are " : " is ") + nearest);
    }

    // Sets a user attribute of `node` for a call, refusing a second setting and the node's own.
    void set(CompiledCall& compiled, const CallSpec& call, std::string_view key, NodeSpec& node,
             std::string_view attribute, AttrValue value, const std::string& reason,
             std::string_view action, std::optional<double> seconds = std::nullopt) {
        const std::string name(attribute);
        const std::string who = call_name(call, compiled.index);
        // Must come before the test of node.attributes: a value set by an earlier call is in that
        // map as well, and the user would be told that the node set it.
        if (const auto previous = planned_.find({node.name, name}); previous != planned_.end()) {
            fail(call, key,
                 who + ": " + node.name + "'s user would " + std::string(action) +
                     " a second time, but a gateway's user goes off-hook once, flashes twice "
                     "and goes on-hook once in a run; " +
                     call_name(*previous->second.first, previous->second.second) +
                     " already sets its " + in_quotes(name) + ". Remove this " +
                     std::string(key) + " or let another gateway act");
        }
        // Anything still present here was not planned by a call, so it belongs to the node itself.
        // The place is added only when a lookup function was given and returns text.
        if (node.attributes.contains(name)) {
            const std::string where = attribute_where_ ? attribute_where_(node.name, name) : "";
            fail(call, key,
                 who + ": " + std::string(key) + " sets " + node.name + "'s " + in_quotes(name) +
                     ", which the node also sets" + (where.empty() ? "" : " (" + where + ")") +
                     "; remove one of the two");
        }
        // Remembers which call took the attribute, so that a later conflict can name it.
        planned_.emplace(std::pair{node.name, name}, std::pair{&call, compiled.index});
        // Checks of the compiled value point at the key of the call that set it.
        const auto key_line = call.key_lines.find(key);
        AttrSource& source = node.attribute_sources[name];
        source = AttrSource{key_line != call.key_lines.end() ? key_line->second : call.line, "", {}};
        // Only absolute times are recorded with their key and seconds. A relative time has no
        // known tick yet and the dialled address is not a time, so both leave `seconds` out.
        if (seconds) {
            source.call = CallKeySource{compiled.index, call.line, std::string(key), *seconds, 0.0,
                                        node.interval.value_or(0.0)};
        }
        node.attributes.emplace(name, value);
        // The value is moved only now, after the node has received its copy. The position of this
        // entry is what StoryAction::planned refers to.
        compiled.attributes.push_back({node.name, name, std::move(value), reason});
    }

    // Checks and applies one call in a fixed order: the two gateways, off-hook, dialling, answer,
    // hang-up, flashes. The order decides which refusal a user sees first and where each attribute
    // lands in compiled.attributes.
    CompiledCall compile_one(const CallSpec& call, int index) {
        CompiledCall compiled;
        compiled.index = index;
        compiled.line = call.line;
        compiled.from = call.from;
        compiled.to = call.to;
        NodeSpec& from = gateway(call, index, "from", call.from);
        NodeSpec& to = gateway(call, index, "to", call.to);
        // Both references come from the same vector of nodes, so equal addresses mean the same
        // node.
        if (&from == &to) {
            fail(call, "to", call_name(call, index) + ": a gateway cannot call itself");
        }
        const std::string* address = own_address(to);
        if (address == nullptr) {
            fail(call, "to",
                 call_name(call, index) + ": the callee " + to.name +
                     " has no " + models::quoted(models::attr::kGatewayAddress) +
                     " (a string), which the caller dials; give the node that attribute");
        }
        // emplace keeps an existing entry, so the first caller in the order of the calls stays.
        // compile uses it for a callee that never dials.
        if (const std::string* caller = own_address(from)) first_caller_.emplace(to.name, *caller);

        // Converts an absolute time to a tick, then sets it. The reason keeps both numbers, as in
        // "at = 0.04 s / interval 0.02 s", from which the tick 2 can be checked.
        const auto timed = [&](std::string_view key, NodeSpec& node, std::string_view name,
                               double seconds, std::string_view action) {
            const std::int64_t k = tick(call, index, key, node, seconds);
            set(compiled, call, key, node, name, static_cast<double>(k),
                std::string(key) + " = " + shortest(seconds) + " s / interval " +
                    shortest(*node.interval) + " s",
                action, seconds);
        };
        // A relative time holds "no action" until a run has shown its anchor.
        const auto relative = [&](std::string_view key, NodeSpec& node, std::string_view name,
                                  double after, Anchor anchor, std::string_view action) {
            // Only the size is tested here, not whether the delay is a whole number of ticks. The
            // negated form also refuses a value that is not a number.
            if (!(after / *node.interval <= kLargestTick)) {
                fail(call, key,
                     call_name(call, index) + ": " + std::string(key) + " = " + shortest(after) +
                         " s is more ticks of " + node.name +
                         " than a gateway counts exactly (2^53); write at most " +
                         shortest(kLargestTick * *node.interval) + " s");
            }
            StoryAction a;
            a.call = index;
            const auto key_line = call.key_lines.find(key);
            // A key set by --set has no line of its own: the call's table has.
            a.line = key_line != call.key_lines.end() && key_line->second > 0 ? key_line->second
                                                                             : call.line;
            a.key = std::string(key);
            a.after = after;
            a.anchor = anchor;
            a.from = call.from;
            a.to = call.to;
            a.node = node.name;
            a.attribute = name;
            a.interval = *node.interval;
            // The index that the set call below will fill, so it must be read before that call.
            // With after_registration the off-hook takes 0 and the dialled address 1, so an
            // answer_after takes 2.
            a.planned = compiled.attributes.size();
            set(compiled, call, key, node, name, 0.0,
                std::string(key) + " = " + shortest(after) + " s after the " +
                    std::string(anchor_name(anchor)) + " (not resolved)",
                action);
            story_.push_back(std::move(a));
        };
        // `at` counts as a time only without after_registration, so the order checks on answer and
        // hang_up are skipped when the off-hook is relative.
        const bool absolute_at = !call.after_registration.has_value();
        if (call.after_registration) {
            relative("after_registration", from, kOffHook, *call.after_registration,
                     Anchor::Registration, "go off-hook");
        } else {
            timed("at", from, kOffHook, call.at, "go off-hook");
        }
        set(compiled, call, "to", from, kDialled, *address,
            "to = " + to.name + "'s " + models::quoted(models::attr::kGatewayAddress), "dial");
        // Both answer forms set the callee's off-hook. If a call gives both, the absolute one
        // further down meets the entry planned here and set refuses it.
        if (call.answer_after) {
            relative("answer_after", to, kOffHook, *call.answer_after, Anchor::Ringing,
                     "go off-hook");
        }
        if (call.answer) {
            // Equality is refused as well: at = 2 with answer = 2 fails.
            if (absolute_at && *call.answer <= call.at) {
                fail(call, "answer",
                     call_name(call, index) + ": answer = " + shortest(*call.answer) +
                         (*call.answer == call.at ? " s is the time of" : " s comes before") +
                         " the caller's off-hook at = " + shortest(call.at) +
                         " s; the callee can answer only once it rings");
            }
            timed("answer", to, kOffHook, *call.answer, "go off-hook");
        }
        // Tested even when the call has no hang-up, since the lines below treat any value but "to"
        // as the caller.
        if (call.hang_up_by != "from" && call.hang_up_by != "to") {
            fail(call, "hang_up_by",
                 call_name(call, index) + ": hang_up_by must be \"from\" or \"to\", not " +
                     in_quotes(call.hang_up_by));
        }
        const bool answered = call.answer || call.answer_after;
        if (call.hang_up_after) {
            NodeSpec& by = call.hang_up_by == "to" ? to : from;
            if (&by == &to && !answered) {
                fail(call, "hang_up_by",
                     call_name(call, index) +
                         ": hang_up_by = \"to\" needs an answer: the callee hangs up only a call "
                         "it has answered");
            }
            // An answered call counts from its connection. Without an answer only the caller can
            // get this far, and its delay counts from the ring-back it hears.
            relative("hang_up_after", by, kOnHook, *call.hang_up_after,
                     answered ? Anchor::Connection : Anchor::Ringback, "go on-hook");
        }
        if (call.hang_up) {
            if (absolute_at && *call.hang_up <= call.at) {
                fail(call, "hang_up",
                     call_name(call, index) + ": hang_up = " + shortest(*call.hang_up) +
                         " s comes before the caller's off-hook at = " + shortest(call.at) + " s");
            }
            // As with the two answer forms, hang_up and hang_up_after act on the same gateway, so
            // a call giving both is refused in set.
            NodeSpec& by = call.hang_up_by == "to" ? to : from;
            if (&by == &to && !answered) {
                fail(call, "hang_up_by",
                     call_name(call, index) +
                         ": hang_up_by = \"to\" needs an answer: the callee hangs up only a call "
                         "it has answered");
            }
            timed("hang_up", by, kOnHook, *call.hang_up, "go on-hook");
        }
        const std::size_t flashes = call.flash.size() + call.flash_after.size();
        const std::string_view flash_key = call.flash_after.empty() ? "flash" : "flash_after";
        // flash_count_ covers earlier calls to the same callee in either form: one flash before
        // and two here make 3, which is refused. A callee seen for the first time starts at 0.
        if (flashes + flash_count_[to.name] > 2) {
            fail(call, flash_key,
                 call_name(call, index) + ": " + to.name + "'s user would flash " +
                     std::to_string(flashes + flash_count_[to.name]) +
                     " times, but a gateway's user flashes at most twice in a run (" +
                     models::quoted(kFlash1) + " and " + models::quoted(kFlash2) + ")");
        }
        // A gateway's two flashes fill its two attributes in time order, which for a relative
        // flash only a run tells: all of one gateway's flashes are written one way.
        const bool relative_before = relative_flashes_.contains(to.name);
        // Both flags describe earlier calls, so they are read before this call adds its own
        // flashes to either container.
        const bool absolute_before = flashes_.contains(to.name);
        if ((!call.flash.empty() && relative_before) ||
            (!call.flash_after.empty() && absolute_before)) {
            fail(call, flash_key,
                 call_name(call, index) + ": " + to.name +
                     "'s flashes are written both as flash and as flash_after; write all of one "
                     "gateway's flashes the same way");
        }
        for (double after : call.flash_after) {
            // Relative flashes take the attributes in the order they are written, across calls:
            // the first to reach a gateway gets kFlash1 and the next kFlash2. The count therefore
            // has to rise after each one.
            relative("flash_after", to, flash_count_[to.name] == 0 ? kFlash1 : kFlash2, after,
                     Anchor::Ringing, "flash");
            ++flash_count_[to.name];
            relative_flashes_.insert(to.name);
        }
        // Counted at once, although the attributes are set later, so that the limit holds for the
        // calls that follow.
        flash_count_[to.name] += call.flash.size();
        for (double seconds : call.flash) {
            // tick runs here so that a bad time is refused while its own call is being compiled.
            // The action keeps the call and its number for assign_flashes.
            flashes_[to.name].push_back(
                {seconds, tick(call, index, "flash", to, seconds), &call, index});
        }
        return compiled;
    }

    // Each callee's flashes, from all its calls, fill "Flash-Hook 1" and "Flash-Hook 2" in time
    // order; each is recorded with the call that asked for it.
    void assign_flashes(CallPlan& plan) {
        for (auto& [node_name, actions] : flashes_) {
            // If call 1 flashes a gateway at 5 s and call 2 at 3 s, the 3 s flash goes to kFlash1.
            // The sort is stable, so flashes on the same tick keep the order in which they were
            // written.
            std::stable_sort(actions.begin(), actions.end(),
                             [](const Action& a, const Action& b) { return a.tick < b.tick; });
            // Is set by the loop below, because gateway found a node of this name before any flash
            // was queued for it.
            NodeSpec* node = nullptr;
            for (NodeSpec& n : scenario_.nodes) {
                if (n.name == node_name) node = &n;
            }
            for (std::size_t i = 0; i < actions.size(); ++i) {
                // The limit of two flashes per gateway keeps i at 0 or 1, so the choice between
                // the two attributes covers every action. The index counts from 1, hence the minus
                // one when the call is looked up.
                const Action& a = actions[i];
                set(plan.calls[static_cast<std::size_t>(a.index) - 1], *a.call, "flash", *node,
                    i == 0 ? kFlash1 : kFlash2, static_cast<double>(a.tick),
                    "flash = " + shortest(a.seconds) + " s / interval " +
                        shortest(*node->interval) + " s",
                    "flash", a.seconds);
            }
        }
    }

    const std::vector<CallSpec>& calls_;
    Scenario& scenario_;
    const AttributeWhere& attribute_where_;
    // Node and attribute name, mapped to the call that set it and that call's number; set keeps it
    // and consults it.
    std::map<std::pair<std::string, std::string>, std::pair<const CallSpec*, int>> planned_;
    std::map<std::string, std::string> first_caller_;  // callee -> its first caller's address
    // Flashes per callee over the calls so far, relative and absolute together.
    std::map<std::string, std::size_t> flash_count_;
    // Absolute flashes only, by callee, waiting for assign_flashes.
    std::map<std::string, std::vector<Action>> flashes_;
    std::set<std::string> relative_flashes_;  // gateways with a flash_after
    // The relative actions in the order they were planned; compile moves them into the plan.
    std::vector<StoryAction> story_;
};

std::string value_text(const AttrValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return in_quotes(*s);
    if (const auto* d = std::get_if<double>(&value)) return shortest(*d);
    return std::to_string(std::get<std::int64_t>(value));
}

}  // namespace

// Rounds the quotient and accepts it only when it lies within the tolerance: 7.02 / 0.02 gives
// 351, while 0.05 / 0.02 is 2.5 and gives nothing. Zero and negative ticks are possible results,
// so a caller that needs a tick of the run must test for at least 1, as Compiler::tick does.
std::optional<std::int64_t> tick_of_seconds(double seconds, double interval) {
    if (!std::isfinite(seconds) || !std::isfinite(interval) || interval <= 0.0) return std::nullopt;
    const double count = seconds / interval;
    // Has to precede the cast, as converting a double outside the integer's range is undefined.
    if (!(std::fabs(count) <= kLargestTick)) return std::nullopt;
    const double k = std::round(count);
    if (std::fabs(count - k) > kTickTolerance) return std::nullopt;
    return static_cast<std::int64_t>(k);
}

// Tries more and more decimals until the text reads back as the same tick. For tick 351 at 0.02 s,
// "7" and "7.0" read back as tick 350, and "7.02" is returned. If none of them fits, as with an
// interval of 0, the result is the plain shortest form of the product.
std::string seconds_of_tick(std::int64_t k, double interval) {
    const double exact = static_cast<double>(k) * interval;
    for (int decimals = 0; decimals <= 17; ++decimals) {
        // Fixed notation writes out every digit, up to 309 before the point for the largest
        // double. One byte is held back from to_chars, which writes no terminator, because strtod
        // needs one.
        char buffer[400];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer - 1, exact,
                                             std::chars_format::fixed, decimals);
        if (ec != std::errc()) break;
        *end = '\0';
        if (tick_of_seconds(std::strtod(buffer, nullptr), interval) == k) return buffer;
    }
    return shortest(exact);
}

// Writes straight into the scenario: if a call is refused with a ScenarioError, attributes set
// before it stay there. A second run on the same scenario is refused, since the nodes then already
// hold the attributes the calls would set.
CallPlan compile_calls(const std::vector<CallSpec>& calls, Scenario& scenario,
                       const AttributeWhere& attribute_where) {
    return Compiler(calls, scenario, attribute_where).compile();
}

// The names appear in the reasons of planned attributes. The empty text after the switch is for a
// value outside the enumeration; a new anchor needs its own case.
std::string_view anchor_name(Anchor anchor) {
    switch (anchor) {
        case Anchor::Registration: return "registration";
        case Anchor::Ringing: return "ringing";
        case Anchor::Ringback: return "ring-back";
        case Anchor::Connection: return "connection";
    }
    return "";
}

// Goes over the plan twice, first to find the widest assignment and then to print, so that the
// reasons line up in one column across calls and defaults.
std::string explain_call_plan(const CallPlan& plan) {
    std::string text;
    std::size_t width = 0;
    const auto widen = [&](const std::vector<PlannedAttribute>& list) {
        for (const PlannedAttribute& a : list) {
            // The first 3 is the space and the two quotes, the second is " = ". For a node gw1,
            // "Flash-Hook 1" and 0 that is 3 + 3 + 12 + 3 + 1 = 22. It must match the text that
            // `row` builds.
            width = std::max(width, a.node.size() + 3 + a.name.size() + 3 + value_text(a.value).size());
        }
    };
    for (const CompiledCall& call : plan.calls) widen(call.attributes);
    widen(plan.defaults);
    const auto row = [&](const PlannedAttribute& a) {
        std::string left = a.node + " " + in_quotes(a.name) + " = " + value_text(a.value);
        // Pads with spaces; taking the larger size means a row is never cut, even if it were wider
        // than the measured width.
        left.resize(std::max(left.size(), width), ' ');
        text += "  " + left + "  # " + a.reason + "\n";
    };
    for (const CompiledCall& call : plan.calls) {
        text += "call " + std::to_string(call.index) +
                (call.line > 0 ? " (line " + std::to_string(call.line) + ")" : "") + ": " +
                call.from + " calls " + call.to + "\n";
        for (const PlannedAttribute& a : call.attributes) row(a);
    }
    if (!plan.defaults.empty()) {
        text += "no action (set by no call and not by the node):\n";
        for (const PlannedAttribute& a : plan.defaults) row(a);
    }
    return text;
}

}  // namespace kv

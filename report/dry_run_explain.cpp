// Explanations of how the dry run ended, in terms a newcomer can act on.
//
// An ending is recognised by the lines the model passed to prim_sim_end and placed by the dry
// run's record: the user action at the gateway's tick, or the message whose arrival made the
// controller give up. Where moving the user's action would help, further dry runs with the action
// at later ticks find the earliest tick that works; where no time can work (a dialled address no
// gateway has, a controller address that is no controller's) the explanation names the fix.
#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "report/dry_run.h"
#include "report/dry_run_queue.h"
#include "report/endings.h"
#include "scenario/attribute_words.h"

namespace kv::report {
namespace {

constexpr std::string_view kGatewayModel = "megaco_mg_node";
constexpr std::string_view kControllerModel = "megaco_mgc_node";

constexpr std::string_view kOffHook = "User Off-Hook Time (sec)";
constexpr std::string_view kFlash1 = "User Flash-Hook 1 Time (sec)";
constexpr std::string_view kFlash2 = "User Flash-Hook 2 Time (sec)";
constexpr std::string_view kOnHook = "User On-Hook Time (sec)";

// At most this many further dry runs look for the earliest working tick.
constexpr int kMaxSearchRuns = 120;

std::string at(double t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "t=%.6f", t);
    return buffer;
}


std::uint32_t parse_dotted(std::string_view text) {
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

std::optional<std::string> text_attr(const NodeSpec& node, std::string_view name) {
    return attr_text(node.attributes, name);
}

std::optional<double> number_attr(const NodeSpec& node, std::string_view name) {
    return attr_number(node.attributes, name);
}

// The user action an end line names: "Invalid user-initiated operation - Off-Hook", ...
struct Action {
    std::string_view attribute;
    std::string_view event;  // the event the controller must have armed
    std::string_view words;  // what the user did
};

std::optional<Action> action_of_line(std::string_view line) {
    constexpr std::string_view prefix = "Invalid user-initiated operation - ";
    if (!line.starts_with(prefix)) return std::nullopt;
    const std::string_view what = line.substr(prefix.size());
    if (what == "Off-Hook") return Action{kOffHook, "key/kd", "went off-hook"};
    if (what == "Flash-Hook 1") return Action{kFlash1, "key/kf", "flashed the hook (flash 1)"};
    if (what == "Flash-Hook 2") return Action{kFlash2, "key/kf", "flashed the hook (flash 2)"};
    if (what == "On-Hook") return Action{kOnHook, "key/ku", "hung up"};
    return std::nullopt;
}

class Explainer {
public:
    Explainer(const Scenario& scenario, const DryRunOutcome& outcome, const DryRunOptions& options)
        : scenario_(scenario), outcome_(outcome), options_(options) {
        for (std::size_t i = 0; i < scenario.nodes.size(); ++i) {
            const NodeSpec& node = scenario.nodes[i];
            index_[node.name] = static_cast<int>(i);
            const std::string_view own =
                node.model == kControllerModel ? "MGC IP Address" : "MG IP Address";
            if (auto address = text_attr(node, own)) address_owner_.emplace(*address, static_cast<int>(i));
        }
    }

    std::vector<std::string> explain() {
        const RunResult& r = outcome_.result;
        if (r.stopped_by_observer) return {};
        if (r.zero_time_loop) return kernel_ending(r);
        if (!r.ended_by_model) return summary();
        if (r.end_lines.empty()) return {};
        const EndLine& first = r.end_lines.front();
        const auto it = index_.find(first.node);
        if (it == index_.end()) return {};
        const int node = it->second;
        const double time = first.time;
        std::vector<std::string> texts;
        for (const EndLine& line : r.end_lines) {
            if (line.node == first.node) texts.push_back(line.text);
        }
        const Ending* ending = ending_of(r.end_lines);
        const std::string_view id = ending != nullptr ? ending->id : std::string_view{};
        for (const std::string& text : texts) {
            if (const auto action = action_of_line(text)) return user_action(node, time, *action);
        }
        const SeenMessage* trigger = last_arrival(node, time);
        if ((id == "mg.service-change-reply-id" || id == "mg.notify-reply-id") && trigger != nullptr) {
            if (const auto lines = not_a_controller(node, *trigger)) return *lines;
            if (const auto lines = unverifiable_id(node, time)) return *lines;
            if (id == "mg.notify-reply-id") return two_requests_in_one_tick(node, time);
        }
        if (trigger == nullptr || !is_model(node, kControllerModel)) return generic(node, time, ending);
        if (id == "mgc.busy") return busy(*trigger);
        if (id == "mgc.dialled-unknown") return dialled_nowhere(*trigger);
        if (id == "mgc.flash-without-waiting") return flash_without_waiting(*trigger);
        if (id == "mgc.answer-too-early" || id == "mgc.call-scenario") {
            if (const SeenMessage* answer = early_answer(time)) return answer_before_ringing(*answer, ending);
        }
        if (id == "mgc.unknown-gateway") return unknown_sender(*trigger);
        return generic(node, time, ending);
    }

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

    std::string tick_words(int node, long tick) const {
        return "tick " + std::to_string(tick) + ", " + at(tick_time(node, tick));
    }

    // The last message that reached `node` at `time`: the one whose arrival the model handled.
    const SeenMessage* last_arrival(int node, double time) const {
        const SeenMessage* found = nullptr;
        for (const SeenMessage& m : outcome_.messages) {
            if (m.to == node && std::fabs(m.arrived - time) < 1e-9) found = &m;
        }
        return found;
    }

    // When the gateway's ServiceChange was answered, if it was.
    struct Registration {
        std::optional<double> sent;
        std::optional<double> answered;
    };
    static Registration registration_in(const std::vector<SeenMessage>& messages, int node) {
        Registration r;
        std::string transaction;
        for (const SeenMessage& m : messages) {
            if (!r.sent && m.from == node && !m.reply && m.command == "ServiceChange") {
                r.sent = m.sent;
                transaction = m.transaction;
            } else if (r.sent && !r.answered && m.to == node && m.reply &&
                       m.transaction == transaction) {
                r.answered = m.arrived;
            }
        }
        return r;
    }

    // What the controller had done for `node` by `time`: its registration and the commands that
    // reached it, newest last.
    std::string controller_record(int node, double time) const {
        std::string text;
        const Registration reg = registration_in(outcome_.messages, node);
        if (reg.answered && *reg.answered <= time) {
            text = "registered " + name(node) + " (ServiceChange answered at " + at(*reg.answered) + ")";
        }
        std::vector<std::string> commands;
        for (const SeenMessage& m : outcome_.messages) {
            if (m.to != node || m.reply || m.arrived > time || m.command.empty() || m.from < 0 ||
                !is_model(m.from, kControllerModel)) {
                continue;
            }
            std::string c = m.command + " " + m.transaction;
            if (m.events_descriptor) c += " (arms " + (m.events.empty() ? std::string("no event") : m.events) + ")";
            if (m.ring) c += " (ringing)";
            commands.push_back(c + " at " + at(m.arrived));
        }
        if (!commands.empty()) {
            const std::size_t shown = std::min<std::size_t>(commands.size(), 4);
            text += std::string(text.empty() ? "" : "; ") + "sent it " +
                    (commands.size() > shown ? "... " : "");
            for (std::size_t i = commands.size() - shown; i < commands.size(); ++i) {
                text += commands[i] + (i + 1 < commands.size() ? ", " : "");
            }
        }
        return text.empty() ? "done nothing for " + name(node) : text;
    }

    // The events armed at `node` just after `time`: the Events descriptor of the last command
    // that set them.
    static std::optional<const SeenMessage*> arming_before(const std::vector<SeenMessage>& messages,
                                                           int node, double time) {
        const SeenMessage* last = nullptr;
        for (const SeenMessage& m : messages) {
            if (m.to == node && !m.reply && m.events_descriptor && m.arrived <= time) last = &m;
        }
        if (last == nullptr) return std::nullopt;
        return last;
    }

    // The first command after `time` that arms `event` at `node`.
    static const SeenMessage* arming_after(const std::vector<SeenMessage>& messages, int node,
                                           double time, std::string_view event) {
        for (const SeenMessage& m : messages) {
            if (m.to == node && !m.reply && m.events_descriptor && m.arrived > time &&
                m.events.find(event) != std::string::npos) {
                return &m;
            }
        }
        return nullptr;
    }

    // Further dry runs with `attribute` of `node` at the ticks after `from_tick`: the first tick
    // at which the run gets past the action (it runs to its end, or ends for another reason more
    // than `settle` ticks later), with that run's outcome.
    struct Found {
        long tick = 0;
        DryRunOutcome outcome;
    };
    std::optional<Found> earliest_tick(int node, std::string_view attribute, long from_tick,
                                       long settle) {
        const auto start = std::chrono::steady_clock::now();
        const long last = static_cast<long>(std::floor(scenario_.duration / interval(node) + 1e-9));
        std::set<std::string> original;
        for (const EndLine& l : outcome_.result.end_lines) original.insert(l.text);
        // A tick whose consequences would fall after the end of the run proves nothing.
        for (long tick = from_tick + 1; tick + settle <= last && tick <= from_tick + kMaxSearchRuns;
             ++tick) {
            const double spent =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (options_.budget_seconds > 0.0 && spent > options_.budget_seconds) {
                searched_out_ = true;
                return std::nullopt;
            }
            Scenario moved = scenario_;
            moved.nodes[static_cast<std::size_t>(node)].attributes[std::string(attribute)] =
                std::int64_t{tick};
            DryRunOptions options = options_;
            options.progress = false;
            DryRunOutcome o = dry_run(moved, options);
            const RunResult& r = o.result;
            if (r.stopped_by_observer) continue;
            bool same = !r.end_lines.empty();
            for (const EndLine& l : r.end_lines) same = same && original.contains(l.text);
            // An answer too early ends the set-up one way or another, by how far it is too early.
            const Ending* now = ending_of(r.end_lines);
            const Ending* was = ending_of(outcome_.result.end_lines);
            const auto answer_family = [](const Ending* e) {
                return e != nullptr && (e->id == "mgc.answer-too-early" || e->id == "mgc.call-scenario");
            };
            same = same || (answer_family(now) && answer_family(was));
            const bool past = !r.ended_by_model ||
                              (!same && r.sim_time >= tick_time(node, tick + settle));
            if (past) return Found{tick, std::move(o)};
        }
        return std::nullopt;
    }

    void add_earliest(std::vector<std::string>& out, int node, std::string_view attribute,
                      long tick, long settle, const std::function<std::string(const Found&)>& why) {
        const NodeSpec& spec = node_spec(node);
        const std::string subject = written(spec, attribute);
        // Nothing after `tick` changes what happened before it: a queue that waits for good on a
        // command sent by then waits in every run with the action later.
        if (const auto stall = queue_stall(scenario_, outcome_, tick_time(node, tick)); stall && stall->forever) {
            out.push_back("  " + subject + ": no later " + key_of(spec, attribute) +
                          " can work: the controller's queue waits for good on " + stall->command + " " +
                          stall->transaction + ", sent before it; the search for an earliest working "
                          "time stops here.");
            return;
        }
        const auto found = earliest_tick(node, attribute, tick, settle);
        if (!found) {
            out.push_back(searched_out_
                              ? "  " + subject + ": earliest working time not found within the budget of "
                                "the dry runs."
                              : "  " + subject + ": no later " + key_of(spec, attribute) +
                                    " up to the end of the run works; moving it alone does not help.");
            return;
        }
        std::string line = "  " + subject + " is too early; earliest working: " +
                           written_as(spec, attribute, found->tick) + ", checked by a dry run";
        const RunResult& r = found->outcome.result;
        if (r.ended_by_model && !r.end_lines.empty()) {
            line += "; that run then ends at " + at(r.end_lines.front().time) + " for another reason (" +
                    r.end_lines.back().text + ")";
        }
        out.push_back(line + ".");
        if (why) {
            if (const std::string reason = why(*found); !reason.empty()) out.push_back("  " + reason);
        }
    }

    std::string header(int node, long tick, std::string_view attribute, std::string_view words) {
        return "explanation: " + name(node) + "'s user " + std::string(words) + " at " +
               tick_words(node, tick) + " (" + written(node_spec(node), attribute) + ").";
    }

    // A hook action the controller had not armed.
    std::vector<std::string> user_action(int node, double time, const Action& action) {
        const long tick = tick_at(node, time);
        std::vector<std::string> out{header(node, tick, action.attribute, action.words)};
        const Registration reg = registration_in(outcome_.messages, node);
        if (!reg.answered || *reg.answered > time) {
            out.push_back("  " + name(node) + " was not registered: " + not_registered_reason(node, reg, time));
            add_registration_fix(out, node, time);
            out.push_back("  A gateway's user can act only on the events its controller has armed, and "
                          "the controller arms them only on a registered gateway.");
            return out;
        }
        out.push_back("  By then the controller had " + controller_record(node, time) + ".");
        const auto armed = arming_before(outcome_.messages, node, time);
        const std::string armed_text =
            armed ? ((*armed)->events.empty() ? std::string("no event") : (*armed)->events) +
                        " (armed by " + (*armed)->command + " " + (*armed)->transaction + ")"
                  : std::string("nothing");
        out.push_back("  It had not armed " + std::string(action.event) + " on " + name(node) +
                      ": the armed events were " + armed_text +
                      ". An action whose event is not armed ends the run.");
        if (const auto stall = queue_stall(scenario_, outcome_, time); stall && stall->forever) {
            out.push_back("  Cause: " + describe_stall(scenario_, *stall));
            if (!stall->fix.empty()) out.push_back("  Fix: " + stall->fix);
        }
        add_earliest(out, node, action.attribute, tick, 1, [&](const Found& f) {
            const SeenMessage* m = arming_after(f.outcome.messages, node, time, action.event);
            if (m == nullptr) return std::string();
            return m->command + " " + m->transaction + ", which arms " + std::string(action.event) +
                   ", reaches " + name(node) + " at " + at(m->arrived) +
                   "; the gateway's first tick after it is the first that works.";
        });
        return out;
    }

    // The fix for a registration that was lost on its way (the request or its reply).
    void add_registration_fix(std::vector<std::string>& out, int node, double time) const {
        const std::uint32_t own = parse_dotted(text_attr(node_spec(node), "MG IP Address").value_or(""));
        for (const LostMessage& l : outcome_.lost) {
            const bool request = l.from == node && l.command == "ServiceChange";
            const bool reply = l.reply && l.dest_address == own;
            if (l.sent > time || !(request || reply)) continue;
            if (const std::string fix = fix_for_lost(scenario_, l); !fix.empty()) {
                out.push_back("  Fix: " + fix + " No time works until " + name(node) + " registers.");
            }
            return;
        }
    }

    std::string not_registered_reason(int node, const Registration& reg, double time) const {
        const auto mgc = text_attr(node_spec(node), "MGC IP Address").value_or("");
        std::string why = reg.sent ? "its ServiceChange (sent at " + at(*reg.sent) + ") had no reply by " + at(time)
                                   : "it had sent no ServiceChange by " + at(time);
        for (const LostMessage& l : outcome_.lost) {
            if (l.from != node || l.reply || l.command != "ServiceChange" || l.sent > time) continue;
            why = "its ServiceChange (sent at " + at(l.sent) + ") never reached the controller: " +
                  why_lost(scenario_, l);
            break;
        }
        const std::string own = text_attr(node_spec(node), "MG IP Address").value_or("");
        for (const LostMessage& l : outcome_.lost) {
            if (!l.reply || l.sent > time || l.from < 0 || !is_model(l.from, kControllerModel) ||
                l.dest_address != parse_dotted(own)) {
                continue;
            }
            why += ": the controller's reply (sent at " + at(l.sent) + ") never reached it: " +
                   why_lost(scenario_, l);
            break;
        }
        const auto owner = address_owner_.find(mgc);
        if (owner == address_owner_.end()) {
            why += "; its \"MGC IP Address\" " + mgc + " is the address of no node of the scenario";
        } else if (!is_model(owner->second, kControllerModel)) {
            why += "; its \"MGC IP Address\" " + mgc + " is the address of " + name(owner->second) + " (" +
                   node_spec(owner->second).model + "), not of a controller";
        }
        std::string controllers;
        for (const NodeSpec& n : scenario_.nodes) {
            if (n.model != kControllerModel) continue;
            controllers += (controllers.empty() ? "" : ", ") + n.name + " has " +
                           text_attr(n, "MGC IP Address").value_or("no address");
        }
        if (!controllers.empty()) why += " (" + controllers + ")";
        return why + ".";
    }

    // A gateway that received a request from another gateway, taken for its controller's reply.
    std::optional<std::vector<std::string>> not_a_controller(int node, const SeenMessage& trigger) const {
        if (trigger.from < 0 || !is_model(trigger.from, kGatewayModel)) return std::nullopt;
        const int sender = trigger.from;
        const auto mgc = text_attr(node_spec(sender), "MGC IP Address").value_or("");
        return std::vector<std::string>{
            "explanation: " + name(node) + " received " + trigger.command + " " + trigger.transaction +
                " from " + name(sender) + " at " + at(trigger.arrived) + ", a gateway, not its controller.",
            "  " + name(sender) + "'s \"MGC IP Address\" " + mgc + " is the address of " + name(node) +
                ": every request " + name(sender) + " sends goes there. Set it to the controller's address" +
                controllers_list() + "; no time works until then."};
    }

    std::string controllers_list() const {
        std::string list;
        for (const NodeSpec& n : scenario_.nodes) {
            if (n.model != kControllerModel) continue;
            list += (list.empty() ? " (" : ", ") + n.name + ": " +
                    text_attr(n, "MGC IP Address").value_or("no address");
        }
        return list.empty() ? " (the scenario has no megaco_mgc_node)" : list + ")";
    }

    // Two requests of one gateway in one tick: the second reply does not match.
    std::vector<std::string> two_requests_in_one_tick(int node, double time) {
        std::vector<const SeenMessage*> requests;
        for (const SeenMessage& m : outcome_.messages) {
            if (m.from == node && !m.reply && m.sent <= time) requests.push_back(&m);
        }
        const SeenMessage* first = nullptr;
        const SeenMessage* second = nullptr;
        for (std::size_t i = 1; i < requests.size(); ++i) {
            if (std::fabs(requests[i]->sent - requests[i - 1]->sent) < 1e-9) {
                first = requests[i - 1];
                second = requests[i];
            }
        }
        if (first == nullptr) return generic(node, time, nullptr);
        const long tick = tick_at(node, first->sent);
        std::string_view attribute = kOnHook;
        std::string_view words = "hung up";
        if (second->observed_event == "key/kf") {
            attribute = number_attr(node_spec(node), kFlash2) == static_cast<double>(tick) ? kFlash2 : kFlash1;
            words = "flashed the hook";
        } else if (second->observed_event == "key/kd") {
            attribute = kOffHook;
            words = "went off-hook";
        }
        std::vector<std::string> out{header(node, tick, attribute, words)};
        out.push_back("  In that tick " + name(node) + " sent two requests with the same transaction id " +
                      first->transaction + ": " + describe(*first) + " and " + describe(*second) +
                      ". The gateway advances its id when the first reply comes, so the second reply "
                      "(" + first->transaction + " again) does not match the id it expects and ends the run.");
        add_earliest(out, node, attribute, tick, 1, [&](const Found&) {
            for (const SeenMessage& m : outcome_.messages) {
                if (m.to == node && m.reply && m.transaction == first->transaction) {
                    return "The reply to " + first->command + " " + first->transaction + " reached " +
                           name(node) + " at " + at(m.arrived) + ".";
                }
            }
            return std::string();
        });
        return out;
    }

    static std::string describe(const SeenMessage& m) {
        if (!m.reply && m.command.empty()) return "a message that names no command";
        std::string text = m.reply ? "Reply " + m.transaction : m.command + " " + m.transaction;
        if (!m.observed_event.empty()) text += " (" + m.observed_event + ")";
        return text;
    }

    // The calls `node` was in at `time`: dialled by then and not yet released.
    std::vector<const CallRecord*> calls_of(int node, double time) const {
        std::vector<const CallRecord*> calls;
        for (const CallRecord& c : outcome_.calls) {
            if ((c.caller == node || c.callee == node) && c.dial_reported && *c.dial_reported <= time &&
                (!c.release_requested || *c.release_requested > time)) {
                calls.push_back(&c);
            }
        }
        return calls;
    }

    std::string calls_text(int node, double time) const {
        const auto calls = calls_of(node, time);
        if (calls.empty()) return "in no call";
        std::string text = calls.size() == 1 ? "in one call" : "in " + std::to_string(calls.size()) + " calls";
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const CallRecord& c = *calls[i];
            const int other = c.caller == node ? c.callee : c.caller;
            text += std::string(i == 0 ? " (" : "; ") + "with " + (other >= 0 ? name(other) : c.dialled) +
                    ", dialled at " + at(*c.dial_reported) +
                    (c.media_sendreceive && *c.media_sendreceive <= time ? ", set up at " + at(*c.media_sendreceive)
                                                                         : ", not yet set up");
        }
        return text + ")";
    }

    // The callee's Notify key/kd that came after a call to it was dialled and before its ringing.
    // The callee's Notify key/kd, sent by `time`, that answered a call before the ringing reached
    // it; failing that, the last one that answered a call not yet set up.
    const SeenMessage* early_answer(double time) const {
        if (const SeenMessage* m = answer_before_ring()) return m;
        if (const SeenMessage* m = answer_before_dial(time)) return m;
        const SeenMessage* found = nullptr;
        for (const CallRecord& c : outcome_.calls) {
            if (c.callee < 0 || !c.dial_reported) continue;
            for (const SeenMessage& m : outcome_.messages) {
                if (m.from == c.callee && !m.reply && m.observed_event == "key/kd" &&
                    m.sent >= *c.dial_reported && m.sent <= time &&
                    (!c.media_sendreceive || *c.media_sendreceive > m.sent) &&
                    (found == nullptr || m.sent > found->sent)) {
                    found = &m;
                }
            }
        }
        return found;
    }

    // A callee's off-hook that reached the controller before the call to it was dialled: the
    // controller takes it for a call of the callee's own. A callee is a gateway whose address
    // another gateway dials.
    const SeenMessage* answer_before_dial(double time) const {
        for (const SeenMessage& m : outcome_.messages) {
            if (m.reply || m.observed_event != "key/kd" || m.from < 0 || m.sent > time) continue;
            const std::string own = text_attr(node_spec(m.from), "MG IP Address").value_or("");
            for (std::size_t i = 0; i < scenario_.nodes.size(); ++i) {
                const NodeSpec& caller = scenario_.nodes[i];
                // A gateway that never dials has a dialled address that no one wrote.
                if (caller.model != kGatewayModel || static_cast<int>(i) == m.from ||
                    !caller.attribute_sources.contains("User Dial-Up IP Address") ||
                    text_attr(caller, "User Dial-Up IP Address") != own ||
                    number_attr(caller, kOffHook).value_or(0.0) <= 0.0) {
                    continue;
                }
                std::optional<double> dialled;
                for (const SeenMessage& d : outcome_.messages) {
                    if (d.from == static_cast<int>(i) && d.observed_event == "dd/ce" && d.dialled == own) {
                        dialled = d.arrived;
                        break;
                    }
                }
                if (!dialled || m.arrived < *dialled) return &m;
            }
        }
        return nullptr;
    }

    const SeenMessage* answer_before_ring() const {
        for (const CallRecord& c : outcome_.calls) {
            if (c.callee < 0 || !c.dial_reported) continue;
            std::optional<double> ring;
            for (const SeenMessage& m : outcome_.messages) {
                if (m.to == c.callee && !m.reply && m.ring && m.arrived > *c.dial_reported) {
                    ring = m.arrived;
                    break;
                }
            }
            for (const SeenMessage& m : outcome_.messages) {
                if (m.from == c.callee && !m.reply && m.observed_event == "key/kd" &&
                    m.sent >= *c.dial_reported && (!ring || m.sent < *ring)) {
                    return &m;
                }
            }
        }
        return nullptr;
    }

    int caller_of(const SeenMessage& trigger) const { return trigger.from; }

    std::vector<std::string> busy(const SeenMessage& trigger) {
        const int caller = caller_of(trigger);
        if (caller < 0) return generic(trigger.to, trigger.arrived, nullptr);
        const std::string callee = node_of_address(trigger.dialled);
        std::vector<std::string> out{
            "explanation: " + name(caller) + " dialled " + trigger.dialled + " (" + callee + ") at " +
            at(trigger.sent) + " (Notify " + trigger.transaction + " dd/ce), but " + callee +
            " had both of its lines in use: a gateway takes at most two calls (one waiting)."};
        if (const auto it = index_.find(callee); it != index_.end()) {
            // Just before the dial report, so that the refused call itself is not counted.
            out.push_back("  " + callee + " was " + calls_text(it->second, trigger.sent - 1e-9) + ".");
        }
        const long off_hook = static_cast<long>(number_attr(node_spec(caller), kOffHook).value_or(0));
        if (off_hook > 0) {
            out.push_back("  " + name(caller) + "'s user went off-hook at " + tick_words(caller, off_hook) +
                          " (" + written(node_spec(caller), kOffHook) + ").");
            add_earliest(out, caller, kOffHook, off_hook, 3, {});
        }
        return out;
    }

    std::vector<std::string> dialled_nowhere(const SeenMessage& trigger) const {
        const int caller = caller_of(trigger);
        std::vector<std::string> out;
        const std::string who = caller >= 0 ? name(caller) : "a gateway";
        out.push_back("explanation: " + who + " dialled " + trigger.dialled + " at " + at(trigger.sent) +
                      " (Notify " + trigger.transaction + " dd/ce, its \"User Dial-Up IP Address\"), "
                      "and the controller has no registered gateway with that address.");
        const std::string owner = node_of_address(trigger.dialled);
        if (!owner.empty() && is_model(index_.at(owner), kGatewayModel)) {
            const int o = index_.at(owner);
            out.push_back("  " + owner + " has that address but was not registered by then: " +
                          not_registered_reason(o, registration_in(outcome_.messages, o), trigger.arrived));
            add_registration_fix(out, o, trigger.arrived);
        } else {
            std::string gateways;
            for (const NodeSpec& n : scenario_.nodes) {
                if (n.model != kGatewayModel) continue;
                gateways += (gateways.empty() ? "" : ", ") + n.name + ": " +
                            text_attr(n, "MG IP Address").value_or("no address");
            }
            out.push_back("  No time works: set \"User Dial-Up IP Address\" to the \"MG IP Address\" of a "
                          "gateway (" + gateways + ").");
        }
        return out;
    }

    std::vector<std::string> flash_without_waiting(const SeenMessage& trigger) {
        const int node = trigger.from;
        if (node < 0) return generic(trigger.to, trigger.arrived, nullptr);
        const long tick = tick_at(node, trigger.sent);
        const std::string_view attribute =
            number_attr(node_spec(node), kFlash2) == static_cast<double>(tick) ? kFlash2 : kFlash1;
        std::vector<std::string> out{header(node, tick, attribute, "flashed the hook")};
        out.push_back("  A hook flash switches between two calls: it works only while a second call "
                      "waits at " + name(node) + " (its waiting tone has arrived). " + name(node) +
                      " was " + calls_text(node, trigger.sent) + " at " + at(trigger.sent) + ".");
        add_earliest(out, node, attribute, tick, 1, {});
        return out;
    }

    std::vector<std::string> answer_before_ringing(const SeenMessage& trigger, const Ending* ending) {
        const int node = trigger.from;
        if (node < 0) return generic(trigger.to, trigger.arrived, ending);
        const long tick = tick_at(node, trigger.sent);
        std::vector<std::string> out{header(node, tick, kOffHook, "went off-hook (answered)")};
        std::string caller;
        std::optional<double> dialled;
        for (const CallRecord& c : outcome_.calls) {
            if (c.callee == node && c.caller >= 0 && c.dial_reported && *c.dial_reported <= trigger.sent) {
                caller = name(c.caller);
                dialled = c.dial_reported;
            }
        }
        const SeenMessage* ring = nullptr;
        for (const SeenMessage& m : outcome_.messages) {
            if (m.to == node && !m.reply && m.ring && m.arrived <= trigger.sent && dialled && m.arrived > *dialled) {
                ring = &m;
            }
        }
        const std::string call = (caller.empty() ? std::string("A call") : caller + "'s call") + " to " + name(node);
        if (!dialled) {
            out.push_back("  The off-hook reached the controller at " + at(trigger.arrived) +
                          ", before any call to " + name(node) + " had been dialled: the controller took it "
                          "for a call of " + name(node) + "'s own (dial tone, then a dial), and the "
                          "call set-ups that followed clashed.");
        } else if (ring == nullptr) {
            out.push_back("  " + call + " was being set up, but " + name(node) +
                          " was not ringing yet: by then the controller had " +
                          controller_record(node, trigger.sent) +
                          ". Answering before the ringing arrives ends the run.");
        } else {
            out.push_back("  " + call + " was still being set up: the ringing had reached " + name(node) +
                          " at " + at(ring->arrived) + ", but the controller had not finished the set-up "
                          "on both sides when the answer reached it (" + at(trigger.arrived) +
                          "). Answering before the set-up completes ends the run.");
        }

        add_earliest(out, node, kOffHook, tick, 1, [&](const Found& f) {
            for (const SeenMessage& m : f.outcome.messages) {
                if (m.to == node && !m.reply && m.ring && m.arrived > trigger.sent) {
                    return m.command + " " + m.transaction + " with the ringing reaches " + name(node) +
                           " at " + at(m.arrived) + "; its first tick after that is the first that works.";
                }
            }
            return std::string();
        });
        return out;
    }

    // A request from a node the controller never registered.
    std::vector<std::string> unknown_sender(const SeenMessage& trigger) const {
        if (trigger.from < 0) return generic(trigger.to, trigger.arrived, nullptr);
        const int sender = trigger.from;
        std::vector<std::string> out{"explanation: the controller received " + describe(trigger) +
                                     " from " + name(sender) + " (sent at " + at(trigger.sent) +
                                     ") and has no record of that gateway."};
        const Registration reg = registration_in(outcome_.messages, sender);
        if (reg.answered) {
            out.push_back("  " + name(sender) + " registered at " + at(*reg.answered) +
                          ", but under another address than the one its request names.");
        } else {
            out.push_back("  " + name(sender) + " never registered: " +
                          (reg.sent ? "its ServiceChange (sent at " + at(*reg.sent) + ") had no reply"
                                    : std::string("no ServiceChange from it reached the controller")) +
                          ". A gateway sends requests only after its ServiceChange is answered; no time works "
                          "until it registers first.");
        }
        return out;
    }

    std::vector<std::string> generic(int node, double time, const Ending* ending) const {
        std::string text = "explanation: " + name(node) + " ended the run at " + at(time);
        if (const SeenMessage* m = last_arrival(node, time)) {
            text += " while handling " + describe(*m) + " from " + (m->from >= 0 ? name(m->from) : "?") +
                    " (sent at " + at(m->sent) + ")";
        }
        if (!is_model(node, kControllerModel) && !is_model(node, "megaco_hub_node") &&
            ending != nullptr && ending->source != EndingSource::Kernel) {
            text += "; by then the controller had " + controller_record(node, time);
        }
        std::vector<std::string> out{text + "."};
        if (ending != nullptr) {
            out.push_back("  Cause: " + std::string(ending->cause));
            out.push_back("  Fix: " + std::string(ending->fix));
        }
        if (const auto stall = queue_stall(scenario_, outcome_, time); stall && stall->forever) {
            out.push_back("  Meanwhile: " + describe_stall(scenario_, *stall));
        }
        return out;
    }

    // The kernel's own ending (a zero-time loop): its line, cause and fix.
    std::vector<std::string> kernel_ending(const RunResult& r) const {
        const Ending* ending = ending_of(r.end_lines);
        std::vector<std::string> out{"explanation: the kernel ended the run at " + at(r.sim_time) +
                                     (r.end_lines.empty() ? std::string() : ": " + r.end_lines.back().text) +
                                     "."};
        if (ending != nullptr) {
            out.push_back("  Cause: " + std::string(ending->cause));
            out.push_back("  Fix: " + std::string(ending->fix));
        }
        return out;
    }

    // A gateway whose transaction id grew to ten digits cannot read the reply to its request.
    std::optional<std::vector<std::string>> unverifiable_id(int node, double time) const {
        const auto id = number_attr(node_spec(node), "MG Transaction ID");
        if (!id) return std::nullopt;
        std::size_t requests = 0;
        for (const SeenMessage& m : outcome_.messages) {
            if (m.from == node && !m.reply && m.sent <= time) ++requests;
        }
        const double current = *id + static_cast<double>(requests > 0 ? requests - 1 : 0);
        if (current < 1e9) return std::nullopt;
        return std::vector<std::string>{
            "explanation: " + name(node) + " could not verify the reply to its request at " + at(time) +
                ": its transaction id had reached " + std::to_string(static_cast<long long>(current)) +
                ", ten digits, and the gateway reads a reply's id into nine characters.",
            "  Fix: " + written(node_spec(node), "MG Transaction ID") +
                " is too large; give \"MG Transaction ID\" a value of at most 999999994 (nine digits "
                "for each of its requests in a run)."};
    }

    // After a normal end: registrations and calls.
    std::vector<std::string> summary() const {
        std::size_t gateways = 0;
        std::size_t registered = 0;
        std::optional<double> last_registration;
        for (std::size_t i = 0; i < scenario_.nodes.size(); ++i) {
            if (scenario_.nodes[i].model != kGatewayModel) continue;
            ++gateways;
            const Registration r = registration_in(outcome_.messages, static_cast<int>(i));
            if (r.answered) {
                ++registered;
                last_registration = std::max(last_registration.value_or(0.0), *r.answered);
            }
        }
        std::string text = "summary: the dry run ended normally at " + at(outcome_.result.sim_time) + ". ";
        if (gateways > 0) {
            text += std::to_string(registered) + " of " + std::to_string(gateways) + " gateway" +
                    (gateways == 1 ? "" : "s") + " registered" +
                    (last_registration ? " (the last at " + at(*last_registration) + ")" : "") + ". ";
        }
        const auto& calls = outcome_.calls;
        if (gateways == 0 && calls.empty()) return {text.substr(0, text.size() - 1)};
        std::size_t set_up = 0;
        std::size_t released = 0;
        for (const CallRecord& c : calls) {
            set_up += c.media_sendreceive ? 1 : 0;
            released += c.release_requested ? 1 : 0;
        }
        text += std::to_string(calls.size()) + (calls.size() == 1 ? " call" : " calls") + " dialled, " +
                std::to_string(set_up) + " set up, " + std::to_string(released) + " released";
        constexpr std::size_t kShown = 8;
        for (std::size_t i = 0; i < calls.size() && i < kShown; ++i) {
            const CallRecord& c = calls[i];
            text += std::string(i == 0 ? ": " : "; ") + (c.caller >= 0 ? name(c.caller) : "?") + " to " +
                    (c.callee >= 0 ? name(c.callee) : c.dialled);
            if (c.dial_reported) text += " dialled at " + at(*c.dial_reported);
            text += c.media_sendreceive ? ", set up at " + at(*c.media_sendreceive) : ", never set up";
            if (c.release_requested) {
                text += ", released at " + at(*c.release_requested);
                if (c.released_by >= 0) text += " (" + name(c.released_by) + " hung up)";
            } else {
                text += ", still up at the end";
            }
        }
        if (calls.size() > kShown) text += "; and " + std::to_string(calls.size() - kShown) + " more";
        return {text + "."};
    }

    const Scenario& scenario_;
    const DryRunOutcome& outcome_;
    const DryRunOptions& options_;
    std::map<std::string, int, std::less<>> index_;
    std::map<std::string, int, std::less<>> address_owner_;
    bool searched_out_ = false;
};

}  // namespace

std::vector<std::string> explain_dry_run(const Scenario& scenario, const DryRunOutcome& outcome,
                                         const DryRunOptions& options) {
    return Explainer(scenario, outcome, options).explain();
}

}  // namespace kv::report

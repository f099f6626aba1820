// Explanations of how the dry run ended, in terms a newcomer can act on.
//
// An ending is recognised by its id in the catalogue of endings and placed by the dry run's
// record: the user action at the gateway's tick, or the message whose arrival made the
// controller give up. Where moving the user's action would help, further dry runs with the action
// at later ticks find the earliest tick that works; where no time can work (a dialled address no
// gateway has, a controller address that is no controller's, a controller queue that waits for
// good) the explanation names the fix.
#include <algorithm>
#include <chrono>
#include <set>

#include "report/dry_run_explainer.h"
#include "report/dry_run_queue.h"
#include "scenario/attribute_words.h"

namespace kv::report::explain {

// Turns the outcome of a dry run into lines of explanation. explain() picks one handler from the
// kind of ending, the node that ended the run and the last message to reach it; a handler
// returning an optional may decline, and generic() takes what is left. Handlers read the recorded
// messages and losses, and those for a mistimed user action go on through add_earliest to
// earliest_tick, which repeats the run with the action moved. That search leaves its reason for
// giving up in blocked_ and searched_out_, which add_earliest reads afterwards.
std::vector<std::string> Explainer::explain() {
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
    const Ending* ending = ending_of(r.end_lines);
    const std::string_view id = ending != nullptr ? ending->id : std::string_view{};
    // A user action starts at a tick and not with a message, so it is handled before a triggering
    // arrival is looked for.
    if (const auto action = action_of(ending)) return user_action(node, time, *action);
    const SeenMessage* trigger = last_arrival(node, time);
    // The order matters: a wrong controller address or an overlong id explains the mismatch by
    // itself, so two requests in one tick is concluded only after both decline, and only for
    // Notify. A ServiceChange ending that both decline goes on to the checks below.
    if ((id == "mg.service-change-reply-id" || id == "mg.notify-reply-id") && trigger != nullptr) {
        if (const auto lines = not_a_controller(node, *trigger)) return *lines;
        if (const auto lines = unverifiable_id(node, time)) return *lines;
        if (id == "mg.notify-reply-id") return two_requests_in_one_tick(node, time);
    }
    // The controller cases below dereference trigger, so an ending without an arrival must leave
    // here.
    if (trigger == nullptr || !is_model(node, kControllerModel)) return generic(node, time, ending);
    if (id == "mgc.busy") return busy(*trigger);
    if (id == "mgc.dialled-unknown") return dialled_nowhere(*trigger);
    if (id == "mgc.flash-without-waiting") return flash_without_waiting(*trigger);
    if (id == "mgc.answer-too-early" || id == "mgc.call-scenario") {
        // Without an early answer in the record these two endings fall through to generic().
        if (const SeenMessage* answer = early_answer(time)) return answer_before_ringing(*answer, ending);
    }
    if (id == "mgc.unknown-gateway") return unknown_sender(*trigger);
    return generic(node, time, ending);
}

std::string Explainer::tick_words(int node, long tick) const {
    return "tick " + std::to_string(tick) + ", " + at(tick_time(node, tick));
}

// Finds the message that arrived at this node at the given time, within a nanosecond to absorb
// rounding. When several arrived together, the last one recorded wins; null when there is none.
const SeenMessage* Explainer::last_arrival(int node, double time) const {
    const SeenMessage* found = nullptr;
    for (const SeenMessage& m : outcome_.messages) {
        if (m.to == node && std::fabs(m.arrived - time) < 1e-9) found = &m;
    }
    return found;
}

// Pairs the node's first ServiceChange request with the first later reply that carries the same
// transaction. Further requests and replies to other transactions are ignored, so sent without
// answered means the first request stayed open. It takes the messages as a parameter and uses no
// other run data.
Explainer::Registration Explainer::registration_in(const std::vector<SeenMessage>& messages, int node) {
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

// Builds a phrase to follow "the controller had": the registration if it was answered by then, the
// commands that had arrived by then, or "done nothing for" the node when there is neither.
std::string Explainer::controller_record(int node, double time) const {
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
        // Only the latest four commands are named, with "... " marking the cut. With six commands
        // the loop starts at index 2 and prints the third to the sixth.
        const std::size_t shown = std::min<std::size_t>(commands.size(), 4);
        text += std::string(text.empty() ? "" : "; ") + "sent it " +
                (commands.size() > shown ? "... " : "");
        for (std::size_t i = commands.size() - shown; i < commands.size(); ++i) {
            text += commands[i] + (i + 1 < commands.size() ? ", " : "");
        }
    }
    return text.empty() ? "done nothing for " + name(node) : text;
}

// The last command with an Events descriptor decides what is armed, even one that arms no event,
// so an empty list must not be skipped. The pointer in the result is never null and points into
// the vector passed in, which must outlive it.
std::optional<const SeenMessage*> Explainer::arming_before(const std::vector<SeenMessage>& messages,
                                                       int node, double time) {
    const SeenMessage* last = nullptr;
    for (const SeenMessage& m : messages) {
        if (m.to == node && !m.reply && m.events_descriptor && m.arrived <= time) last = &m;
    }
    if (last == nullptr) return std::nullopt;
    return last;
}

// Looks strictly after the given time for the first command that arms the event. The name is
// sought as a substring, since events may list several, such as "key/ku, key/kf". The result
// points into the caller's vector.
const SeenMessage* Explainer::arming_after(const std::vector<SeenMessage>& messages, int node,
                                       double time, std::string_view event) {
    for (const SeenMessage& m : messages) {
        if (m.to == node && !m.reply && m.events_descriptor && m.arrived > time &&
            m.events.find(event) != std::string::npos) {
            return &m;
        }
    }
    return nullptr;
}

// Tries the ticks after from_tick one at a time, each with a full dry run, and returns the first
// that gets past the original ending along with that run's outcome. Nothing found has three forms:
// searched_out_ is set when the budget ran out, blocked_ when an earlier ending makes later ticks
// pointless, and neither when the ticks were used up.
std::optional<Explainer::Found> Explainer::earliest_tick(int node, std::string_view attribute, long from_tick,
                                   long settle) {
    const auto start = std::chrono::steady_clock::now();
    // The small addend keeps a whole number of ticks from being rounded down: 0.3 / 0.1 is
    // slightly below 3 in doubles and would otherwise give 2.
    const long last = static_cast<long>(std::floor(scenario_.duration / interval(node) + 1e-9));
    std::set<std::string> original;
    for (const EndLine& l : outcome_.result.end_lines) original.insert(l.text);
    // A tick whose consequences would fall after the end of the run proves nothing.
    for (long tick = from_tick + 1; tick + settle <= last && tick <= from_tick + kMaxSearchRuns;
         ++tick) {
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The budget is checked between runs, and each run has the same budget of its own, so the
        // search can overrun by about the length of one run.
        if (options_.budget_seconds > 0.0 && spent > options_.budget_seconds) {
            searched_out_ = true;
            return std::nullopt;
        }
        // Each attempt changes a fresh copy, so the user's scenario and the other attributes stay
        // as they were.
        Scenario moved = scenario_;
        moved.nodes[static_cast<std::size_t>(node)].attributes[std::string(attribute)] =
            std::int64_t{tick};
        DryRunOptions options = options_;
        options.progress = false;
        DryRunOutcome o = dry_run(moved, options);
        const RunResult& r = o.result;
        // A run cut short by an observer shows neither success nor failure, so the next tick is
        // tried.
        if (r.stopped_by_observer) continue;
        // The ending is the same when each of its lines also occurred in the original run. A run
        // with no end lines is never the same by this test.
        bool same = !r.end_lines.empty();
        for (const EndLine& l : r.end_lines) same = same && original.contains(l.text);
        // An answer too early ends the set-up one way or another, by how far it is too early.
        const Ending* now = ending_of(r.end_lines);
        const Ending* was = ending_of(outcome_.result.end_lines);
        const auto answer_family = [](const Ending* e) {
            return e != nullptr && (e->id == "mgc.answer-too-early" || e->id == "mgc.call-scenario");
        };
        same = same || (answer_family(now) && answer_family(was));
        // A different ending counts as progress only once the action has had time to take effect.
        // With tick 12 and settle 1, one at or after the time of tick 13 passes, while an earlier
        // one does not.
        const bool past = !r.ended_by_model ||
                          (!same && r.sim_time >= tick_time(node, tick + settle));
        // The outcome goes along with the tick so that the caller can explain from that run's
        // messages why it works.
        if (past) return Found{tick, std::move(o)};
        // Up to the action's tick the run is the run without the action: one that ends before
        // it ends there with the action at any later tick too.
        if (r.ended_by_model && !r.end_lines.empty() && r.sim_time < tick_time(node, tick) - 1e-9) {
            const Ending* ending = ending_of(r.end_lines);
            blocked_ = r.end_lines.front();
            if (ending != nullptr) {
                // The first end line stands in until a line that identifies the catalogued ending
                // replaces it, so the text quoted later is the one that tells what went wrong.
                for (const EndLine& l : r.end_lines) {
                    if (ending_of_line(l.text) == ending) blocked_ = l;
                }
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Appends the verdict on moving the action: hopeless because of the queue, blocked by an earlier
// ending, not found, or the earliest working tick. Only the last can add a second line, from why,
// which may be an empty function or return an empty string to add nothing.
void Explainer::add_earliest(std::vector<std::string>& out, int node, std::string_view attribute,
                  long tick, long settle, const std::function<std::string(const Found&)>& why) {
    const NodeSpec& acting = node_spec(node);
    const std::string subject = written(acting, attribute);
    // Nothing after `tick` changes what happened before it: a queue that waits for good on a
    // command sent by then waits in every run with the action later.
    if (const auto stall = queue_stall(scenario_, outcome_, tick_time(node, tick)); stall && stall->forever) {
        out.push_back("  " + subject + ": no later " + key_of(acting, attribute) +
                      " can work: the controller's queue waits for good on " + stall->command + " " +
                      stall->transaction + ", sent before it; the search for an earliest working "
                      "time stops here.");
        return;
    }
    // This call must come before blocked_ and searched_out_ are read, since it is what sets them.
    const auto found = earliest_tick(node, attribute, tick, settle);
    if (!found && blocked_) {
        out.push_back("  " + subject + ": no later " + key_of(acting, attribute) +
                      " can work: with it later, the run ends first at " + at(blocked_->time) + " (" +
                      blocked_->node + ": " + blocked_->text +
                      "), before the action, which moving it does not change; the search for an "
                      "earliest working time stops here.");
        return;
    }
    if (!found) {
        out.push_back(searched_out_
                          ? "  " + subject + ": earliest working time not found within the budget of "
                            "the dry runs."
                          : "  " + subject + ": no later " + key_of(acting, attribute) +
                                " up to the end of the run works; moving it alone does not help.");
        return;
    }
    std::string line = "  " + subject + " is too early; earliest working: " +
                       written_as(acting, attribute, found->tick) + ", checked by a dry run";
    const RunResult& r = found->outcome.result;
    // A working tick only gets past the original ending. If the new run still ends early, the line
    // says so, or the user would take the scenario as fixed.
    if (r.ended_by_model && !r.end_lines.empty()) {
        line += "; that run then ends at " + at(r.end_lines.front().time) + " for another reason (" +
                r.end_lines.back().text + ")";
    }
    out.push_back(line + ".");
    if (why) {
        if (const std::string reason = why(*found); !reason.empty()) out.push_back("  " + reason);
    }
}

std::string Explainer::header(int node, long tick, std::string_view attribute, std::string_view words) {
    return "explanation: " + name(node) + "'s user " + std::string(words) + " at " +
           tick_words(node, tick) + " (" + written(node_spec(node), attribute) + ").";
}

// Separates two causes. A gateway not registered by the time of the action needs its registration
// repaired, so no search is made; a registered one acted before its event was armed, and
// add_earliest looks for a later tick.
std::vector<std::string> Explainer::user_action(int node, double time, const Action& action) {
    const long tick = tick_at(node, time);
    std::vector<std::string> out{header(node, tick, action.attribute, action.words)};
    const Registration reg = registration_in(outcome_.messages, node);
    // A reply that arrived after the action helps no more than one that never came, so both count
    // as not registered.
    if (!reg.answered || *reg.answered > time) {
        out.push_back("  " + name(node) + " was not registered: " + not_registered_reason(node, reg, time));
        add_registration_fix(out, node, time);
        out.push_back("  A gateway's user can act only on the events its controller has armed, and "
                      "the controller arms them only on a registered gateway.");
        return out;
    }
    out.push_back("  By then the controller had " + controller_record(node, time) + ".");
    const auto armed = arming_before(outcome_.messages, node, time);
    // Three cases are told apart: a command that armed some events, a command that armed none, and
    // no arming command at all.
    const std::string armed_text =
        armed ? ((*armed)->events.empty() ? std::string("no event") : (*armed)->events) +
                    " (armed by " + (*armed)->command + " " + (*armed)->transaction + ")"
              : std::string("nothing");
    out.push_back("  It had not armed " + std::string(action.event) + " on " + name(node) +
                  ": the armed events were " + armed_text +
                  ". An action whose event is not armed ends the run.");
    // A queue that waits for good is the cause behind the missing arming, so it is named before
    // the search result, which will then report that no later tick can work.
    if (const auto stall = queue_stall(scenario_, outcome_, time); stall && stall->forever) {
        out.push_back("  Cause: " + describe_stall(scenario_, *stall));
        if (!stall->fix.empty()) out.push_back("  Fix: " + stall->fix);
    }
    add_earliest(out, node, action.attribute, tick, 1, [&](const Found& f) {
        // The arming command is looked up in the successful run but after the original action's
        // time, so it is one that came too late for the user's first attempt. If there is none,
        // the empty string suppresses the line.
        const SeenMessage* m = arming_after(f.outcome.messages, node, time, action.event);
        if (m == nullptr) return std::string();
        return m->command + " " + m->transaction + ", which arms " + std::string(action.event) +
               ", reaches " + name(node) + " at " + at(m->arrived) +
               "; the gateway's first tick after it is the first that works.";
    });
    return out;
}

// Looks for the first loss, sent by the time of the action, of either the node's own ServiceChange
// or a reply addressed to it. Only that loss is considered: when it has no known fix, nothing is
// added and later losses are not tried.
void Explainer::add_registration_fix(std::vector<std::string>& out, int node, double time) const {
    const std::uint32_t own = parse_dotted(models::own_address(node_spec(node)).value_or(""));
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

// Builds one sentence in steps. It starts with the request unanswered or unsent, replaces that
// clause if the request was lost, then appends a lost controller reply, a controller address that
// belongs to the wrong node or to none, and the controllers' real addresses for comparison.
std::string Explainer::not_registered_reason(int node, const Registration& reg, double time) const {
    const auto mgc = text_attr(node_spec(node), attr::kControllerAddress).value_or("");
    std::string why = reg.sent ? "its ServiceChange (sent at " + at(*reg.sent) + ") had no reply by " + at(time)
                               : "it had sent no ServiceChange by " + at(time);
    for (const LostMessage& l : outcome_.lost) {
        if (l.from != node || l.reply || l.command != "ServiceChange" || l.sent > time) continue;
        // This replaces the opening clause instead of extending it: a request that never arrived
        // explains the missing reply. The first such loss is enough.
        why = "its ServiceChange (sent at " + at(l.sent) + ") never reached the controller: " +
              why_lost(scenario_, l);
        break;
    }
    const std::string own = models::own_address(node_spec(node)).value_or("");
    for (const LostMessage& l : outcome_.lost) {
        // A lost reply carries the controller as its sender, so the gateway is recognised by the
        // destination address.
        if (!l.reply || l.sent > time || l.from < 0 || !is_model(l.from, kControllerModel) ||
            l.dest_address != parse_dotted(own)) {
            continue;
        }
        why += ": the controller's reply (sent at " + at(l.sent) + ") never reached it: " +
               why_lost(scenario_, l);
        break;
    }
    // When the address does belong to a controller neither branch applies, and the sentence gains
    // nothing here.
    const auto owner = address_owner_.find(mgc);
    if (owner == address_owner_.end()) {
        why += "; its " + quoted(attr::kControllerAddress) + " " + mgc +
               " is the address of no node of the scenario";
    } else if (!is_model(owner->second, kControllerModel)) {
        why += "; its " + quoted(attr::kControllerAddress) + " " + mgc + " is the address of " +
               name(owner->second) + " (" +
               node_spec(owner->second).model + "), not of a controller";
    }
    std::string controllers;
    for (const NodeSpec& n : scenario_.nodes) {
        if (n.model != kControllerModel) continue;
        controllers += (controllers.empty() ? "" : ", ") + n.name + " has " +
                       text_attr(n, attr::kControllerAddress).value_or("no address");
    }
    if (!controllers.empty()) why += " (" + controllers + ")";
    return why + ".";
}

// Applies only when the message that ended the run came from another gateway, and returns nullopt
// otherwise. The node at fault is then the sender, whose controller address leads here, so the
// advice concerns its attribute and not the one of the node that ended the run.
std::optional<std::vector<std::string>> Explainer::not_a_controller(int node, const SeenMessage& trigger) const {
    if (trigger.from < 0 || !is_model(trigger.from, kGatewayModel)) return std::nullopt;
    const int sender = trigger.from;
    const auto mgc = text_attr(node_spec(sender), attr::kControllerAddress).value_or("");
    return std::vector<std::string>{
        "explanation: " + name(node) + " received " + trigger.command + " " + trigger.transaction +
            " from " + name(sender) + " at " + at(trigger.arrived) + ", a gateway, not its controller.",
        "  " + name(sender) + "'s " + quoted(attr::kControllerAddress) + " " + mgc +
            " is the address of " + name(node) +
            ": every request " + name(sender) + " sends goes there. Set it to the controller's address" +
            controllers_list() + "; no time works until then."};
}

// The opening bracket comes with the first controller, so an empty list means that none was found
// and the other text is returned.
std::string Explainer::controllers_list() const {
    std::string list;
    for (const NodeSpec& n : scenario_.nodes) {
        if (n.model != kControllerModel) continue;
        list += (list.empty() ? " (" : ", ") + n.name + ": " +
                text_attr(n, attr::kControllerAddress).value_or("no address");
    }
    return list.empty() ? " (the scenario has no " + std::string(kControllerModel) + ")"
                        : list + ")";
}

// Explains a Notify reply whose id doesn't match by finding two requests sent at the same time.
// The kind of the second request then tells which user action to move.
std::vector<std::string> Explainer::two_requests_in_one_tick(int node, double time) {
    std::vector<const SeenMessage*> requests;
    for (const SeenMessage& m : outcome_.messages) {
        if (m.from == node && !m.reply && m.sent <= time) requests.push_back(&m);
    }
    const SeenMessage* first = nullptr;
    const SeenMessage* second = nullptr;
    // Neighbours in the record are compared, and a later pair overwrites an earlier one, so the
    // pair closest to the ending is kept. Requests sent at 1.0, 2.0 and 2.0 give the second and
    // the third.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        if (std::fabs(requests[i]->sent - requests[i - 1]->sent) < 1e-9) {
            first = requests[i - 1];
            second = requests[i];
        }
    }
    // With no such pair the cause is unknown, and the null ending keeps generic() from printing a
    // cause or a fix.
    if (first == nullptr) return generic(node, time, nullptr);
    const long tick = tick_at(node, first->sent);
    std::string_view attribute = kOnHook;
    std::string_view words = "hung up";
    if (second->observed_event == "key/kf") {
        // Two attributes can hold a flash. The second is chosen only when its value equals this
        // tick; a missing one compares unequal and leaves the first.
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
    // The reason is taken from the original run, not from the one found: the arrival of the first
    // reply there shows how long the second action had to wait.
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

// Gives a short label for use inside a sentence, such as "Notify 7 (key/kd)" or "Reply 7". The
// observed event is added only when there is one.
std::string Explainer::describe(const SeenMessage& m) {
    if (!m.reply && m.command.empty()) return "a message that names no command";
    std::string text = m.reply ? "Reply " + m.transaction : m.command + " " + m.transaction;
    if (!m.observed_event.empty()) text += " (" + m.observed_event + ")";
    return text;
}

// The fallback for endings without a handler of their own. Each part is added only when it is
// known, so the least it says is which node ended the run and when.
std::vector<std::string> Explainer::generic(int node, double time, const Ending* ending) const {
    std::string text = "explanation: " + name(node) + " ended the run at " + at(time);
    if (const SeenMessage* m = last_arrival(node, time)) {
        text += " while handling " + describe(*m) + " from " + (m->from >= 0 ? name(m->from) : "?") +
                " (sent at " + at(m->sent) + ")";
    }
    // The controller's record is told from the side of a node it serves, so it is left out for
    // controllers, hubs and endings that come from the kernel.
    if (!is_model(node, kControllerModel) && !is_model(node, kHubModel) &&
        ending != nullptr && ending->source != EndingSource::Kernel) {
        text += "; by then the controller had " + controller_record(node, time);
    }
    std::vector<std::string> out{text + "."};
    if (ending != nullptr) {
        out.push_back("  Cause: " + std::string(ending->cause));
        out.push_back("  Fix: " + std::string(ending->fix));
    }
    // A queue stuck for good may not have caused this ending, so it is reported as "Meanwhile" and
    // not as the cause.
    if (const auto stall = queue_stall(scenario_, outcome_, time); stall && stall->forever) {
        out.push_back("  Meanwhile: " + describe_stall(scenario_, *stall));
    }
    return out;
}

// No node is blamed here, so the time comes from the run itself. The end lines may be empty, and
// the sentence then closes after the time.
std::vector<std::string> Explainer::kernel_ending(const RunResult& r) const {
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

// Works out the id the gateway had reached from its configured first id and the requests sent so
// far; nullopt when no id is configured or the id still has fewer than ten digits.
std::optional<std::vector<std::string>> Explainer::unverifiable_id(int node, double time) const {
    const auto id = number_attr(node_spec(node), attr::kTransactionId);
    if (!id) return std::nullopt;
    std::size_t requests = 0;
    for (const SeenMessage& m : outcome_.messages) {
        if (m.from == node && !m.reply && m.sent <= time) ++requests;
    }
    // The first request uses the configured id and each later one is counted as one higher.
    // Starting at 999999998, the third request has 1000000000, the first value with ten digits.
    // The test for zero keeps the unsigned subtraction from wrapping.
    const double current = *id + static_cast<double>(requests > 0 ? requests - 1 : 0);
    if (current < 1e9) return std::nullopt;
    return std::vector<std::string>{
        "explanation: " + name(node) + " could not verify the reply to its request at " + at(time) +
            ": its transaction id had reached " + std::to_string(static_cast<long long>(current)) +
            ", ten digits, and the gateway reads a reply's id into nine characters.",
        "  Fix: " + written(node_spec(node), attr::kTransactionId) +
            " is too large; give " + quoted(attr::kTransactionId) +
            " a value of at most 999999994 (nine digits for each of its requests in a run)."};
}
}  // namespace kv::report::explain

namespace kv::report {

std::vector<std::string> explain_dry_run(const Scenario& scenario, const DryRunOutcome& outcome,
                                         const DryRunOptions& options) {
    // The Explainer lives for this one call, so what a search leaves in it does not carry over to
    // the next explanation.
    return explain::Explainer(scenario, outcome, options).explain();
}

}  // namespace kv::report

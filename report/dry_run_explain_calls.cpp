// The explanations of call endings (a busy callee, a dial to no gateway, a flash with no call
// waiting, an answer too early, a request from an unregistered gateway) and the summary of a
// dry run that ended normally.
#include <algorithm>

#include "report/dry_run_explainer.h"
#include "report/dry_run_queue.h"
#include "scenario/attribute_words.h"

namespace kv::report::explain {

// Turns the record of a dry run into text: why the run stopped at a call, or what happened in it
// when it ended normally. The explaining methods start from the message that triggered the ending
// and match it against the recorded calls and messages, which stay unchanged. For a busy callee, a
// flash or an early answer they also hand the user's action to add_earliest, which looks for a
// later tick that works. The busy and flash texts share one view of a gateway's calls at a given
// moment: calls_of selects them and calls_text words them. Node numbers are positions in the
// scenario, and a negative one means no known node, so it is tested before a name is looked up.
std::vector<const CallRecord*> Explainer::calls_of(int node, double time) const {
    std::vector<const CallRecord*> calls;
    for (const CallRecord& c : outcome_.calls) {
        // A call counts from its dial report, inclusive, to its release request, exclusive:
        // dialled at 2.0 and released at 5.0, it is found for 2.0 and 4.9 but not for 5.0. Without
        // a dial report it is not counted at all; without a release it counts to the end.
        if ((c.caller == node || c.callee == node) && c.dial_reported && *c.dial_reported <= time &&
            (!c.release_requested || *c.release_requested > time)) {
            // The pointers lead into outcome_.calls, so they hold only while that vector is
            // unchanged.
            calls.push_back(&c);
        }
    }
    return calls;
}

std::string Explainer::calls_text(int node, double time) const {
    const auto calls = calls_of(node, time);
    if (calls.empty()) return "in no call";
    std::string text = calls.size() == 1 ? "in one call" : "in " + std::to_string(calls.size()) + " calls";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const CallRecord& c = *calls[i];
        const int other = c.caller == node ? c.callee : c.caller;
        // The record covers the whole run, so the set-up time is compared with the moment asked
        // about: a call set up at 3.0 still reads "not yet set up" for 2.5. The dialled address
        // replaces the name when the other end is no known node.
        text += std::string(i == 0 ? " (" : "; ") + "with " + (other >= 0 ? name(other) : c.dialled) +
                ", dialled at " + at(*c.dial_reported) +
                (c.media_sendreceive && *c.media_sendreceive <= time ? ", set up at " + at(*c.media_sendreceive)
                                                                     : ", not yet set up");
    }
    return text + ")";
}

// The order is a ranking: an answer before the ringing wins over one before the dial, and the loop
// below is the fallback. The first search takes no time limit; the other two ignore answers sent
// after the given time.
const SeenMessage* Explainer::early_answer(double time) const {
    if (const SeenMessage* m = answer_before_ring()) return m;
    if (const SeenMessage* m = answer_before_dial(time)) return m;
    const SeenMessage* found = nullptr;
    for (const CallRecord& c : outcome_.calls) {
        if (c.callee < 0 || !c.dial_reported) continue;
        for (const SeenMessage& m : outcome_.messages) {
            // Here an answer is early if it was sent from the dial report on, but before the call
            // was set up in both directions or with no such set-up on record. Of several, the one
            // sent last is kept.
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

// Works from the scenario as well as the record, because the dial may not have happened when the
// off-hook arrived: the configured dialled address shows who was going to call the sender.
const SeenMessage* Explainer::answer_before_dial(double time) const {
    for (const SeenMessage& m : outcome_.messages) {
        if (m.reply || m.observed_event != "key/kd" || m.from < 0 || m.sent > time) continue;
        const std::string own = models::own_address(node_spec(m.from)).value_or("");
        for (std::size_t i = 0; i < scenario_.nodes.size(); ++i) {
            const NodeSpec& caller = scenario_.nodes[i];
            // A gateway that never dials has a dialled address that no one wrote.
            if (caller.model != kGatewayModel || static_cast<int>(i) == m.from ||
                !caller.attribute_sources.contains(attr::kDialled) ||
                text_attr(caller, attr::kDialled) != own ||
                number_attr(caller, kOffHook).value_or(0.0) <= 0.0) {
                continue;
            }
            // Stays empty when the run holds no dial report from this caller to this address; the
            // off-hook then counts as earlier.
            std::optional<double> dialled;
            for (const SeenMessage& d : outcome_.messages) {
                if (d.from == static_cast<int>(i) && d.observed_event == "dd/ce" && d.dialled == own) {
                    dialled = d.arrived;
                    break;
                }
            }
            // Arrival times are compared, since the order in which the controller sees the two
            // decides. An off-hook sent at 2.0 and arriving at 2.3 comes before a dial sent at 1.9
            // that arrives at 2.4.
            if (!dialled || m.arrived < *dialled) return &m;
        }
    }
    return nullptr;
}

const SeenMessage* Explainer::answer_before_ring() const {
    for (const CallRecord& c : outcome_.calls) {
        if (c.callee < 0 || !c.dial_reported) continue;
        // The first ringing recorded for the callee after this call's dial report; an earlier
        // ringing belongs to some other call. With none found, an off-hook sent from the dial
        // report on is enough.
        std::optional<double> ring;
        for (const SeenMessage& m : outcome_.messages) {
            if (m.to == c.callee && !m.reply && m.ring && m.arrived > *c.dial_reported) {
                ring = m.arrived;
                break;
            }
        }
        for (const SeenMessage& m : outcome_.messages) {
            // The off-hook's sending and the ringing's arrival both take place at the callee, so
            // message delay does not blur which came first.
            if (m.from == c.callee && !m.reply && m.observed_event == "key/kd" &&
                m.sent >= *c.dial_reported && (!ring || m.sent < *ring)) {
                return &m;
            }
        }
    }
    return nullptr;
}

std::vector<std::string> Explainer::busy(const SeenMessage& trigger) {
    const int caller = caller_of(trigger);
    // Without a known sender there is no name or off-hook attribute to report, so the generic text
    // has to do.
    if (caller < 0) return generic(trigger.to, trigger.arrived, nullptr);
    const std::string callee = node_of_address(trigger.dialled);
    std::vector<std::string> out{
        "explanation: " + name(caller) + " dialled " + trigger.dialled + " (" + callee + ") at " +
        at(trigger.sent) + " (Notify " + trigger.transaction + " dd/ce), but " + callee +
        " had both of its lines in use: a gateway takes at most two calls (one waiting)."};
    // The callee's name is empty when no node owns the dialled address, so the lookup may fail;
    // the line about its calls is then left out.
    if (const auto it = index_.find(callee); it != index_.end()) {
        // Just before the dial report, so that the refused call itself is not counted.
        out.push_back("  " + callee + " was " + calls_text(it->second, trigger.sent - 1e-9) + ".");
    }
    const long off_hook = static_cast<long>(number_attr(node_spec(caller), kOffHook).value_or(0));
    // Zero stands for an attribute that is missing or not set to a positive tick; there is then no
    // off-hook to move and no search is started.
    if (off_hook > 0) {
        out.push_back("  " + name(caller) + "'s user went off-hook at " + tick_words(caller, off_hook) +
                      " (" + written(node_spec(caller), kOffHook) + ").");
        add_earliest(out, caller, kOffHook, off_hook, 3, {});
    }
    return out;
}

std::vector<std::string> Explainer::dialled_nowhere(const SeenMessage& trigger) const {
    const int caller = caller_of(trigger);
    std::vector<std::string> out;
    const std::string who = caller >= 0 ? name(caller) : "a gateway";
    out.push_back("explanation: " + who + " dialled " + trigger.dialled + " at " + at(trigger.sent) +
                  " (Notify " + trigger.transaction + " dd/ce, its " + quoted(attr::kDialled) +
                  "), and the controller has no registered gateway with that address.");
    // If nodes share an address, the first in the scenario is its owner, because the constructor's
    // emplace keeps the existing entry.
    const std::string owner = node_of_address(trigger.dialled);
    // Two causes need different advice. An address owned by a gateway means that it was not
    // registered in time, which a change of timing or registration can cure; any other address can
    // never be reached, so the usable ones are listed. The at() lookup cannot throw: a non-empty
    // owner is the name of a node that the constructor indexed.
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
                        text_attr(n, attr::kGatewayAddress).value_or("no address");
        }
        out.push_back("  No time works: set " + quoted(attr::kDialled) + " to the " +
                      quoted(attr::kGatewayAddress) + " of a gateway (" + gateways + ").");
    }
    return out;
}

std::vector<std::string> Explainer::flash_without_waiting(const SeenMessage& trigger) {
    const int node = trigger.from;
    if (node < 0) return generic(trigger.to, trigger.arrived, nullptr);
    // Converts the time back to the user's tick by rounding: with an interval of 0.5, a flash sent
    // at 10.0 is tick 20. Rounding absorbs small floating-point errors.
    const long tick = tick_at(node, trigger.sent);
    // The message does not say which of the two flashes it was, so the tick decides. A missing
    // second flash is an empty optional, which equals no number, and the first flash is then
    // assumed.
    const std::string_view attribute =
        number_attr(node_spec(node), kFlash2) == static_cast<double>(tick) ? kFlash2 : kFlash1;
    std::vector<std::string> out{header(node, tick, attribute, "flashed the hook")};
    out.push_back("  A hook flash switches between two calls: it works only while a second call "
                  "waits at " + name(node) + " (its waiting tone has arrived). " + name(node) +
                  " was " + calls_text(node, trigger.sent) + " at " + at(trigger.sent) + ".");
    add_earliest(out, node, attribute, tick, 1, {});
    return out;
}

std::vector<std::string> Explainer::answer_before_ringing(const SeenMessage& trigger, const Ending* ending) {
    const int node = trigger.from;
    if (node < 0) return generic(trigger.to, trigger.arrived, ending);
    const long tick = tick_at(node, trigger.sent);
    std::vector<std::string> out{header(node, tick, kOffHook, "went off-hook (answered)")};
    std::string caller;
    std::optional<double> dialled;
    // There is no early exit, so with several calls to this node the last recorded one dialled by
    // the time of the answer is used.
    for (const CallRecord& c : outcome_.calls) {
        if (c.callee == node && c.caller >= 0 && c.dial_reported && *c.dial_reported <= trigger.sent) {
            caller = name(c.caller);
            dialled = c.dial_reported;
        }
    }
    const SeenMessage* ring = nullptr;
    // Looks for ringing that belongs to that call: it arrived after its dial report and no later
    // than the answer. Without a dialled call there is none.
    for (const SeenMessage& m : outcome_.messages) {
        if (m.to == node && !m.reply && m.ring && m.arrived <= trigger.sent && dialled && m.arrived > *dialled) {
            ring = &m;
        }
    }
    const std::string call = (caller.empty() ? std::string("A call") : caller + "'s call") + " to " + name(node);
    // Three stages are told apart. For an answer at 5.0: no call dialled by then is the first; a
    // dial at 4.0 with no ringing yet is the second; a dial at 4.0 and ringing at 4.5, with the
    // set-up still unfinished, is the third.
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

    // The callback reads the outcome of the search run that worked, not outcome_. It names the
    // first recorded ringing that arrives after the original answer, or returns an empty string if
    // there is none.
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

std::vector<std::string> Explainer::unknown_sender(const SeenMessage& trigger) const {
    if (trigger.from < 0) return generic(trigger.to, trigger.arrived, nullptr);
    const int sender = trigger.from;
    std::vector<std::string> out{"explanation: the controller received " + describe(trigger) +
                                 " from " + name(sender) + " (sent at " + at(trigger.sent) +
                                 ") and has no record of that gateway."};
    const Registration reg = registration_in(outcome_.messages, sender);
    // An answered registration leaves a differing address as the explanation. Otherwise the text
    // separates a request that was sent but got no reply from one that is not on record.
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

std::vector<std::string> Explainer::summary() const {
    std::size_t gateways = 0;
    std::size_t registered = 0;
    std::optional<double> last_registration;
    for (std::size_t i = 0; i < scenario_.nodes.size(); ++i) {
        if (scenario_.nodes[i].model != kGatewayModel) continue;
        ++gateways;
        const Registration r = registration_in(outcome_.messages, static_cast<int>(i));
        if (r.answered) {
            ++registered;
            // Keeps the latest answer time, whatever the order of the gateways in the scenario:
            // answers at 0.4, 0.9 and 0.6 give 0.9.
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
    // With neither gateways nor calls the first sentence is the whole summary, and the space left
    // for a following sentence is cut off.
    if (gateways == 0 && calls.empty()) return {text.substr(0, text.size() - 1)};
    std::size_t set_up = 0;
    std::size_t released = 0;
    for (const CallRecord& c : calls) {
        // The two counts are independent: a call released before its set-up finished adds to the
        // released count only, so three calls may read as two set up and three released.
        set_up += c.media_sendreceive ? 1 : 0;
        released += c.release_requested ? 1 : 0;
    }
    text += std::to_string(calls.size()) + (calls.size() == 1 ? " call" : " calls") + " dialled, " +
            std::to_string(set_up) + " set up, " + std::to_string(released) + " released";
    // Limits the listed calls, while the totals above still cover them all: of ten calls, eight
    // are described and the text ends with "; and 2 more".
    constexpr std::size_t kShown = 8;
    for (std::size_t i = 0; i < calls.size() && i < kShown; ++i) {
        const CallRecord& c = calls[i];
        text += std::string(i == 0 ? ": " : "; ") + (c.caller >= 0 ? name(c.caller) : "?") + " to " +
                (c.callee >= 0 ? name(c.callee) : c.dialled);
        if (c.dial_reported) text += " dialled at " + at(*c.dial_reported);
        text += c.media_sendreceive ? ", set up at " + at(*c.media_sendreceive) : ", never set up";
        if (c.release_requested) {
            text += ", released at " + at(*c.release_requested);
            // The release may have no known originator; its time is then given without a name.
            if (c.released_by >= 0) text += " (" + name(c.released_by) + " hung up)";
        } else {
            text += ", still up at the end";
        }
    }
    if (calls.size() > kShown) text += "; and " + std::to_string(calls.size() - kShown) + " more";
    return {text + "."};
}
}  // namespace kv::report::explain

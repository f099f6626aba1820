// Call outcomes and the messages of each call.
#include "report/call_outcome.h"

#include <algorithm>
#include <limits>
#include <map>

namespace kv::report {

namespace {

// Gives a delay only when both moments are known; a missing one leaves the result empty instead of
// counting as 0. From 2.0 to 2.5 gives 0.5. The sign is kept, so moments in reverse order give a
// negative value.
std::optional<double> difference(const std::optional<double>& from,
                                 const std::optional<double>& to) {
    if (!from || !to) {
        return std::nullopt;
    }
    return *to - *from;
}

// In progress at time t: dialled at or before t and not hung up before it.
bool in_progress_at(const CallRecord& c, double t) {
    // A dial at exactly t counts and a release at exactly t does not, so a call released at 12.0
    // no longer occupies a line for one dialled at 12.0.
    return c.dial_reported && *c.dial_reported <= t &&
           (!c.release_requested || *c.release_requested > t);
}

// The node >= 0 test keeps a negative index, which stands for no gateway, from matching a call
// whose own caller or callee is negative.
bool is_party(const CallRecord& c, int node) {
    return node >= 0 && (c.caller == node || c.callee == node);
}

// With neither off-hook nor dialling known the start is 0.0, so the call then covers the run from
// its beginning.
double begin_for(const CallRecord& c, int party) {
    const double dialled = c.dial_reported.value_or(0.0);
    return party == c.caller ? c.off_hook.value_or(dialled) : dialled;
}

// Infinity lets a call without a hang-up cover any later message. After a hang-up at 10.0 with
// Subtract replies at 10.2 and 10.4 the result is 10.4; a reply that never came is skipped.
double last_moment(const CallRecord& c) {
    if (!c.release_requested) {
        return std::numeric_limits<double>::infinity();
    }
    double end = *c.release_requested;
    for (const auto* t : {&c.caller_subtract_reply, &c.callee_subtract_reply}) {
        if (*t) {
            end = std::max(end, **t);
        }
    }
    return end;
}

}  // namespace

std::string_view outcome_name(CallOutcome outcome) {
    switch (outcome) {
        case CallOutcome::Connected: return "connected";
        case CallOutcome::NotAnswered: return "not answered";
        case CallOutcome::Abandoned: return "abandoned";
        case CallOutcome::Busy: return "busy";
        case CallOutcome::EndedTheRun: return "ended the run";
        case CallOutcome::Broken: return "broken";
    }
    return "ended the run";
}

std::vector<CallSummary> summarise_calls(std::span<const CallRecord> calls, double end_time) {
    std::vector<CallSummary> out;
    out.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const CallRecord& c = calls[i];
        CallSummary s;
        s.post_dial_delay = difference(c.dial_reported, c.ringback_applied);
        s.setup_delay = difference(c.answer_reported, c.media_sendreceive);
        if (c.release_requested) {
            s.ended_at = c.release_requested;
            // Ringing that a hang-up overtook (the ringing Add was already under way) does
            // not count: the caller gave up before the callee rang.
            const bool rang = c.ringing_applied && *c.ringing_applied <= *c.release_requested;
            s.outcome = c.media_sendreceive ? CallOutcome::Connected
                        : rang              ? CallOutcome::NotAnswered
                                            : CallOutcome::Abandoned;
            // A SendReceive that took effect only after the hang-up still leaves the call
            // Connected, but talk_time then stays empty instead of turning negative.
            if (c.media_sendreceive && *c.release_requested >= *c.media_sendreceive) {
                s.talk_time = *c.release_requested - *c.media_sendreceive;
            }
        } else {
            s.ended_at = end_time;
            s.outcome = CallOutcome::EndedTheRun;
            if (c.media_sendreceive) {
                s.talk_time = std::max(0.0, end_time - *c.media_sendreceive);
            } else if (c.callee >= 0 && c.dial_reported && c.context.empty()) {
                std::size_t lines_in_use = 0;
                // Looks only at earlier entries, so the calls must come in dial order. If the
                // callee has unreleased calls dialled at 5 and 8, one dialled at 12 counts 2 and
                // is Busy; had the first been released by 12, the count would be 1.
                for (std::size_t j = 0; j < i; ++j) {
                    if (is_party(calls[j], c.callee) &&
                        in_progress_at(calls[j], *c.dial_reported)) {
                        ++lines_in_use;
                    }
                }
                if (lines_in_use >= 2) {
                    s.outcome = CallOutcome::Busy;
                }
            }
            // Rung on both sides and not yet answered, the call waits for its callee; otherwise
            // for a command of its controller, which a stalled controller never sends.
            const bool awaits_answer =
                c.ringing_applied && c.ringback_applied && !c.answer_reported;
            // Only a call still marked EndedTheRun can become Broken, so Busy takes precedence
            // over a controller stall.
            if (s.outcome == CallOutcome::EndedTheRun && !c.media_sendreceive &&
                !c.controller_stall.empty() && !awaits_answer) {
                s.outcome = CallOutcome::Broken;
                s.detail = c.controller_stall;
            }
        }
        out.push_back(s);
    }
    return out;
}

// Indexes the calls by context and by gateway first, then assigns the messages one by one, falling
// back on a message's gateways only when none of its contexts matched a call.
std::vector<std::vector<std::uint32_t>> messages_of_calls(std::span<const CallRecord> calls,
                                                          std::span<const FlowMessage> messages) {
    std::vector<std::vector<std::uint32_t>> out(calls.size());
    std::map<std::string_view, std::size_t> by_context;
    std::map<int, std::vector<std::size_t>> of_party;  // calls of each gateway, in dial order
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!calls[i].context.empty()) {
            // When two calls share a context, emplace keeps the first. The keys are views into the
            // records' own strings.
            by_context.emplace(calls[i].context, i);
        }
        for (const int party : {calls[i].caller, calls[i].callee}) {
            if (party >= 0) {
                auto& list = of_party[party];
                // Keeps a call whose caller and callee are the same gateway from being listed
                // twice.
                if (list.empty() || list.back() != i) {
                    list.push_back(i);
                }
            }
        }
    }
    std::vector<std::size_t> mine;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        const FlowMessage& msg = messages[m];
        mine.clear();
        for (const std::string_view ctx : msg.contexts) {
            if (const auto it = by_context.find(ctx); it != by_context.end()) {
                mine.push_back(it->second);
            }
        }
        // A context that no call holds has added nothing, so such a message is assigned like one
        // that names no context.
        if (mine.empty()) {
            for (const int g : {msg.gateway_a, msg.gateway_b}) {
                const auto it = of_party.find(g);
                if (g < 0 || it == of_party.end()) {
                    continue;
                }
                const std::vector<std::size_t>& list = it->second;
                std::optional<std::size_t> latest;
                bool any = false;
                for (const std::size_t c : list) {
                    const double begin = begin_for(calls[c], g);
                    // Skips the entry instead of ending the loop: a start can be an off-hook or a
                    // dialling, so a later entry may have begun earlier.
                    if (begin > msg.sent) {
                        continue;
                    }
                    latest = c;
                    if (msg.sent <= last_moment(calls[c])) {
                        mine.push_back(c);
                        any = true;
                    }
                }
                // The flag is kept per gateway because mine may already hold calls of the other
                // end. For a gateway with calls lasting from 5 to 10 and from 20 to 30, a message
                // sent at 15 goes to the first and one sent at 2 to both.
                if (!any) {
                    if (latest) {
                        mine.push_back(*latest);
                    } else {
                        mine.insert(mine.end(), list.begin(), list.end());
                    }
                }
            }
        }
        // Both ends can contribute the same call, as can two contexts, and a message must appear
        // only once in a call's list.
        std::sort(mine.begin(), mine.end());
        mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
        for (const std::size_t c : mine) {
            out[c].push_back(static_cast<std::uint32_t>(m));
        }
    }
    return out;
}

}  // namespace kv::report

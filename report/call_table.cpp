// Following calls through the delivered Megaco messages, and the call table's cells.
#include "report/call_table.h"

#include "kernel/csv.h"
#include "report/call_outcome.h"

#include <cstdio>

namespace kv::report {

namespace {

// Follows each call through the delivered Megaco messages and turns the resulting records into
// table cells. on_message sends Notify requests to notify, other requests to command and Subtract
// replies to subtract_reply. The dialling Notify creates the record, the call Add then ties it to
// a controller and context, and later messages find it by that pair. What a gateway does before it
// dials waits in parties_. Messages must be fed in delivery order, because each moment keeps its
// first value. These names pair with the cells of cells_of by position alone, so both must change
// together.
constexpr std::string_view kColumns[] = {
    "context",
    "caller",
    "callee",
    "off_hook",
    "dial_tone_applied",
    "dial_reported",
    "ringing_applied",
    "ringback_applied",
    "answer_reported",
    "media_sendreceive",
    "release_requested",
    "caller_subtract_reply",
    "callee_subtract_reply",
    "post_dial_delay",
    "answer_to_media_delay",
    "caller_ps",
    "caller_pr",
    "caller_pl",
    "caller_jit",
    "caller_delay",
    "callee_ps",
    "callee_pr",
    "callee_pl",
    "callee_jit",
    "callee_delay",
    "released_by",
    "caller_to_callee_loss_pct",
    "caller_to_callee_delay_mean_ms",
    "caller_to_callee_delay_p95_ms",
    "caller_to_callee_jitter_ms",
    "caller_to_callee_jitter_max_ms",
    "callee_to_caller_loss_pct",
    "callee_to_caller_delay_mean_ms",
    "callee_to_caller_delay_p95_ms",
    "callee_to_caller_jitter_ms",
    "callee_to_caller_jitter_max_ms",
    "r_factor",
    "mos",
    "outcome",
    "outcome_detail",
    "talk_time_s",
    "setup_delay_s",
    "post_dial_delay_s",
    "rating",
    "controller",
};

// A moment that never came gives an empty cell, not a zero; 1.5 gives "1.500000000".
std::string time_cell(const std::optional<double>& t) {
    if (!t) {
        return {};
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.9f", *t);
    return buf;
}

// None as soon as either end is missing, so a delay is not measured from a moment that never came.
std::optional<double> difference(const std::optional<double>& from,
                                 const std::optional<double>& to) {
    if (!from || !to) {
        return std::nullopt;
    }
    return *to - *from;
}

// An index of -1, used for an unknown node, gives an empty cell, as does an index past the names.
std::string name_cell(int node, std::span<const std::string> names) {
    return node >= 0 && static_cast<std::size_t>(node) < names.size() ? names[node] : std::string();
}

// Keeps the first time: commands that repeat a signal must not move the moment.
void set_once(std::optional<double>& slot, double t) {
    if (!slot) {
        slot = t;
    }
}

}  // namespace

void CallTracker::know_address(std::string_view ip, int node) {
    configured_.insert_or_assign(std::string(ip), node);
}

int CallTracker::node_of_address(std::string_view ip) const {
    if (const auto it = learned_.find(ip); it != learned_.end()) {
        return it->second;
    }
    if (const auto it = configured_.find(ip); it != configured_.end()) {
        return it->second;
    }
    return -1;
}

// An empty context or "-" names no single call, so neither is looked up. The pointer goes into
// calls_ and holds only until notify appends the next record.
CallRecord* CallTracker::by_context(int controller, std::string_view context) {
    if (context.empty() || context == "-") {
        return nullptr;
    }
    const auto it = context_index_.find(std::pair(controller, std::string(context)));
    return it != context_index_.end() ? &calls_[it->second] : nullptr;
}

void CallTracker::on_message(const ObservedMessage& m) {
    if (m.facts == nullptr) {
        return;
    }
    const MessageFacts& f = *m.facts;
    // Learned before the message is handled, so a Notify that reports dialling is already resolved
    // with its own sender's address.
    if (!f.sender_ip.empty() && m.sender >= 0) {
        learned_.insert_or_assign(std::string(f.sender_ip), m.sender);
    }
    if (f.kind == MessageKind::Request) {
        if (f.command == "Notify") {
            notify(m);
        } else {
            command(m);
        }
    } else if (f.kind == MessageKind::Reply) {
        // The receiver of the reply is the gateway that registered; the set counts it once however
        // often it registers.
        if (f.command == "ServiceChange" && m.receiver >= 0) {
            registered_.insert(m.receiver);
        } else if (f.command == "Subtract") {
            subtract_reply(m);
        }
    }
}

void CallTracker::notify(const ObservedMessage& m) {
    const MessageFacts& f = *m.facts;
    const int g = m.sender;
    Party& party = parties_[g];
    const std::string_view event = f.observed_event;
    if (event == "key/kd" || event == "key/kf") {
        // The answer of the most recent call ringing at this gateway.
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
            // The search runs from the newest call back and passes over calls that are answered or
            // released. With no match, "key/kd" is taken as the start of a new call and "key/kf"
            // is ignored.
            if (it->callee == g && it->ringing_applied && !it->answer_reported &&
                !it->release_requested) {
                // Returning here keeps the off-hook that answers a call from also being stored as
                // the start of an outgoing one.
                it->answer_reported = m.sent;
                return;
            }
        }
        if (event == "key/kd") {
            party.off_hook = m.sent;
            // A tone noted for an earlier off-hook must not be credited to this one.
            party.dial_tone.reset();
        }
    } else if (event == "dd/ce") {
        CallRecord call;
        call.caller = g;
        call.dialled = std::string(f.dialled);
        // This is -1 when the address is not known; command then takes the callee from the first
        // ringing.
        call.callee = node_of_address(f.dialled);
        call.off_hook = party.off_hook;
        call.dial_tone_applied = party.dial_tone;
        call.dial_reported = m.sent;
        // The moments now belong to the record. A second dialling without a new off-hook starts a
        // record with both empty.
        party.off_hook.reset();
        party.dial_tone.reset();
        // Taken before the push, the size is the new record's index: with 3 calls present it is 3.
        // An index stays good when the vector grows, where a pointer would not.
        party.awaiting_context = calls_.size();
        calls_.push_back(std::move(call));
        ++active_;
    } else if (event == "key/ku") {
        party.off_hook.reset();
        party.dial_tone.reset();
        // Hanging up releases every open call of this gateway, on either side. When the other
        // party hangs up later, release_requested is already set, so released_by stays with the
        // first. Each call moves once from active_ to released_, so the two always add up to the
        // number of calls.
        for (CallRecord& call : calls_) {
            if ((call.caller == g || call.callee == g) && !call.release_requested) {
                call.release_requested = m.sent;
                call.released_by = g;
                ++released_;
                --active_;
            }
        }
    }
}

void CallTracker::command(const ObservedMessage& m) {
    const MessageFacts& f = *m.facts;
    const int x = m.receiver;
    Party& party = parties_[x];
    for (std::size_t i = 0; i < f.context_count; ++i) {
        const ContextFacts& cf = f.contexts[i];
        // Dialling clears off_hook, so a dial tone arriving after it is not counted for the call.
        if (cf.dial_tone && party.off_hook && !party.dial_tone) {
            party.dial_tone = m.arrived;
        }
        // A context that already belongs to a call is not given to another. This step comes before
        // the lookup below, so the Add that names the context can also mark moments of its call.
        if (f.command == "Add" && cf.receive_only && !cf.remote && party.awaiting_context &&
            cf.context != "-" && !by_context(m.sender, cf.context)) {
            const std::size_t index = *party.awaiting_context;
            party.awaiting_context.reset();
            calls_[index].context = std::string(cf.context);
            calls_[index].controller = m.sender;
            context_index_.insert_or_assign(std::pair(m.sender, calls_[index].context), index);
        }
        CallRecord* call = by_context(m.sender, cf.context);
        if (call == nullptr) {
            continue;
        }
        const bool is_caller = x == call->caller;
        if (cf.ring) {
            if (is_caller) {
                set_once(call->ringback_applied, m.arrived);
            } else {
                // When the dialled address named no node, the first gateway other than the caller
                // to be told to ring becomes the callee.
                if (call->callee < 0) {
                    call->callee = x;
                }
                // Ringing at a third gateway in the same context leaves the record alone.
                if (x == call->callee) {
                    set_once(call->ringing_applied, m.arrived);
                }
            }
        }
        // The later side sets the time: with the caller reached at 4.1 and the callee at 4.3,
        // media starts at 4.3. Once it is set the block is skipped, so set_up_ counts the call
        // once.
        if (cf.send_receive && !call->media_sendreceive) {
            if (is_caller) {
                call->caller_send_receive = true;
            } else if (x == call->callee) {
                call->callee_send_receive = true;
            }
            if (call->caller_send_receive && call->callee_send_receive) {
                call->media_sendreceive = m.arrived;
                ++set_up_;
            }
        }
    }
}

// Replies travel from gateway to controller, so the context is looked up under the receiver, where
// command uses the sender. Each side keeps its first reply, time and statistics together.
void CallTracker::subtract_reply(const ObservedMessage& m) {
    const MessageFacts& f = *m.facts;
    CallRecord* call = by_context(m.receiver, f.first_context);
    if (call == nullptr) {
        return;
    }
    if (m.sender == call->caller && !call->caller_subtract_reply) {
        call->caller_subtract_reply = m.arrived;
        call->caller_statistics = f.statistics;
    } else if (m.sender == call->callee && !call->callee_subtract_reply) {
        call->callee_subtract_reply = m.arrived;
        call->callee_statistics = f.statistics;
    }
}

std::span<const std::string_view> call_columns() {
    return kColumns;
}

namespace {

// Pushes one cell per name in kColumns, in that order; summary must be the one made for this same
// record.
std::vector<std::string> cells_of(const CallRecord& c, const CallSummary& summary,
                                  std::span<const std::string> names) {
    std::vector<std::string> cells;
    cells.reserve(std::size(kColumns));
    cells.push_back(c.context);
    cells.push_back(name_cell(c.caller, names));
    // An unresolved callee is shown by the address that was dialled.
    cells.push_back(c.callee >= 0 ? name_cell(c.callee, names) : c.dialled);
    for (const auto* t :
         {&c.off_hook, &c.dial_tone_applied, &c.dial_reported, &c.ringing_applied,
          &c.ringback_applied, &c.answer_reported, &c.media_sendreceive, &c.release_requested,
          &c.caller_subtract_reply, &c.callee_subtract_reply}) {
        cells.push_back(time_cell(*t));
    }
    cells.push_back(time_cell(difference(c.dial_reported, c.ringback_applied)));
    cells.push_back(time_cell(difference(c.answer_reported, c.media_sendreceive)));
    // Caller first, then callee. Each array must hold as many values as there are statistics
    // columns per side, or all later cells shift.
    for (const RtpStatistics* side : {&c.caller_statistics, &c.callee_statistics}) {
        for (const auto& v : *side) {
            cells.push_back(v ? std::to_string(*v) : std::string());
        }
    }
    cells.push_back(name_cell(c.released_by, names));
    for (const DirectionVoice* d : {&c.voice.caller_to_callee, &c.voice.callee_to_caller}) {
        for (const double v : {d->loss_percent, d->delay_mean_ms, d->delay_p95_ms, d->jitter_ms,
                               d->jitter_max_ms}) {
            cells.push_back(figure_cell(v, 4));
        }
    }
    cells.push_back(figure_cell(c.voice.r_factor, 3));
    cells.push_back(figure_cell(c.voice.mos, 4));
    cells.emplace_back(outcome_name(summary.outcome));
    cells.push_back(summary.detail);
    cells.push_back(time_cell(summary.talk_time));
    cells.push_back(time_cell(summary.setup_delay));
    cells.push_back(time_cell(summary.post_dial_delay));
    cells.push_back(c.voice.rating);
    cells.push_back(name_cell(c.controller, names));
    return cells;
}

}  // namespace

// Summarises only the calls up to index, so the last summary is this call's: index 2 summarises
// calls 0 to 2. The index must lie within calls. The work is repeated on each call, where
// calls_csv summarises once.
std::vector<std::string> call_cells(std::span<const CallRecord> calls, std::size_t index,
                                    std::span<const std::string> names, double end_time) {
    const std::vector<CallSummary> summaries = summarise_calls(calls.first(index + 1), end_time);
    return cells_of(calls[index], summaries.back(), names);
}

// With no calls the result is the header line alone. Column names are written as they are, while
// cells go through append_csv_field.
std::string calls_csv(std::span<const CallRecord> calls, std::span<const std::string> names,
                      double end_time) {
    const std::vector<CallSummary> summaries = summarise_calls(calls, end_time);
    std::string out;
    bool first = true;
    for (const std::string_view column : kColumns) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += column;
    }
    out += '\n';
    for (std::size_t i = 0; i < calls.size(); ++i) {
        first = true;
        for (const std::string& cell : cells_of(calls[i], summaries[i], names)) {
            if (!first) {
                out += ',';
            }
            first = false;
            append_csv_field(out, cell);
        }
        out += '\n';
    }
    return out;
}

}  // namespace kv::report

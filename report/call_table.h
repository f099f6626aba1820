// The call table: one record per call, followed from the Megaco messages delivered to the
// controllers and gateways, and its columns for the CSV file and the report.
//
// Which message marks which moment of a call (times are simulated seconds):
//   off_hook           the caller's Notify "key/kd" that came before its dialling: when it was sent
//   dial_tone_applied  a command with "cg/dt" arriving at the caller after that off-hook
//   dial_reported      the caller's Notify "dd/ce": when it was sent; this starts the record
//   context            the first Add with "Mode=ReceiveOnly" and no Remote that reaches the caller
//                      after its dialling (the call Add) names the call's context
//   ringing_applied    the first command with "cg/rt" in the call's context reaching the callee
//   ringback_applied   the first command with "cg/rt" in the call's context reaching the caller
//   answer_reported    the callee's Notify "key/kd" or "key/kf" once ringing was applied: sent
//   media_sendreceive  when the second of the two sides has received "Mode=SendReceive" in the
//                      call's context (an Add, Modify or Move)
//   release_requested  a Notify "key/ku" of either party while the call was not yet released: sent
//   *_subtract_reply   a side's Subtract reply in the call's context arriving at the controller,
//                      with the statistics it reports
// A moment that never came stays empty; nothing is inferred.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/megaco_scan.h"
#include "report/streams.h"

namespace kv::report {

using RtpStatistics = std::array<std::optional<std::int64_t>, kRtpStatistics>;

struct CallRecord {
    std::string context;
    int controller = -1;  // node index of the controller that named the context
    int caller = -1;      // node index
    int callee = -1;      // node index, -1 when the dialled address names no node
    std::string dialled;  // the address the caller dialled
    std::optional<double> off_hook;
    std::optional<double> dial_tone_applied;
    std::optional<double> dial_reported;
    std::optional<double> ringing_applied;
    std::optional<double> ringback_applied;
    std::optional<double> answer_reported;
    std::optional<double> media_sendreceive;
    std::optional<double> release_requested;
    std::optional<double> caller_subtract_reply;
    std::optional<double> callee_subtract_reply;
    RtpStatistics caller_statistics{};
    RtpStatistics callee_statistics{};
    int released_by = -1;  // node index of the party that hung up
    bool caller_send_receive = false;
    bool callee_send_receive = false;
    // The command its controller waited on for good and what became of it (ControllerWatch's
    // Stall::detail), set at the end of the run when the call's controller stalled; else empty.
    std::string controller_stall;
    CallVoice voice;  // measured from the call's streams when voice is measured (else NaN)
};

// One delivered Megaco message as the tracker sees it.
struct ObservedMessage {
    double sent = 0.0;     // when its first sender sent it
    double arrived = 0.0;  // when it reached its receiver
    int sender = -1;       // node indices
    int receiver = -1;
    const MessageFacts* facts = nullptr;
};

class CallTracker {
public:
    // An address known before any traffic (from the scenario); what the headers of the
    // delivered messages say takes precedence.
    void know_address(std::string_view ip, int node);
    void on_message(const ObservedMessage& m);

    const std::vector<CallRecord>& calls() const { return calls_; }
    std::size_t registered_gateways() const { return registered_.size(); }
    std::size_t calls_set_up() const { return set_up_; }
    std::size_t calls_released() const { return released_; }
    std::size_t active_calls() const { return active_; }
    int node_of_address(std::string_view ip) const;

private:
    struct Party {
        std::optional<double> off_hook;
        std::optional<double> dial_tone;
        std::optional<std::size_t> awaiting_context;  // call dialled, its call Add not yet seen
    };
    void notify(const ObservedMessage& m);
    void command(const ObservedMessage& m);
    void subtract_reply(const ObservedMessage& m);
    // Contexts are numbered by each controller on its own: a call is found by both.
    CallRecord* by_context(int controller, std::string_view context);

    std::vector<CallRecord> calls_;
    std::map<std::pair<int, std::string>, std::size_t, std::less<>> context_index_;
    std::map<int, Party> parties_;
    std::map<std::string, int, std::less<>> learned_;
    std::map<std::string, int, std::less<>> configured_;
    std::set<int> registered_;
    std::size_t set_up_ = 0;
    std::size_t released_ = 0;
    std::size_t active_ = 0;
};

// The columns of the call table, in order; new columns are only ever added at the end.
std::span<const std::string_view> call_columns();
// The cells of one record, one per column; node names by index (names.at(i)). `index` is the
// call's place in `calls` (the outcome of a call depends on the calls before it); `end_time` is
// when the run stopped.
std::vector<std::string> call_cells(std::span<const CallRecord> calls, std::size_t index,
                                    std::span<const std::string> names, double end_time);
// The whole table as CSV: the header line, then one line per call.
std::string calls_csv(std::span<const CallRecord> calls, std::span<const std::string> names,
                      double end_time);

}  // namespace kv::report

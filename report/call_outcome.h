// What became of each call, and which delivered messages belong to it: the call table's outcome,
// delays and talk time, and the messages that the report's view of one call shows.
//
// Outcomes, from the moments the call table keeps (times are simulated seconds):
//   connected      both sides received SendReceive and a party hung up later
//   not answered   the callee was rung but a party hung up before it answered
//   abandoned      a party hung up before the callee was rung (ringing that comes after the
//                  hang-up does not count)
//   busy           not released, never set up, and the callee already had two calls in progress
//                  when it was dialled (both of its lines in use)
//   broken         not released, never set up, and waiting on its controller (not for the callee
//                  to answer) when the controller had stalled: a command of the controller got no
//                  reply because it or its reply was lost (CallRecord::controller_stall)
//   ended the run  still in progress when the run ended (set up or not), and none of the above
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/call_table.h"

namespace kv::report {

enum class CallOutcome : std::uint8_t {
    Connected,
    NotAnswered,
    Abandoned,
    Busy,
    EndedTheRun,
    Broken,
};

// "connected", "not answered", "abandoned", "busy", "ended the run", "broken".
std::string_view outcome_name(CallOutcome outcome);

struct CallSummary {
    CallOutcome outcome = CallOutcome::EndedTheRun;
    std::optional<double> post_dial_delay;  // dial reported -> ring-back applied to the caller
    std::optional<double> setup_delay;      // answer reported -> SendReceive on both sides
    std::optional<double> talk_time;        // SendReceive on both sides -> hang-up (or run end)
    std::optional<double> ended_at;         // hang-up, or the end of the run for a call still up
    std::string detail;  // broken: which command got no reply, and where it or its reply was lost
};

// One summary per call, in the same order. end_time is when the run stopped.
std::vector<CallSummary> summarise_calls(std::span<const CallRecord> calls, double end_time);

// A delivered message as the assignment to calls sees it.
struct FlowMessage {
    double sent = 0.0;
    int gateway_a = -1;  // the gateways at its ends (-1 for none): the sender and the receiver
    int gateway_b = -1;  // when they are gateways
    std::vector<std::string_view> contexts;  // the contexts its text names ("-" included)
};

// For each call, the indices of the messages that belong to it, ascending. A message naming a
// call's context belongs to that call. Any other message of a party (a gateway at one of its
// ends) belongs to the party's calls in progress when it was sent: from the caller's off-hook
// (the dialling, when the off-hook is unknown) or, for the callee, from the dialling, up to the
// call's last reply after the hang-up. One sent before the party's first call (its
// registration) belongs to every call of the party; one sent between calls to the latest call
// that had begun.
std::vector<std::vector<std::uint32_t>> messages_of_calls(std::span<const CallRecord> calls,
                                                          std::span<const FlowMessage> messages);

}  // namespace kv::report

// Wiring checks of what a run will meet that the network's shape alone does not show: a gateway
// or controller with no link to send on, a transaction id that a gateway cannot read back, and
// two actions of one gateway's user in one tick.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/scenario.h"
#include "scenario/wiring_check.h"

namespace kv {

// In node order:
// - a gateway or controller without a link on its output stream 0, the stream it sends every
//   message on (with no link at all, or only links on other streams);
// - a gateway whose "MG Transaction ID" reaches ten digits within the requests it can send in a
//   run (its id advances once per request; a reply's id is read into nine characters, so the
//   reply to a ten-digit id cannot be verified and ends the run);
// - a gateway whose user acts twice in one tick (two of its hook times fall on one tick count,
//   as two call times less than a millionth of a tick apart do): both requests leave with one
//   transaction id and the second reply ends the run.
std::vector<ScenarioWarning> run_warnings(const Scenario& scenario);

// The largest "MG Transaction ID" whose ids stay within nine digits for every request a gateway
// can send in a run (a ServiceChange, and Notify requests for an off-hook, a dial, two flashes
// and an on-hook).
inline constexpr std::int64_t kLargestVerifiableTransactionId = 999'999'994;

}  // namespace kv

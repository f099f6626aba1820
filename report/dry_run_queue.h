// The controller's command queue as a dry run saw it: the controller sends its own commands one
// at a time, each after the reply to the one before, so one command whose reply never comes
// holds back everything queued behind it. This finds that command and says why its reply never
// came (unreachable gateway, an address on the wrong hub stream, a lost packet, no reply given).
#pragma once

#include <optional>
#include <string>

#include "kernel/scenario.h"
#include "report/dry_run.h"

namespace kv::report {

struct QueueStall {
    int controller = -1;
    int gateway = -1;          // the node the command was addressed to; -1: no node has its address
    std::string address;       // the command's destination address
    std::string command;       // "AuditCapabilities", "Modify", ...
    std::string transaction;
    double sent = 0.0;
    std::string why;           // why the reply never came, a clause: "the hub sw sent it on ..."
    std::string fix;           // what to change, a sentence; empty when nothing certain
    bool forever = false;      // the command or its reply was lost: nothing later moves the queue
};

// The controller command that had been sent by `time` and whose reply had not come by then, if
// the controller's queue was waiting on one; `forever` when the command or its reply was lost
// (a reply still on its way when the run ended proves nothing).
std::optional<QueueStall> queue_stall(const Scenario& scenario, const DryRunOutcome& outcome,
                                      double time);

// The sentence that names the stall: "The controller's queue waits on AuditCapabilities 7 to
// west (sent at t=..): ...; everything queued behind it waits."
std::string describe_stall(const Scenario& scenario, const QueueStall& stall);

// Why a message to `node` was lost, when the record shows it (a send on a stream without a link,
// a link's loss), as a clause; empty when it was not lost.
std::string why_lost(const Scenario& scenario, const LostMessage& lost);

// What to change so that a lost message arrives, a sentence; empty when nothing is certain.
std::string fix_for_lost(const Scenario& scenario, const LostMessage& lost);

}  // namespace kv::report

// Calls written as calls: [[call]] tables compiled into the gateways' user attributes.
//
// A gateway's user acts at tick counts ("User Off-Hook Time (sec)" and the others count the
// gateway's regular interrupts: tick k comes at k * interval seconds). A [[call]] names the caller
// and the callee and gives its times in seconds; compile_calls turns each time into the tick count
// of the gateway that acts, sets the caller's dialled address to the callee's "MG IP Address",
// and refuses what the models cannot play: a time between two ticks, a gateway whose user would
// need a second off-hook or on-hook or a third flash, and an attribute that both a call and the
// node itself set. In a scenario with calls, every user attribute that neither a call nor the
// node sets takes the value that means "no action" (tick count 0; the dialled address of a
// gateway that never dials is its first caller's address, or its own).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/attr_value.h"
#include "kernel/scenario.h"

namespace kv {

// One [[call]] table as written.
struct CallSpec {
    std::string from;                  // the caller's node
    std::string to;                    // the callee's node
    double at = 0.0;                   // seconds: the caller goes off-hook (and then dials)
    std::optional<double> answer;      // seconds: the callee goes off-hook; none: never answered
    std::optional<double> hang_up;     // seconds; none: the call lasts to the end of the run
    std::string hang_up_by = "from";   // "from" or "to"
    std::vector<double> flash;         // the callee's hook flashes, seconds (at most two)
    int line = 0;                      // line of the [[call]] table
    std::map<std::string, int, std::less<>> key_lines;  // line of each key written
};

// One user attribute as the plan sets it, and why.
struct PlannedAttribute {
    std::string node;
    std::string name;
    AttrValue value;
    std::string reason;  // "at = 7 s", "to = gw-b's MG IP Address", "no action"
};

struct CompiledCall {
    int index = 0;  // from 1, in file order
    int line = 0;
    std::string from;
    std::string to;
    std::vector<PlannedAttribute> attributes;
};

struct CallPlan {
    std::vector<CompiledCall> calls;
    std::vector<PlannedAttribute> defaults;  // "no action" values no call and no node set
};

// Where a node's own attribute was written: its line, 0 when unknown (set by --set).
using AttributeLine = std::function<int(const std::string& node, const std::string& name)>;

// Compiles `calls` into the gateways of `scenario` (which must hold every node already). Throws
// ScenarioError with the line and key of the offending entry. Does nothing without calls.
CallPlan compile_calls(const std::vector<CallSpec>& calls, Scenario& scenario,
                       const AttributeLine& attribute_line = {});

// The tick count whose time k * interval is `seconds` (within a millionth of a tick), if any.
std::optional<std::int64_t> tick_of_seconds(double seconds, double interval);

// The shortest decimal text of tick k's time k * interval that reads back as tick k ("7.02",
// not "7.0200000000000005").
std::string seconds_of_tick(std::int64_t k, double interval);

// The plan as `kestrelvox check --explain` prints it: each call and the attributes it set, then
// the "no action" values.
std::string explain_call_plan(const CallPlan& plan);

}  // namespace kv

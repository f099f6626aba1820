// Calls written as calls: [[call]] tables compiled into the gateways' user attributes.
//
// A gateway's user acts at tick counts ("User Off-Hook Time (sec)" and the others count the
// gateway's regular interrupts: tick k comes at k * interval seconds). A [[call]] names the caller
// and the callee and gives its times in seconds (or relative to moments of the run: StoryAction);
// compile_calls turns each absolute time into the tick count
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
#include <string_view>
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
    // The same times relative to what happened in the run (seconds after the anchor; see
    // StoryAction), each instead of its absolute form.
    std::optional<double> after_registration;  // instead of `at`
    std::optional<double> answer_after;        // instead of `answer`
    std::optional<double> hang_up_after;       // instead of `hang_up`
    std::vector<double> flash_after;           // instead of `flash`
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

// What a relative time of a call counts from: a moment that only a run of the network shows.
enum class Anchor {
    Registration,  // the controller's command arming "key/kd" reached the caller
    Ringing,       // the call's ringing (at a callee already in a call: its waiting tone) reached
                   // the callee
    Ringback,      // the call's ring-back reached the caller
    Connection,    // the call was connected: both sides had received "Mode=SendReceive" in it
};

// One time of a call written relative to its anchor. The acting gateway's user attribute gets
// the first tick at or after anchor + after (and after the anchor itself), once a run of the
// network has shown the anchor; until then it holds 0 (no action). report/call_story.h
// resolves them.
struct StoryAction {
    int call = 0;           // the call's number, from 1
    int line = 0;           // line of its key (the call's line when unknown)
    std::string key;        // "after_registration", "answer_after", "hang_up_after", "flash_after"
    double after = 0.0;     // seconds
    Anchor anchor = Anchor::Registration;
    std::string from;       // the call's caller and callee
    std::string to;
    std::string node;       // the acting gateway
    std::string attribute;  // the user attribute it sets
    double interval = 0.0;  // the acting gateway's
    std::size_t planned = 0;  // its entry in the call's CompiledCall::attributes
    // What the resolution found: the anchor's time and the tick (0 while unresolved).
    std::optional<double> anchor_time;
    std::int64_t tick = 0;
};

struct CallPlan {
    std::vector<CompiledCall> calls;
    std::vector<PlannedAttribute> defaults;  // "no action" values no call and no node set
    std::vector<StoryAction> story;          // the relative times, in call order
};

// The anchor as messages name it: "registration", "ringing", "ring-back", "connection".
std::string_view anchor_name(Anchor anchor);

// Where a node's own attribute was written, for messages: "line 12", "set by --set KEY=VALUE",
// or "" when unknown.
using AttributeWhere = std::function<std::string(const std::string& node, const std::string& name)>;

// Compiles `calls` into the gateways of `scenario` (which must hold every node already). Throws
// ScenarioError with the line and key of the offending entry. Does nothing without calls.
CallPlan compile_calls(const std::vector<CallSpec>& calls, Scenario& scenario,
                       const AttributeWhere& attribute_where = {});

// The tick count whose time k * interval is `seconds` (within a millionth of a tick), if any.
std::optional<std::int64_t> tick_of_seconds(double seconds, double interval);

// The shortest decimal text of tick k's time k * interval that reads back as tick k ("7.02",
// not "7.0200000000000005").
std::string seconds_of_tick(std::int64_t k, double interval);

// The plan as `kestrelvox check --explain` prints it: each call and the attributes it set, then
// the "no action" values.
std::string explain_call_plan(const CallPlan& plan);

}  // namespace kv

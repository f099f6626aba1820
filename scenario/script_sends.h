// A script node's sends as the attributes its model reads (script/script_node.h): the loader
// reads `[[node.send]]` tables into NodeSpec::sends, and these functions turn them into
// attributes before the kernel sees the scenario, since the kernel knows no model.
#pragma once

#include "kernel/scenario.h"

namespace kv {

// Adds the node's sends as its attributes: "send count" (integer) and, for send k, "send k at"
// (seconds), "send k address" (the dotted address as an integer) and "send k text". A node of
// another model is left as it is. Throws ScenarioError, with the send's line and the key "at" or
// "to", for a time that is not a finite number of 0 seconds or more or a destination that is not
// a dotted address (NetworkRules::send_time, send_to).
void add_script_sends(NodeSpec& node);

// add_script_sends for every node, for a scenario built by hand.
void add_script_sends(Scenario& scenario);

}  // namespace kv

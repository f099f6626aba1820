// The wiring check for hubs joined into a loop.
#pragma once

#include <vector>

#include "kernel/scenario.h"
#include "scenario/wiring_check.h"

namespace kv {

// One warning per link that closes a loop of two or more hubs (links between hubs only), naming
// the hubs of the loop in order. A hub forwards every packet by its destination's last octet
// alone, so a packet sent into such a loop can go round it without end.
std::vector<ScenarioWarning> hub_loop_warnings(const Scenario& scenario);

}  // namespace kv

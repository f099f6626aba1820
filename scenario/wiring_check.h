// The wiring checks of `kestrelvox check`: places where the network, as wired, cannot work as
// intended although it can run.
#pragma once

#include <string>
#include <vector>

#include "kernel/scenario.h"

namespace kv {

// A place where the network, as wired, cannot work as intended; the run is still possible.
struct ScenarioWarning {
    int line = 0;
    std::string message;
};

// The wiring checks of `kestrelvox check`, in file order: hub output streams whose far node's
// address does not end in stream + 1, nodes that share a last octet, gateways whose controller or
// dialled party is not in the scenario, and hook times that never come.
std::vector<ScenarioWarning> check_scenario(const Scenario& scenario);

}  // namespace kv

// Reading the [[call]] tables of a parsed scenario document (see call_plan.h).
#pragma once

#include <toml++/toml.h>

#include <vector>

#include "scenario/call_plan.h"

namespace kv {

// The [[call]] tables of `doc` in file order, each checked for its keys and their types. Throws
// ScenarioError with the line and key of a fault.
std::vector<CallSpec> read_call_tables(const toml::table& doc);

}  // namespace kv

// Reading a parsed scenario document into kv::Scenario, value by value, with the place of each fault.
#pragma once

#include <filesystem>

#include <toml++/toml.h>

#include "kernel/scenario.h"
#include "scenario/overrides.h"

namespace kv {
struct CallPlan;
}

namespace kv::loader {

// Reads the whole document (after the overrides were applied) and validates it; `origins` names
// the overrides' values in messages and `file` anchors relative text_file paths. The [[call]]
// tables are compiled into the gateways' user attributes; `calls`, when given, receives what
// each call set. Throws ScenarioError with the line (0 for a value an override gave) and the key.
Scenario read_scenario(const toml::table& doc, const Origins& origins,
                       const std::filesystem::path& file, CallPlan* calls);

}  // namespace kv::loader

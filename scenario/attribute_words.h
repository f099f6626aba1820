// Naming a gateway's user attribute the way the scenario wrote it: the [[call]] key with its call
// and line ("call 1 (line 93): at = 0.04 s"), the --set override, or the attribute with its line;
// and a tick count as the same key would write it ("at = 0.16 s").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/scenario.h"

namespace kv {

// What the user wrote for `attribute` of `node`: "call 1 (line 93): at = 0.04 s",
// "--set KEY=VALUE", "line 40: \"User Off-Hook Time (sec)\" = 2", or the attribute and its value
// when its source is unknown.
std::string written(const NodeSpec& node, std::string_view attribute);

// Tick `tick` written as the same source would write it: "at = 0.16 s", or
// "\"User Off-Hook Time (sec)\" = 8 (tick 8, t=0.160000)".
std::string written_as(const NodeSpec& node, std::string_view attribute, std::int64_t tick);

// The key or attribute alone: "at", "\"User Off-Hook Time (sec)\"".
std::string key_of(const NodeSpec& node, std::string_view attribute);

}  // namespace kv

// Attribute values as scenarios and tests give them: integer, double or text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace kv {

using AttrValue = std::variant<std::int64_t, double, std::string>;
using AttrMap = std::map<std::string, AttrValue, std::less<>>;

}  // namespace kv

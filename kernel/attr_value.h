// Attribute values as scenarios and tests give them: integer, double or text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kv {

using AttrValue = std::variant<std::int64_t, double, std::string>;
using AttrMap = std::map<std::string, AttrValue, std::less<>>;

// An attribute as a model reading a text sees it: a string, or an integer's decimal digits.
inline std::optional<std::string> attr_text(const AttrMap& attributes, std::string_view name) {
    const auto it = attributes.find(name);
    if (it == attributes.end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
    return std::nullopt;
}

// An attribute as a model reading a number sees it: a float or an integer.
inline std::optional<double> attr_number(const AttrMap& attributes, std::string_view name) {
    const auto it = attributes.find(name);
    if (it == attributes.end()) return std::nullopt;
    if (const auto* d = std::get_if<double>(&it->second)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
    return std::nullopt;
}

}  // namespace kv

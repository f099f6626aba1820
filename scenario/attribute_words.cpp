// Attributes named as the scenario wrote them; see scenario_words.h.
#include "scenario/attribute_words.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "scenario/call_plan.h"

namespace kv {
namespace {

// Turns an attribute of a node back into the words its user would recognise. The three public
// functions look up the attribute's recorded source first: a source that carries a call key is
// described by that key, and otherwise the text falls back on the attribute's own name. They only
// read the node, and an attribute without a value or a source still yields a text.
std::string shortest(double v) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

const AttrSource* source_of(const NodeSpec& node, std::string_view attribute) {
    const auto it = node.attribute_sources.find(attribute);
    return it != node.attribute_sources.end() ? &it->second : nullptr;
}

std::string value_text(const NodeSpec& node, std::string_view attribute) {
    const auto it = node.attributes.find(attribute);
    if (it == node.attributes.end()) return "(absent)";
    if (const auto* s = std::get_if<std::string>(&it->second)) return in_quotes(*s);
    if (const auto* d = std::get_if<double>(&it->second)) return shortest(*d);
    return std::to_string(std::get<std::int64_t>(it->second));
}

std::string call_words(const CallKeySource& c) {
    return "call " + std::to_string(c.call);
}

// The seconds a call key would write for tick k.
std::string call_seconds(const CallKeySource& c, std::int64_t tick) {
    // With no base the tick is an absolute time, and seconds_of_tick finds the shortest decimal
    // that maps back to it. Otherwise the base is subtracted: tick 12 at interval 0.25 with base 1
    // gives 2.
    if (c.base == 0.0 && c.interval > 0.0) return seconds_of_tick(tick, c.interval);
    return shortest(static_cast<double>(tick) * c.interval - c.base);
}

}  // namespace

std::string written(const NodeSpec& node, std::string_view attribute) {
    const AttrSource* source = source_of(node, attribute);
    // The call is tested before --set and the line, because the user wrote a call key and never
    // typed the attribute's name.
    if (source != nullptr && source->call) {
        const CallKeySource& c = *source->call;
        return call_words(c) + " (line " + std::to_string(source->line > 0 ? source->line : c.call_line) +
               "): " + c.key + " = " + shortest(c.written) + " s";
    }
    const std::string plain = in_quotes(attribute) + " = " + value_text(node, attribute);
    if (source != nullptr && !source->set_by.empty()) return "--set " + source->set_by;
    if (source != nullptr && source->line > 0) return "line " + std::to_string(source->line) + ": " + plain;
    return plain;
}

std::string written_as(const NodeSpec& node, std::string_view attribute, std::int64_t tick) {
    const AttrSource* source = source_of(node, attribute);
    if (source != nullptr && source->call) {
        return source->call->key + " = " + call_seconds(*source->call, tick) + " s";
    }
    char time[48];
    // A node without an interval counts as one second per tick here, so tick 8 shows t=8.000000.
    std::snprintf(time, sizeof time, "t=%.6f",
                  static_cast<double>(tick) * node.interval.value_or(1.0));
    return in_quotes(attribute) + " = " + std::to_string(tick) + " (tick " + std::to_string(tick) + ", " +
           time + ")";
}

std::string key_of(const NodeSpec& node, std::string_view attribute) {
    const AttrSource* source = source_of(node, attribute);
    if (source != nullptr && source->call) return source->call->key;
    return in_quotes(attribute);
}

}  // namespace kv

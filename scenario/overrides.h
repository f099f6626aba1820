// --set overrides: a KEY=VALUE setting applied to the parsed scenario document (the grammar is in
// scenario/scenario_loader.h), and where each value it put there came from.
#pragma once

#include <toml++/toml.h>

#include <map>
#include <string>
#include <string_view>

namespace kv::loader {

// Values that overrides put into the document, keyed by node, with the "KEY=VALUE" that set them,
// so that an error in such a value names the override instead of a line of the file.
using Origins = std::map<const toml::node*, std::string>;

// Applies one --set setting to `doc` and records each value it put there in `origins`. Throws
// ScenarioError naming the setting when it is not KEY=VALUE, names no section, node, link or
// call, or holds a value TOML cannot.
void apply_override(toml::table& doc, Origins& origins, const std::string& setting);

// A --set setting as messages show it: control characters as \uXXXX and bytes that are not
// UTF-8 as \xNN, and long ones cut to their first 60 bytes with their length, so that a message
// stays one readable line.
std::string shown_setting(std::string_view setting);

}  // namespace kv::loader

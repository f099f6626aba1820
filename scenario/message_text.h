// How the loader's messages show what a scenario file holds: quoted text and TOML value types.
#pragma once

#include <toml++/toml.h>

#include <cstddef>
#include <string>
#include <string_view>

// The loader's own helpers, shared by its files (prescan, overrides, reader, wiring checks).
namespace kv::loader {

// The text in double quotes as a message shows it: control characters, DEL, quotes and
// backslashes written as TOML escapes (\u0000, \t, \"), so that a message never carries a raw
// NUL or a line break from the file.
std::string in_quotes(std::string_view text);

// The first control character (or DEL) in the text, or npos.
std::size_t first_control_character(std::string_view text);

// "a table", "an integer", ...: the type of a TOML value as a message names it.
std::string_view type_name(toml::node_type type);

}  // namespace kv::loader

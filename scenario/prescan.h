// Reading a scenario's text around the TOML parser: what the parser must not be handed, and the
// key a line writes (for messages that name it as the file does).
#pragma once

#include <string>
#include <string_view>

namespace kv::loader {

// The line (from 1) of the first character that the TOML parser must not be handed, or 0.
//
// The toml++ parser tests a character for non-ASCII whitespace with a table that does not cover
// every code point (U+00A1 to U+0499 among others fall through to an unreachable branch, which is
// undefined behaviour). It does that test outside strings and comments and, in a multi-line
// basic string, on the first character after a backslash and its skipped whitespace. A non-ASCII
// character there is refused before parsing: outside strings and comments it is never valid
// TOML, and after a backslash it can always be moved or written as an escape.
//
// Where the strings are is followed the way the parser reads: a quote opens a string only where a
// key segment or a value begins. A value that begins with anything else is read up to the next
// blank, ',', ']', '}' or '#', quotes and brackets included; a bare key is letters, digits, '-'
// and '_'. Anything the parser would refuse anyway opens no string until the next line. A byte
// order mark at the start is allowed; the parser skips it.
int unparseable_character_line(std::string_view text);

// The key or table header on line `line` (from 1) of the text as written there: the header
// with its brackets, or what stands before the '=' (quoted parts may hold '='), trimmed; "" when
// the line holds neither.
std::string key_as_written(std::string_view text, int line);

}  // namespace kv::loader

// Dotted IPv4 addresses as scenarios write them ("10.0.0.2").
#pragma once

#include <string_view>

namespace kv::detail {

// Dotted a.b.c.d (each part 1 to 3 digits, at most 255) to the address integer; false if the
// text is not of that form.
bool parse_dotted_address(std::string_view text, int* value);

}  // namespace kv::detail

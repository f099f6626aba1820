// The statistics a gateway's Subtract reply carries, read from its text.
#pragma once

#include <optional>
#include <string_view>

namespace kv {

// The statistics of a Subtract reply text (rtp/ps, pr, pl, jit, delay), or nullopt when the text
// is not one, or an anchor, a value or its terminator ("," or the line feed after the delay) is
// missing, or a value is not a number.
struct SubtractStats {
    long ps = 0, pr = 0, pl = 0, jit = 0, delay = 0;
};
std::optional<SubtractStats> parse_subtract_reply(std::string_view text);

}  // namespace kv

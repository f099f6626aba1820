// Reading the statistics of a Subtract reply.
#include "study/subtract_reply.h"

#include <charconv>
#include <string_view>
#include <tuple>

namespace kv {

// Walks the text once from left to right: after the opening marker, the search for each anchor
// starts where the previous value stopped, so the five values must come in the order of the table,
// while other text between them is skipped.
std::optional<SubtractStats> parse_subtract_reply(std::string_view text) {
    std::size_t pos = text.find("Subtract = tr {");
    if (pos == std::string_view::npos) return std::nullopt;
    SubtractStats stats;
    for (const auto& [anchor, field, end] :
         {std::tuple{std::string_view("rtp/ps="), &stats.ps, ','},
          std::tuple{std::string_view("rtp/pr="), &stats.pr, ','},
          std::tuple{std::string_view("rtp/pl="), &stats.pl, ','},
          std::tuple{std::string_view("rtp/jit="), &stats.jit, ','},
          std::tuple{std::string_view("rtp/delay="), &stats.delay, '\n'}}) {
        pos = text.find(anchor, pos);
        if (pos == std::string_view::npos) return std::nullopt;
        pos += anchor.size();
        const std::size_t stop = text.find(end, pos);
        if (stop == std::string_view::npos) return std::nullopt;
        const std::string_view digits = text.substr(pos, stop - pos);
        const auto [last, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), *field);
        // from_chars stops at the first character that is no digit, so "12x" reads 12 with last
        // short of the end and is refused here; "-5" passes.
        if (digits.empty() || ec != std::errc() || last != digits.data() + digits.size())
            return std::nullopt;
        pos = stop;
    }
    return stats;
}

}  // namespace kv

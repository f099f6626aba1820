// Bounded reading of a received message text: find an anchor, take a value, copy it into a field.
//
// A received text is outside input. Every reader works on a std::string_view of the whole text
// and goes through these three helpers only, so no read ever leaves the text and no copy ever
// leaves its field:
// - text_find: the position of an anchor at or after a position; kTextNotFound when the anchor
//   does not occur there or the position lies beyond the text.
// - text_take: the view of the characters [begin, end); nothing when end < begin (a delimiter
//   placed before the value's start) or when end lies beyond the text.
// - text_copy: copies a view into a fixed field and terminates it with NUL; false, leaving the
//   field empty, when the view does not fit (a field of N characters holds N - 1 and the NUL).
// Values stay views into the received text until they are copied with text_copy.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

inline constexpr std::size_t kTextNotFound = std::string_view::npos;

std::size_t text_find(std::string_view text, std::size_t from, std::string_view anchor);

std::optional<std::string_view> text_take(std::string_view text, std::size_t begin,
                                          std::size_t end);

bool text_copy(std::string_view value, char* field, std::size_t capacity);

template <std::size_t N>
bool text_copy(std::string_view value, char (&field)[N]) {
    return text_copy(value, field, N);
}

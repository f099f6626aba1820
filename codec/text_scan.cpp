// Bounded anchor search, value views and field copies for reading received message texts.
#include "codec/text_scan.h"

#include <cstring>

// Does the bounds arithmetic for the message parser on half-open ranges, turning a miss, a
// misplaced delimiter or an overlong value into a result the caller can test.
std::size_t text_find(std::string_view text, std::size_t from, std::string_view anchor) {
    // kTextNotFound from an earlier miss exceeds any size, so it stays a miss here.
    if (from > text.size()) {
        return kTextNotFound;
    }
    return text.find(anchor, from);
}

std::optional<std::string_view> text_take(std::string_view text, std::size_t begin,
                                          std::size_t end) {
    if (end > text.size() || begin > end) {
        return std::nullopt;
    }
    return text.substr(begin, end - begin);
}

bool text_copy(std::string_view value, char* field, std::size_t capacity) {
    if (field == nullptr || capacity == 0) {
        return false;
    }
    if (value.size() >= capacity) {
        field[0] = '\0';
        return false;
    }
    std::memcpy(field, value.data(), value.size());
    field[value.size()] = '\0';
    return true;
}

// Shape-checked conversion of a dotted IPv4 address into the destination-address integer.
#include "codec/ip_address.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kPartCapacity = 16;  // 15 characters and the NUL

// Copies [begin, end) into part; false when it does not fit.
bool copy_part(const char* begin, const char* end, char (&part)[kPartCapacity]) {
    const auto length = static_cast<std::size_t>(end - begin);
    if (length >= kPartCapacity) {
        return false;
    }
    std::memcpy(part, begin, length);
    part[length] = '\0';
    return true;
}

// The low 8 bits of the part's decimal value, read as atoi reads it. Parts hold at most 15
// characters, so the value fits in 64 bits and nothing overflows.
std::uint32_t part_octet(const char* part) {
    const char* p = part;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    std::uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
    }
    if (negative) {
        value = ~value + 1;
    }
    return static_cast<std::uint32_t>(value & 0xFFu);
}

}  // namespace

Boolean ip_string_to_int(const char* ip_string, int* ip_value) {
    if (ip_value != nullptr) {
        *ip_value = 0;
    }
    if (ip_string == nullptr || ip_value == nullptr) {
        return false;
    }
    char parts[4][kPartCapacity] = {};
    const char* start = ip_string;
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && *start == '\0') {
            return false;  // nothing after the dot
        }
        const char* dot = std::strchr(start, '.');
        if (dot == nullptr || !copy_part(start, dot, parts[i])) {
            return false;
        }
        start = dot + 1;
    }
    if (*start == '\0' || !copy_part(start, start + std::strlen(start), parts[3])) {
        return false;
    }
    const std::uint32_t value = (part_octet(parts[0]) << 24) | (part_octet(parts[1]) << 16) |
                                (part_octet(parts[2]) << 8) | part_octet(parts[3]);
    *ip_value = static_cast<int>(value);
    return true;
}

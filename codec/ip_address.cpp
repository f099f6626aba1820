// Shape-checked conversion of a dotted IPv4 address into the destination-address integer.
#include "codec/ip_address.h"

#include <cstdint>

namespace {

constexpr std::size_t kPartCapacity = 16;  // 15 characters and the NUL

// The low 8 bits of the decimal value of the part that starts at p, read as atoi reads it. The
// part ends at a '.' or the NUL, neither of which atoi reads past; parts hold at most 15
// characters, so the value fits in 64 bits and nothing overflows.
std::uint32_t part_octet(const char* p) {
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
    // One pass finds where the four parts start: the first three end at a dot, the fourth runs
    // to the end of the text (dots included).
    const char* starts[4] = {ip_string, nullptr, nullptr, nullptr};
    const char* p = ip_string;
    for (int i = 0; i < 3; ++i) {
        const char* start = p;
        while (*p != '.' && *p != '\0') {
            ++p;
        }
        if (*p == '\0' || static_cast<std::size_t>(p - start) >= kPartCapacity) {
            return false;
        }
        ++p;
        if (*p == '\0') {
            return false;  // nothing after the dot
        }
        starts[i + 1] = p;
    }
    const char* last = p;
    while (*p != '\0') {
        if (static_cast<std::size_t>(++p - last) >= kPartCapacity) {
            return false;
        }
    }
    const std::uint32_t value = (part_octet(starts[0]) << 24) | (part_octet(starts[1]) << 16) |
                                (part_octet(starts[2]) << 8) | part_octet(starts[3]);
    *ip_value = static_cast<int>(value);
    return true;
}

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

// The common shape, four parts of digits only (an empty part reads as 0), each shorter than a
// part may be: true with the value. Anything else is left to the general reading.
bool read_plain(const char* p, std::uint32_t* value) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const char* start = p;
        std::uint32_t digits = 0;
        for (unsigned d; (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p) {
            digits = digits * 10 + d;
        }
        if (static_cast<std::size_t>(p - start) >= kPartCapacity) {
            return false;
        }
        if (i < 3) {
            if (p[0] != '.' || p[1] == '\0') {
                return false;
            }
            ++p;
        } else if (*p != '\0') {
            return false;
        }
        v = (v << 8) | (digits & 0xFFu);
    }
    *value = v;
    return true;
}

}  // namespace

Boolean ip_string_to_int(const char* ip_string, int* ip_value) {
    if (ip_value != nullptr) {
        *ip_value = 0;
    }
    if (ip_string == nullptr || ip_value == nullptr) {
        return false;
    }
    if (std::uint32_t plain = 0; read_plain(ip_string, &plain)) {
        *ip_value = static_cast<int>(plain);
        return true;
    }
    // One pass over the text: the first three parts end at a dot, the fourth runs to the end of
    // the text (dots included). A part of digits only is read on the way; any other part is
    // read afterwards the way atoi reads it.
    std::uint32_t value = 0;
    const char* p = ip_string;
    for (int i = 0; i < 4; ++i) {
        const char* start = p;
        std::uint32_t digits = 0;
        for (unsigned d; (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p) {
            digits = digits * 10 + d;
        }
        const bool plain = *p == '\0' || (*p == '.' && i < 3);
        while (*p != '\0' && (*p != '.' || i == 3)) {
            ++p;
        }
        if (static_cast<std::size_t>(p - start) >= kPartCapacity) {
            return false;
        }
        if (i < 3) {
            if (*p == '\0') {
                return false;  // fewer than three dots
            }
            ++p;
            if (*p == '\0') {
                return false;  // nothing after the dot
            }
        }
        value = (value << 8) | (plain ? digits & 0xFFu : part_octet(start));
    }
    *ip_value = static_cast<int>(value);
    return true;
}

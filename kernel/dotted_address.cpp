// Reading a dotted IPv4 address strictly.
#include "kernel/dotted_address.h"

#include <cstddef>
#include <cstdint>

namespace kv::detail {

// Walks the text once with a single cursor, taking four decimal parts and shifting each into the
// address. *value is written only after the whole text has matched, so a failed call leaves it
// untouched.
bool parse_dotted_address(std::string_view text, int* value) {
    std::uint32_t address = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        std::size_t digits = 0;
        unsigned octet = 0;
        // A fourth digit is read only so that the length check below refuses it.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            octet = octet * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || octet > 255) {
            return false;
        }
        address = (address << 8) | octet;
    }
    if (pos != text.size()) {
        return false;
    }
    *value = static_cast<int>(address);
    return true;
}

}  // namespace kv::detail

// Message packets and records built by the kernel itself.
#include "kernel/message_packet.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace kv::detail {

namespace {
// A view of just the start of a record: the copy and free procedures below reach msg through it,
// so a larger record also works as long as a char pointer is its first member.
struct TextRecord {
    char* msg;
};
}  // namespace

void* msg_record_copy(const void* record, std::size_t size) {
    if (record == nullptr || size < sizeof(TextRecord)) {
        return nullptr;
    }
    auto* copy = static_cast<TextRecord*>(prim_prg_mem_copy_create(record, size));
    if (copy == nullptr) {
        return nullptr;
    }
    const char* text = static_cast<const TextRecord*>(record)->msg;
    // Clears whatever pointer came over with the record. If the text's allocation then fails, the
    // copy holds null instead of the source's text, which would otherwise be freed once with each
    // record.
    copy->msg = nullptr;
    if (text != nullptr) {
        const std::size_t bytes = std::strlen(text) + 1;
        copy->msg = static_cast<char*>(prim_prg_mem_alloc(bytes));
        if (copy->msg != nullptr) {
            std::memcpy(copy->msg, text, bytes);
        }
    }
    return copy;
}

void msg_record_free(void* record) {
    if (record == nullptr) {
        return;
    }
    prim_prg_mem_free(static_cast<TextRecord*>(record)->msg);
    prim_prg_mem_free(record);
}

Packet* make_message_packet(int dest_address, std::string_view text) {
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    if (outer == nullptr) {
        return nullptr;
    }
    // The terminating NUL counts as payload: a text of 5 characters gives (5 + 1) * 8 = 48 bits.
    const auto bits = static_cast<std::int64_t>(text.size() + 1) * 8;
    Packet* payload = prim_pk_create(bits);
    if (payload == nullptr) {
        prim_pk_destroy(outer);
        return nullptr;
    }
    std::string owned(text);  // NUL-terminated source for the copy procedure
    TextRecord record{owned.data()};
    prim_pk_fd_set(payload, 0, OPC_FIELD_TYPE_STRUCT, &record, bits, msg_record_copy,
                   msg_record_free, sizeof record);
    prim_pk_nfd_set(outer, "dest_address", dest_address);
    prim_pk_nfd_set(outer, "data", payload);
    return outer;
}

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
        // Takes up to four digits, one more than is allowed, so that "0001" is refused by the
        // digit count below while octet stays at most 9999 and cannot overflow.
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
    // Trailing text refuses the address. The result is stored only after this check, so a failed
    // parse leaves the caller's value as it was.
    if (pos != text.size()) {
        return false;
    }
    *value = static_cast<int>(address);
    return true;
}

}  // namespace kv::detail

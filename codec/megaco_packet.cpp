// Building the message and voice packets, and the deep copy of the records they carry.
#include "codec/megaco_packet.h"

#include <cstring>

std::int64_t megaco_data_size_bits(const char* text) {
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    return static_cast<std::int64_t>(length + 1) * 8;
}

// The copy of a plain record and its text is one kernel block, the text right after the record
// (one allocation and one release per copy instead of two); the free procedure tells the two
// layouts apart by where the text is.
namespace {

// A copy made as one block: the record, the length of its text, then the text.
struct InlineTextRecord {
    MegacoMsgRecord record;
    std::size_t length;
};

char* text_after(MegacoMsgRecord* record) {
    return reinterpret_cast<char*>(reinterpret_cast<InlineTextRecord*>(record) + 1);
}
const char* text_after(const MegacoMsgRecord* record) {
    return reinterpret_cast<const char*>(reinterpret_cast<const InlineTextRecord*>(record) + 1);
}

}  // namespace

void* megaco_msg_record_copy_create(const void* record, std::size_t size) {
    if (record == nullptr || size < sizeof(MegacoMsgRecord)) {
        return nullptr;
    }
    const char* text = static_cast<const MegacoMsgRecord*>(record)->msg;
    if (size == sizeof(MegacoMsgRecord) && text != nullptr) {
        const std::size_t length = std::strlen(text);
        auto* copy = static_cast<InlineTextRecord*>(
            prim_prg_mem_alloc(sizeof(InlineTextRecord) + length + 1));
        if (copy == nullptr) {
            return nullptr;
        }
        copy->length = length;
        copy->record.msg = text_after(&copy->record);
        std::memcpy(copy->record.msg, text, length + 1);
        return &copy->record;
    }
    auto* copy = static_cast<MegacoMsgRecord*>(prim_prg_mem_copy_create(record, size));
    if (copy == nullptr) {
        return nullptr;
    }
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

std::size_t megaco_msg_record_text_length(const MegacoMsgRecord* record) {
    if (record == nullptr || record->msg == nullptr) {
        return 0;
    }
    if (record->msg == text_after(record)) {
        return reinterpret_cast<const InlineTextRecord*>(record)->length;
    }
    return std::strlen(record->msg);
}

void megaco_msg_record_free(void* record) {
    if (record == nullptr) {
        return;
    }
    auto* r = static_cast<MegacoMsgRecord*>(record);
    if (r->msg != text_after(r)) {
        prim_prg_mem_free(r->msg);
    }
    prim_prg_mem_free(record);
}

Packet* megaco_payload_packet_create(const MegacoMsgRecord* record, std::size_t record_size) {
    const std::int64_t data_size_bits = megaco_data_size_bits(record != nullptr ? record->msg : nullptr);
    Packet* payload = prim_pk_create(data_size_bits);
    if (payload == nullptr) {
        return nullptr;
    }
    prim_pk_fd_set(payload, 0, OPC_FIELD_TYPE_STRUCT, record, data_size_bits,
                   megaco_msg_record_copy_create, megaco_msg_record_free, record_size);
    return payload;
}

Packet* megaco_message_packet_create(int dest_address, const char* text) {
    Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
    if (outer == nullptr) {
        return nullptr;
    }
    MegacoMsgRecord record{const_cast<char*>(text)};
    Packet* payload = megaco_payload_packet_create(&record, sizeof record);
    if (payload == nullptr) {
        prim_pk_destroy(outer);
        return nullptr;
    }
    prim_pk_nfd_set(outer, "dest_address", dest_address);
    prim_pk_nfd_set(outer, "data", payload);
    return outer;
}

void megaco_outer_packet_send(Packet* outer, int dest_address, Packet* inner) {
    prim_pk_nfd_set(outer, "dest_address", dest_address);
    prim_pk_nfd_set(outer, "data", inner);
    prim_pk_send(outer, 0);
}

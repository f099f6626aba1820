// The packets that carry a message text or a voice record, and the records they carry.
//
// Every exchange is one "megaco_pkt_v0" packet: "dest_address" (the destination as the integer of
// ip_string_to_int) and "data" (the inner packet, owned by the outer one). The inner packet is
// either an unformatted payload packet of (text length + 1) * 8 bits whose field 0 holds a message
// record, or an "rtp_pkt_fmt" packet whose "payload_data" field holds a voice payload record.
//
// Text lifetime: a sender keeps one record per kind of message and replaces its text at the next
// send of that kind, possibly while an earlier packet is still in flight. So a packet never
// shares the sender's text: the record is set into the packet with megaco_msg_record_copy_create,
// which copies the record and its text, and megaco_msg_record_free, which releases both. The
// receiver that takes the record out of the packet owns that copy and releases it with
// megaco_msg_record_free once it is done with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/kernel_ops.h"

// Both sides' message record and the voice payload record have this one field.
struct MegacoMsgRecord {
    char* msg;
};

// Message texts are built and kept in buffers of this many characters (at most 1023 and a NUL).
inline constexpr std::size_t kMegacoMsgBufferSize = 1024;

// (length of the text + 1) * 8; 8 for a null or empty text.
std::int64_t megaco_data_size_bits(const char* text);

// Copy procedure for a structure field: a new record whose msg is a new copy of the text (null
// stays null); a plain record and its text are one kernel block, the text right after the record,
// so a copy's msg is never freed or replaced on its own. Release procedure: frees the text and
// the record (one block or two). Both accept null.
void* megaco_msg_record_copy_create(const void* record, std::size_t size);
void megaco_msg_record_free(void* record);
// The length of the record's text (0 for a null record or text). A copy made as one block keeps
// the length it was made with (its text is not written after the copy), so reading it costs no
// scan; any other record's text is measured. Such a copy is told by its text lying right after the
// record in the same block, where no text allocated apart from its record can lie.
std::size_t megaco_msg_record_text_length(const MegacoMsgRecord* record);

// An unformatted payload packet of the text's data size whose field 0 holds a copy of the record
// and its text; null when the kernel gives no packet.
Packet* megaco_payload_packet_create(const MegacoMsgRecord* record, std::size_t record_size);

// A "megaco_pkt_v0" to dest_address whose payload packet holds a copy of the text, built as every
// sender builds one but not sent (for senders without a message record of their own: the script
// model, tests); null when the kernel gives no packet.
Packet* megaco_message_packet_create(int dest_address, const char* text);

// Sets "dest_address" and then "data" on a "megaco_pkt_v0" packet and sends it on output
// stream 0.
void megaco_outer_packet_send(Packet* outer, int dest_address, Packet* inner);

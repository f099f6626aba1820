// The kernel's own message packets (script nodes, test driver): built as the models build theirs.
//
// A message travels as a "megaco_pkt_v0" whose "data" is an unformatted payload packet of
// (length + 1) * 8 bits; its field 0 holds a record whose first member is `char* msg`. The
// record is set with this file's deep-copy procedures, so each packet carries its own text.
#pragma once

#include <cstddef>
#include <string_view>

#include "frame/kernel_ops.h"

namespace kv::detail {

// Copy procedure: a new record of the same size whose msg is a new copy of the text.
void* msg_record_copy(const void* record, std::size_t size);
// Free procedure: the text and the record.
void msg_record_free(void* record);

// A message packet for this destination (the current kernel's pool); null if none could be made.
Packet* make_message_packet(int dest_address, std::string_view text);

// Dotted a.b.c.d (each part 1 to 3 digits, at most 255) to the address integer; false if the
// text is not of that form.
bool parse_dotted_address(std::string_view text, int* value);

}  // namespace kv::detail

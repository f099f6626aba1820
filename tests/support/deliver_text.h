// Delivering a message text to a process of a test Driver, in the packet every sender builds.
#pragma once

#include <string>
#include <string_view>

#include "codec/megaco_packet.h"
#include "kernel/driver.h"

namespace kvtest {

// A "megaco_pkt_v0" to dest_address whose payload packet holds a copy of the text, delivered on
// the input stream at that time.
inline void deliver_text(kv::Driver& driver, int proc, int in_stream, std::string_view text,
                         double at, int dest_address = 0) {
    driver.make_current(proc);
    const std::string owned(text);
    driver.deliver(proc, in_stream, megaco_message_packet_create(dest_address, owned.c_str()), at);
}

}  // namespace kvtest

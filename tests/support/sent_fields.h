// Integer fields of a packet a test Driver's process sent, read by the names the models' formats
// declare (the driver gives every set field as a double; an integer one holds an int exactly).
#pragma once

#include <string_view>

#include "kernel/driver.h"

namespace kvtest {

// That integer field of the sent packet, 0 when it has none set.
inline int int_field(const kv::SentPacket& sent, std::string_view name) {
    return static_cast<int>(sent.field(name));
}

// That integer field of the packet inside it, 0 when it has none set.
inline int inner_int_field(const kv::SentPacket& sent, std::string_view name) {
    return static_cast<int>(sent.inner_field(name));
}

}  // namespace kvtest

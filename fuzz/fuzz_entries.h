// The fuzz entry functions: one per target, shared by the libFuzzer executables and the replay tests.
//
// Each takes one input as libFuzzer hands it and returns 0. A model ending the simulation is a
// normal outcome; a crash, a sanitizer report or an abort is a finding. Every text a model
// reads is an exact-size heap copy (its NUL is the last byte of the block), so a read of one byte
// past its end is caught by AddressSanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv::fuzz {

// Byte 0 picks the phase of the call network (bits 0-1, fuzz/call_network.h), debug output of
// every model (bit 2) and, for the controller, a moment when one of its commands is in flight
// (bit 3); the rest, up to its first NUL, is a message text handed to the controller. The
// network then runs on for three seconds.
int controller_input(const std::uint8_t* data, std::size_t size);
// The same for gw-a (or gw-b while it rings); bit 3 is not used.
int gateway_input(const std::uint8_t* data, std::size_t size);
// The input is a dotted address: the gateway's and the controller's conversions and the shared
// one must agree with each other and with an independent reading of the accepted shape.
int address_input(const std::uint8_t* data, std::size_t size);
// The input is a scenario document; leading lines "--set KEY=VALUE" are taken as overrides.
int scenario_input(const std::uint8_t* data, std::size_t size);

// The names above by target name ("controller", "gateway", "address", "scenario"); null if none.
using Entry = int (*)(const std::uint8_t*, std::size_t);
Entry entry_named(std::string_view target);

}  // namespace kv::fuzz

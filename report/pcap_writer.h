// The packet capture: every delivered packet as an Ethernet/IPv4/UDP frame in a libpcap file
// with nanosecond timestamps taken from simulated time.
//
// Frames are synthetic but decodable: MAC addresses are 02:00 followed by the four bytes of the
// IPv4 address, the IPv4 identification counts frames, TTL is 64, and the IPv4 and UDP checksums
// are computed. A voice packet's payload starts with the 12-byte RTP fixed header built from its
// fields (see rtp_header) and goes on with the payload text it carried.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "kernel/run_observer.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace kv::report {

struct UdpEndpoint {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
};

// The Ethernet/IPv4/UDP frame around payload, into frame (its storage is reused); a payload
// that does not fit one IPv4 datagram is cut at 65507 bytes.
void udp_frame(UdpEndpoint src, UdpEndpoint dst, std::uint16_t ip_id,
               std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& frame);

// RTP fixed header: version 2 whatever the model keeps (RFC 3550 has no other layout), no
// padding, extension, CSRC or marker; payload type = the low 7 bits of payload; sequence number =
// the low 16 bits of sequence_number; timestamp = time_stamp in units of the 8 kHz G.711 clock,
// modulo 2^32; SSRC = source_identifier as an unsigned 32-bit integer (modulo 2^32).
std::array<std::uint8_t, 12> rtp_header(const VoiceFields& voice);

class PcapWriter {
public:
    // Throws std::runtime_error naming the file when it cannot be opened.
    explicit PcapWriter(const std::filesystem::path& path);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    void write(double time, UdpEndpoint src, UdpEndpoint dst,
               std::span<const std::uint8_t> payload);
    // Flushes; false when a write failed.
    bool finish();
    std::uint64_t frames() const { return frames_; }

private:
    pcap_t* pcap_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    std::uint64_t frames_ = 0;
    std::vector<std::uint8_t> frame_;
};

}  // namespace kv::report

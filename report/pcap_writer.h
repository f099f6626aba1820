// The packet capture: every delivered packet as an Ethernet/IPv4/UDP frame in a libpcap file
// with nanosecond timestamps: the run's wall clock (its origin) plus the simulated time.
//
// Frames are synthetic but decodable: MAC addresses are 02:00 followed by the four bytes of the
// IPv4 address, the IPv4 identification counts frames, TTL is 64, and the IPv4 and UDP checksums
// are computed. A voice packet's payload starts with the 12-byte RTP fixed header built from its
// stream (see rtp_header) and goes on with the payload text it carried, padded with zeros to the
// size of the RTP packet in the simulation.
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

constexpr std::size_t kMaxUdpPayload = 65535 - 20 - 8;

// The Ethernet/IPv4/UDP frame around payload, into frame (its storage is reused); a payload
// that does not fit one IPv4 datagram is cut at kMaxUdpPayload bytes (the writer counts it).
void udp_frame(UdpEndpoint src, UdpEndpoint dst, std::uint16_t ip_id,
               std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& frame);

// What the capture's RTP header carries for one voice packet.
struct RtpHeaderFields {
    std::int64_t sequence_number = 0;
    std::uint32_t timestamp = 0;  // 8 kHz units (rtp_timestamp of the send time)
    std::uint32_t ssrc = 0;       // the stream's (stream_ssrc)
};

// The payload type the gateways' SDP announces ("m=audio 2222 RTP/AVP 0": G.711 mu-law); the
// model's own payload field (8) is not what its session description says.
constexpr std::uint8_t kRtpPayloadType = 0;

// RTP fixed header: version 2 whatever the model keeps (RFC 3550 has no other layout), no
// padding, extension, CSRC or marker; payload type kRtpPayloadType; sequence number = the low 16
// bits of sequence_number; the given timestamp and SSRC.
std::array<std::uint8_t, 12> rtp_header(const RtpHeaderFields& fields);

// A double field as an unsigned 32-bit integer: rounded, modulo 2^32 (0 when not finite).
std::uint32_t wrap32(double v);

class PcapWriter {
public:
    // Throws std::runtime_error naming the file when it cannot be opened. epoch: seconds since
    // 1970 UTC that simulated time 0 stands for.
    explicit PcapWriter(const std::filesystem::path& path, double epoch = 0.0);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    void write(double time, UdpEndpoint src, UdpEndpoint dst,
               std::span<const std::uint8_t> payload);
    // Flushes; false when a write failed.
    bool finish();
    std::uint64_t frames() const { return frames_; }
    // Frames whose payload did not fit one IPv4 datagram and was cut.
    std::uint64_t cut() const { return cut_; }

private:
    double epoch_ = 0.0;
    std::uint64_t cut_ = 0;
    pcap_t* pcap_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    std::uint64_t frames_ = 0;
    std::vector<std::uint8_t> frame_;
};

}  // namespace kv::report

// Writing synthetic Ethernet/IPv4/UDP frames with libpcap.
#include "report/pcap_writer.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kv::report {

namespace {

// Lays out complete Ethernet/IPv4/UDP frames in memory and appends them to a libpcap dump file.
// The writer holds a capture handle tied to no device and a dump opened on it. A write counts an
// oversized payload, has the frame built in a buffer reused between calls, splits the time into
// seconds and nanoseconds and passes both on. Header numbers go through the big-endian helpers,
// and both checksums share one summing and one folding step. The finish call reports whether the
// flush worked; the destructor closes the dump and then the handle.
constexpr std::size_t kEthernet = 14;
constexpr std::size_t kIpv4 = 20;
constexpr std::size_t kUdp = 8;
constexpr std::size_t kMaxPayload = kMaxUdpPayload;
// The largest frame is 14 + 20 + 8 + 65507 = 65549 bytes, exactly this length, so no frame exceeds
// the snap length the file announces.
constexpr int kSnapLength = static_cast<int>(kEthernet + 65535);

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

void put_mac(std::uint8_t* p, std::uint32_t ip) {
    p[0] = 0x02;
    p[1] = 0x00;
    put32(p + 2, ip);
}

// Ones' complement sum of 16-bit words, continuing from sum.
std::uint32_t add_words(std::uint32_t sum, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        sum += (static_cast<std::uint32_t>(p[i]) << 8) | p[i + 1];
    }
    // An odd last byte is the high half of a word whose low half is zero. For the at most 65515
    // bytes summed here the 32-bit sum cannot overflow.
    if (n % 2 == 1) {
        sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
    }
    return sum;
}

std::uint16_t fold(std::uint32_t sum) {
    // One pass can leave a new carry: 0x1ffff becomes 0x10000, and the second pass makes it 1, so
    // the result is 0xfffe.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

}  // namespace

void udp_frame(UdpEndpoint src, UdpEndpoint dst, std::uint16_t ip_id,
               std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& frame) {
    if (payload.size() > kMaxPayload) {
        payload = payload.first(kMaxPayload);
    }
    const std::size_t udp_length = kUdp + payload.size();
    // The buffer still holds the previous frame; assigning zeros clears the fields not set below
    // and both checksum fields, which must count as zero while they are summed.
    frame.assign(kEthernet + kIpv4 + udp_length, 0);
    std::uint8_t* eth = frame.data();
    put_mac(eth, dst.ip);
    put_mac(eth + 6, src.ip);
    put16(eth + 12, 0x0800);

    std::uint8_t* ip = eth + kEthernet;
    ip[0] = 0x45;  // version 4, 5 words of header
    put16(ip + 2, static_cast<std::uint32_t>(kIpv4 + udp_length));
    put16(ip + 4, ip_id);
    put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = 17;  // UDP
    put32(ip + 12, src.ip);
    put32(ip + 16, dst.ip);
    // Comes after the other header fields because it covers them.
    put16(ip + 10, fold(add_words(0, ip, kIpv4)));

    std::uint8_t* udp = ip + kIpv4;
    put16(udp, src.port);
    put16(udp + 2, dst.port);
    put16(udp + 4, static_cast<std::uint32_t>(udp_length));
    std::copy(payload.begin(), payload.end(), udp + kUdp);
    // Checksum over the pseudo header (addresses, protocol, UDP length) and the datagram.
    std::uint32_t sum = add_words(0, ip + 12, 8);
    sum += 17;
    sum += static_cast<std::uint32_t>(udp_length);
    std::uint16_t check = fold(add_words(sum, udp, udp_length));
    // In UDP over IPv4 a zero checksum means that none was computed, so a computed zero is sent as
    // 0xffff.
    put16(udp + 6, check == 0 ? 0xffff : check);
}

std::uint32_t wrap32(double v) {
    if (!std::isfinite(v)) {
        return 0;
    }
    // fmod keeps the sign of its argument, and a negative double must not be converted to
    // unsigned: -1 becomes 4294967295, while 4294967301 becomes 5.
    const double m = std::fmod(std::round(v), 4294967296.0);
    return static_cast<std::uint32_t>(m < 0 ? m + 4294967296.0 : m);
}

std::array<std::uint8_t, 12> rtp_header(const RtpHeaderFields& fields) {
    std::array<std::uint8_t, 12> h{};
    h[0] = 0x80;  // version 2
    h[1] = kRtpPayloadType;
    put16(&h[2], static_cast<std::uint32_t>(fields.sequence_number & 0xffff));
    put32(&h[4], fields.timestamp);
    put32(&h[8], fields.ssrc);
    return h;
}

PcapWriter::PcapWriter(const std::filesystem::path& path, double epoch) : epoch_(epoch) {
    pcap_ =
        pcap_open_dead_with_tstamp_precision(DLT_EN10MB, kSnapLength, PCAP_TSTAMP_PRECISION_NANO);
    if (pcap_ == nullptr) {
        throw std::runtime_error("cannot prepare the packet capture " + path.string());
    }
    dumper_ = pcap_dump_open(pcap_, path.c_str());
    if (dumper_ == nullptr) {
        // The message belongs to the handle, so it is copied before the close. The handle is
        // closed here because a constructor that throws gets no destructor call.
        const std::string why = pcap_geterr(pcap_);
        pcap_close(pcap_);
        throw std::runtime_error("cannot open " + path.string() + " for writing: " + why);
    }
}

PcapWriter::~PcapWriter() {
    if (dumper_ != nullptr) {
        pcap_dump_close(dumper_);
    }
    if (pcap_ != nullptr) {
        pcap_close(pcap_);
    }
}

void PcapWriter::write(double time, UdpEndpoint src, UdpEndpoint dst,
                       std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxPayload) {
        ++cut_;
    }
    // The identification is the low 16 bits of the frame count, so it starts again at 0 after
    // 65536 frames.
    udp_frame(src, dst, static_cast<std::uint16_t>(frames_), payload, frame_);
    const std::vector<std::uint8_t>& frame = frame_;
    pcap_pkthdr header{};
    // Whole seconds of the epoch and of simulated time apart, so that the nanoseconds keep the
    // precision of simulated time.
    const double whole_epoch = std::floor(epoch_);
    // With epoch 1000.75 and time 0.5, t is 1.25, which gives 1 s and 250000000 ns, and then 1001
    // s once the whole epoch is added. A negative or non-finite time counts as 0.
    const double t = (std::isfinite(time) && time > 0.0 ? time : 0.0) + (epoch_ - whole_epoch);
    double seconds = std::floor(t);
    long long nanos = std::llround((t - seconds) * 1e9);
    seconds += whole_epoch;
    // Rounding can reach a full second: a fraction of 0.9999999999 gives 1000000000 ns, which is
    // carried into the seconds.
    if (nanos >= 1000000000LL) {
        seconds += 1.0;
        nanos -= 1000000000LL;
    }
    // With nanosecond precision libpcap takes tv_usec as nanoseconds.
    header.ts.tv_sec = static_cast<time_t>(seconds);
    header.ts.tv_usec = static_cast<suseconds_t>(nanos);
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
    ++frames_;
}

bool PcapWriter::finish() {
    return pcap_dump_flush(dumper_) == 0;
}

}  // namespace kv::report

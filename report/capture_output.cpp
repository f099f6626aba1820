// The capture's part of the run: the frames written as packets arrive, and its summary lines.
#include "report/capture_output.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <span>

#include "kernel/committed_file.h"
#include "kernel/simulation.h"
#include "report/pcap_writer.h"
#include "report/streams.h"

namespace kv::report {

namespace {

// Turns deliveries into UDP frames of a pcap file. The constructor first checks that the run's
// times fit and only then creates the writer; write adds one frame per delivery, with a message's
// own text or a built RTP packet as payload; finish closes the file and reports. Addresses come
// from the packet where it carries them and otherwise from the node list, with 0 as the last
// resort. This port stands at both ends of each voice frame.
constexpr std::uint16_t kVoicePort = 2222;
// Source port of a message when neither its header nor a known sender gives one.
constexpr std::uint16_t kMegacoPort = 2944;

}  // namespace

CaptureOutput::CaptureOutput(const std::filesystem::path& file, double epoch, double last,
                             std::vector<Node> nodes)
    : file_(file), nodes_(std::move(nodes)) {
    // pcap keeps whole seconds in 32 bits: a run whose times would pass 2^32 s since 1970
    // (early 2106) cannot be captured exactly, so it is refused before it starts.
    const double limit =
        std::min(4294967296.0, static_cast<double>(std::numeric_limits<time_t>::max()) + 1.0);
    // With a 64-bit time_t the limit is 4294967296 and the text says 32 bits; with a 32-bit one it
    // is 2147483648 and the text says 31.
    const std::string cannot = "the capture " + file.string() +
                               " cannot hold this run's times: pcap counts whole seconds "
                               "since 1970 UTC in " +
                               std::to_string(limit > 3e9 ? 32 : 31) + " bits";
    // Written as a negated comparison so that a NaN is refused too; the check of last does the
    // same.
    if (!(epoch >= 0.0)) {
        throw OutputError(cannot +
                          ", and the run's wall clock lies before 1970; pin a "
                          "--wall-clock from 1970-01-01T00:00:00 UTC on");
    }
    if (!(last < limit)) {
        throw OutputError(cannot +
                          ", and the run's wall clock plus its simulated time lies past "
                          "them; pin an earlier --wall-clock or shorten the run");
    }
    pcap_ = std::make_unique<PcapWriter>(file, epoch);
}

// Defined here because unique_ptr needs the complete PcapWriter to delete it, and the header only
// declares that class.
CaptureOutput::~CaptureOutput() = default;

void CaptureOutput::write(const Delivery& d, int origin, const MessageFacts* facts,
                          std::optional<std::uint32_t> ssrc, const PacketFields& fields) {
    // The receiver's index is used unchecked and must lie within nodes_; the origin may be
    // unknown, which leaves sender null.
    const Node& receiver = nodes_[d.to];
    const Node* sender =
        origin >= 0 && static_cast<std::size_t>(origin) < nodes_.size() ? &nodes_[origin] : nullptr;
    UdpEndpoint src;
    UdpEndpoint dst;
    const std::uint32_t dest = fields.dest_address(d.outer);
    dst.ip = dest != 0 ? dest : receiver.ip.value_or(0);
    if (facts != nullptr) {
        // A header address that does not parse gives 0; the sender's own address is used only when
        // the header has none.
        src.ip = facts->sender_ip.empty() ? (sender ? sender->ip.value_or(0) : 0)
                                          : parse_ipv4(facts->sender_ip).value_or(0);
        src.port = facts->sender_port.value_or(sender ? sender->port : kMegacoPort);
        dst.port = receiver.port;
        pcap_->write(
            d.arrival_time, src, dst,
            std::span(reinterpret_cast<const std::uint8_t*>(d.text.data()), d.text.size()));
        return;
    }
    const VoiceFields v = fields.voice(d.inner);
    // A payload that reads as an IPv4 address is taken as the packet's source, ahead of the
    // sending node's address.
    const auto claimed = parse_ipv4(v.payload_text);
    src.ip = claimed ? *claimed : (sender ? sender->ip.value_or(0) : 0);
    src.port = kVoicePort;
    dst.port = kVoicePort;
    RtpHeaderFields rtp;
    rtp.sequence_number = v.sequence_number;
    rtp.timestamp = rtp_timestamp(v.time_stamp);
    // Without a stream from the voice meter, the packet's own source identifier is wrapped to 32
    // bits.
    rtp.ssrc = ssrc.value_or(wrap32(v.source_identifier));
    const auto header = rtp_header(rtp);
    voice_payload_.assign(header.begin(), header.end());
    voice_payload_.insert(voice_payload_.end(), v.payload_text.begin(), v.payload_text.end());
    // Padded with zeros to the RTP packet's size in the simulation, so that capture tools see
    // the bandwidth the links carried.
    const auto bytes = static_cast<std::size_t>(std::max<std::int64_t>(d.inner_size_bits, 0) + 7) / 8;
    // The size is rounded up to whole bytes: 1601 bits give 201. A payload already longer is kept
    // whole.
    if (voice_payload_.size() < bytes) {
        voice_payload_.resize(bytes, 0);
    }
    pcap_->write(d.arrival_time, src, dst, voice_payload_);
}

std::string CaptureOutput::finish(std::vector<std::string>& lines) {
    std::string error;
    // errno is read right after the failure, before other calls can change it. The summary lines
    // are added either way.
    if (!pcap_->finish()) {
        error = output_error_text(file_, errno);
    }
    lines.push_back(std::to_string(pcap_->frames()) + " frames captured");
    if (pcap_->cut() > 0) {
        lines.push_back(std::to_string(pcap_->cut()) +
                        " packets were longer than one IPv4 datagram and are cut to its 65507 "
                        "bytes of UDP payload in the capture");
    }
    return error;
}

}  // namespace kv::report

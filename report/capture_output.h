// The packet capture (--pcap): each message and voice packet that reaches a node that is not a
// hub, written as it arrives as a UDP frame between the nodes' addresses and ports (voice as an
// RTP packet of the stream the voice meter names, padded to its simulated size).
//
// The recorder (report/recorder.h) feeds it: the recorder scans each message once, follows
// packets through hubs once and measures voice once for all its outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/run_observer.h"
#include "report/megaco_scan.h"
#include "report/packet_fields.h"

namespace kv::report {

class PcapWriter;

class CaptureOutput {
public:
    // What the capture needs of a node: its address and its message port.
    struct Node {
        std::optional<std::uint32_t> ip;
        std::uint16_t port = 2944;
    };

    // Opens the capture, whose times start at epoch (seconds since 1970 UTC); last is the latest
    // time the run can reach on that clock. Throws OutputError when the capture cannot hold the
    // run's times, and what PcapWriter throws when the file cannot be written.
    CaptureOutput(const std::filesystem::path& file, double epoch, double last,
                  std::vector<Node> nodes);
    ~CaptureOutput();
    CaptureOutput(const CaptureOutput&) = delete;
    CaptureOutput& operator=(const CaptureOutput&) = delete;

    // A delivery to a node that is not a hub, first sent by origin: a message when facts is
    // given, else a voice packet (ssrc: its stream's, when the voice meter names one).
    void write(const Delivery& d, int origin, const MessageFacts* facts,
               std::optional<std::uint32_t> ssrc, const PacketFields& fields);
    // Ends the capture; adds its summary lines to lines and returns the error text when the file
    // could not be written, else "".
    std::string finish(std::vector<std::string>& lines);

private:
    std::filesystem::path file_;
    std::vector<Node> nodes_;
    std::unique_ptr<PcapWriter> pcap_;
    std::vector<std::uint8_t> voice_payload_;  // reused for each voice frame
};

}  // namespace kv::report

// The fields the report's outputs read of a run's packets, found by name once per run: the voice
// packet's ("rtp_pkt_fmt") and the message packet's destination ("megaco_pkt_v0"
// "dest_address"). A run whose plug-in lacks one of them reads 0 and empty texts for it.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernel/run_observer.h"

namespace kv::report {

// The fields of a delivered voice packet, as the sender set them (0 when not set).
struct VoiceFields {
    std::int64_t version = 0;
    std::int64_t sequence_number = 0;
    std::int64_t payload = 0;
    double time_stamp = 0.0;
    double source_identifier = 0.0;
    std::string_view payload_text;  // text of the payload_data record, at most 100 characters
};

class PacketFields {
public:
    // Finds the formats and fields by name (RunObserver::on_formats).
    void find(const PacketFormats& formats);

    // The voice packet's format id, -1 when the run has none.
    int voice_format() const { return voice_; }
    VoiceFields voice(const PacketView& rtp) const;
    // The two a stream measurement reads.
    std::int64_t sequence_number(const PacketView& rtp) const { return rtp.integer(sequence_); }
    double time_stamp(const PacketView& rtp) const { return rtp.real(stamp_); }
    // The destination address of a message packet, 0 when it has none set.
    std::uint32_t dest_address(const PacketView& outer) const {
        return outer.format() == message_ && message_ >= 0
                   ? static_cast<std::uint32_t>(outer.integer(dest_))
                   : 0;
    }

private:
    int voice_ = -1;
    int version_ = -1;
    int sequence_ = -1;
    int payload_ = -1;
    int stamp_ = -1;
    int source_ = -1;
    int payload_data_ = -1;
    int message_ = -1;
    int dest_ = -1;
};

}  // namespace kv::report

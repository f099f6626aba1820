// Finding the voice and message packets' fields by name, and reading a voice packet's.
#include "report/packet_fields.h"

namespace kv::report {

// Looks up the ids of formats and fields by name, then reads packets through those stored ids. The
// lookup has to come before the reads of a run: until then the ids are -1 and a voice read gives
// only defaults.
void PacketFields::find(const PacketFormats& formats) {
    voice_ = formats.id("rtp_pkt_fmt");
    version_ = formats.field(voice_, "version");
    sequence_ = formats.field(voice_, "sequence_number");
    payload_ = formats.field(voice_, "payload");
    stamp_ = formats.field(voice_, "time_stamp");
    source_ = formats.field(voice_, "source_identifier");
    payload_data_ = formats.field(voice_, "payload_data");
    message_ = formats.id("megaco_pkt_v0");
    dest_ = formats.field(message_, "dest_address");
}

VoiceFields PacketFields::voice(const PacketView& rtp) const {
    VoiceFields v;
    // The second test keeps a packet whose own format id is negative from matching a voice format
    // that was not found.
    if (rtp.format() != voice_ || voice_ < 0) {
        return v;
    }
    v.version = rtp.integer(version_);
    v.sequence_number = rtp.integer(sequence_);
    v.payload = rtp.integer(payload_);
    v.time_stamp = rtp.real(stamp_);
    v.source_identifier = rtp.real(source_);
    v.payload_text = rtp.text(payload_data_, 100);
    return v;
}

}  // namespace kv::report

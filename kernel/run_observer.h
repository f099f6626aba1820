// Watching a run from outside the models: each delivered packet, each statistics write, and a
// periodic call with the event count, for reports, captures and progress lines.
//
// Observers are given in RunOptions::observers (not owned); with none the event loop does no
// extra work beyond one emptiness test per delivery and statistics write. Each observer says once,
// before the first event, which calls it takes (observes()); the event loop builds nothing for
// the calls nobody takes. Everything a call receives is valid only during that call: copy what
// you keep.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// The fields of a delivered rtp_pkt_fmt packet, as the sender set them (0 when not set).
struct VoiceFields {
    std::int64_t version = 0;
    std::int64_t sequence_number = 0;
    std::int64_t payload = 0;
    double time_stamp = 0.0;
    double source_identifier = 0.0;
    std::string_view payload_text;  // text of the payload_data record, at most 100 characters
};

// A voice packet arriving at a node, in the few figures per-stream measurement reads: the run loop
// builds it from the packet's fields directly, for far less than a Delivery.
struct VoiceArrival {
    double arrival_time = 0.0;          // now
    double time_stamp = 0.0;            // the RTP packet's time_stamp field (0 when not set)
    std::int64_t sequence_number = 0;   // its sequence_number field (0 when not set)
    int origin = -1;                    // the node that first sent it
    int to = -1;                        // receiving node
};

enum class DeliveryKind : std::uint8_t { Message, Voice, Other };

// One packet arriving over a link, seen just before its receiver is invoked.
struct Delivery {
    double send_time = 0.0;     // when the packet left its last sender
    double arrival_time = 0.0;  // now
    int from = -1;              // last sending node (node index in scenario order), -1 unknown
    int to = -1;                // receiving node
    int in_stream = 0;
    int origin = -1;            // Voice: the node that first sent it (a hub forwards it as it is)
    std::int64_t size_bits = 0;
    std::int64_t inner_size_bits = 0;  // the packet in its data field (Voice: the RTP packet)
    std::uint32_t dest_address = 0;  // dest_address of the outer packet, 0 when not set
    DeliveryKind kind = DeliveryKind::Other;
    std::string_view text;         // Message: the message text (without its NUL)
    VoiceFields voice;             // Voice
    const void* packet = nullptr;  // identity while in flight: a forwarding node resends it
};

// The calls an observer takes, as a mask of these bits.
enum ObserveFlags : std::uint32_t {
    kObserveMessages = 1u << 0,    // on_delivery for Megaco message packets
    kObserveVoice = 1u << 1,       // on_delivery for voice packets, with their fields
    kObserveOther = 1u << 2,       // on_delivery for any other packet
    kObserveStatWrites = 1u << 3,  // on_stat_write
    kObserveEvents = 1u << 4,      // on_events
    kObserveLosses = 1u << 5,      // on_loss
    kObserveVoiceArrivals = 1u << 6,  // on_voice_arrival for voice packets
    kObserveAll = (1u << 7) - 1,
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The calls this observer takes (ObserveFlags), asked once before on_start; on_start and
    // on_end are always made.
    virtual std::uint32_t observes() const { return kObserveAll; }
    // Whether this observer takes voice deliveries to this node (scenario order), asked once per
    // node after observes(); the run loop builds no voice delivery for a node nobody takes it at
    // (an observer may still be called for a node it declined when another one takes it).
    virtual bool takes_voice_at(int /*node*/) const { return true; }
    // Before the first event: node names in scenario order and the time the run stops at.
    virtual void on_start(std::span<const std::string> /*nodes*/, double /*end_time*/) {}
    virtual void on_delivery(const Delivery& /*delivery*/) {}
    // A voice packet arriving, for an observer that needs only its stream figures (taken instead
    // of, or besides, the voice on_delivery; takes_voice_at applies to both).
    virtual void on_voice_arrival(const VoiceArrival& /*arrival*/) {}
    // A packet that will never arrive: a link lost it, or its sender sent it on an output stream
    // without a link. Seen at its send, with the fields a delivery would have; arrival_time is NaN
    // and `to` is the node the link leads to (-1 when there is no link).
    virtual void on_loss(const Delivery& /*packet*/) {}
    // stat: the statistic's handle, unique per node and statistic for the run.
    virtual void on_stat_write(double /*time*/, int /*stat*/, int /*node*/,
                               std::string_view /*statistic*/, double /*value*/) {}
    // Every kEventsPerTick events, with the simulated time and the events executed so far.
    static constexpr std::uint64_t kEventsPerTick = 1024;
    virtual void on_events(double /*sim_time*/, std::uint64_t /*events*/) {}
    // Asked right after each on_events: true stops the run before its next event (a time budget,
    // for instance); the result then says stopped_by_observer.
    virtual bool stop_requested() const { return false; }
    // After the last event: the number of voice packets delivered to each node (node index in
    // scenario order), whether or not this observer took them one by one.
    virtual void on_end(std::span<const std::uint64_t> /*voice_received*/) {}
};

}  // namespace kv

// Watching a run from outside the models: each delivered packet, each statistics write, and a
// periodic call with the event count, for reports, captures and progress lines.
//
// Observers are given in RunOptions::observers (not owned); with none the event loop does no
// extra work beyond one emptiness test per delivery and statistics write. Each observer says once,
// before the first event, which calls it takes (observes()); the event loop builds nothing for
// the calls nobody takes. Everything a call receives is valid only during that call: copy what
// you keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/shared_layout.h"

namespace kv {

namespace detail {
class FormatTable;
}

// Read access to one packet an observer is shown, valid only during the call: its format and
// its fields by index. An observer finds the indices of the fields it reads by name once, in
// on_formats; a read of a field that is not set, or of an index the format does not have, gives
// 0 or nothing.
class PacketView {
public:
    PacketView() = default;
    explicit PacketView(const Packet* pk) : pk_(pk) {}

    bool present() const { return pk_ != nullptr; }
    // The format's id (PacketFormats), -1 for an unformatted packet or none.
    int format() const { return pk_ != nullptr ? pk_->format_id : -1; }
    bool is_set(int field) const {
        return pk_ != nullptr && field >= 0 && field < static_cast<int>(kv_inline::kMaxFields) &&
               kv_inline::is_set(pk_, field);
    }
    std::int64_t integer(int field) const { return is_set(field) ? pk_->fields[field].i : 0; }
    double real(int field) const { return is_set(field) ? pk_->fields[field].d : 0.0; }
    // The text of a record field whose record begins with a pointer to a NUL-terminated text
    // (the records the models carry), at most max characters; empty when there is none.
    std::string_view text(int field, std::size_t max) const;

private:
    const Packet* pk_ = nullptr;
};

// The packet formats of a run (the plug-in's), as observers look them up by name, once.
class PacketFormats {
public:
    explicit PacketFormats(const detail::FormatTable& table) : table_(&table) {}
    // The id of the format of that name, -1 when the run has none.
    int id(std::string_view format) const;
    // The index of the format's field of that name, -1 when it has none (or no such format).
    int field(int format, std::string_view name) const;
    // The format's name; "NONE" for -1 (an unformatted packet).
    std::string_view name(int format) const;
    // The declared size in bits of the format's structure fields (the records a packet carries,
    // not its header fields); 0 for -1 or a format that has none.
    std::int64_t structure_bits(int format) const;

private:
    const detail::FormatTable* table_;
};

// A packet carried inside another (the formatted packet in the outer packet's packet field)
// arriving at a node, for an observer that reads only a few of its fields: the run loop gives it
// for far less than a Delivery.
struct CarriedArrival {
    double arrival_time = 0.0;  // now
    int origin = -1;            // the node that first sent it
    int to = -1;                // receiving node
    PacketView carried;         // the carried packet
};

// Message: the packet carries an unformatted packet whose field 0 holds a record with a text.
// Carried: it carries a formatted packet. Other: anything else.
enum class DeliveryKind : std::uint8_t { Message, Carried, Other };

// One packet arriving over a link, seen just before its receiver is invoked.
struct Delivery {
    double send_time = 0.0;     // when the packet left its last sender
    double arrival_time = 0.0;  // now
    int from = -1;              // last sending node (node index in scenario order), -1 unknown
    int to = -1;                // receiving node
    int in_stream = 0;
    int origin = -1;  // Carried: the node that first sent it (a forwarding node resends it as is)
    std::int64_t size_bits = 0;
    std::int64_t inner_size_bits = 0;  // the packet in its packet field (Carried: that packet)
    DeliveryKind kind = DeliveryKind::Other;
    std::string_view text;   // Message: the message text (without its NUL)
    PacketView outer;        // the packet itself
    PacketView inner;        // the packet in its packet field, if any
    const void* packet = nullptr;  // identity while in flight: a forwarding node resends it
};

// The calls an observer takes, as a mask of these bits.
enum ObserveFlags : std::uint32_t {
    kObserveMessages = 1u << 0,    // on_delivery for packets that carry a message text
    kObserveCarried = 1u << 1,     // on_delivery for packets that carry a formatted packet
    kObserveOther = 1u << 2,       // on_delivery for any other packet
    kObserveStatWrites = 1u << 3,  // on_stat_write
    kObserveEvents = 1u << 4,      // on_events
    kObserveLosses = 1u << 5,      // on_loss
    kObserveCarriedArrivals = 1u << 6,  // on_carried_arrival for packets that carry one
    kObserveAll = (1u << 7) - 1,
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The calls this observer takes (ObserveFlags), asked once before on_start; on_start and
    // on_end are always made.
    virtual std::uint32_t observes() const { return kObserveAll; }
    // The run's packet formats, before observes(): where an observer finds its formats' ids
    // and the indices of the fields it reads.
    virtual void on_formats(const PacketFormats& /*formats*/) {}
    // Whether this observer takes deliveries of carried packets to this node (scenario order),
    // and of carried packets of this format, asked once per node and per format after
    // observes(); the run loop builds nothing for a carried packet nobody takes at its node and
    // of its format (an observer may still be called for one it declined when another one takes
    // it). A carried packet of a format nobody takes is an Other delivery.
    virtual bool takes_carried_at(int /*node*/) const { return true; }
    virtual bool takes_carried(int /*format*/) const { return true; }
    // Before the first event: node names in scenario order and the time the run stops at.
    virtual void on_start(std::span<const std::string> /*nodes*/, double /*end_time*/) {}
    virtual void on_delivery(const Delivery& /*delivery*/) {}
    // A carried packet arriving, for an observer that reads only a few of its fields (taken
    // instead of, or besides, the Carried on_delivery; takes_carried_at and takes_carried apply
    // to both).
    virtual void on_carried_arrival(const CarriedArrival& /*arrival*/) {}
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
    // After the last event: the number of packets carrying a formatted packet delivered to each
    // node (node index in scenario order), whether or not this observer took them one by one.
    virtual void on_end(std::span<const std::uint64_t> /*carried_received*/) {}
};

}  // namespace kv

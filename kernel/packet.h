// Packets: the formats the plug-in declares, their fields, and the pool packets come from.
//
// The kernel knows no format of its own: it reads the plug-in's list (frame/format_declaration.h)
// when it loads it, and a format's id is its place in that list. A formatted packet's size is
// the sum of its declared field sizes plus the total sizes of the inner packets it holds; every
// declared field counts whether it was set or not. An unformatted
// packet has the size it was created with; its structure field 0 is carried inside that size.
//
// Ownership (the one place it is written down for the kernel side):
// - Owned: created by a model (or taken with prim_pk_get / from a packet field); the holder
//   destroys it, sends it or sets it into another packet.
// - Held: inside another packet's packet field; destroyed with that packet.
// - Kernel: sent and in flight, arrived but not yet taken, or kept by the test driver. A model
//   cannot destroy, send or nest it; an arrived packet nobody took is destroyed after the
//   arrival's invocation.
// - A structure field holds the copy its copy procedure made at set time and releases it with
//   its free procedure when the packet is destroyed; a get hands that copy to the caller.
// Field names resolve to an index in a small table per format. In the steady state no name is
// compared: the kernel's name cache (name_cache.h) remembers the index by the name's address for
// names that live in read-only memory (the models' string literals, whose text cannot change);
// any other name is compared character by character against the table on every access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/format_declaration.h"
#include "frame/kernel_ops.h"

namespace kv::detail {

enum class FieldType : std::uint8_t { Int, Double, Packet, Struct };

struct FieldDef {
    std::string name;
    FieldType type;
    std::int64_t bits;
};

struct PacketFormat {
    std::string name;
    std::vector<FieldDef> fields;
    std::int64_t declared_bits = 0;  // sum of the declared sizes of the non-packet fields
    int id = -1;                     // 0 .. FormatTable::size() - 1
    int packet_field = -1;           // index of its one packet field, -1 if it has none
    unsigned owning_fields = 0;      // bit i: field i holds a packet or a record to release
};

inline constexpr std::size_t kMaxFormats = kv_inline::kMaxFormats;
inline constexpr std::size_t kMaxFields = kv_inline::kMaxFields;

// The formats one kernel knows, and the arrays by format id that the inline operations read
// (published through the kernel's invocation record; they never move).
class FormatTable {
public:
    FormatTable();  // no formats: only unformatted packets
    FormatTable(const FormatTable&) = delete;
    FormatTable& operator=(const FormatTable&) = delete;

    // Replaces the formats by the plug-in's list (null: none); std::runtime_error naming the
    // format and what is wrong with it when the list breaks a rule of
    // frame/format_declaration.h, and then nothing changes. Done before any packet exists.
    void load(const PkFormatDecl* const* list);

    std::size_t size() const { return count_; }
    // The format of that name, or null.
    const PacketFormat* find(std::string_view name) const;
    // The format with that id (0 .. size() - 1).
    const PacketFormat& by_id(int id) const { return formats_[static_cast<std::size_t>(id)]; }
    std::span<const PacketFormat> all() const { return {formats_.data(), count_}; }

    // Their names by id, and "NONE" (the name of an unformatted packet) at kMaxFormats; each
    // NUL-terminated.
    const kv_inline::FormatName* names() const { return names_.data(); }
    // The format records by id.
    const void* const* records() const { return records_.data(); }
    // By id + 1 (0: unformatted): the fields that hold something to release.
    const std::uint8_t* owning_fields() const { return owning_.data(); }
    // By id + 1 (0: unformatted): the index of the format's packet field, -1 if none.
    const std::int8_t* packet_fields() const { return packet_fields_.data(); }

private:
    void publish();
    std::array<PacketFormat, kMaxFormats> formats_{};
    std::size_t count_ = 0;
    std::array<kv_inline::FormatName, kMaxFormats + 1> names_{};
    std::array<const void*, kMaxFormats> records_{};
    std::array<std::uint8_t, kMaxFormats + 1> owning_{};
    std::array<std::int8_t, kMaxFormats + 1> packet_fields_{};
};

// Index of the field in the format, or -1.
int resolve_field(const PacketFormat& format, const char* name);

// True when the address lies in a loaded object's non-writable segment.
bool in_read_only_segment(const void* address);

// A field's value; whether it is set is a bit of its packet's set_mask. The packet record and
// its field slots are frame/shared_layout.h's, which the plug-in's inline operations read too.
using FieldSlot = kv_inline::FieldSlot;

inline bool field_is_set(const Packet* pk, const FieldSlot* f) {
    return kv_inline::is_set(pk, static_cast<int>(f - pk->fields));
}

// Packets in chunks of storage that never move; a free list makes create and destroy O(1).
class PacketPool {
public:
    PacketPool() = default;
    ~PacketPool();
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    Packet* create(const PacketFormat* format, std::int64_t bulk_bits) {
        if (list_.free == nullptr) {
            refill();
        }
        Packet* pk = list_.free;
        list_.free = pk->next_free;
        kv_inline::prefetch_packet(list_.free);
        pk->format = format;
        pk->format_id = static_cast<std::int8_t>(format != nullptr ? format->id : -1);
        pk->bulk_bits = bulk_bits;
        pk->state = PacketState::Owned;
        pk->set_mask = 0;  // a slot's value and free procedure are read only while it is set
        pk->send_time = 0.0;
        pk->from_node = -1;
        ++list_.live;
        return pk;
    }
    // Destroys the packet, the inner packets it holds and the records it holds (through their
    // free procedures).
    void destroy(Packet* pk);
    // Destroys every packet still live (run while the plug-in's free procedures are loaded).
    void release_all();
    std::size_t live() const { return list_.live; }
    // Whether create takes a packet without making a chunk.
    bool has_free() const { return list_.free != nullptr; }
    // The free list and the live count, which the plug-in's inline create and destroy use too.
    kv_inline::PacketFreeList& free_list() { return list_; }

    // Keeps every packet's bytes, so that rollback() undoes every later create, destroy and
    // change (the records the packets hold are the memory tracker's to restore).
    void checkpoint();
    void rollback();

private:
    static constexpr std::size_t kChunk = 256;
    // Another chunk of free packets.
    [[gnu::noinline]] void refill();
    std::vector<std::unique_ptr<Packet[]>> chunks_;
    kv_inline::PacketFreeList list_;

    struct Checkpoint {
        std::vector<std::unique_ptr<Packet[]>> chunks;  // copies of the chunks
        kv_inline::PacketFreeList list;
    };
    std::unique_ptr<Checkpoint> checkpoint_;
};

// The text of a message record held in field 0 of an unformatted packet, or null.
const char* packet_message_text(const Packet* inner);
// The record held by a structure field, without taking it; null if none.
const void* packet_field_record(const Packet* pk, int index);
// Field value readers that do not take anything (the packet keeps what it holds).
inline Packet* packet_inner(const Packet* pk) {
    if (pk == nullptr || pk->format == nullptr || pk->format->packet_field < 0) {
        return nullptr;
    }
    const FieldSlot& f = pk->fields[pk->format->packet_field];
    return field_is_set(pk, &f) ? f.pk : nullptr;
}

// Total size in bits (own size plus inner packets).
inline std::int64_t packet_total_bits(const Packet* pk) {
    std::int64_t bits = 0;
    while (pk != nullptr) {
        if (pk->format == nullptr) {
            return bits + pk->bulk_bits;
        }
        bits += pk->format->declared_bits;
        pk = packet_inner(pk);
    }
    return bits;
}

}  // namespace kv::detail

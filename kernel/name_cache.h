// Field and format names resolved once per name pointer, so that a packet access by name costs a
// pointer comparison instead of character comparisons.
//
// A name pointer is remembered only when it points into a read-only segment of the program or of
// a loaded library (a string literal), whose bytes cannot change while that library stays loaded;
// any other pointer (a buffer on the stack or the heap) is resolved by comparing characters on
// every call. The cache belongs to one kernel, which is destroyed after its plug-in is unloaded
// and never used after that.
//
// Every remembered name sits in its home slot, (address * multiplier) >> shift: when a new name's
// home slot is taken, the table is rebuilt with another multiplier (and, if need be, more slots)
// until every name is at home again. So a lookup reads one slot whatever addresses the names
// have, and the plug-in's inline field access (frame/inline_ops.h) reads the same table.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "frame/kernel_ops.h"
#include "kernel/packet.h"

namespace kv::detail {

class NameCache {
public:
    // The table is published through `table` (the kernel's invocation record); format names are
    // those of `formats`, which outlives the cache; initial_slots is a power of two (tests use
    // small ones to force collisions).
    NameCache(kv_inline::NameTable& table, const FormatTable& formats,
              std::size_t initial_slots = kDefaultSlots);
    NameCache(const NameCache&) = delete;
    NameCache& operator=(const NameCache&) = delete;

    static constexpr std::size_t kDefaultSlots = 128;

    // Index of the field of that name in the format, or -1 (a null name included).
    int field(const PacketFormat& format, const char* name) {
        const int c = cached_code(format, name);
        return c >= 0 ? c & 7 : c == kv_inline::kNoField ? -1 : field_slow(format, name);
    }

    // The index field() gives when the name is cached already, else kMiss (field() then
    // resolves it).
    static constexpr int kMiss = kv_inline::kUnresolved;
    int cached_field(const PacketFormat& format, const char* name) const {
        const int c = cached_code(format, name);
        return c >= 0 ? c & 7 : c;
    }

    // The id of the format of that name (-1: none) when the name is cached already, else kMiss
    // (format() then resolves it).
    int cached_format(const char* name) const {
        const kv_inline::NameSlot& s = home(name);
        return s.name == name ? s.format : kMiss;
    }

    // The format of that name, or null.
    const PacketFormat* format(const char* name) {
        const int id = cached_format(name);
        if (id != kMiss) {
            return id < 0 ? nullptr : &formats_.by_id(id);
        }
        return format_slow(name);
    }

    // How many names are remembered and how many slots the table has (for tests).
    std::size_t size() const { return used_; }
    std::size_t slots() const { return slots_.size(); }

private:
    // Past this many slots a name that still collides is resolved without being remembered.
    static constexpr std::size_t kMaxSlots = std::size_t{1} << 14;
    // Pointers last found outside read-only memory, so that their check is not repeated.
    static constexpr std::size_t kUnstable = 8;

    const kv_inline::NameSlot& home(const char* name) const {
        return slots_[kv_inline::name_slot(table_, name)];
    }
    int cached_code(const PacketFormat& format, const char* name) const {
        const kv_inline::NameSlot& s = home(name);
        return s.name == name ? s.fields[format.id] : kMiss;
    }

    // The slot of this literal, placed (and the table rebuilt) if needed; null for a pointer
    // outside read-only memory, a null name, or a name that cannot be placed.
    kv_inline::NameSlot* slot_of(const char* name);
    bool stable(const char* name);
    // Places every slot of `names` in a table of `slots` slots with that multiplier; false when
    // two of them share a home slot.
    bool rebuild(const std::vector<kv_inline::NameSlot>& names, std::size_t slots,
                 std::uint64_t multiplier);
    void publish();
    int field_slow(const PacketFormat& format, const char* name);
    const PacketFormat* format_slow(const char* name);

    kv_inline::NameTable& table_;
    const FormatTable& formats_;
    std::vector<kv_inline::NameSlot> slots_;
    std::size_t used_ = 0;
    std::uint64_t seed_ = 0;
    std::array<const char*, kUnstable> unstable_{};
    std::size_t unstable_next_ = 0;
};

}  // namespace kv::detail

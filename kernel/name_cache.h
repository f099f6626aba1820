// Field and format names resolved once per name pointer, so that a packet access by name costs a
// pointer comparison instead of character comparisons.
//
// A name pointer is remembered only when it points into a read-only segment of the program or of
// a loaded library (a string literal), whose bytes cannot change while that library stays loaded;
// any other pointer (a buffer on the stack or the heap) is resolved by comparing characters on
// every call. The cache belongs to one kernel, which is destroyed after its plug-in is unloaded
// and never used after that.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/packet.h"

namespace kv::detail {

class NameCache {
public:
    // Index of the field of that name in the format, or -1 (a null name included).
    int field(const PacketFormat& format, const char* name) {
        const Entry& e = table_[slot(name)];
        if (e.name == name && e.fields[format.id] != kUnresolved) {
            return e.fields[format.id];
        }
        return field_slow(format, name);
    }

    // The index field() gives when the name is cached already, else kMiss (field() then
    // resolves it).
    static constexpr int kMiss = -2;
    int cached_field(const PacketFormat& format, const char* name) const {
        const Entry& e = table_[slot(name)];
        return e.name == name ? e.fields[format.id] : kMiss;
    }

    // The id of the format of that name (-1: none) when the name is cached already, else kMiss
    // (format() then resolves it).
    int cached_format(const char* name) const {
        const Entry& e = table_[slot(name)];
        return e.name == name ? e.format : kMiss;
    }

    // The format of that name, or null.
    const PacketFormat* format(const char* name) {
        const Entry& e = table_[slot(name)];
        if (e.name == name && e.format != kUnresolved) {
            return e.format < 0 ? nullptr : &format_by_id(e.format);
        }
        return format_slow(name);
    }

private:
    static constexpr std::int8_t kUnresolved = -2;
    static constexpr std::size_t kSlots = 128;  // a power of two; names in use are a few dozen

    static constexpr std::array<std::int8_t, kFormatCount> kNoFields = [] {
        std::array<std::int8_t, kFormatCount> fields{};
        fields.fill(kUnresolved);
        return fields;
    }();

    // A name's resolutions stay kUnresolved unless the pointer is a literal (stable); an empty
    // slot (a null name) has none either.
    struct Entry {
        const char* name = nullptr;
        bool stable = false;
        std::int8_t format = kUnresolved;
        std::array<std::int8_t, kFormatCount> fields = kNoFields;
    };

    static std::size_t slot(const char* name) {
        const auto v = reinterpret_cast<std::uintptr_t>(name);
        return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ULL) >> 57) & (kSlots - 1);
    }

    // The entry of this pointer, found from its home slot on and made if needed; null when the
    // table is full or name is null. The fast paths look at the home slot only, so a name that
    // another one displaced from it always takes the slow path (correct, just slower).
    Entry* entry(const char* name);
    int field_slow(const PacketFormat& format, const char* name);
    const PacketFormat* format_slow(const char* name);

    std::array<Entry, kSlots> table_{};
    std::size_t used_ = 0;
};

}  // namespace kv::detail

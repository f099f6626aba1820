// The name cache's slow paths: the first resolution of a pointer.
#include "kernel/name_cache.h"

namespace kv::detail {

NameCache::Entry* NameCache::entry(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (std::size_t i = slot(name), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
        Entry& e = table_[i];
        if (e.name == name) {
            return &e;
        }
        if (e.name == nullptr) {
            // Keep a quarter of the table empty so that probing stays short.
            if (used_ + 1 > kSlots * 3 / 4) {
                return nullptr;
            }
            ++used_;
            e.name = name;
            e.stable = in_read_only_segment(name);
            e.format = kUnresolved;
            e.fields.fill(kUnresolved);
            return &e;
        }
    }
    return nullptr;
}

int NameCache::field_slow(const PacketFormat& format, const char* name) {
    const int index = resolve_field(format, name);
    if (Entry* e = entry(name); e != nullptr && e->stable) {
        e->fields[format.id] = static_cast<std::int8_t>(index);
    }
    return index;
}

const PacketFormat* NameCache::format_slow(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    const PacketFormat* f = find_format(name);
    if (Entry* e = entry(name); e != nullptr && e->stable) {
        e->format = static_cast<std::int8_t>(f != nullptr ? f->id : -1);
    }
    return f;
}

}  // namespace kv::detail

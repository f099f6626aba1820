// The name cache's slow paths: the first resolution of a pointer and the read-only check.
#include "kernel/name_cache.h"

#include <link.h>

namespace kv::detail {

namespace {

struct Probe {
    std::uintptr_t address;
    bool read_only;
    bool found;
};

int probe_object(dl_phdr_info* info, std::size_t, void* data) {
    auto* probe = static_cast<Probe*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (probe->address >= start && probe->address < start + ph.p_memsz) {
            probe->found = true;
            probe->read_only = (ph.p_flags & PF_W) == 0;
            return 1;
        }
    }
    return 0;
}

}  // namespace

bool in_read_only_image(const void* p) {
    Probe probe{reinterpret_cast<std::uintptr_t>(p), false, false};
    dl_iterate_phdr(probe_object, &probe);
    return probe.found && probe.read_only;
}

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
            e.stable = in_read_only_image(name);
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

// The name cache's slow paths: the first resolution of a pointer, and the rebuild that keeps
// every remembered name in its home slot.
#include "kernel/name_cache.h"

#include <algorithm>
#include <bit>

namespace kv::detail {

namespace {

// Zeroed field codes would not do: 0 is a valid code (field index 0), so a name just placed would
// pass for field 0 of each format. Hence the loop over the fields.
constexpr kv_inline::NameSlot empty_slot() {
    kv_inline::NameSlot s{nullptr, kv_inline::kUnresolved, {}};
    for (std::int8_t& f : s.fields) {
        f = kv_inline::kUnresolved;
    }
    return s;
}
constexpr kv_inline::NameSlot kEmpty = empty_slot();

// Odd multipliers from a fixed sequence (splitmix64), so that rebuilds are reproducible.
std::uint64_t multiplier(std::uint64_t n) {
    std::uint64_t z = 0x9E3779B97F4A7C15ULL * (n + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    // An odd multiplier is invertible modulo 2^64: two addresses never give the same product, only
    // the same top bits, which another multiplier can separate.
    return (z ^ (z >> 31)) | 1u;
}

}  // namespace

NameCache::NameCache(kv_inline::NameTable& table, const FormatTable& formats,
                     std::size_t initial_slots)
    : table_(table), formats_(formats) {
    // At least two slots, because a single one would need a shift by 64, undefined for a 64-bit
    // value. With 128 slots countr_zero gives 7 and the shift is 57, leaving 7 bits of index.
    const std::size_t n = std::bit_ceil(std::max<std::size_t>(initial_slots, 2));
    slots_.assign(n, kEmpty);
    table_.multiplier = multiplier(seed_);
    table_.shift = 64u - static_cast<unsigned>(std::countr_zero(n));
    publish();
}

// The table holds a raw pointer into slots_, so this must follow each replacement of that vector.
void NameCache::publish() {
    table_.slots = slots_.data();
}

bool NameCache::stable(const char* name) {
    if (std::find(unstable_.begin(), unstable_.end(), name) != unstable_.end()) {
        return false;
    }
    if (in_read_only_segment(name)) {
        return true;
    }
    // A ring: once its eight places are full, the next rejected pointer overwrites the oldest.
    unstable_[unstable_next_] = name;
    unstable_next_ = (unstable_next_ + 1) % kUnstable;
    return false;
}

// Fills a separate vector, so a collision leaves the table in use untouched and slot_of() can try
// again. Slots keep the codes they hold; success invalidates earlier slot pointers.
bool NameCache::rebuild(const std::vector<kv_inline::NameSlot>& names, std::size_t slots,
                        std::uint64_t mult) {
    kv_inline::NameTable t{nullptr, mult, 64u - static_cast<unsigned>(std::countr_zero(slots))};
    std::vector<kv_inline::NameSlot> fresh(slots, kEmpty);
    for (const kv_inline::NameSlot& s : names) {
        kv_inline::NameSlot& target = fresh[kv_inline::name_slot(t, s.name)];
        if (target.name != nullptr) {
            return false;
        }
        target = s;
    }
    slots_ = std::move(fresh);
    table_.multiplier = mult;
    table_.shift = t.shift;
    publish();
    return true;
}

kv_inline::NameSlot* NameCache::slot_of(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    kv_inline::NameSlot* s = &slots_[kv_inline::name_slot(table_, name)];
    if (s->name == name) {
        return s;
    }
    if (!stable(name)) {
        return nullptr;
    }
    // With 128 slots the 64th name still fits here; the 65th goes to the rebuild, which starts at
    // bit_ceil(130) = 256.
    if (s->name == nullptr && (used_ + 1) * 2 <= slots_.size()) {
        *s = kEmpty;
        s->name = name;
        ++used_;
        return s;
    }
    // The home slot is taken (or the table is half full): another multiplier, then more slots.
    std::vector<kv_inline::NameSlot> names;
    names.reserve(used_ + 1);
    for (const kv_inline::NameSlot& e : slots_) {
        if (e.name != nullptr) {
            names.push_back(e);
        }
    }
    kv_inline::NameSlot added = kEmpty;
    added.name = name;
    names.push_back(added);
    for (std::size_t n = std::max(slots_.size(), std::bit_ceil(2 * names.size())); n <= kMaxSlots;
         n *= 2) {
        for (int attempt = 0; attempt < 32; ++attempt) {
            if (rebuild(names, n, multiplier(++seed_))) {
                ++used_;
                return &slots_[kv_inline::name_slot(table_, name)];
            }
        }
    }
    return nullptr;  // resolved by characters every time: correct, only slower
}

int NameCache::field_slow(const PacketFormat& format, const char* name) {
    const int index = resolve_field(format, name);
    if (kv_inline::NameSlot* s = slot_of(name)) {
        // The low three bits hold the index, the type sits above: field 2 with type value 1 is
        // stored as 10, and field() gets 2 back with & 7. A missing field is remembered too.
        s->fields[format.id] = static_cast<std::int8_t>(
            index < 0 ? kv_inline::kNoField
                      : index | static_cast<int>(format.fields[index].type) << 3);
    }
    return index;
}

const PacketFormat* NameCache::format_slow(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    const PacketFormat* f = formats_.find(name);
    if (kv_inline::NameSlot* s = slot_of(name)) {
        // A name of no format is stored as -1, so later calls of format() answer null from the
        // slot.
        s->format = static_cast<std::int8_t>(f != nullptr ? f->id : -1);
    }
    return f;
}

}  // namespace kv::detail

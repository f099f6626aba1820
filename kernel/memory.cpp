// Tracked, zero-filled memory blocks with an intrusive header.
#include "kernel/memory.h"

#include <cstdlib>
#include <vector>

namespace kv::detail {

namespace {
constexpr std::uint64_t kLiveMagic = 0x6b76626c6f636b31ULL;  // "kvblock1"

// The addresses of every live block of every tracker: an open-addressing set with linear probing
// and backward-shift deletion (no tombstones), kept at most half full. Allocation-free on the
// hot path, unlike a node-based set.
class LiveSet {
public:
    void insert(const void* p) {
        if ((count_ + 1) * 2 > slots_.size()) {
            grow();
        }
        place(p);
        ++count_;
    }
    // False when p is not in the set.
    bool erase(const void* p) {
        if (slots_.empty()) {
            return false;
        }
        std::size_t i = home(p);
        while (slots_[i] != p) {
            if (slots_[i] == nullptr) {
                return false;
            }
            i = (i + 1) & mask();
        }
        // Shift later members of the probe run back into the hole.
        for (std::size_t j = (i + 1) & mask(); slots_[j] != nullptr; j = (j + 1) & mask()) {
            const std::size_t h = home(slots_[j]);
            if (((j - h) & mask()) >= ((j - i) & mask())) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = nullptr;
        --count_;
        return true;
    }

private:
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(const void* p) const {
        const auto v = reinterpret_cast<std::uintptr_t>(p) >> 4;
        return static_cast<std::size_t>((static_cast<std::uint64_t>(v) * 0x9E3779B97F4A7C15ULL) >> 20) & mask();
    }
    void place(const void* p) {
        std::size_t i = home(p);
        while (slots_[i] != nullptr) {
            i = (i + 1) & mask();
        }
        slots_[i] = p;
    }
    void grow() {
        std::vector<const void*> old(slots_.empty() ? 64 : slots_.size() * 2, nullptr);
        old.swap(slots_);
        for (const void* p : old) {
            if (p != nullptr) {
                place(p);
            }
        }
    }

    std::vector<const void*> slots_;
    std::size_t count_ = 0;
};

LiveSet& live_set() {
    static LiveSet live;
    return live;
}
}  // namespace

MemoryTracker::MemoryTracker() : head_{&head_, &head_, this, 0} {
    live_set();  // made before any tracker, so that it outlives static ones
}

MemoryTracker::~MemoryTracker() {
    release_all();
}

void* MemoryTracker::alloc(std::size_t bytes) {
    auto* h = static_cast<Header*>(std::calloc(1, sizeof(Header) + bytes));
    if (h == nullptr) {
        return nullptr;
    }
    h->magic = kLiveMagic;
    h->owner = this;
    h->prev = head_.prev;
    h->next = &head_;
    head_.prev->next = h;
    head_.prev = h;
    ++live_;
    live_set().insert(h + 1);
    return h + 1;
}

bool MemoryTracker::free(void* block) {
    if (block == nullptr) {
        return true;
    }
    if (!live_set().erase(block)) {
        return false;
    }
    Header* h = static_cast<Header*>(block) - 1;
    h->magic = 0;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    --h->owner->live_;
    std::free(h);
    return true;
}

void MemoryTracker::release_all() {
    Header* h = head_.next;
    while (h != &head_) {
        Header* next = h->next;
        live_set().erase(h + 1);
        h->magic = 0;
        std::free(h);
        h = next;
    }
    head_.prev = head_.next = &head_;
    live_ = 0;
}

MemoryTracker& orphan_tracker() {
    static MemoryTracker tracker;
    return tracker;
}

}  // namespace kv::detail

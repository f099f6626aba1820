// Tracked, zero-filled memory blocks with an intrusive header.
#include "kernel/memory.h"

#include <cstdlib>

namespace kv::detail {

namespace {
constexpr std::uint64_t kLiveMagic = 0x6b76626c6f636b31ULL;  // "kvblock1"
}

MemoryTracker::MemoryTracker() : head_{&head_, &head_, this, 0} {}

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
    return h + 1;
}

bool MemoryTracker::free(void* block) {
    if (block == nullptr) {
        return true;
    }
    Header* h = static_cast<Header*>(block) - 1;
    if (h->magic != kLiveMagic) {
        return false;
    }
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

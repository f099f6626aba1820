// Tracked, zero-filled memory blocks: pooled size classes for small blocks, the system for the
// rest.
#include "kernel/memory.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace kv::detail {

namespace {
constexpr std::size_t kSlabBytes = 64 * 1024;
}  // namespace

MemoryTracker::MemoryTracker() : head_{&head_, &head_, this, 0, kSystemClass} {
    static_assert(class_bytes(kClasses - 1) == kMaxPooledBytes);
    static_assert(sizeof(Header) % sizeof(Unit) == 0 && kMinClassBytes % sizeof(Unit) == 0);
}

MemoryTracker::~MemoryTracker() {
    release_all();
}

void* MemoryTracker::alloc_system(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() - sizeof(Header)) {
        return nullptr;
    }
    auto* h = static_cast<Header*>(std::calloc(1, sizeof(Header) + bytes));
    if (h == nullptr) {
        return nullptr;
    }
    h->magic = kLiveMagic;
    h->size_class = kSystemClass;
    h->owner = this;
    h->prev = head_.prev;
    h->next = &head_;
    head_.prev->next = h;
    head_.prev = h;
    ++live_;
    return h + 1;
}

MemoryTracker::Header* MemoryTracker::refill(std::size_t size_class) {
    const std::size_t stride = sizeof(Header) + class_bytes(size_class);
    const std::size_t count = kSlabBytes / stride > 0 ? kSlabBytes / stride : 1;
    const std::size_t units = (count * stride) / sizeof(Unit);
    auto slab = std::unique_ptr<Unit[]>(new (std::nothrow) Unit[units]);
    if (slab == nullptr) {
        return nullptr;
    }
    auto* base = reinterpret_cast<unsigned char*>(slab.get());
    Header* list = free_[size_class];
    for (std::size_t i = count; i-- > 0;) {
        auto* h = reinterpret_cast<Header*>(base + i * stride);
        h->prev = nullptr;
        h->next = list;
        h->owner = this;
        h->magic = kFreeMagic;
        h->size_class = static_cast<std::uint32_t>(size_class);
        list = h;
    }
    slabs_.push_back(std::move(slab));
    free_[size_class] = list;
    return list;
}

void* MemoryTracker::alloc_slow(std::size_t bytes) {
    if (!kPooled || bytes > kMaxPooledBytes) {
        return alloc_system(bytes);
    }
    const std::size_t c = class_of(bytes);
    Header* h = free_[c] != nullptr ? free_[c] : refill(c);
    if (h == nullptr) {
        return nullptr;
    }
    free_[c] = h->next;
    return take(h, bytes);
}

bool MemoryTracker::free_slow(Header* h) {
    if (h->magic != kLiveMagic) {
        return false;
    }
    --h->owner->live_;
    h->magic = 0;
    h->prev->next = h->next;
    h->next->prev = h->prev;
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
    free_.fill(nullptr);
    slabs_.clear();
    live_ = 0;
}

MemoryTracker& orphan_tracker() {
    static MemoryTracker tracker;
    return tracker;
}

}  // namespace kv::detail

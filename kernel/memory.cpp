// Tracked, zero-filled memory blocks: pooled size classes in registered slabs for small blocks,
// the system for the rest.
#include "kernel/memory.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include "kernel/image_copy.h"

namespace kv::detail {

namespace {

// Every live system block of every tracker. Both sets are constant-initialized, so they exist
// before any tracker and outlive every static one.
constinit AddressSet live_blocks;

AddressSet& live_set() {
    return live_blocks;
}

}  // namespace

void AddressSet::insert(const void* p) {
    if ((count_ + 1) * 2 > slots_.size()) {
        grow();
    }
    place(p);
    ++count_;
}

bool AddressSet::erase(const void* p) {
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

void AddressSet::clear() {
    if (count_ != 0) {
        std::fill(slots_.begin(), slots_.end(), nullptr);
        count_ = 0;
    }
}

void AddressSet::place(const void* p) {
    std::size_t i = home(p);
    while (slots_[i] != nullptr) {
        i = (i + 1) & mask();
    }
    slots_[i] = p;
}

void AddressSet::grow() {
    std::vector<const void*> old(slots_.empty() ? 64 : slots_.size() * 2, nullptr);
    old.swap(slots_);
    for (const void* p : old) {
        if (p != nullptr) {
            place(p);
        }
    }
}

constinit AddressSet MemoryTracker::slab_set_;

MemoryTracker::MemoryTracker() : head_{&head_, &head_, this, 0} {
    static_assert(stride_of(kClasses - 1) == kMaxPooledBytes + sizeof(BlockHeader));
    static_assert(sizeof(BlockHeader) == 16 && sizeof(SlabHeader) <= kFirstBlock);
}

MemoryTracker::~MemoryTracker() {
    release_all();
}

void* MemoryTracker::alloc_system(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() - sizeof(SystemHeader)) {
        return nullptr;
    }
    auto* h = static_cast<SystemHeader*>(std::calloc(1, sizeof(SystemHeader) + bytes));
    if (h == nullptr) {
        return nullptr;
    }
    h->owner = this;
    h->bytes = bytes;
    h->prev = head_.prev;
    h->next = &head_;
    head_.prev->next = h;
    head_.prev = h;
    ++live_;
    live_set().insert(h + 1);
    return h + 1;
}

bool MemoryTracker::free_system(void* block) {
    if (!live_set().contains(block)) {
        return false;
    }
    SystemHeader* h = static_cast<SystemHeader*>(block) - 1;
    if (Checkpoint* c = h->owner->checkpoint_.get(); c != nullptr && c->kept.contains(block)) {
        // Kept for the rollback: poisoned instead of given back.
        if (c->deferred.contains(block)) {
            return false;  // freed already
        }
        c->deferred.insert(block);
        ++c->deferred_count;
        ASAN_POISON_MEMORY_REGION(block, h->bytes);
        --h->owner->live_;
        return true;
    }
    live_set().erase(block);
    h->prev->next = h->next;
    h->next->prev = h->prev;
    --h->owner->live_;
    std::free(h);
    return true;
}

MemoryTracker::BlockHeader* MemoryTracker::refill(std::size_t size_class) {
    void* memory = ::operator new(kSlabBytes, std::align_val_t{kSlabBytes}, std::nothrow);
    if (memory == nullptr) {
        return nullptr;
    }
    const std::size_t stride = stride_of(size_class);
    const std::size_t count = (kSlabBytes - kFirstBlock) / stride;
    auto* slab = new (memory) SlabHeader{this, size_class, stride, count * stride};
    auto* base = static_cast<unsigned char*>(memory) + kFirstBlock;
    BlockHeader* list = free_[size_class];
    for (std::size_t i = count; i-- > 0;) {
        auto* h = reinterpret_cast<BlockHeader*>(base + i * stride);
        h->next_free = list;
        h->magic = kFreeMagic;
        list = h;
    }
    slab_set_.insert(slab);
    own_slabs_.push_back(slab);
    free_[size_class] = list;
    return list;
}

void* MemoryTracker::alloc_slow(std::size_t bytes) {
    if (!kPooled || bytes > kMaxPooledBytes) {
        return alloc_system(bytes);
    }
    const std::size_t c = class_of(bytes);
    BlockHeader* h = free_[c] != nullptr ? free_[c] : refill(c);
    if (h == nullptr) {
        return nullptr;
    }
    free_[c] = h->next_free;
    return take(h, c, bytes);
}

void MemoryTracker::drop_checkpoint() {
    if (checkpoint_ == nullptr) {
        return;
    }
    // The kept blocks freed since the checkpoint are given back now.
    for (auto& [h, bytes] : checkpoint_->blocks) {
        ASAN_UNPOISON_MEMORY_REGION(h + 1, h->bytes);
        if (checkpoint_->deferred.contains(h + 1)) {
            h->prev->next = h->next;
            h->next->prev = h->prev;
            live_set().erase(h + 1);
            std::free(h);
        }
    }
    checkpoint_.reset();
}

void MemoryTracker::checkpoint() {
    drop_checkpoint();
    auto c = std::make_unique<Checkpoint>();
    for (SystemHeader* h = head_.next; h != &head_; h = h->next) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(h + 1);
        c->blocks.emplace_back(h, std::vector<unsigned char>(bytes, bytes + h->bytes));
        c->kept.insert(h + 1);
    }
    for (SlabHeader* slab : own_slabs_) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(slab);
        c->slabs.emplace_back(bytes, bytes + kSlabBytes);
    }
    c->free = free_;
    c->live = live_;
    checkpoint_ = std::move(c);
}

void MemoryTracker::rollback() {
    Checkpoint* c = checkpoint_.get();
    if (c == nullptr) {
        return;
    }
    // System blocks allocated since go back to the system. The kept ones never left the list
    // and new blocks are linked in at its end, so every block after the last kept one is new.
    SystemHeader* last_kept = c->blocks.empty() ? &head_ : c->blocks.back().first;
    for (SystemHeader* h = last_kept->next; h != &head_;) {
        SystemHeader* next = h->next;
        live_set().erase(h + 1);
        std::free(h);
        h = next;
    }
    last_kept->next = &head_;
    head_.prev = last_kept;
    // Only the blocks freed since were poisoned; every kept block gets its bytes back.
    const bool any_deferred = c->deferred_count > 0;
    for (auto& [h, bytes] : c->blocks) {
        if (any_deferred && c->deferred.contains(h + 1)) {
            ASAN_UNPOISON_MEMORY_REGION(h + 1, h->bytes);
        }
        copy_image(h + 1, bytes.data(), bytes.size());
    }
    if (any_deferred) {
        c->deferred.clear();
        c->deferred_count = 0;
    }
    // Slabs made since are released; the others and the free lists are restored whole.
    while (own_slabs_.size() > c->slabs.size()) {
        release_slab(own_slabs_.back());
        own_slabs_.pop_back();
    }
    for (std::size_t i = 0; i < own_slabs_.size(); ++i) {
        copy_image(own_slabs_[i], c->slabs[i].data(), kSlabBytes);
    }
    free_ = c->free;
    live_ = c->live;
}

// A slab goes back to the system; it leaves the set of slabs and the cache of recent ones first,
// so that a later free never takes an address inside it for a slab's block.
void MemoryTracker::release_slab(SlabHeader* slab) {
    slab_set_.erase(slab);
    for (const SlabHeader*& recent : recent_slabs_) {
        if (recent == slab) {
            recent = nullptr;
        }
    }
    slab->~SlabHeader();
    ::operator delete(static_cast<void*>(slab), std::align_val_t{kSlabBytes});
}

void MemoryTracker::release_all() {
    drop_checkpoint();
    SystemHeader* h = head_.next;
    while (h != &head_) {
        SystemHeader* next = h->next;
        live_set().erase(h + 1);
        std::free(h);
        h = next;
    }
    head_.prev = head_.next = &head_;
    for (SlabHeader* slab : own_slabs_) {
        release_slab(slab);
    }
    own_slabs_.clear();
    free_.fill(nullptr);
    live_ = 0;
}

MemoryTracker& orphan_tracker() {
    static MemoryTracker tracker;
    return tracker;
}

}  // namespace kv::detail

// Tracked memory: every block the kernel hands to a model, released wholesale at teardown.
//
// The models never give back their records and lists at the end of a run, so the tracker must
// be able to release every block still live. Small blocks (up to kMaxPooledBytes) come from
// 64 KiB slabs the tracker owns, one size class per slab, and go back onto a free list of their
// class: the per-packet texts and records of a long run cost no system allocation, and the
// footprint stays that of the most blocks live at once. Larger blocks come from the system and
// are linked into a list so that teardown can release them. A block can be freed through any
// tracker, and a free of a pointer that is not a live kernel block is refused and reported
// without touching the pointed-to memory, which may already have been given back (a second
// free) or never have been a block: a set of every slab, shared by all trackers, says whether the
// pointer lies in one (only then is the block's header read, which stays the tracker's memory),
// and a set of every live system block answers for the others. Sanitizer builds take every block
// from the system, so that the sanitizer sees each use after free.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kv::detail {

// An open-addressing set of addresses with linear probing and backward-shift deletion (no
// tombstones), kept at most half full: no allocation on the hot path, unlike a node-based set.
class AddressSet {
public:
    constexpr AddressSet() = default;
    void insert(const void* p);
    // False when p is not in the set.
    bool erase(const void* p);
    // Empties the set, keeping its slots.
    void clear();
    bool contains(const void* p) const {
        if (slots_.empty()) {
            return false;
        }
        for (std::size_t i = home(p);; i = (i + 1) & mask()) {
            if (slots_[i] == p) {
                return true;
            }
            if (slots_[i] == nullptr) {
                return false;
            }
        }
    }

private:
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(const void* p) const {
        const auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) >> 4);
        return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ULL) >> 20) & mask();
    }
    void place(const void* p);
    void grow();

    std::vector<const void*> slots_;
    std::size_t count_ = 0;
};

class MemoryTracker {
public:
    MemoryTracker();
    ~MemoryTracker();
    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    // A zero-filled block of bytes (zero bytes give a valid, distinct block); null when the
    // system has no memory left or the size cannot be allocated at all.
    void* alloc(std::size_t bytes) {
        if (kPooled && bytes <= kMaxPooledBytes) {
            const std::size_t c = class_of(bytes);
            if (BlockHeader* h = free_[c]; h != nullptr) {
                free_[c] = h->next_free;
                return take(h, c, bytes);
            }
        }
        return alloc_slow(bytes);
    }
    // Releases a block of any tracker; null is a no-op. Returns false (and does nothing) when the
    // pointer is not a live block.
    static bool free(void* block) {
        if (block == nullptr) {
            return true;
        }
        auto* slab = reinterpret_cast<SlabHeader*>(reinterpret_cast<std::uintptr_t>(block) &
                                                   ~std::uintptr_t{kSlabBytes - 1});
        // The last two slabs found in the set are remembered (a record and its text come from
        // two size classes); a slab leaves them when it is released.
        if (slab != recent_slabs_[0] && slab != recent_slabs_[1]) {
            if (!slab_set_.contains(slab)) {
                return free_system(block);
            }
            recent_slabs_[1] = recent_slabs_[0];
            recent_slabs_[0] = slab;
        }
        const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(block) -
                                      reinterpret_cast<std::uintptr_t>(slab) - kFirstBlock -
                                      sizeof(BlockHeader);
        if ((offset & (slab->stride - 1)) != 0 || offset >= slab->end) {
            return false;  // inside a slab, but not where a block starts
        }
        auto* h = reinterpret_cast<BlockHeader*>(reinterpret_cast<std::uintptr_t>(block) -
                                                 sizeof(BlockHeader));
        if (h->magic != kLiveMagic) {
            return false;  // already free
        }
        MemoryTracker* owner = slab->owner;
        h->magic = kFreeMagic;
        h->next_free = owner->free_[slab->size_class];
        owner->free_[slab->size_class] = h;
        --owner->live_;
        return true;
    }
    // Releases every block still live.
    void release_all();

    // Keeps the bytes of every live block (and of every slab), so that rollback() undoes every
    // later allocation, free and write: the tracker is then as it was at the checkpoint. Until the
    // rollback, a system block live at the checkpoint that is freed stays allocated, poisoned
    // under AddressSanitizer so that a use after its free is still caught, and a second free of
    // it is refused. A new checkpoint replaces the previous one.
    void checkpoint();
    void rollback();
    // Forgets the checkpoint (the blocks freed since are given back).
    void drop_checkpoint();

    std::size_t live_blocks() const { return live_; }

    static constexpr std::size_t kSlabBytes = 64 * 1024;
    static constexpr std::size_t kMaxPooledBytes = 4096 - 16;

private:
    // Before each pooled block; blocks stay aligned as malloc's are.
    struct alignas(16) BlockHeader {
        BlockHeader* next_free;  // on a free list
        std::uint32_t magic;
    };
    // At the start of each slab; its blocks follow at kFirstBlock, every stride bytes.
    struct SlabHeader {
        MemoryTracker* owner;
        std::size_t size_class;
        std::size_t stride;
        std::size_t end;  // offset past the last block, from the first
    };
    // Before each system block, linking it into its tracker's list.
    struct alignas(16) SystemHeader {
        SystemHeader* prev;
        SystemHeader* next;
        MemoryTracker* owner;
        std::size_t bytes;  // the block's size (for a checkpoint's image of it)
    };

    static constexpr std::size_t kClasses = 8;       // strides 32, 64, ... 4096 bytes
    static constexpr std::size_t kFirstBlock = 64;  // after the slab header
    static constexpr std::uint32_t kLiveMagic = 0x6b76626cu;  // "kvbl"
    static constexpr std::uint32_t kFreeMagic = 0x6b766672u;  // "kvfr": on a free list
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr bool kPooled = false;
#else
    static constexpr bool kPooled = true;
#endif
#else
    static constexpr bool kPooled = true;
#endif

    static constexpr std::size_t stride_of(std::size_t size_class) {
        return std::size_t{32} << size_class;
    }
    // The smallest class whose blocks hold bytes (bytes <= kMaxPooledBytes).
    static std::size_t class_of(std::size_t bytes) {
        const std::size_t need = bytes + sizeof(BlockHeader);
        return need <= 32 ? 0 : static_cast<std::size_t>(std::bit_width(need - 1)) - 5;
    }
    // A pooled block off its free list, made live and zero-filled.
    void* take(BlockHeader* h, std::size_t size_class, std::size_t bytes) {
        h->magic = kLiveMagic;
        ++live_;
        // The small classes are zeroed whole, in a few stores the compiler writes out.
        void* block = h + 1;
        switch (size_class) {
        case 0: std::memset(block, 0, stride_of(0) - sizeof(BlockHeader)); break;
        case 1: std::memset(block, 0, stride_of(1) - sizeof(BlockHeader)); break;
        case 2: std::memset(block, 0, stride_of(2) - sizeof(BlockHeader)); break;
        default: std::memset(block, 0, bytes); break;
        }
        return block;
    }

    static AddressSet slab_set_;  // every slab of every tracker (constant-initialized)
    static inline const SlabHeader* recent_slabs_[2] = {nullptr, nullptr};
    void* alloc_slow(std::size_t bytes);
    void* alloc_system(std::size_t bytes);
    void release_slab(SlabHeader* slab);
    static bool free_system(void* block);
    BlockHeader* refill(std::size_t size_class);

    SystemHeader head_;  // sentinel of the live system blocks
    std::size_t live_ = 0;
    std::array<BlockHeader*, kClasses> free_{};
    std::vector<SlabHeader*> own_slabs_;

    // The checkpoint, if one was taken: each system block's bytes, each slab's bytes and the
    // free lists and count as they were.
    struct Checkpoint {
        std::vector<std::pair<SystemHeader*, std::vector<unsigned char>>> blocks;
        AddressSet kept;      // those blocks (their addresses as handed out)
        AddressSet deferred;  // of those, the ones freed since
        std::size_t deferred_count = 0;
        std::vector<std::vector<unsigned char>> slabs;
        std::array<BlockHeader*, kClasses> free{};
        std::size_t live = 0;
    };
    std::unique_ptr<Checkpoint> checkpoint_;
};

// The tracker used when no kernel is current (memory asked for outside any run).
MemoryTracker& orphan_tracker();

}  // namespace kv::detail

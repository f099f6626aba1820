// Tracked memory: every block the kernel hands to a model, released wholesale at teardown.
//
// The models never give back their records and lists at the end of a run, so the tracker must
// be able to release every block still live. Each block carries a header naming its tracker and
// its size class. Small blocks (up to kMaxPooledBytes) come from slabs the tracker owns and go
// back onto a free list of their size class, so the per-packet texts and records of a long run
// cost no system allocation and the footprint stays that of the most blocks live at once; the
// slabs are released with the tracker. Larger blocks come from the system and are linked into a
// list so that teardown can release them. A block can be freed through any tracker.
// The header carries a magic word: a free whose header does not carry it (a pointer that never
// came from the kernel) is refused and reported. This is a best-effort guard, not a promise: as
// with free(), releasing a block twice is the caller's fault. Sanitizer builds take every block
// from the system, so that the sanitizer sees each use after free.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace kv::detail {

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
            if (Header* h = free_[c]; h != nullptr) {
                free_[c] = h->next;
                return take(h, bytes);
            }
        }
        return alloc_slow(bytes);
    }
    // Releases a block of any tracker; null is a no-op. Returns false (and does nothing) when the
    // header lacks the magic word.
    static bool free(void* block) {
        if (block == nullptr) {
            return true;
        }
        Header* h = static_cast<Header*>(block) - 1;
        if (h->magic != kLiveMagic || h->size_class == kSystemClass) {
            return free_slow(h);
        }
        MemoryTracker* owner = h->owner;
        --owner->live_;
        h->magic = kFreeMagic;
        h->next = owner->free_[h->size_class];
        owner->free_[h->size_class] = h;
        return true;
    }
    // Releases every block still live.
    void release_all();

    std::size_t live_blocks() const { return live_; }

    static constexpr std::size_t kMaxPooledBytes = 2048;

    struct alignas(std::max_align_t) Header {
        Header* prev;   // system blocks: the live list; pooled blocks: unused
        Header* next;   // system blocks: the live list; free pooled blocks: the free list
        MemoryTracker* owner;
        std::uint32_t magic;
        std::uint32_t size_class;  // kSystemClass for a system block
    };

private:
    static constexpr std::size_t kClasses = 8;  // 16, 32, ... 2048 bytes
    static constexpr std::size_t kMinClassBytes = 16;
    static constexpr std::uint32_t kSystemClass = 0xffffffffu;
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

    static constexpr std::size_t class_bytes(std::size_t size_class) {
        return kMinClassBytes << size_class;
    }
    // The smallest class that holds bytes (bytes <= kMaxPooledBytes).
    static std::size_t class_of(std::size_t bytes) {
        return bytes <= kMinClassBytes ? 0 : static_cast<std::size_t>(std::bit_width(bytes - 1)) - 4;
    }
    // A pooled block off its free list, made live and zero-filled.
    void* take(Header* h, std::size_t bytes) {
        h->next = nullptr;
        h->magic = kLiveMagic;
        ++live_;
        // The small classes are zeroed whole, in a few stores the compiler writes out.
        switch (h->size_class) {
        case 0: std::memset(h + 1, 0, class_bytes(0)); break;
        case 1: std::memset(h + 1, 0, class_bytes(1)); break;
        case 2: std::memset(h + 1, 0, class_bytes(2)); break;
        case 3: std::memset(h + 1, 0, class_bytes(3)); break;
        default: std::memset(h + 1, 0, bytes); break;
        }
        return h + 1;
    }

    void* alloc_slow(std::size_t bytes);
    static bool free_slow(Header* h);
    void* alloc_system(std::size_t bytes);
    Header* refill(std::size_t size_class);

    // Slab storage in units of the header's alignment.
    struct alignas(Header) Unit {
        unsigned char bytes[alignof(Header)];
    };

    Header head_;  // sentinel of the live system blocks
    std::size_t live_ = 0;
    std::array<Header*, kClasses> free_{};
    std::vector<std::unique_ptr<Unit[]>> slabs_;
};

// The tracker used when no kernel is current (memory asked for outside any run).
MemoryTracker& orphan_tracker();

}  // namespace kv::detail

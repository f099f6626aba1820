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
#include <cstddef>
#include <cstdint>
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
    void* alloc(std::size_t bytes);
    // Releases a block of any tracker; null is a no-op. Returns false (and does nothing) when the
    // header lacks the magic word.
    static bool free(void* block);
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
    static constexpr std::uint32_t kSystemClass = 0xffffffffu;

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

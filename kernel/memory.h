// Tracked memory: every block the kernel hands to a model, released wholesale at teardown.
//
// The models never give back their records and lists at the end of a run, so each block carries
// an intrusive header that links it into its tracker; the tracker's destructor releases every
// block still live. A block can be freed through any tracker (unlinking needs only the header),
// and a free of a pointer that is not a live kernel block is refused and reported: one set of
// every live block, shared by all trackers, answers that without touching the pointed-to memory,
// which may already have been given back (a second free) or never have been a block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::detail {

class MemoryTracker {
public:
    MemoryTracker();
    ~MemoryTracker();
    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    // A zero-filled block of bytes (zero bytes give a valid, distinct block); null when the
    // system has no memory left.
    void* alloc(std::size_t bytes);
    // Releases a block of any tracker; null is a no-op. Returns false (and does nothing) when the
    // header lacks the magic word.
    static bool free(void* block);
    // Releases every block still live.
    void release_all();

    std::size_t live_blocks() const { return live_; }

    struct alignas(std::max_align_t) Header {
        Header* prev;
        Header* next;
        MemoryTracker* owner;
        std::uint64_t magic;
    };

private:
    Header head_;
    std::size_t live_ = 0;
};

// The tracker used when no kernel is current (memory asked for outside any run).
MemoryTracker& orphan_tracker();

}  // namespace kv::detail

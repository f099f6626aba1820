// Tracked memory refuses frees of blocks that are not live without reading the memory they name,
// and rolls back to a checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kernel/memory.h"

namespace {

TEST(TrackedMemory, SecondAndForeignFreesAreRefusedWithoutTouchingTheMemory) {
    kv::detail::MemoryTracker tracker;
    std::vector<void*> blocks;
    for (int i = 0; i < 5000; ++i) {
        blocks.push_back(tracker.alloc(static_cast<std::size_t>(i % 97)));
    }
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
    const std::size_t half = blocks.size() / 2;
    for (std::size_t i = 0; i < half; ++i) {
        ASSERT_TRUE(kv::detail::MemoryTracker::free(blocks[i]));
    }
    // Under AddressSanitizer a look at a freed block's header would fail here.
    for (std::size_t i = 0; i < half; ++i) {
        ASSERT_FALSE(kv::detail::MemoryTracker::free(blocks[i]));
    }
    int not_a_block = 0;
    EXPECT_FALSE(kv::detail::MemoryTracker::free(&not_a_block));
    EXPECT_EQ(tracker.live_blocks(), blocks.size() - half);
    for (std::size_t i = half; i < blocks.size(); ++i) {
        ASSERT_TRUE(kv::detail::MemoryTracker::free(blocks[i]));
    }
    EXPECT_EQ(tracker.live_blocks(), 0u);
    // Blocks left live go with their tracker, and their addresses are no longer taken as live.
    void* kept = nullptr;
    {
        kv::detail::MemoryTracker scoped;
        kept = scoped.alloc(8);
    }
    EXPECT_FALSE(kv::detail::MemoryTracker::free(kept));
}

TEST(TrackedMemory, RollbackRestoresTheCheckpointAndASecondFreeIsStillRefused) {
    kv::detail::MemoryTracker tracker;
    // A pooled size and one the system gives (in the sanitizer build every block is the system's).
    auto* small = static_cast<unsigned char*>(tracker.alloc(16));
    auto* large = static_cast<unsigned char*>(tracker.alloc(5000));
    std::fill(small, small + 16, 0x5a);
    std::fill(large, large + 5000, 0xa5);
    tracker.checkpoint();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::fill(small, small + 16, 0);
        ASSERT_TRUE(kv::detail::MemoryTracker::free(large));
        EXPECT_FALSE(kv::detail::MemoryTracker::free(large));  // freed twice
        void* later_small = tracker.alloc(24);
        void* later_large = tracker.alloc(6000);
        EXPECT_EQ(tracker.live_blocks(), 3u);
        tracker.rollback();
        EXPECT_EQ(tracker.live_blocks(), 2u);
        EXPECT_TRUE(std::all_of(small, small + 16, [](unsigned char c) { return c == 0x5a; }));
        EXPECT_TRUE(std::all_of(large, large + 5000, [](unsigned char c) { return c == 0xa5; }));
        // What was made after the checkpoint is gone.
        EXPECT_FALSE(kv::detail::MemoryTracker::free(later_small));
        EXPECT_FALSE(kv::detail::MemoryTracker::free(later_large));
    }
    // Without the checkpoint, frees are final again.
    tracker.drop_checkpoint();
    ASSERT_TRUE(kv::detail::MemoryTracker::free(large));
    EXPECT_FALSE(kv::detail::MemoryTracker::free(large));
    EXPECT_EQ(tracker.live_blocks(), 1u);
}

}  // namespace

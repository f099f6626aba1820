// Tracked memory refuses frees of blocks that are not live without reading the memory they name.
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

}  // namespace

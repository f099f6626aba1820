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

// The rollback gives back every block made since the checkpoint, whichever of them and of the kept
// ones were freed in between, and leaves the list of live blocks whole for the next round; also
// with no block live at the checkpoint.
TEST(TrackedMemory, RollbackGivesBackEveryLaterBlockAndKeepsTheListWhole) {
    for (const std::size_t kept_count : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(kept_count);
        kv::detail::MemoryTracker tracker;
        std::vector<unsigned char*> kept;
        for (std::size_t i = 0; i < kept_count; ++i) {
            kept.push_back(static_cast<unsigned char*>(tracker.alloc(5000 + i)));
            std::fill(kept.back(), kept.back() + 5000, static_cast<unsigned char>(i + 1));
        }
        tracker.checkpoint();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            std::vector<void*> later;
            for (int i = 0; i < 6; ++i) {
                later.push_back(tracker.alloc(6000 + static_cast<std::size_t>(i)));
            }
            // Later blocks freed at the front, the middle and the end, and a kept one.
            for (int i : {0, 3, 5}) {
                ASSERT_TRUE(kv::detail::MemoryTracker::free(later[static_cast<std::size_t>(i)]));
            }
            if (!kept.empty()) {
                ASSERT_TRUE(kv::detail::MemoryTracker::free(kept[1]));
            }
            later.push_back(tracker.alloc(7000));
            tracker.rollback();
            EXPECT_EQ(tracker.live_blocks(), kept_count);
            for (int i : {1, 2, 4, 6}) {
                EXPECT_FALSE(kv::detail::MemoryTracker::free(later[static_cast<std::size_t>(i)]));
            }
            for (std::size_t i = 0; i < kept.size(); ++i) {
                EXPECT_TRUE(std::all_of(kept[i], kept[i] + 5000, [&](unsigned char c) {
                    return c == static_cast<unsigned char>(i + 1);
                }));
            }
        }
        // The list is whole: a block made and freed now, and every kept one, free normally.
        tracker.drop_checkpoint();
        ASSERT_TRUE(kv::detail::MemoryTracker::free(tracker.alloc(8000)));
        for (unsigned char* block : kept) {
            EXPECT_TRUE(kv::detail::MemoryTracker::free(block));
        }
        EXPECT_EQ(tracker.live_blocks(), 0u);
    }
}

}  // namespace

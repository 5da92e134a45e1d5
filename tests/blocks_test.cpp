// The shared blocks behind the nodes and handles of a walk: memory let go on
// one thread must be made again on another, never kept apart for the thread
// that let it go, nor made anew while some is free.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "platform/blocks.hpp"

namespace {

using dirtot::platform::SharedBlocks;

// A type of its own, so that no other test shares its blocks.
struct Probe {
    char bytes[40];
};

std::vector<void*> takeOnThread(std::size_t n) {
    std::vector<void*> taken;
    std::thread([&] {
        for (std::size_t k = 0; k < n; ++k) taken.push_back(SharedBlocks<Probe>::take());
        dirtot::platform::releaseThreadBlocks();
    }).join();
    return taken;
}

void giveOnThread(const std::vector<void*>& blocks) {
    std::thread([&] {
        for (void* block : blocks) SharedBlocks<Probe>::give(block);
        dirtot::platform::releaseThreadBlocks();
    }).join();
}

TEST(SharedBlocks, BlocksLetGoOnOneThreadAreTakenOnAnother) {
    // Fewer than a thread keeps for itself, about a slab, and several slabs;
    // each round taken on one thread and let go on another.
    constexpr std::size_t rounds = 100;
    for (const std::size_t n : {std::size_t{3}, std::size_t{256}, std::size_t{1000}}) {
        SCOPED_TRACE(n);
        std::set<void*> ever;
        for (std::size_t round = 0; round < rounds; ++round) {
            const std::vector<void*> taken = takeOnThread(n);
            const std::set<void*> distinct(taken.begin(), taken.end());
            ASSERT_EQ(distinct.size(), n);
            for (void* block : taken) {
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0U);
                // Each block holds a whole Probe, written without touching another.
                static_cast<Probe*>(block)->bytes[sizeof(Probe) - 1] = 'x';
            }
            ever.insert(taken.begin(), taken.end());
            giveOnThread(taken);
        }
        // Blocks are made 256 at a time, and a thread may keep 8 it let go
        // until it releases them; blocks kept apart for the thread that let
        // them go would be made anew each round.
        EXPECT_LE(ever.size(), n + 256 + 8);
    }
}

}  // namespace

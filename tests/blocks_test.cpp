// The shared blocks behind the nodes, handles and batches of a walk: memory
// let go on one thread must be made again on another, never kept apart for
// the thread that let it go, nor made anew while some is free.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "platform/blocks.hpp"

namespace {

using dirtot::platform::SharedAllocator;
using dirtot::platform::SharedBlocks;
using dirtot::platform::giveBytes;
using dirtot::platform::takeBytes;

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

TEST(SharedBlocks, BytesLetGoOnOneThreadAreTakenOnAnother) {
    // Sizes at the edges of the classes, from 64 bytes to 32 KiB, and past them.
    struct Case {
        std::size_t size;
        std::size_t mostBlocks;  // the blocks that may be made for 40 taken at once, 0 for no bound
    };
    // A class is made 64 KiB at a time, and a thread may keep up to 8 it let go.
    const Case cases[] = {{1, 40 + 1024 + 8},      {64, 40 + 1024 + 8},  {65, 40 + 512 + 8},
                          {1000, 40 + 64 + 8},     {4097, 40 + 8 + 8},   {32768, 40 + 2 + 8},
                          {32769, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::set<void*> ever;
        for (int round = 0; round < 50; ++round) {
            std::vector<void*> taken;
            std::thread([&] {
                for (int k = 0; k < 40; ++k) {
                    taken.push_back(takeBytes(c.size));
                    // All of it may be written.
                    std::memset(taken.back(), 'x', c.size);
                }
                dirtot::platform::releaseThreadBlocks();
            }).join();
            for (void* block : taken) {
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0U);
            }
            ever.insert(taken.begin(), taken.end());
            std::thread([&] {
                for (void* block : taken) giveBytes(block, c.size);
                dirtot::platform::releaseThreadBlocks();
            }).join();
        }
        if (c.mostBlocks > 0) {
            EXPECT_LE(ever.size(), c.mostBlocks);
        }
    }
}

TEST(SharedBlocks, ContainersGrowThroughEveryClass) {
    // A string grown a byte at a time moves through every class and past the largest.
    std::basic_string<char, std::char_traits<char>, SharedAllocator<char>> grown;
    std::string expected;
    for (int k = 0; k < 100000; ++k) {
        grown.push_back(static_cast<char>('a' + k % 26));
        expected.push_back(static_cast<char>('a' + k % 26));
    }
    EXPECT_EQ(std::string_view(grown), std::string_view(expected));
    std::vector<std::uint64_t, SharedAllocator<std::uint64_t>> numbers;
    for (std::size_t k = 0; k < 10000; ++k) numbers.push_back(std::uint64_t{k} * k);
    for (std::size_t k = 0; k < 10000; ++k) ASSERT_EQ(numbers[k], std::uint64_t{k} * k);
}

}  // namespace

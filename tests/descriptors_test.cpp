// The cache of directory descriptors, with real descriptors: which of them
// are still open tells what the cache closed, and when.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/descriptors.hpp"

namespace dirtot::platform::posix {
namespace {

// A descriptor of a pipe of its own: numbers the cache closed are given out
// again, so an entry's descriptor is known by its pipe, not by its number.
struct Descriptor {
    int fd = -1;
    ino_t pipe = 0;
};

Descriptor openPipe() {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[1]);
    struct stat st {};
    EXPECT_EQ(fstat(ends[0], &st), 0);
    return {ends[0], st.st_ino};
}

bool isOpen(const Descriptor& d) {
    struct stat st {};
    return d.fd >= 0 && fstat(d.fd, &st) == 0 && st.st_ino == d.pipe;
}

// Entries of one cache, each with the descriptor it was first given, so that
// a test can tell which of them the cache has closed since.
struct Entries {
    explicit Entries(DescriptorCache& c) : cache(c) {}
    // What the cache still counts is closed with it, as the reader's handles do.
    ~Entries() {
        for (CachedDescriptor& entry : entries) cache.forget(entry);
    }
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;

    // Gives entry `k` a new descriptor in room the cache makes, pinned; false when it makes none.
    bool open(std::size_t k) {
        if (!cache.reserve()) return false;
        fds[k] = openPipe();
        EXPECT_EQ(cache.keep(entries[k], fds[k].fd), fds[k].fd);
        return true;
    }
    // Opens entries 0 to n - 1 and unpins each, so that 0 is the one unused longest.
    bool openUnpinned(std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            if (!open(k)) return false;
            cache.unpin(entries[k]);
        }
        return true;
    }
    // The entries whose descriptor is still open, as a string of their numbers.
    std::string openOnes() const {
        std::string open;
        for (std::size_t k = 0; k < fds.size(); ++k)
            if (isOpen(fds[k])) open += std::to_string(k);
        return open;
    }
    std::size_t openCount() const { return openOnes().size(); }

    DescriptorCache& cache;
    std::array<CachedDescriptor, 8> entries;
    std::array<Descriptor, 8> fds;
};

TEST(DescriptorCache, NeverMoreOpenThanTheBoundCountingRoomReserved) {
    DescriptorCache cache(3);
    Entries e(cache);
    // Room reserved counts as much as a descriptor open.
    ASSERT_TRUE(cache.reserve());
    ASSERT_TRUE(e.openUnpinned(2));
    // The bound is reached: each descriptor more takes the room of one closed.
    for (std::size_t k = 2; k < 6; ++k) {
        ASSERT_TRUE(e.open(k));
        EXPECT_EQ(e.openCount(), 2u) << k;
        cache.unpin(e.entries[k]);
    }
    EXPECT_EQ(e.openOnes(), "45");
    // Room given back is room again, with nothing closed for it.
    cache.release();
    ASSERT_TRUE(e.open(6));
    EXPECT_EQ(e.openOnes(), "456");
    cache.unpin(e.entries[6]);
    // Grown by two, it closes nothing for the next two.
    cache.grow(2);
    ASSERT_TRUE(e.open(0));
    ASSERT_TRUE(e.open(1));
    EXPECT_EQ(e.openOnes(), "01456");
    ASSERT_TRUE(e.open(2));
    EXPECT_EQ(e.openCount(), 5u);
    cache.unpin(e.entries[0]);
    cache.unpin(e.entries[1]);
    cache.unpin(e.entries[2]);
}

TEST(DescriptorCache, ClosesTheLeastRecentlyUnpinnedAndNeverAPinnedOne) {
    DescriptorCache cache(3);
    Entries e(cache);
    for (std::size_t k = 0; k < 3; ++k) ASSERT_TRUE(e.open(k));
    // Every one pinned: no room is made, and nothing is closed.
    EXPECT_FALSE(cache.reserve());
    EXPECT_FALSE(cache.closeOne());
    EXPECT_EQ(e.openOnes(), "012");
    // Unpinned in the order 1, 0, 2, they are closed in that order.
    cache.unpin(e.entries[1]);
    cache.unpin(e.entries[0]);
    cache.unpin(e.entries[2]);
    ASSERT_TRUE(e.open(3));
    EXPECT_EQ(e.openOnes(), "023");
    ASSERT_TRUE(e.open(4));
    EXPECT_EQ(e.openOnes(), "234");
    // Pinned twice, 2 stays pinned after one unpin, and the cache makes no room.
    EXPECT_EQ(cache.pin(e.entries[2]), e.fds[2].fd);
    EXPECT_EQ(cache.pin(e.entries[2]), e.fds[2].fd);
    cache.unpin(e.entries[2]);
    EXPECT_FALSE(cache.reserve());
    EXPECT_EQ(e.openOnes(), "234");
    // Unpinned after 3, it is closed after 3.
    cache.unpin(e.entries[3]);
    cache.unpin(e.entries[2]);
    ASSERT_TRUE(e.open(5));
    EXPECT_EQ(e.openOnes(), "245");
    // An entry whose descriptor was closed has none to pin.
    EXPECT_EQ(cache.pin(e.entries[3]), -1);
    cache.unpin(e.entries[4]);
    cache.unpin(e.entries[5]);
}

TEST(DescriptorCache, RetiredAndForgottenAreClosedBeforeTheOthers) {
    DescriptorCache cache(4);
    Entries e(cache);
    ASSERT_TRUE(e.openUnpinned(4));
    // 3, used last, is retired, and closed first.
    cache.retire(e.entries[3]);
    ASSERT_TRUE(e.open(4));
    EXPECT_EQ(e.openOnes(), "0124");
    cache.unpin(e.entries[4]);
    // Retired while pinned, it goes first once unpinned; so does one retired as it is unpinned.
    EXPECT_EQ(cache.pin(e.entries[2]), e.fds[2].fd);
    cache.retire(e.entries[2]);
    EXPECT_EQ(cache.pin(e.entries[1]), e.fds[1].fd);
    cache.unpin(e.entries[1], true);
    ASSERT_TRUE(e.open(5));
    EXPECT_EQ(e.openOnes(), "0245");
    cache.unpin(e.entries[2]);
    ASSERT_TRUE(e.open(6));
    EXPECT_EQ(e.openOnes(), "0456");
    // A forgotten entry has no descriptor; its own stays open, and counted,
    // until room is needed, and then it is the first closed.
    cache.forget(e.entries[5]);
    EXPECT_EQ(e.entries[5].fd.load(), -1);
    EXPECT_EQ(cache.pin(e.entries[5]), -1);
    EXPECT_EQ(e.openOnes(), "0456");
    ASSERT_TRUE(e.open(7));
    EXPECT_EQ(e.openOnes(), "0467");
    cache.unpin(e.entries[6]);
    cache.unpin(e.entries[7]);
    // Forgotten while still pinned, it is closed first all the same.
    EXPECT_EQ(cache.pin(e.entries[4]), e.fds[4].fd);
    cache.forget(e.entries[4]);
    ASSERT_TRUE(e.open(1));
    EXPECT_EQ(e.openOnes(), "0167");
    cache.unpin(e.entries[1]);
    // One forgotten and never needed for room is closed with the cache.
    Descriptor kept;
    {
        DescriptorCache small(2);
        CachedDescriptor entry;
        ASSERT_TRUE(small.reserve());
        kept = openPipe();
        EXPECT_EQ(small.keep(entry, kept.fd), kept.fd);
        small.unpin(entry);
        small.forget(entry);
        EXPECT_TRUE(isOpen(kept));
    }
    EXPECT_FALSE(isOpen(kept));
}

TEST(DescriptorCache, CloseOneGivesItsRoomBackForGood) {
    DescriptorCache cache(3);
    Entries e(cache);
    ASSERT_TRUE(e.openUnpinned(3));
    EXPECT_EQ(cache.pin(e.entries[1]), e.fds[1].fd);
    ASSERT_TRUE(cache.closeOne());
    EXPECT_EQ(e.openOnes(), "12");
    EXPECT_EQ(cache.pin(e.entries[0]), -1);
    // The room it freed is taken without closing another.
    ASSERT_TRUE(e.open(3));
    EXPECT_EQ(e.openOnes(), "123");
    // Of those unpinned, none left, nothing is closed.
    cache.unpin(e.entries[1]);
    ASSERT_TRUE(cache.closeOne());
    ASSERT_TRUE(cache.closeOne());
    EXPECT_EQ(e.openOnes(), "3");
    EXPECT_FALSE(cache.closeOne());
    EXPECT_EQ(e.openOnes(), "3");
    cache.unpin(e.entries[3]);
}

TEST(DescriptorCache, KeepPinsTheDescriptorAnotherThreadGaveMeanwhile) {
    DescriptorCache cache(2);
    Entries e(cache);
    ASSERT_TRUE(e.open(0));
    cache.unpin(e.entries[0]);
    // A second thread opened entry 0 as well, in room of its own.
    ASSERT_TRUE(cache.reserve());
    const Descriptor late = openPipe();
    EXPECT_EQ(cache.keep(e.entries[0], late.fd), e.fds[0].fd);
    EXPECT_FALSE(isOpen(late));
    // Pinned by the keep: no room is made from it, and its room came back.
    ASSERT_TRUE(e.open(1));
    EXPECT_FALSE(cache.reserve());
    EXPECT_EQ(e.openOnes(), "01");
    cache.unpin(e.entries[0]);
    cache.unpin(e.entries[1]);
}

TEST(DescriptorCache, ParentPinnedWithRoomForItsChildIsNeverTheOneClosed) {
    DescriptorCache cache(2);
    Entries e(cache);
    ASSERT_TRUE(e.openUnpinned(2));
    // Entry 0 is the one unused longest, yet as the parent it is pinned
    // before room is made, so entry 1 is closed for the child.
    bool reserved = false;
    EXPECT_EQ(cache.pinReserving(e.entries[0], reserved), e.fds[0].fd);
    EXPECT_TRUE(reserved);
    EXPECT_EQ(e.openOnes(), "0");
    // The child kept, the parent's use ends with it: unpinned before the
    // child, the parent is the next closed.
    e.fds[2] = openPipe();
    cache.keepFirstUnpinning(e.entries[2], e.fds[2].fd, e.entries[0], false);
    EXPECT_EQ(cache.pin(e.entries[2]), e.fds[2].fd);
    cache.unpin(e.entries[2]);
    cache.unpin(e.entries[2]);
    ASSERT_TRUE(cache.reserve());
    EXPECT_EQ(e.openOnes(), "2");
    cache.release();
    // An entry closed before takes no room and pins nothing.
    reserved = false;
    EXPECT_EQ(cache.pinReserving(e.entries[1], reserved), -1);
    EXPECT_FALSE(reserved);
    ASSERT_TRUE(e.open(3));
    EXPECT_EQ(e.openOnes(), "23");
    cache.unpin(e.entries[3]);
}

TEST(DescriptorCache, UnneededOneIsClosedAtOnceAndGivesItsRoomBack) {
    DescriptorCache cache(2);
    Entries e(cache);
    ASSERT_TRUE(e.open(0));
    ASSERT_TRUE(e.open(1));
    cache.unpin(e.entries[1]);
    cache.closeUnneeded(e.entries[0]);
    EXPECT_EQ(e.openOnes(), "1");
    EXPECT_EQ(cache.pin(e.entries[0]), -1);
    // Its room is there without closing another.
    ASSERT_TRUE(e.open(2));
    EXPECT_EQ(e.openOnes(), "12");
    cache.unpin(e.entries[2]);
}

TEST(DescriptorCache, PinnedOneStaysOpenWhileThreadsPinOpenAndCloseAtOnce) {
    // Four threads, each opening children of the same two parents as readers
    // do, with room for only a few: a descriptor a thread has pinned must
    // be the same open file from its pin to its unpin, whatever the others close.
    constexpr std::size_t threads = 4;
    constexpr std::size_t rounds = 3000;
    DescriptorCache cache(3);
    Entries e(cache);
    ASSERT_TRUE(e.openUnpinned(2));
    std::array<int, threads> faults{};
    auto same = [](int fd, ino_t pipe) {
        struct stat st {};
        return fstat(fd, &st) == 0 && st.st_ino == pipe;
    };
    auto work = [&](std::size_t t) {
        for (std::size_t k = 0; k < rounds; ++k) {
            CachedDescriptor& parent = e.entries[k % 2];
            const ino_t parentPipe = e.fds[k % 2].pipe;
            bool reserved = false;
            // Once closed to make room, a parent is not opened again here.
            const int parentFd = cache.pinReserving(parent, reserved);
            if (parentFd < 0) continue;
            if (!same(parentFd, parentPipe)) ++faults[t];
            if (!reserved) {
                cache.unpin(parent);
                continue;
            }
            const Descriptor child = openPipe();
            if (!same(parentFd, parentPipe)) ++faults[t];
            CachedDescriptor entry;
            cache.keepFirstUnpinning(entry, child.fd, parent, false);
            // Half keep theirs a while, among the open ones, as a parent
            // would; half are leaves, closed at once.
            if (k % 2 == 0) {
                cache.closeUnneeded(entry);
                continue;
            }
            cache.unpin(entry);
            const int again = cache.pin(entry);
            if (again >= 0) {
                if (!same(again, child.pipe)) ++faults[t];
                cache.unpin(entry);
            }
            cache.forget(entry);
        }
    };
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < threads; ++t) running.emplace_back(work, t);
    for (std::thread& t : running) t.join();
    EXPECT_EQ(faults, (std::array<int, threads>{}));
}

}  // namespace
}  // namespace dirtot::platform::posix

// The descriptors of the directories of a walk on Linux, shared by every
// thread that reads: at most a bound of them are open at any moment, and
// the one unused longest is closed to make room for another.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace dirtot::platform::posix {

// A directory's device, inode number and mount, where the kernel tells the mount.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t mount = 0;
    bool hasMount = false;
};

// The identity of the directory open at `fd`; false when it cannot be had.
bool identify(int fd, Identity& id);

// One directory's place in the cache. Threads pin and unpin it without the
// cache's lock, by its count of pins; the lock guards only its place among
// the open ones and its identity.
struct CachedDescriptor {
    // The count of pins while it holds no descriptor: pinning then fails.
    static constexpr std::uint32_t noDescriptor = 1u << 31;

    // -1 while it holds none; set before the pins say it holds one, and
    // cleared after they say it holds none.
    std::atomic<int> fd = -1;
    // Threads using the descriptor now, or noDescriptor. A pinned one is
    // never closed; only a holder of the lock takes an unpinned one's
    // descriptor, by moving its count from 0 to noDescriptor.
    std::atomic<std::uint32_t> pins = noDescriptor;
    // No longer needed: unpinned, it is among the first closed to make room.
    std::atomic<bool> retired = false;
    // The cache's count of unpinnings when it was last unpinned: of the
    // open ones, the least is the one unused longest.
    std::atomic<std::uint64_t> lastUse = 0;
    // Whether it is among the open ones the cache may close: written under
    // the lock, read without it to leave the lock alone when it already is.
    std::atomic<bool> linked = false;
    CachedDescriptor* previous = nullptr;  // under the lock
    CachedDescriptor* next = nullptr;
    // The directory's identity, against which it is checked when it is
    // opened again. Only a descriptor closed to make room leaves a directory
    // to be opened again, so it is taken then, under the lock, and not for
    // every directory.
    Identity identity;
    bool identified = false;
};

class DescriptorCache {
public:
    // At most `bound` descriptors open at once.
    explicit DescriptorCache(std::size_t bound) : bound_(bound) {}
    ~DescriptorCache();
    DescriptorCache(const DescriptorCache&) = delete;
    DescriptorCache& operator=(const DescriptorCache&) = delete;

    // The entry's descriptor, pinned; -1 when it has none. Needs no lock.
    int pin(CachedDescriptor& entry);
    // Ends one use of the entry's descriptor, which may then be closed to
    // make room; retired as well when `retiring`. Takes the lock only the
    // first time the entry is left unpinned.
    void unpin(CachedDescriptor& entry, bool retiring = false);
    // Closes the entry's descriptor, pinned once, by this thread, and needed
    // by no other: that of a directory listed to its end with no subdirectory,
    // from which nothing is ever opened. Needs no lock.
    void closeUnneeded(CachedDescriptor& entry);
    // Takes room for one descriptor about to be opened, closing the one unused
    // longest when the bound is reached; false when every open one is pinned.
    // Takes the lock only when the bound is reached.
    bool reserve();
    // Pins the entry's descriptor and takes room for one about to be opened
    // from it, as pin and reserve do, the entry pinned first so that it is
    // never the one closed to make that room; -1, with no room taken, when
    // the entry has none. `reserved` tells whether room was had.
    int pinReserving(CachedDescriptor& entry, bool& reserved);
    // Gives back room taken by reserve that no descriptor came to fill.
    void release();
    // Keeps `fd`, opened in room taken by reserve, as the entry's, pinned; when
    // another thread gave it one meanwhile, that one is pinned and `fd` closed.
    // Returns the entry's descriptor.
    int keep(CachedDescriptor& entry, int fd);
    // Keeps `fd`, opened in room taken by reserve, as the first descriptor of
    // an entry no other thread can reach yet (a directory just listed, opened
    // by the thread that took it), pinned; and ends a use of `parent`, as
    // unpin does. Needs no lock but the one unpin may take.
    void keepFirstUnpinning(CachedDescriptor& entry, int fd, CachedDescriptor& parent, bool retiringParent);
    // The entry's descriptor is not needed again, though the entry stays and
    // may still be pinned: from now on it is closed before any other to make
    // room. Needs no lock.
    void retire(CachedDescriptor& entry);
    // The entry is gone; its descriptor is closed by the next thread that needs room, or with the cache.
    void forget(CachedDescriptor& entry);
    // Closes one unpinned descriptor for good, where the system has fewer to
    // give than the bound promised; false when none is unpinned.
    bool closeOne();
    // Raises the bound by `more`, for another thread that reads. Needs no lock.
    void grow(std::size_t more);

private:
    // Room for one more while the bound is not reached, without the lock.
    bool takeFree();
    // Under the lock: the descriptor to close so that its room passes on, or -1 for none.
    int takeUnused();
    // Under the lock: room for one more, taken at once or by a descriptor to
    // close in `victim` for its room to pass on; false when every open one is pinned.
    bool take(int& victim);
    // Under the lock: adds an entry to the open ones the cache may close, or takes one out.
    void link(CachedDescriptor& entry);
    void unlink(CachedDescriptor& entry);

    // Innermost: a thread that holds it takes no other lock.
    std::mutex lock_;
    std::atomic<std::size_t> bound_;
    // The open ones the cache may close, pinned or not, in no order: the
    // one to close is chosen by `retired` and `lastUse` when room is needed.
    CachedDescriptor* open_ = nullptr;  // under the lock
    std::vector<int> forgotten_;        // of entries gone, still counted; under the lock
    // Open, forgotten, or about to be opened. Raised only while below the
    // bound; lowered after a descriptor is closed, which only makes room.
    std::atomic<std::size_t> count_ = 0;
    // Unpinnings so far, which order the open ones by when they were last used.
    std::atomic<std::uint64_t> uses_ = 0;
};

}  // namespace dirtot::platform::posix

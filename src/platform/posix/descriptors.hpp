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

// One directory's place in the cache; the cache's lock guards it. Its
// descriptor is atomic only so that an entry let go can be seen to hold none
// without the lock.
struct CachedDescriptor {
    std::atomic<int> fd = -1;
    unsigned pins = 0;  // threads using the descriptor now; a pinned one is never closed
    bool retired = false;  // no longer needed: unpinned, it is the first closed to make room
    // Its neighbours among the open, unpinned ones, from the one unused longest:
    // linked here, so that pinning and unpinning allocate nothing.
    CachedDescriptor* older = nullptr;
    CachedDescriptor* newer = nullptr;
    // The directory's identity, against which it is checked when it is
    // opened again. Only a descriptor closed to make room leaves a directory
    // to be opened again, so it is taken then, and not for every directory.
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

    // The entry's descriptor, pinned; -1 when it has none.
    int pin(CachedDescriptor& entry);
    // Ends one use of the entry's descriptor, which may then be closed to
    // make room; retired as well when `retiring`.
    void unpin(CachedDescriptor& entry, bool retiring = false);
    // Closes the entry's descriptor, pinned once, by this thread, and needed
    // by no other: that of a directory listed to its end with no subdirectory,
    // from which nothing is ever opened. Needs no lock.
    void closeUnneeded(CachedDescriptor& entry);
    // Takes room for one descriptor about to be opened, closing the one unused
    // longest when the bound is reached; false when every open one is pinned.
    bool reserve();
    // Pins the entry's descriptor and takes room for one about to be opened
    // from it, as pin and reserve do, in one hold of the lock; -1, with no
    // room taken, when the entry has none. `reserved` tells whether room was had.
    int pinReserving(CachedDescriptor& entry, bool& reserved);
    // Gives back room taken by reserve that no descriptor came to fill.
    void release();
    // Keeps `fd`, opened in room taken by reserve, as the entry's, pinned; when
    // another thread gave it one meanwhile, that one is pinned and `fd` closed.
    // Returns the entry's descriptor.
    int keep(CachedDescriptor& entry, int fd);
    // Keeps `fd` as keep does, and ends a use of `parent`, as unpin does, in one hold of the lock.
    int keepUnpinning(CachedDescriptor& entry, int fd, CachedDescriptor& parent, bool retiringParent);
    // The entry's descriptor is not needed again, though the entry stays and
    // may still be pinned: from now on it is closed before any other to make room.
    void retire(CachedDescriptor& entry);
    // The entry is gone; its descriptor is closed by the next thread that needs room, or with the cache.
    void forget(CachedDescriptor& entry);
    // Closes one unpinned descriptor for good, where the system has fewer to
    // give than the bound promised; false when none is unpinned.
    bool closeOne();
    // Raises the bound by `more`, for another thread that reads.
    void grow(std::size_t more);

private:
    // Under the lock: the descriptor to close so that its room passes on, or -1 for none.
    int takeUnused();
    // Under the lock: room for one more, taken at once or by a descriptor to
    // close in `victim` for its room to pass on; false when every open one is pinned.
    bool take(int& victim);
    // Under the lock: the entry's descriptor after `fd` was opened for it; -1
    // when `fd` became the entry's, else the one it was given meanwhile, pinned.
    int keepLocked(CachedDescriptor& entry, int fd);
    // Under the lock: one use of the entry ends.
    void unpinLocked(CachedDescriptor& entry, bool retiring);
    // Under the lock: adds an entry as the one used last, or as the one to
    // close first where it is retired, or takes one out.
    void link(CachedDescriptor& entry);
    void unlink(CachedDescriptor& entry);

    // Taken with the read-ahead's lock held where a reader is added
    // (readerAdded, then grow); a thread that holds it never takes that lock.
    std::mutex lock_;
    std::size_t bound_;  // under the lock
    CachedDescriptor* oldest_ = nullptr;  // of the open, unpinned ones
    CachedDescriptor* newest_ = nullptr;
    std::vector<int> forgotten_;              // of entries gone, still counted
    // Open, forgotten, or about to be opened. Raised under the lock only, where
    // it is checked against the bound; lowered without it, which only makes room.
    std::atomic<std::size_t> count_ = 0;
};

}  // namespace dirtot::platform::posix

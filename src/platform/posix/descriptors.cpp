#include "platform/posix/descriptors.hpp"

#include <unistd.h>

#include <cassert>

#include "platform/lock.hpp"

namespace dirtot::platform::posix {

DescriptorCache::~DescriptorCache() {
    for (const int fd : forgotten_) close(fd);
}

int DescriptorCache::pin(CachedDescriptor& entry) {
    const auto hold = acquire(lock_);
    if (entry.fd < 0) return -1;
    if (entry.pins++ == 0) unlink(entry);
    return entry.fd;
}

void DescriptorCache::unpin(CachedDescriptor& entry, bool retiring) {
    const auto hold = acquire(lock_);
    unpinLocked(entry, retiring);
}

void DescriptorCache::unpinLocked(CachedDescriptor& entry, bool retiring) {
    if (retiring) entry.retired = true;
    if (--entry.pins != 0) return;
    link(entry);
}

void DescriptorCache::closeUnneeded(CachedDescriptor& entry) {
    // Pinned, it is in no list, and no other thread looks at it.
    assert(entry.pins == 1);
    close(entry.fd.exchange(-1, std::memory_order_acq_rel));
    // Closed before its room is given back, so that the bound holds at every moment.
    count_.fetch_sub(1, std::memory_order_release);
}

bool DescriptorCache::take(int& victim) {
    victim = -1;
    if (count_.load(std::memory_order_acquire) < bound_) {
        count_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    victim = takeUnused();
    return victim >= 0;
}

bool DescriptorCache::reserve() {
    int victim;
    {
        const auto hold = acquire(lock_);
        if (!take(victim)) return false;
    }
    // Its room passes to the one about to be opened.
    if (victim >= 0) close(victim);
    return true;
}

int DescriptorCache::pinReserving(CachedDescriptor& entry, bool& reserved) {
    int victim;
    int fd;
    {
        const auto hold = acquire(lock_);
        if (entry.fd < 0) return -1;
        // Pinned first, so that it cannot be the one closed to make room.
        if (entry.pins++ == 0) unlink(entry);
        fd = entry.fd;
        reserved = take(victim);
    }
    if (victim >= 0) close(victim);
    return fd;
}

void DescriptorCache::release() { count_.fetch_sub(1, std::memory_order_release); }

int DescriptorCache::keepLocked(CachedDescriptor& entry, int fd) {
    if (entry.fd < 0) {
        entry.fd = fd;
        entry.pins = 1;
        return -1;
    }
    if (entry.pins++ == 0) unlink(entry);
    return entry.fd;
}

int DescriptorCache::keep(CachedDescriptor& entry, int fd) {
    int kept;
    {
        const auto hold = acquire(lock_);
        kept = keepLocked(entry, fd);
    }
    if (kept < 0) return fd;
    // Closed before its room is given back, so that the bound holds at every moment.
    close(fd);
    release();
    return kept;
}

int DescriptorCache::keepUnpinning(CachedDescriptor& entry, int fd, CachedDescriptor& parent, bool retiringParent) {
    int kept;
    {
        const auto hold = acquire(lock_);
        kept = keepLocked(entry, fd);
        unpinLocked(parent, retiringParent);
    }
    if (kept < 0) return fd;
    close(fd);
    release();
    return kept;
}

void DescriptorCache::retire(CachedDescriptor& entry) {
    const auto hold = acquire(lock_);
    if (entry.retired) return;
    entry.retired = true;
    if (entry.fd < 0 || entry.pins != 0) return;
    unlink(entry);
    link(entry);
}

void DescriptorCache::forget(CachedDescriptor& entry) {
    // Most are closed to make room before they are let go; once it is, no
    // other thread knows the entry, so the lock is not needed to see that.
    if (entry.fd.load(std::memory_order_acquire) < 0) return;
    const auto hold = acquire(lock_);
    if (entry.fd < 0) return;
    if (entry.pins == 0) unlink(entry);
    // Closing costs a system call, which the walk, the one thread all others
    // wait for, leaves to whoever needs the room.
    forgotten_.push_back(entry.fd);
    entry.fd = -1;
}

bool DescriptorCache::closeOne() {
    int victim = -1;
    {
        const auto hold = acquire(lock_);
        victim = takeUnused();
        if (victim < 0) return false;
    }
    close(victim);
    release();
    return true;
}

int DescriptorCache::takeUnused() {
    if (!forgotten_.empty()) {
        const int fd = forgotten_.back();
        forgotten_.pop_back();
        return fd;
    }
    if (oldest_ == nullptr) return -1;
    CachedDescriptor& oldest = *oldest_;
    unlink(oldest);
    // Taken under the lock, so that whoever finds the descriptor gone finds the identity set.
    if (!oldest.identified) oldest.identified = identify(oldest.fd, oldest.identity);
    const int fd = oldest.fd;
    // The last the cache does with it, as forget may then let it go.
    oldest.fd.store(-1, std::memory_order_release);
    return fd;
}

void DescriptorCache::link(CachedDescriptor& entry) {
    if (entry.retired) {
        entry.newer = oldest_;
        entry.older = nullptr;
        (oldest_ != nullptr ? oldest_->older : newest_) = &entry;
        oldest_ = &entry;
        return;
    }
    entry.older = newest_;
    entry.newer = nullptr;
    (newest_ != nullptr ? newest_->newer : oldest_) = &entry;
    newest_ = &entry;
}

void DescriptorCache::unlink(CachedDescriptor& entry) {
    (entry.older != nullptr ? entry.older->newer : oldest_) = entry.newer;
    (entry.newer != nullptr ? entry.newer->older : newest_) = entry.older;
    entry.older = entry.newer = nullptr;
}

void DescriptorCache::grow(std::size_t more) {
    const std::lock_guard hold(lock_);
    bound_ += more;
}

}  // namespace dirtot::platform::posix

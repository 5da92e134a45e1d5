#include "platform/posix/descriptors.hpp"

#include <unistd.h>

#include <cassert>

#include "platform/lock.hpp"

namespace dirtot::platform::posix {

DescriptorCache::~DescriptorCache() {
    for (const int fd : forgotten_) close(fd);
}

int DescriptorCache::pin(CachedDescriptor& entry) {
    std::uint32_t pins = entry.pins.load(std::memory_order_acquire);
    do {
        if (pins == CachedDescriptor::noDescriptor) return -1;
    } while (!entry.pins.compare_exchange_weak(pins, pins + 1, std::memory_order_acquire));
    // Set before the pins said it holds one, and kept while pinned.
    return entry.fd.load(std::memory_order_relaxed);
}

void DescriptorCache::unpin(CachedDescriptor& entry, bool retiring) {
    if (retiring) entry.retired.store(true, std::memory_order_relaxed);
    entry.lastUse.store(uses_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (entry.pins.fetch_sub(1, std::memory_order_release) != 1) return;
    // Once among the open ones, it stays there, pinned or not, until it is
    // closed or forgotten; so only its first unpinning takes the lock.
    if (entry.linked.load(std::memory_order_acquire)) return;
    const auto hold = acquire(lock_);
    if (!entry.linked.load(std::memory_order_relaxed) &&
        entry.pins.load(std::memory_order_relaxed) != CachedDescriptor::noDescriptor)
        link(entry);
}

void DescriptorCache::closeUnneeded(CachedDescriptor& entry) {
    // Pinned since it was kept, it never joined the open ones, and no other
    // thread looks at it.
    assert(entry.pins.load() == 1 && !entry.linked.load());
    entry.pins.store(CachedDescriptor::noDescriptor, std::memory_order_relaxed);
    close(entry.fd.exchange(-1, std::memory_order_acq_rel));
    // Closed before its room is given back, so that the bound holds at every moment.
    count_.fetch_sub(1, std::memory_order_release);
}

bool DescriptorCache::takeFree() {
    std::size_t count = count_.load(std::memory_order_relaxed);
    while (count < bound_.load(std::memory_order_relaxed))
        if (count_.compare_exchange_weak(count, count + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

bool DescriptorCache::take(int& victim) {
    victim = -1;
    // Another thread may have closed one since this one found the bound reached.
    if (takeFree()) return true;
    victim = takeUnused();
    return victim >= 0;
}

bool DescriptorCache::reserve() {
    if (takeFree()) return true;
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
    const int fd = pin(entry);
    if (fd >= 0) reserved = reserve();
    return fd;
}

void DescriptorCache::release() { count_.fetch_sub(1, std::memory_order_release); }

int DescriptorCache::keep(CachedDescriptor& entry, int fd) {
    int kept = -1;
    {
        // Two threads may open the same directory again at once; the lock
        // decides whose descriptor it keeps.
        const auto hold = acquire(lock_);
        if (entry.pins.load(std::memory_order_relaxed) == CachedDescriptor::noDescriptor) {
            entry.fd.store(fd, std::memory_order_relaxed);
            entry.pins.store(1, std::memory_order_release);
        } else {
            // Only a holder of the lock takes an unpinned one's descriptor.
            entry.pins.fetch_add(1, std::memory_order_acquire);
            kept = entry.fd.load(std::memory_order_relaxed);
        }
    }
    if (kept < 0) return fd;
    // Closed before its room is given back, so that the bound holds at every moment.
    close(fd);
    release();
    return kept;
}

void DescriptorCache::keepFirstUnpinning(CachedDescriptor& entry, int fd, CachedDescriptor& parent,
                                         bool retiringParent) {
    assert(entry.pins.load() == CachedDescriptor::noDescriptor && entry.fd.load() < 0);
    entry.fd.store(fd, std::memory_order_relaxed);
    entry.pins.store(1, std::memory_order_release);
    unpin(parent, retiringParent);
}

void DescriptorCache::retire(CachedDescriptor& entry) { entry.retired.store(true, std::memory_order_relaxed); }

void DescriptorCache::forget(CachedDescriptor& entry) {
    // Most are closed to make room before they are let go; once it is, no
    // other thread knows the entry, so the lock is not needed to see that.
    if (entry.fd.load(std::memory_order_acquire) < 0) return;
    const auto hold = acquire(lock_);
    if (entry.fd.load(std::memory_order_relaxed) < 0) return;
    if (entry.linked.load(std::memory_order_relaxed)) unlink(entry);
    entry.pins.store(CachedDescriptor::noDescriptor, std::memory_order_relaxed);
    // Closing costs a system call, which the walk, the one thread all others
    // wait for, leaves to whoever needs the room.
    forgotten_.push_back(entry.fd.exchange(-1, std::memory_order_relaxed));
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

namespace {

// Of two unpinned ones, whether `a` is closed before `b` to make room:
// a retired one first, then the one unused longest.
bool closesBefore(const CachedDescriptor& a, const CachedDescriptor& b) {
    const bool aRetired = a.retired.load(std::memory_order_relaxed);
    if (aRetired != b.retired.load(std::memory_order_relaxed)) return aRetired;
    return a.lastUse.load(std::memory_order_relaxed) < b.lastUse.load(std::memory_order_relaxed);
}

}  // namespace

int DescriptorCache::takeUnused() {
    if (!forgotten_.empty()) {
        const int fd = forgotten_.back();
        forgotten_.pop_back();
        return fd;
    }
    for (;;) {
        CachedDescriptor* chosen = nullptr;
        for (CachedDescriptor* entry = open_; entry != nullptr; entry = entry->next)
            if (entry->pins.load(std::memory_order_relaxed) == 0 && (chosen == nullptr || closesBefore(*entry, *chosen)))
                chosen = entry;
        if (chosen == nullptr) return -1;
        // Taken before the descriptor is, so that whoever then finds it gone
        // (its pins are acquired) finds the identity set.
        if (!chosen->identified) chosen->identified = identify(chosen->fd.load(std::memory_order_relaxed), chosen->identity);
        std::uint32_t unpinned = 0;
        // Another thread may have pinned it since; then another is chosen.
        if (!chosen->pins.compare_exchange_strong(unpinned, CachedDescriptor::noDescriptor, std::memory_order_acq_rel))
            continue;
        unlink(*chosen);
        // The last the cache does with it, as forget may then let it go.
        return chosen->fd.exchange(-1, std::memory_order_release);
    }
}

void DescriptorCache::link(CachedDescriptor& entry) {
    entry.previous = nullptr;
    entry.next = open_;
    if (open_ != nullptr) open_->previous = &entry;
    open_ = &entry;
    entry.linked.store(true, std::memory_order_release);
}

void DescriptorCache::unlink(CachedDescriptor& entry) {
    (entry.previous != nullptr ? entry.previous->next : open_) = entry.next;
    if (entry.next != nullptr) entry.next->previous = entry.previous;
    entry.previous = entry.next = nullptr;
    entry.linked.store(false, std::memory_order_relaxed);
}

void DescriptorCache::grow(std::size_t more) { bound_.fetch_add(more, std::memory_order_relaxed); }

}  // namespace dirtot::platform::posix

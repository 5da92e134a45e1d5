#include "platform/posix/descriptors.hpp"

#include <unistd.h>

#include <iterator>

#include "platform/lock.hpp"

namespace dirtot::platform::posix {

DescriptorCache::~DescriptorCache() {
    for (const int fd : forgotten_) close(fd);
}

int DescriptorCache::pin(CachedDescriptor& entry) {
    const auto hold = acquire(lock_);
    if (entry.fd < 0) return -1;
    if (entry.pins++ == 0) unpinned_.erase(entry.unpinned);
    return entry.fd;
}

void DescriptorCache::unpin(CachedDescriptor& entry) {
    const auto hold = acquire(lock_);
    if (--entry.pins != 0) return;
    unpinned_.push_back(&entry);
    entry.unpinned = std::prev(unpinned_.end());
}

bool DescriptorCache::reserve() {
    int victim = -1;
    {
        const auto hold = acquire(lock_);
        if (count_ < bound_) {
            ++count_;
            return true;
        }
        victim = takeUnused();
        if (victim < 0) return false;
    }
    // Its room passes to the one about to be opened.
    close(victim);
    return true;
}

void DescriptorCache::release() {
    const auto hold = acquire(lock_);
    --count_;
}

int DescriptorCache::keep(CachedDescriptor& entry, int fd) {
    int kept;
    {
        const auto hold = acquire(lock_);
        if (entry.fd < 0) {
            entry.fd = fd;
            entry.pins = 1;
            return fd;
        }
        if (entry.pins++ == 0) unpinned_.erase(entry.unpinned);
        kept = entry.fd;
    }
    // Closed before its room is given back, so that the bound holds at every moment.
    close(fd);
    release();
    return kept;
}

void DescriptorCache::forget(CachedDescriptor& entry) {
    const auto hold = acquire(lock_);
    if (entry.fd < 0) return;
    if (entry.pins == 0) unpinned_.erase(entry.unpinned);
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
    if (unpinned_.empty()) return -1;
    CachedDescriptor* oldest = unpinned_.front();
    unpinned_.pop_front();
    const int fd = oldest->fd;
    oldest->fd = -1;
    return fd;
}

}  // namespace dirtot::platform::posix

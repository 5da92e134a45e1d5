#include "platform/posix/descriptors.hpp"

#include <unistd.h>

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
    if (retiring) entry.retired = true;
    if (--entry.pins != 0) return;
    link(entry);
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
        if (entry.pins++ == 0) unlink(entry);
        kept = entry.fd;
    }
    // Closed before its room is given back, so that the bound holds at every moment.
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
    oldest.fd = -1;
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

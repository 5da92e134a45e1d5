// Opening the directories of the tree: each from its parent's descriptor,
// never leaving the mount, and again, by a path beneath an ancestor that kept
// its descriptor, where its own was closed to make room; telling one
// directory from another.
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/posix/handle.hpp"

namespace dirtot::platform::posix {

// The mount ID tells a mount apart from another where the device does not.
bool identify(int fd, Identity& id) {
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &st) != 0) return false;
    id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    id.inode = st.stx_ino;
    id.hasMount = (st.stx_mask & STATX_MNT_ID) != 0;
    id.mount = id.hasMount ? st.stx_mnt_id : 0;
    return true;
}

// Whether a directory lies in the mount of the root of the walk. The mount
// decides where the kernel tells it: a btrfs subvolume or snapshot has a
// device number of its own within the same mount. The device decides only
// where the kernel is too old to tell.
bool sameMount(const Identity& id, const Identity& root) {
    if (id.hasMount && root.hasMount) return id.mount == root.mount;
    return id.device == root.device;
}

namespace {

// openat2 of `path` below the directory at `fd`, as a directory, with `resolve`'s limits on how it is followed.
int openWith(int fd, const char* path, std::uint64_t resolve) {
    open_how how{};
    how.flags = directoryFlags;
    how.resolve = resolve;
    return static_cast<int>(syscall(SYS_openat2, fd, path, &how, sizeof how));
}

}  // namespace

// openat2 tells in the same call that another mount begins; only where it is
// missing does the opening ask the new directory for its mount. A name read
// from a listing holds no separator, so it needs no RESOLVE_BENEATH, which
// only an opening again by a path needs.
int Opener::openChild(int parentFd, const char* name, bool& crossed) {
    if (!openat2Missing_.load(std::memory_order_relaxed)) {
        const int fd = openWith(parentFd, name, RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV);
        if (fd >= 0 || errno != ENOSYS) {
            crossed = fd < 0 && errno == EXDEV;
            return fd;
        }
        openat2Missing_.store(true, std::memory_order_relaxed);
    }
    const int fd = openat(parentFd, name, directoryFlags);
    if (fd < 0) return -1;
    Identity id;
    if (identify(fd, id) && sameMount(id, root_)) return fd;
    close(fd);
    crossed = true;
    errno = EXDEV;
    return -1;
}

// The descriptor of a directory listed before, pinned, opened again from
// the nearest ancestor that kept one when it was closed; -1 when it
// cannot be had as the same directory, with `exhausted` set when that is
// for want of a descriptor.
int Opener::pinListed(PosixHandle& h, bool& exhausted) {
    if (const int fd = cache_.pin(h.descriptor); fd >= 0) return fd;
    std::vector<PosixHandle*> down{&h};
    PosixHandle* ancestor = h.parentHandle();
    int fd;
    // Where the root keeps its descriptor for good, this ends there at the latest.
    while ((fd = cache_.pin(ancestor->descriptor)) < 0) {
        down.push_back(ancestor);
        ancestor = ancestor->parentHandle();
        if (ancestor == nullptr) return -1;
    }
    std::reverse(down.begin(), down.end());
    if (const int direct = openBeneath(fd, down, exhausted); direct >= 0) {
        cache_.unpin(ancestor->descriptor);
        return direct;
    }
    // One step at a time where openat2 is missing or the path too long for it.
    PosixHandle* held = ancestor;
    for (PosixHandle* step : down) {
        int next = cache_.pin(step->descriptor);
        if (next < 0) {
            if (!cache_.reserve()) {
                exhausted = true;
                cache_.unpin(held->descriptor);
                return -1;
            }
            next = openat(fd, step->name.c_str(), directoryFlags);
            if (next < 0 && exhaustion(errno)) exhausted = true;
            if (next < 0 && !exhausted) failed_(fd, errno);
            if (next < 0 || !isListed(next, *step)) {
                if (next >= 0) close(next);
                cache_.release();
                cache_.unpin(held->descriptor);
                return -1;
            }
            next = cache_.keep(step->descriptor, next);
        }
        cache_.unpin(held->descriptor);
        held = step;
        fd = next;
    }
    return fd;
}

// Opens the end of `down` below the directory at `fd` in one call, pinned;
// -1 when that cannot be done, with `exhausted` set when that is for want of a descriptor.
int Opener::openBeneath(int fd, const std::vector<PosixHandle*>& down, bool& exhausted) {
    std::string path;
    for (const PosixHandle* step : down) {
        if (!path.empty()) path.push_back('/');
        path += step->name;
    }
    if (path.size() >= PATH_MAX || openat2Missing_.load(std::memory_order_relaxed)) return -1;
    if (!cache_.reserve()) {
        exhausted = true;
        return -1;
    }
    const int opened = openWith(fd, path.c_str(), RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV);
    PosixHandle& h = *down.back();
    if (opened < 0 || !isListed(opened, h)) {
        if (opened < 0 && errno == ENOSYS) openat2Missing_.store(true, std::memory_order_relaxed);
        if (opened >= 0) close(opened);
        cache_.release();
        return -1;
    }
    return cache_.keep(h.descriptor, opened);
}

// Whether a descriptor opened again is the directory that was listed, in
// the root's mount. Where the file system does not keep a directory's
// inode number, the path it was reached by decides, as it did when it was
// first opened: no link on it was followed and it did not leave the mount.
bool Opener::isListed(int fd, const PosixHandle& h) const {
    Identity id;
    const Identity& listed = h.descriptor.identity;
    return h.descriptor.identified && identify(fd, id) && id.device == listed.device &&
           (!inodesKept_ || id.inode == listed.inode) && sameMount(id, root_);
}

}  // namespace dirtot::platform::posix

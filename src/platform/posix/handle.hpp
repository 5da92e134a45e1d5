// What the Linux reader keeps of each directory of a tree, and how it tells
// one directory from another: shared by the reader and by the opening of
// directories. Only src/platform/posix/ includes this.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocks.hpp"
#include "platform/posix/descriptors.hpp"
#include "platform/reader.hpp"

namespace dirtot::platform::posix {

inline constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Whether a directory lies in the mount of the root of the walk.
bool sameMount(const Identity& id, const Identity& root);
// Whether an error in opening or sizing an entry means only that it refuses
// (no permission) or is no longer what its parent's listing gave (gone, or
// replaced by a file or a link): the walk then counts it as a file with no
// word of it, as where it was never a listable directory.
inline bool refusal(int error) {
    return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// Whether an error means that no descriptor could be had.
inline bool exhaustion(int error) { return error == EMFILE || error == ENFILE; }

// Errors with which a drive says that it is gone: a FUSE server that ended or
// whose connection was cut, a network share whose connection broke, a device
// that was removed.
inline bool driveGone(int error) {
    return error == ENOTCONN || error == ECONNABORTED || error == ESHUTDOWN || error == ENODEV || error == ENXIO;
}


// A directory as the reader reaches it: by its name in its parent, and, once
// opened, by its place in the descriptor cache, which keeps its identity
// for whenever it has to be opened again.
class PosixHandle final : public DirectoryHandle {
public:
    PosixHandle(DescriptorCache& descriptors, std::string_view entryName)
        : cache(descriptors), name(entryName) {}
    ~PosixHandle() override { cache.forget(descriptor); }
    // Handles, and their names, are made on one thread and let go on another;
    // their memory is shared by all (blocks.hpp).
    static void* operator new(std::size_t) { return SharedBlocks<PosixHandle>::take(); }
    static void operator delete(void* handle) noexcept { SharedBlocks<PosixHandle>::give(handle); }
    PosixHandle* parentHandle() const { return static_cast<PosixHandle*>(parent()); }

    DescriptorCache& cache;
    const SharedString name;
    CachedDescriptor descriptor;

    // The reading thread's own, from open to finish: the pinned descriptor,
    // the entries of one read, and the subdirectories listed.
    int readFd = -1;
    std::unique_ptr<char[]> buffer;
    std::size_t bufferSize = 0;
    std::size_t used = 0;
    // Why the read made at its opening failed; 0 when it did not.
    int firstError = 0;
    std::uint32_t listed = 0;

    // Once every subdirectory listed has been opened, from this descriptor
    // or not, none of them needs it again, and it is closed first to make
    // room. Its reader sets how many it listed once the listing ends; each
    // opening counts one. Whichever comes last retires it.
    std::atomic<std::uint32_t> subdirectories = unknownCount;
    std::atomic<std::uint32_t> opened = 0;
    static constexpr std::uint32_t unknownCount = UINT32_MAX;
};

// Opens the directories of the tree: each from its parent's descriptor, and
// again, once its descriptor was closed to make room, from the nearest
// ancestor that kept one; each must then be the very directory that was listed.
class Opener {
public:
    // Descriptors come from `cache`; `failed` hears of each opening again that
    // failed for a reason other than a want of descriptors, with the
    // descriptor it was made from, still open.
    Opener(DescriptorCache& cache, const Identity& root, bool inodesKept, std::function<void(int, int)> failed)
        : cache_(cache), root_(root), inodesKept_(inodesKept), failed_(std::move(failed)) {}

    // Opens the subdirectory `name` of the directory at `parentFd`; -1, with
    // errno set, when it cannot be, and with `crossed` set where another mount begins there.
    int openChild(int parentFd, const char* name, bool& crossed);
    // The descriptor of a directory listed before, pinned, opened again from
    // the nearest ancestor that kept one when it was closed; -1 when it
    // cannot be had as the same directory, with `exhausted` set when that is
    // for want of a descriptor.
    int pinListed(PosixHandle& h, bool& exhausted);
    // Whether a descriptor opened again is the directory that was listed, in
    // the root's mount. Where the file system does not keep a directory's
    // inode number, the path it was reached by decides, as it did when it was
    // first opened: no link on it was followed and it did not leave the mount.
    bool isListed(int fd, const PosixHandle& h) const;

private:
    // Opens the end of `down` below the directory at `fd` in one call, pinned;
    // -1 when that cannot be done, with `exhausted` set when that is for want of a descriptor.
    int openBeneath(int fd, const std::vector<PosixHandle*>& down, bool& exhausted);

    DescriptorCache& cache_;
    const Identity root_;
    // Where the file system does not keep a directory's inode number, the
    // path it was reached by decides.
    const bool inodesKept_;
    const std::function<void(int, int)> failed_;
    // Whether openat2 is missing here, as on kernels before 5.6.
    std::atomic<bool> openat2Missing_ = false;
};

}  // namespace dirtot::platform::posix

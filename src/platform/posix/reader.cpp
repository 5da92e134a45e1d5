// Reading the tree on Linux. Every directory is opened relative to its
// parent's descriptor, never by a joined path, so names of any bytes and
// paths of any length are read, no symbolic link is followed, and the walk
// never leaves the mount it started on. The descriptors are kept in one
// bounded cache; a directory whose descriptor was closed is opened again from
// the nearest ancestor that kept one, and must then be the very directory that
// was listed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/handle.hpp"
#include "platform/posix/posix.hpp"
#include "platform/readers.hpp"

namespace dirtot::platform::posix {

namespace {

// Each directory being read keeps one buffer of raw directory entries. A
// directory that fills it twice is wide, and reads the rest in larger batches:
// each batch of it is sized by readers that must be woken and waited for,
// which costs the same for a few entries as for many.
constexpr std::size_t entryBufferSize = 32 * 1024;
constexpr std::size_t wideBufferSize = 256 * 1024;

// At most a quarter of the descriptors the process may still open, and at
// most this many, hold a directory at once, whatever the depth of the tree
// and the number of readers; at least the least of these, where that many are free.
constexpr std::size_t mostDescriptors = 256;
constexpr std::size_t leastDescriptors = 32;

// What a reader beside the walk may hold: its entry buffer, a spare and a wide
// one, and, past the budget, the batch it began while there was room: a full
// buffer of records of 24 bytes or more, each a subdirectory of under 1 KiB.
constexpr std::size_t readerBytes = 2 * entryBufferSize + wideBufferSize + entryBufferSize / 24 * 1024;

// The descriptors the walk may need at once: the root's, one of a directory
// it reads in part, and a parent's with the child being opened from it.
constexpr std::size_t walkDescriptors = 4;

// The workers beside the walk that `bound` descriptors leave room for: each
// needs two at once, a parent's and the child's it opens.
std::size_t workersWithin(std::size_t bound) { return bound >= walkDescriptors ? (bound - walkDescriptors) / 2 : 0; }

// The length of the name of `entry`, a record as getdents64 fills it. The
// name's terminating zero lies in the record's last eight bytes, as records
// are padded to a multiple of eight; those are taken as one word, in which
// the first byte that is zero is found without a loop.
std::size_t nameLength(const dirent64& entry) {
    constexpr std::size_t nameAt = offsetof(dirent64, d_name);
    const std::size_t tailAt = entry.d_reclen - 8;
    unsigned char tail[8];
    std::memcpy(tail, reinterpret_cast<const unsigned char*>(&entry) + tailAt, sizeof tail);
    // In the shortest record the tail begins with the record's own fields, which may hold a zero.
    if (tailAt < nameAt) std::memset(tail, 0xFF, nameAt - tailAt);
    std::uint64_t word;
    std::memcpy(&word, tail, sizeof word);
    // The high bit of each byte that is zero, and of no other.
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7F;
    const std::uint64_t zeros = ~(((word & low7) + low7) | word | low7);
    const int bit = std::endian::native == std::endian::little ? std::countr_zero(zeros) : std::countl_zero(zeros);
    return tailAt + static_cast<std::size_t>(bit) / 8 - nameAt;
}

// The buffer of the directory a thread read last, for the next one it reads:
// a directory is read from open to finish by one thread, and most are read
// in one go, so each thread needs only one.
thread_local std::unique_ptr<char[]> spareBuffer;

class PosixReader final : public DirectoryReader {
public:
    // At least `least` descriptors, and more for the readers the plan starts.
    PosixReader(const Identity& root, bool inodesKept, std::size_t least, std::size_t room)
        : root_(root), least_(least), room_(room), rootKept_(least >= 3), cache_(least),
          opener_(cache_, root, inodesKept, [this](int fd, int error) { askDrive(fd, error); }) {}

    // The handle of the root, open at `fd`, pinned for its reading, and for
    // good where it can be, as the ancestor every other directory can be
    // opened again from; null, with `fd` closed, when it refuses to be read.
    std::unique_ptr<PosixHandle> rootHandle(int fd) {
        auto handle = std::make_unique<PosixHandle>(cache_, "");
        handle->descriptor.identity = root_;
        handle->descriptor.identified = true;
        if (!readFirst(*handle, fd)) {
            close(fd);
            return nullptr;
        }
        cache_.reserve();
        handle->readFd = cache_.keep(handle->descriptor, fd);
        if (rootKept_) cache_.pin(handle->descriptor);
        return handle;
    }

    Opening open(DirectoryHandle& directory, std::string& reason) override {
        auto& h = static_cast<PosixHandle&>(directory);
        PosixHandle& parent = *h.parentHandle();
        // Most parents still hold their descriptor, and most openings find
        // room below the bound: pinning the parent and taking room for the
        // child then take no lock, though every reader does it for every directory.
        bool reserved = false;
        int parentFd = cache_.pinReserving(parent.descriptor, reserved);
        if (parentFd < 0) {
            bool exhausted = false;
            parentFd = opener_.pinListed(parent, exhausted);
            if (parentFd < 0) {
                countOpened(parent);
                return exhausted ? Opening::exhausted : Opening::refused;
            }
            reserved = cache_.reserve();
        }
        Opening opening = Opening::exhausted;
        bool parentUnpinned = false;
        if (reserved) {
            int fd;
            bool crossed = false;
            while ((fd = opener_.openChild(parentFd, h.name.c_str(), crossed)) < 0 && exhaustion(errno) &&
                   cache_.closeOne()) {
            }
            if (crossed) {
                // Another mount begins here: its content belongs to another
                // drive, and a bind mount of an ancestor would make the walk endless.
                cache_.release();
                opening = Opening::otherMount;
            } else if (fd < 0) {
                const int error = errno;
                if (exhaustion(error)) {
                    opening = Opening::exhausted;
                } else if (refusal(error)) {
                    opening = Opening::refused;
                } else {
                    opening = Opening::failed;
                    reason = errorText(error);
                }
                if (!exhaustion(error)) askDrive(parentFd, error);
                cache_.release();
            } else if (!readFirst(h, fd)) {
                close(fd);
                cache_.release();
                opening = Opening::refused;
            } else {
                cache_.keepFirstUnpinning(h.descriptor, fd, parent.descriptor, lastOpened(parent));
                h.readFd = fd;
                parentUnpinned = true;
                opening = Opening::listing;
            }
        }
        if (!parentUnpinned) cache_.unpin(parent.descriptor, lastOpened(parent));
        return opening;
    }

    bool read(DirectoryHandle& directory, Batch& batch) override {
        auto& h = static_cast<PosixHandle&>(directory);
        // Only the read made at its opening can have left nothing to walk.
        if (h.used == 0) {
            if (h.firstError != 0) brokeOff(h, batch, h.firstError);
            return false;
        }
        // Reserved exactly, so that adding entries never grows the batch: a
        // record holds its name and its terminating zero from byte 19 on.
        std::size_t records = 0;
        for (std::size_t at = 0; at < h.used; ++records)
            at += reinterpret_cast<const dirent64*>(h.buffer.get() + at)->d_reclen;
        batch.reserve(records, h.used - records * (offsetof(dirent64, d_name) + 1));
        for (std::size_t at = 0; at < h.used;) {
            const auto* entry = reinterpret_cast<const dirent64*>(h.buffer.get() + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name, nameLength(*entry));
            if (Batch::skipped(name)) {
                batch.addSkipped(name);
            } else if (entry->d_type == DT_DIR) {
                batch.addDirectory(name, std::make_unique<PosixHandle>(cache_, name), 0);
                ++h.listed;
            } else if (entry->d_type != DT_UNKNOWN && batch.sizesApart()) {
                batch.addUnsized(name);
            } else {
                // Where the type is unknown, only it tells whether the entry is listed or sized.
                struct statx st;
                const unsigned wanted = entry->d_type == DT_UNKNOWN ? STATX_TYPE | STATX_SIZE : STATX_SIZE;
                if (statx(h.readFd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, wanted, &st) != 0) {
                    const int error = errno;
                    if (refusal(error))
                        batch.addFile(name, 0);
                    else
                        batch.addUnreadable(name, errorText(error));
                    askDrive(h.readFd, error);
                } else if (entry->d_type == DT_UNKNOWN && S_ISDIR(st.stx_mode)) {
                    batch.addDirectory(name, std::make_unique<PosixHandle>(cache_, name), 0);
                    ++h.listed;
                } else
                    batch.addFile(name, st.stx_size);
            }
        }
        // A directory sized apart whose listing filled the buffer reads on in
        // wide batches; where memory is short, in small ones. One that did
        // not fill it, as a small one sized apart on a slow drive, is at its end.
        const bool filled = h.bufferSize - h.used < sizeof(dirent64);
        if (batch.sizesApart() && filled && h.bufferSize < wideBufferSize) {
            if (std::unique_ptr<char[]> wide(new (std::nothrow) char[wideBufferSize]); wide) {
                h.buffer = std::move(wide);
                h.bufferSize = wideBufferSize;
            }
        }
        // Reading on at once tells whether this batch is the last one.
        h.used = fill(h, batch);
        return h.used != 0;
    }

    void size(DirectoryHandle& directory, Batch& batch, std::size_t first, std::size_t last,
              std::vector<Unsized>& unreadable) override {
        const auto& h = static_cast<const PosixHandle&>(directory);
        char name[NAME_MAX + 1];
        for (std::size_t k = first; k < last; ++k) {
            const std::string_view shown = batch.unsizedName(k);
            shown.copy(name, std::min<std::size_t>(shown.size(), NAME_MAX));
            name[std::min<std::size_t>(shown.size(), NAME_MAX)] = '\0';
            struct statx st;
            if (statx(h.readFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_SIZE, &st) == 0) {
                batch.setSize(k, st.stx_size);
                continue;
            }
            const int error = errno;
            if (!refusal(error)) unreadable.push_back({k, errorText(error)});
            askDrive(h.readFd, error);
        }
    }

    void finish(DirectoryHandle& directory) override {
        auto& h = static_cast<PosixHandle&>(directory);
        if (h.bufferSize == entryBufferSize) spareBuffer = std::move(h.buffer);
        h.buffer.reset();
        h.readFd = -1;
        h.subdirectories.store(h.listed);
        // Most directories have no subdirectory: nothing is opened from them
        // again, and their descriptor, closed here, leaves the lock alone.
        if (h.listed == 0 && h.parentHandle() != nullptr)
            cache_.closeUnneeded(h.descriptor);
        else
            cache_.unpin(h.descriptor, h.opened.load() == h.listed);
    }

    // With too few descriptors for the root to keep one, no ancestor may be
    // left to open a parent again from; so, as the walk climbs back, the
    // parent is opened through ".." of the directory it leaves, while that one
    // is still open, and must be the very directory that was listed.
    // Where readers start with the walk, they read beside it near the same
    // directories, and a bound of only what they need would close, at nearly
    // every opening, a descriptor another reader is about to open from, each
    // under the cache's lock and each costing the directory an identity. So
    // the bound is all the room the free descriptors leave. Where the walk
    // starts alone, it is what the walk needs, until a reader is added. With
    // fewer than the walk's own share, the walk reads every directory to its
    // end before another.
    std::size_t planned(unsigned starting) override {
        bound_ = starting == 0 ? least_ : room_;
        cache_.grow(bound_ - least_);
        covered_ = workersWithin(bound_);
        workers_ = starting;
        return bound_ >= walkDescriptors ? 1 : 0;
    }

    // A reader added to a walk that started alone reads near the walk's
    // directories, as readers of the start do, so the bound becomes all the
    // room, as theirs is. Each worker beyond those the bound was made for
    // brings the two descriptors it needs.
    void readerAdded() override {
        if (bound_ < room_) {
            cache_.grow(room_ - bound_);
            bound_ = room_;
            covered_ = workersWithin(bound_);
        }
        if (++workers_ > covered_) cache_.grow(2);
    }

    // Linux runs a new thread first on the processor of the thread that
    // started it, and while both stay busy may leave it there for tens of
    // milliseconds, another processor idle; a thread that wakes from a sleep
    // goes to an idle processor. So a reader sleeps once before it reads.
    void readerStarts() override {
        const timespec pause{0, 1000};
        nanosleep(&pause, nullptr);
    }

    ThreadUse threadUse() override { return posix::threadUse(); }

    std::chrono::nanoseconds processUse() override { return posix::processUse(); }

    void leave(DirectoryHandle& directory) override {
        if (rootKept_) return;
        auto& h = static_cast<PosixHandle&>(directory);
        PosixHandle& parent = *h.parentHandle();
        const int fd = cache_.pin(h.descriptor);
        if (fd < 0) return;
        if (cache_.pin(parent.descriptor) >= 0) {
            cache_.unpin(parent.descriptor);
        } else if (cache_.reserve()) {
            const int up = openat(fd, "..", directoryFlags);
            if (up >= 0 && opener_.isListed(up, parent)) {
                cache_.keep(parent.descriptor, up);
                cache_.unpin(parent.descriptor);
            } else {
                if (up >= 0) close(up);
                cache_.release();
            }
        }
        cache_.unpin(h.descriptor);
    }

private:
    // Counts one more subdirectory of `parent` opened, or failed to be;
    // whether it was the last, after which its descriptor is needed no more.
    static bool lastOpened(PosixHandle& parent) {
        return parent.opened.fetch_add(1) + 1 == parent.subdirectories.load();
    }

    void countOpened(PosixHandle& parent) {
        if (lastOpened(parent)) cache_.retire(parent.descriptor);
    }

    // Entries read into the handle's buffer; 0 at the end of the listing, or
    // when a read fails part-way, which ends it too: what it yielded stands,
    // and the batch says why it broke off.
    std::size_t fill(PosixHandle& h, Batch& batch) {
        const ssize_t n = getdents64(h.readFd, h.buffer.get(), h.bufferSize);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0) brokeOff(h, batch, errno);
        return 0;
    }

    // A directory removed while it is read ends with ENOENT, which is no
    // fault: it vanished, as a name may.
    void brokeOff(PosixHandle& h, Batch& batch, int error) {
        if (error != ENOENT) batch.breakOff(errorText(error));
        askDrive(h.readFd, error);
    }

    // Makes the first read of a directory just opened at `fd`, into a buffer
    // of its own; false when the directory refuses it, which is a refusal as
    // much as one at its opening: some file systems check permission only
    // when a directory is read.
    bool readFirst(PosixHandle& h, int fd) {
        h.buffer = spareBuffer ? std::move(spareBuffer) : std::make_unique_for_overwrite<char[]>(entryBufferSize);
        h.bufferSize = entryBufferSize;
        const ssize_t n = getdents64(fd, h.buffer.get(), h.bufferSize);
        if (n >= 0) {
            h.used = static_cast<std::size_t>(n);
            return true;
        }
        h.firstError = errno;
        if (h.firstError != EACCES && h.firstError != EPERM) return true;
        askDrive(fd, h.firstError);
        spareBuffer = std::move(h.buffer);
        return false;
    }

    // Any failure may be the drive itself going away: a network share or a
    // FUSE server that ended answers every later call with an error, which
    // would make the rest of the tree look refused, vanished or unreadable.
    // The error may say so; otherwise the drive is asked at `fd`, a
    // directory of its own, whether it still answers.
    void askDrive(int fd, int error) {
        if (driveGone(error)) return noteDriveLost(errorText(error));
        if (fd < 0) return;
        struct statfs fs;
        int asked;
        while ((asked = fstatfs(fd, &fs)) != 0 && errno == EINTR) {
        }
        if (asked != 0) noteDriveLost(errorText(errno));
    }

    const Identity root_;
    const std::size_t least_;
    const std::size_t room_;  // the most descriptors the free ones leave room for
    // Whether the root keeps its descriptor for good: it does where a parent
    // and a child can be open beside it.
    const bool rootKept_;
    DescriptorCache cache_;
    Opener opener_;
    // Set by the plan before any reader starts; then the bound before the
    // workers beyond it, the workers the bound covers, and those that read,
    // under the read-ahead's lock only.
    std::size_t bound_ = 0;
    std::size_t covered_ = 0;
    std::size_t workers_ = 0;
};

}  // namespace

std::optional<Tree> openTree(const std::string& path) {
    const std::string target = hostPath(path);
    if (target.empty()) return std::nullopt;
    // The root is the one directory reached by name, so a link the user
    // typed is followed there.
    const int fd = open(target.c_str(), directoryFlags & ~O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    Identity root;
    if (!identify(fd, root)) {
        close(fd);
        return std::nullopt;
    }
    // The root's descriptor is one of the bound.
    const FreeDescriptors numbers = freeDescriptors();
    const std::size_t free = numbers.free;
    const std::size_t least = std::min(leastDescriptors, free + 1);
    const std::size_t room = std::max(least, std::min(mostDescriptors, free / 4));
    // The descriptors of the walk take the lowest free numbers.
    growDescriptorTable(fd, numbers.highestOpen + room);
    Tree tree;
    tree.room.processors = processors();
    tree.room.workersAllowed = static_cast<unsigned>(
        workersMemoryAllows(std::min<std::size_t>(readerCeiling - 1, workersWithin(room)), readerBytes));
    tree.room.workersAtStart = static_cast<unsigned>(workersWithin(least));
    tree.room.readersSet = readersSetting(std::getenv("DIRTOT_READERS"));
    tree.exhaustedReason = errorText(EMFILE);
    // A FUSE file system may give a directory a new inode number each time the
    // kernel looks it up again, as after it let the directory go.
    struct statfs fs;
    const bool inodesKept = fstatfs(fd, &fs) != 0 || fs.f_type != FUSE_SUPER_MAGIC;
    auto reader = std::make_unique<PosixReader>(root, inodesKept, least, room);
    tree.root = reader->rootHandle(fd);
    if (!tree.root) return std::nullopt;
    tree.reader = std::move(reader);
    return tree;
}

}  // namespace dirtot::platform::posix

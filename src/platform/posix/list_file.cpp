// The list file on Linux: written under a temporary name that then replaces
// DIRTOT.LST, so an earlier list is replaced only by a complete new one. A
// signal that ends the process removes the temporary file; the name it
// removes is set and cleared with those signals held back, so that it never
// names a file not yet made or already in place.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/posix/posix.hpp"

namespace dirtot::platform::posix {

namespace {

constexpr char listName[] = "DIRTOT.LST";

class PosixListFile final : public ListFile {
public:
    int fd = -1;
    // The temporary name; empty when DIRTOT.LST itself is being written.
    std::string name;
    // Whether an earlier DIRTOT.LST, a file the user may write, is there.
    bool earlierList = false;
};

// Whether the current directory is marked to keep its names as they are:
// immutable, or append-only, where a new file can be made but never renamed
// or removed again.
bool keepsItsNames() {
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool known = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    return known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// Copies the complete list from the temporary file into DIRTOT.LST itself,
// where the directory refused the temporary file the place of the earlier list.
bool copyInPlace(const PosixListFile& file, std::string& reason) {
    const int from = open(file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int to = from < 0 ? -1 : open(listName, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    bool copied = to >= 0;
    if (!copied) reason = errorText(errno);
    char block[64 * 1024];
    while (copied) {
        const ssize_t n = read(from, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = errorText(errno);
            copied = false;
        }
        if (n <= 0) break;
        copied = writeAll(to, std::string_view(block, static_cast<std::size_t>(n)), reason);
    }
    if (to >= 0 && close(to) != 0 && copied) {
        reason = errorText(errno);
        copied = false;
    }
    if (from >= 0) close(from);
    return copied;
}

// Opens DIRTOT.LST itself for writing, emptied, or made as a new file when
// there is none; a link is never written through.
ListFile* openInPlace(std::string& reason, bool earlierList) {
    auto file = std::make_unique<PosixListFile>();
    file->fd = earlierList ? open(listName, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)
                           : open(listName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file->fd < 0) {
        // What holds the name is no list, and the directory keeps its names,
        // so it cannot be replaced: that, not the name's being taken, is why.
        reason = errorText(!earlierList && errno == EEXIST ? EPERM : errno);
        return nullptr;
    }
    return file.release();
}

void removeTemporary(const PosixListFile& file) {
    const EndingSignalsHeld held;
    unlink(file.name.c_str());
    removeOnEnding("");
}

}  // namespace

ListFile* createListFile(std::string& reason) {
    // A DIRTOT.LST the user may not write is one the user means to keep.
    // The name itself is checked, not what a link points to, since a
    // link in its place is replaced.
    if (faccessat(AT_FDCWD, listName, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
        reason = errorText(errno);
        return nullptr;
    }
    struct stat earlier;
    const bool earlierList = lstat(listName, &earlier) == 0 && S_ISREG(earlier.st_mode);
    // A directory that takes no new name from the user may still hold a list
    // the user may write, or, when append-only, take DIRTOT.LST as a new
    // file: the list is then written in place, which is better than no
    // list, though a failure leaves it cut short.
    if (keepsItsNames()) return openInPlace(reason, earlierList);
    auto file = std::make_unique<PosixListFile>();
    file->name = ".DIRTOT.LST.XXXXXX";
    file->earlierList = earlierList;
    catchSignals();
    {
        const EndingSignalsHeld held;
        file->fd = mkostemp(file->name.data(), O_CLOEXEC);
        if (file->fd >= 0) removeOnEnding(file->name);
    }
    if (file->fd < 0) {
        if ((errno == EACCES || errno == EPERM) && earlierList) return openInPlace(reason, true);
        reason = errorText(errno);
        return nullptr;
    }
    // mkostemp makes the file private. The new list gets the permissions
    // of the one it replaces, or those any new file of the user would get.
    mode_t mode = 0;
    if (earlierList) {
        mode = earlier.st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(file->fd, mode) != 0) {
        reason = errorText(errno);
        discardListFile(file.release());
        return nullptr;
    }
    return file.release();
}

bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason) {
    return writeAll(static_cast<PosixListFile&>(file).fd, bytes, reason);
}

bool commitListFile(ListFile* list, std::string& reason) {
    const std::unique_ptr<PosixListFile> file(static_cast<PosixListFile*>(list));
    if (close(file->fd) != 0) {
        reason = errorText(errno);
        if (!file->name.empty()) removeTemporary(*file);
        return false;
    }
    if (file->name.empty()) return true;
    {
        const EndingSignalsHeld held;
        // rename replaces a symbolic link named DIRTOT.LST, never its target.
        if (rename(file->name.c_str(), listName) == 0) {
            removeOnEnding("");
            return true;
        }
    }
    const int refused = errno;
    // A sticky directory refuses to let another user's list be replaced, though it may be written.
    bool written = false;
    if ((refused == EPERM || refused == EACCES) && file->earlierList)
        written = copyInPlace(*file, reason);
    else
        reason = errorText(refused);
    removeTemporary(*file);
    return written;
}

void discardListFile(ListFile* list) {
    const std::unique_ptr<PosixListFile> file(static_cast<PosixListFile*>(list));
    close(file->fd);
    if (!file->name.empty()) removeTemporary(*file);
}

}  // namespace dirtot::platform::posix

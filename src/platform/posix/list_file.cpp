// The list file on Linux: written under a temporary name that then replaces
// DIRTOT.LST, so an earlier list is replaced only by a complete new one.
#include <fcntl.h>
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
};

// Opens DIRTOT.LST itself for writing, emptied; a link is never written through.
ListFile* openInPlace(std::string& reason) {
    auto file = std::make_unique<PosixListFile>();
    file->fd = open(listName, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (file->fd < 0) {
        reason = errorText(errno);
        return nullptr;
    }
    return file.release();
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
    auto file = std::make_unique<PosixListFile>();
    file->name = ".DIRTOT.LST.XXXXXX";
    file->fd = mkostemp(file->name.data(), O_CLOEXEC);
    if (file->fd < 0) {
        // A directory that takes no new file from the user may still hold
        // a list the user may write: that one is rewritten in place,
        // which is better than no list, though a failure leaves it cut short.
        if (errno == EACCES && earlierList) return openInPlace(reason);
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
        if (!file->name.empty()) unlink(file->name.c_str());
        return false;
    }
    // rename replaces a symbolic link named DIRTOT.LST, never its target.
    if (!file->name.empty() && rename(file->name.c_str(), listName) != 0) {
        reason = errorText(errno);
        unlink(file->name.c_str());
        return false;
    }
    return true;
}

void discardListFile(ListFile* list) {
    const std::unique_ptr<PosixListFile> file(static_cast<PosixListFile*>(list));
    close(file->fd);
    if (!file->name.empty()) unlink(file->name.c_str());
}

}  // namespace dirtot::platform::posix

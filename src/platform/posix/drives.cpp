// Drive letters on Linux, which has none: X: is /mnt/x when that is a
// directory, C: is / otherwise, and no other letter is a drive.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "platform/posix/posix.hpp"

namespace dirtot::platform::posix {

namespace {

// Whether climbing from the current directory through its parents reaches
// the drive's directory itself. Names cannot tell: a link or a bind mount
// gives one directory many.
bool currentDirectoryOn(const std::string& root) {
    struct stat drive;
    if (stat(root.c_str(), &drive) != 0) return false;
    const auto same = [](const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    };
    constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd = open(".", flags);
    struct stat here;
    bool on = false;
    if (fd >= 0 && fstat(fd, &here) == 0) {
        while (!same(here, drive)) {
            const int up = openat(fd, "..", flags);
            close(fd);
            fd = up;
            struct stat above;
            // The top directory is its own parent.
            if (fd < 0 || fstat(fd, &above) != 0 || same(above, here)) break;
            here = above;
        }
        on = same(here, drive);
    }
    if (fd >= 0) close(fd);
    return on;
}

}  // namespace

std::string driveRoot(char letter) {
    const std::string mounted = std::string("/mnt/") + letter;
    struct stat st;
    if (stat(mounted.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return mounted;
    return letter == 'c' ? "/" : "";
}

// A rest that starts with a separator lies under the drive's root; any other
// is relative to the current directory when that lies on the drive.
std::string hostPath(const std::string& path) {
    const char letter = path[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return "";
    const std::string root = driveRoot(static_cast<char>(letter | 0x20));
    if (root.empty()) return "";
    std::string rest = path.substr(2);
    for (char& c : rest)
        if (c == '\\') c = '/';
    if (!rest.empty() && rest[0] == '/') return root == "/" ? rest : root + rest;
    if (root == "/" || currentDirectoryOn(root)) return rest.empty() ? "." : rest;
    return rest.empty() ? root : root + "/" + rest;
}

std::optional<DriveGeometry> driveGeometry(std::uint8_t drive) {
    std::string root = ".";
    if (drive != 0) {
        if (drive > 26) return std::nullopt;
        root = driveRoot(static_cast<char>('a' + drive - 1));
        if (root.empty()) return std::nullopt;
    }
    struct statvfs fs;
    if (statvfs(root.c_str(), &fs) != 0) return std::nullopt;
    const unsigned long block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    if (block == 0 || block > UINT32_MAX) return std::nullopt;
    return DriveGeometry{static_cast<std::uint32_t>(block), 1};
}

}  // namespace dirtot::platform::posix

/*
 * Makes the directories and files that tests run on, and reads back what a run leaves. Trees grow
 * through directory descriptors rather than paths: makeLongTree steps from one makeDirectory
 * descriptor to the next, so depth is not bound by the longest path a call takes. What cannot be
 * made throws, while InodeFlags only records whether its flags took.
 */
#include "support/fixtures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dirtot::e2e {

TempDir::TempDir() {
    char pattern[] = "/tmp/dirtot-e2e-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // rm copes with trees deeper than any path the C library takes.
    const std::string command = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    // The status is that of rm alone, as the semicolon drops chmod's; a tree that stays behind
    // aborts the process.
    if (std::system(command.c_str()) != 0) std::abort();
}

std::string TempDir::drivePath() const { return drivePathOf(path_); }

std::string drivePathOf(const std::string& path) {
    // For example, /tmp/a becomes C:\tmp\a.
    std::string shown = "C:" + path;
    for (char& c : shown)
        if (c == '/') c = '\\';
    return shown;
}

std::uint64_t makeFile(int dir, const std::string& name, std::uint64_t size, Fill fill) {
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot make " + name);
    bool made = false;
    if (fill == Fill::sparse) {
        made = ftruncate(fd, static_cast<off_t>(size)) == 0;
    } else {
        const std::string bytes(size, 'x');
        made = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    struct stat st{};
    made = made && fstat(fd, &st) == 0;
    // close comes first in the test, so the descriptor is released even when an earlier step
    // failed.
    if (close(fd) != 0 || !made) throw std::runtime_error("cannot make " + name);
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t makeFile(const std::string& path, std::uint64_t size, Fill fill) {
    return makeFile(AT_FDCWD, path, size, fill);
}

int makeDirectory(int dir, const std::string& name, unsigned mode) {
    if (mkdirat(dir, name.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + name);
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The umask cuts the mode given to mkdirat but not the one given to fchmod. Opening before
    // fchmod also gives a usable descriptor for a mode that denies reading.
    if (fd < 0 || (mode != 0755 && fchmod(fd, static_cast<mode_t>(mode)) != 0))
        throw std::runtime_error("cannot open " + name);
    return fd;
}

std::string makeLongTree(const TempDir& tree, int levels, int files) {
    int fd = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string shown = tree.drivePath();
    for (int level = 0; level < levels; ++level) {
        // Level 0 is all a's, level 25 all z's, and level 26 starts again at a.
        const std::string name(200, static_cast<char>('a' + level % 26));
        const int next = makeDirectory(fd, name);
        // The parent closes once its child is open, so depth does not use up descriptors.
        close(fd);
        fd = next;
        shown += "\\" + name;
    }
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file%05d", i);
        // File 20 gets 1000 + 740 % 700 = 1,040 bytes.
        makeFile(fd, name, static_cast<std::uint64_t>(1000 + i * 37 % 700));
    }
    close(fd);
    return shown;
}

InodeFlags::InodeFlags(const std::string& dir, int flags) : dir_(dir) { set_ = apply(flags); }

InodeFlags::~InodeFlags() {
    // The flags given replace the whole set, so 0 clears them all.
    if (set_) apply(0);
}

bool InodeFlags::apply(int flags) const {
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool applied = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return applied;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    // A failed open shows up here too, since the stream stays in its failed state.
    if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> directoryNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) throw std::runtime_error("cannot list " + path);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace dirtot::e2e

// Trees and files that end-to-end tests make for a run, and what they read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dirtot::e2e {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // The directory as the tool names it: drive C: with backslashes.
    std::string drivePath() const;

private:
    std::string path_;
};

// A path as the tool names it: drive C: with backslashes.
std::string drivePathOf(const std::string& path);

// How a made file gets its size: bytes written, or a hole that takes no room.
enum class Fill { written, sparse };
// Makes the file `name` in the directory `dir` (AT_FDCWD: the current one) of
// `size` bytes, replacing any, and returns the size it has; throws where it cannot.
std::uint64_t makeFile(int dir, const std::string& name, std::uint64_t size, Fill fill = Fill::written);
// The same for the file at `path`.
std::uint64_t makeFile(const std::string& path, std::uint64_t size, Fill fill = Fill::written);
// Makes the directory `name` in `dir` with `mode` and returns it opened; `dir` stays open.
int makeDirectory(int dir, const std::string& name, unsigned mode = 0755);

// A tree whose report lines are long: `levels` directories of 200-byte names,
// one inside the other, and `files` files of 1,000 to 1,699 bytes at the bottom.
// Returns the bottom directory as the report shows it.
std::string makeLongTree(const TempDir& tree, int levels, int files);

// Sets inode flags (immutable, append-only) on a directory, and clears them
// when it goes, so that the directory can be removed.
class InodeFlags {
public:
    InodeFlags(const std::string& dir, int flags);
    ~InodeFlags();
    InodeFlags(const InodeFlags&) = delete;
    InodeFlags& operator=(const InodeFlags&) = delete;
    bool set() const { return set_; }

private:
    bool apply(int flags) const;
    std::string dir_;
    bool set_ = false;
};

// Writes `bytes` to a new file (or replaces it).
void writeFile(const std::string& path, const std::string& bytes);
// Reads a whole file; "" when it is missing.
std::string readFile(const std::string& path);
// The names in a directory, other than "." and "..", sorted.
std::vector<std::string> directoryNames(const std::string& path);

}  // namespace dirtot::e2e

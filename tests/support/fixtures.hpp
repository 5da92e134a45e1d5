// Trees and files that end-to-end tests make for a run, and what they read back.
#pragma once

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

// Writes `bytes` to a new file (or replaces it).
void writeFile(const std::string& path, const std::string& bytes);
// Reads a whole file; "" when it is missing.
std::string readFile(const std::string& path);
// The names in a directory, other than "." and "..", sorted.
std::vector<std::string> directoryNames(const std::string& path);

}  // namespace dirtot::e2e

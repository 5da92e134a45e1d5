// Running the built tool on real trees, and the report a live tree should give.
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

struct Limits {
    std::uint64_t openFiles = 0;  // 0: as inherited
    std::uint64_t stackBytes = 0;  // times DIRTOT_TEST_STACK_FACTOR when that is set
};

struct Result {
    int status = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the tool with `args` in directory `cwd`, with `env` added to a clean
// environment; `prefix` (such as setpriv and its arguments) goes before the tool.
Result runTool(const std::vector<std::string>& args, const std::string& cwd,
               const std::vector<std::string>& env = {"LANG=C.UTF-8"},
               const std::vector<std::string>& prefix = {}, Limits limits = {});

// Writes `bytes` to a new file (or replaces it).
void writeFile(const std::string& path, const std::string& bytes);
// Reads a whole file; "" when it is missing.
std::string readFile(const std::string& path);

// The report lines the tool should write for the live tree at `root` (named
// `shown` in the report) at `level`, in readdir order, with the sizes lstat
// gives and the cluster size of drive C: (the root file system), followed by
// the total line. Line feeds are unconverted.
struct Expected {
    std::string lines;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t kilobytes = 0;
};
Expected expectedReport(const std::string& root, const std::string& shown, unsigned level);

// The whole screen output of a listing run: the headings and the report.
std::string expectedScreen(const Expected& report);
// The summary paragraph of the tree, in UTF-8.
std::string expectedSummary(const std::string& shown, const Expected& report);

// Text with every line feed as CR LF.
std::string crlf(const std::string& text);
// A number with a comma before every group of three digits.
std::string grouped(std::uint64_t value);
// UTF-8 text in Shift_JIS, as an independent converter gives it.
std::string shiftJis(const std::string& utf8);

}  // namespace dirtot::e2e

// Running the built tool on real trees, and the report a live tree should give.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dirtot::e2e {

// The usage text in UTF-8, each of its nine texts followed by a line feed.
inline const std::string usageUtf8 =
    "\n Directory Tree に沿った File.volume の小計合計を表示 v4a.0(by Z.Q)\n\n"
    " >DIRTOT [PATH] [option]\n\n"
    "  ・[PATH]はドライブ名から始めます。\n"
    " 　　例【 C: | C:\\windows | C:\\winnt\\system32 | D: ... 】\n"
    "  ・[option]は半角 1 桁の数字か F または f で、\n"
    "　   表示するディレクトリの階層を指定し､Fの時は末端のファイル名までを表示します。\n"
    "  ＊　ディレクトリーの階層は３０層を限度とします。\n"
    "  ＊　表示する数値(ﾊﾞｲﾄ)はファイルの容量と占有領域（クラスタ）です。\n"
    "  ＃　画面表示と同じリストをカレント・ディレクトリへ書出ます(DIRTOT.LST)\n";

// The screen header: an empty line, the heading, an empty line.
inline const std::string header = "\n         file.vol     cluster.vol   path  [file.count]\n\n";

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
    std::uint64_t stackBytes = 0;  // 0: as inherited
    std::uint64_t addressSpaceBytes = 0;  // 0: as inherited
};

struct Result {
    int status = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The prefix that runs a command on one processor, the first this process may
// use: the tool then reads alone, as it does on a machine of one processor.
// With DIRTOT_TEST_ONE_PROCESSOR set, runTool puts it before every run.
std::vector<std::string> oneProcessor();
// How many processors this process may run on.
unsigned processorCount();

// UndefinedBehaviorSanitizer checks an object's type by writing it through a
// pipe of its own; where the walk holds every descriptor there is none to be
// had, and it reports errors that are not there.
bool typeChecksNeedDescriptors();

// Threads the sanitizer the tool was built with starts of its own once the
// tool runs a second thread: 1 for ThreadSanitizer, 0 otherwise.
unsigned sanitizerThreads();

// AddressSpace- and ThreadSanitizer reserve terabytes of address space for
// their shadow memory, so the tool cannot start under a limit on it.
bool sanitizerReservesAddressSpace();

// True when drive C: is the root file system, as the tests name their trees through it.
bool driveCIsRoot();

// Moves this process into a mount namespace of its own and makes /mnt there
// an empty directory, so that drive letters can be mapped without touching
// the machine's mounts; a user namespace stands in for root where that is
// allowed. The empty /mnt, and all mounted below it, goes at the end.
class PrivateMnt {
public:
    PrivateMnt();
    ~PrivateMnt();
    PrivateMnt(const PrivateMnt&) = delete;
    PrivateMnt& operator=(const PrivateMnt&) = delete;
    bool made() const { return failure_.empty(); }
    // Why it could not be made.
    const std::string& failure() const { return failure_; }

private:
    std::string failure_;
};

// The tests' FUSE file system (tests/support/testfs.c) of `mode` over
// `source`, mounted at `target` for as long as it lives, answering after
// `delay` microseconds in its delay mode; only as root, and where the tests
// were built with libfuse3.
class FuseMount {
public:
    FuseMount(const std::string& mode, const std::string& source, const std::string& target,
              const std::string& delay = "");
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    bool mounted() const { return mounted_; }
    // Why it is not mounted, for a test that skips itself.
    static std::string skipReason();
    // Ends the server at once, as a drive that stops answering: the mount
    // stays until the end, and every call on it fails.
    void killServer();

private:
    std::string target_;
    pid_t server_ = -1;
    bool mounted_ = false;
};

// Runs the tool with `args` in directory `cwd`, with `env` added to a clean
// environment; `prefix` (such as setpriv and its arguments) goes before the
// tool. `meanwhile`, when given, is called on a thread of its own with the id
// of the process started, the tool's where the prefix runs it in its own
// place, while it runs; the run is collected once both have ended.
Result runTool(const std::vector<std::string>& args, const std::string& cwd,
               const std::vector<std::string>& env = {"LANG=C.UTF-8"},
               const std::vector<std::string>& prefix = {}, Limits limits = {},
               const std::function<void(pid_t)>& meanwhile = {});

// While it lives, the most threads any one running process of the built tool
// that this process started had at once, as /proc shows them, looked at
// every millisecond.
class ThreadPeak {
public:
    ThreadPeak();
    ~ThreadPeak();
    ThreadPeak(const ThreadPeak&) = delete;
    ThreadPeak& operator=(const ThreadPeak&) = delete;
    // The peak so far; 0 when no process of the tool was seen.
    unsigned peak() const { return peak_.load(); }

private:
    std::atomic<unsigned> peak_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread watcher_;
};

// Writes `bytes` to a new file (or replaces it).
void writeFile(const std::string& path, const std::string& bytes);
// Reads a whole file; "" when it is missing.
std::string readFile(const std::string& path);

// What a run meets that the tree alone does not tell.
struct Conditions {
    // The user the tool runs as: root passes every permission check, any other
    // user is held to the owner's bits of what it owns and the others' bits of
    // the rest (the fixtures never rely on group bits).
    uid_t runAs = geteuid();
    // Entries, as the report shows them, whose size query or opening fails.
    std::set<std::string> vanished;
    // Directories, as the report shows them, whose listing ends after that
    // many names that do not begin with a dot.
    std::map<std::string, std::size_t> listingEnds;
    // Bytes per cluster of the drive the tree is named through; 0 for drive C:.
    std::uint64_t clusterBytes = 0;
};

// The display level of option F or f: every level, however deep the tree.
inline constexpr unsigned everyLevel = UINT_MAX;

// The report the tool should write for the live tree at `root` (named `shown`
// in the report) at `level` (everyLevel for F): readdir order, the sizes lstat
// gives, the cluster size of drive C: (the root file system) unless `when`
// names another, and no descent into a directory on another mount, followed
// by the total line. Entries are reached relative to
// their directory, so paths of any length are modelled. Line feeds are unconverted.
struct Expected {
    std::string lines;
    std::vector<std::string> pieces;  // each emitted piece, in order; they make up `lines`
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t kilobytes = 0;
};
Expected expectedReport(const std::string& root, const std::string& shown, unsigned level,
                        const Conditions& when = {});
// Bytes per cluster of drive C:.
std::uint64_t driveClusterBytes();
// A file line as the report writes it, line feed unconverted.
std::string fileLine(std::uint64_t size, const std::string& shown);
// An empty directory's line; `topLevel` for one directly inside the root.
std::string emptyDirectoryLine(const std::string& shown, bool topLevel);

// The whole screen output of a listing run: the headings and the report.
std::string expectedScreen(const Expected& report);
// The summary paragraph of the tree, in UTF-8.
std::string expectedSummary(const std::string& shown, const Expected& report);

// The list header as the ListBuffer starts with it, line feeds unconverted.
std::string listHeader(const std::string& base, const std::string& option);
// The time stamps a list file written between `before` and now may carry.
std::vector<std::string> stampsSince(std::time_t before);
// True when `list` is the list file of a run begun at `before` with these
// arguments (option "(null)" when none was given) and this report.
bool isListFile(const std::string& list, std::time_t before, const std::string& base,
                const std::string& option, const Expected& report);
// The names in a directory, other than "." and "..", sorted.
std::vector<std::string> directoryNames(const std::string& path);

// Text with every line feed as CR LF.
std::string crlf(const std::string& text);
// A number with a comma before every group of three digits.
std::string grouped(std::uint64_t value);
// UTF-8 text in Shift_JIS, as an independent converter gives it.
std::string shiftJis(const std::string& utf8);

}  // namespace dirtot::e2e

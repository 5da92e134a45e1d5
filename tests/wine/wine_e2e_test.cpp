// The Windows build run by Wine on real trees. Wine's code page is 932, so
// names come to the tool as Shift_JIS; its exit status is what the Linux
// shell sees of the Windows one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wine/wine_view.hpp"

namespace dirtot::wine {
namespace {

using e2e::crlf;
using e2e::header;
using e2e::readFile;
using e2e::shiftJis;
using e2e::TempDir;
using e2e::usageUtf8;
using e2e::writeFile;


std::string listFile(const std::string& base, const std::string& option, const e2e::Expected& report) {
    return crlf(e2e::listHeader(base, option) + report.lines);
}

// Wine's text for ERROR_ACCESS_DENIED at code page 932.
const std::string accessDenied = shiftJis("アクセスが拒否されました。");

// The screen of a listing whose list file is refused for `reason`.
std::string refusedListing(const e2e::Expected& report, const std::string& reason) {
    return crlf(header + report.lines) + shiftJis("!! DIRTOT.LST を書き出せません: ") + reason + "\r\n";
}

// A directory bound read-only on itself for one test, undone however the test ends.
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const std::string& path) : path_(path) {
        if (geteuid() != 0) {
            failure_ = "a bind mount needs root";
        } else if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            failure_ = std::string("mount: ") + std::strerror(errno);
        } else {
            mounted_ = true;
            if (mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                failure_ = std::string("remount: ") + std::strerror(errno);
        }
    }
    ~ReadOnlyBind() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
    // Why the directory is not read-only; empty when it is.
    const std::string& failure() const { return failure_; }

private:
    std::string path_;
    std::string failure_;
    bool mounted_ = false;
};

// The immutable flag on a file or directory for one test, cleared however the
// test ends. An immutable directory takes no new entries, while the files in
// it can still be written.
class Immutable {
public:
    explicit Immutable(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        int flags = 0;
        if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
            failure_ = std::string("cannot read the flags: ") + std::strerror(errno);
            return;
        }
        flags |= FS_IMMUTABLE_FL;
        if (ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0)
            failure_ = std::string("cannot set the immutable flag: ") + std::strerror(errno);
    }
    ~Immutable() {
        int flags = 0;
        if (failure_.empty() && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) close(fd_);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    // Why the flag is not set; empty when it is.
    const std::string& failure() const { return failure_; }

private:
    int fd_;
    std::string failure_;
};

// Wine keeps a file's hidden and system attributes in this extended attribute
// as a number; read-only is the lack of every write permission bit.
constexpr const char* wineAttributes = "user.DOSATTRIB";
constexpr unsigned long hidden = 0x2, systemFile = 0x4;

// The hidden and system attributes that Wine holds for a file; 0 for none.
unsigned long hiddenAndSystem(const std::string& path) {
    char value[64] = {};
    const ssize_t n = getxattr(path.c_str(), wineAttributes, value, sizeof value - 1);
    if (n < 0 && errno == ENODATA) return 0;
    if (n < 0) throw std::runtime_error(std::string("getxattr: ") + std::strerror(errno));
    return std::strtoul(value, nullptr, 0) & (hidden | systemFile);
}

// A message that ends in the system's reason for a failure, on one line.
void expectReason(const std::string& message, const std::string& lead, const std::string& end) {
    ASSERT_TRUE(message.starts_with(lead) && message.ends_with(end)) << message;
    const std::string reason = message.substr(lead.size(), message.size() - lead.size() - end.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
}

// The status a run that Ctrl+C ends gives, STATUS_CONTROL_C_EXIT
// (0xC000013A), of which the shell keeps the last byte.
constexpr int interrupted = 0x3A;

// Waits, a hundredth of a second at a time and for a minute at most, until
// `ready` holds; false when it never did.
template <typename Ready>
bool waitUntil(Ready ready) {
    for (int tries = 0; tries < 6000; ++tries) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether the process holds a descriptor of something below `directory`:
// Wine keeps one for each directory it has listed.
bool holdsSomethingBelow(pid_t pid, const std::string& directory) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool holds = false;
    while (const dirent* entry = readdir(dir)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
        holds = holds || (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(directory + "/"));
    }
    closedir(dir);
    return holds;
}

// Whether a temporary list is in the directory.
bool temporaryListIn(const std::string& directory) {
    for (const std::string& name : e2e::directoryNames(directory))
        if (name.starts_with(".DIRTOT.LST.")) return true;
    return false;
}

// A drive letter of Wine's linked to a Linux directory for one test,
// unlinked however the test ends.
class DriveLink {
public:
    DriveLink(char letter, const std::string& target)
        : link_(std::string(std::getenv("WINEPREFIX")) + "/dosdevices/" + letter + ":") {
        linked_ = symlink(target.c_str(), link_.c_str()) == 0;
    }
    ~DriveLink() {
        if (linked_) unlink(link_.c_str());
    }
    DriveLink(const DriveLink&) = delete;
    DriveLink& operator=(const DriveLink&) = delete;
    bool linked() const { return linked_; }

private:
    std::string link_;
    bool linked_ = false;
};

// Names that differ only in case, that sort differently by case and by code,
// that end in a Shift_JIS byte 0x5C, that code page 932 cannot write, and
// links of every kind.
void makeSampleTree(const std::string& root) {
    for (const char* d : {"S", "S/U", "E", ".hidden", "表", "表/ソ", "说", "Abc"})
        mkdir((root + "/" + d).c_str(), 0755);
    writeFile(root + "/a.txt", std::string(100, 'a'));
    writeFile(root + "/B.txt", std::string(4097, 'B'));
    writeFile(root + "/b_", "b");
    writeFile(root + "/_u", "u");
    writeFile(root + "/ab", std::string(3, 'c'));
    writeFile(root + "/aB", std::string(4, 'c'));
    writeFile(root + "/S/b.dat", std::string(5000, 'b'));
    writeFile(root + "/S/U/c.bin", "");
    writeFile(root + "/S/exact", std::string(4096, 'e'));
    writeFile(root + "/.hidden/x", std::string(777, 'x'));
    writeFile(root + "/.dotfile", std::string(55, 'd'));
    writeFile(root + "/表/ソ/能", std::string(12, 'n'));
    writeFile(root + "/表/予定.txt", std::string(8000, 'y'));
    writeFile(root + "/说/inside", std::string(10, 'i'));
    writeFile(root + "/bad\xff", std::string(7, 'z'));
    symlink("..", (root + "/up").c_str());
    symlink("S", (root + "/link-to-S").c_str());
    symlink("S/b.dat", (root + "/link-to-b").c_str());
    symlink("nowhere", (root + "/dangling").c_str());
}

TEST(Windows, UsageIsShiftJisInEveryLocale) {
    TempDir cwd;
    for (const std::string locale : {"ja_JP.UTF-8", "C.UTF-8"}) {
        const auto result = runWindows({}, cwd.path(), wineEnvironment(locale));
        EXPECT_EQ(result.status, 0) << locale;
        EXPECT_EQ(result.out, crlf(shiftJis(usageUtf8))) << locale;
        EXPECT_EQ(result.err, "") << locale;
    }
}

TEST(Windows, MessagesAndStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;  // as the shell sees it: -1 is 0xFFFFFFFF, of which it keeps 255
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"data"}, 255, "!! PATH の指定はドライブ名から"},
        {{"Q:", "x"}, 255, "!! 存在しないドライブ"},
        {{"Z:" + std::string(798, 'x')}, 255, "!! PATH が長すぎます"},
        {{"Z:\\", "x"}, 1, "!! オプションが正しくない"},
        {{"Z:\\no\\such\\dirtot\\path", "F"}, 1, "  該当するファイルはありませんでした"},
        // '@' is the current drive, which exists, but "@:\" is no directory.
        {{"@:", "F"}, 1, "  該当するファイルはありませんでした"},
    };
    const char* prefix = std::getenv("WINEPREFIX");
    struct stat st;
    ASSERT_NE(lstat((std::string(prefix) + "/dosdevices/q:").c_str(), &st), 0) << "Wine maps Q:";
    TempDir cwd;
    for (const auto& c : cases) {
        const auto result = runWindows(c.args, cwd.path());
        EXPECT_EQ(result.status, c.status) << c.args[0];
        EXPECT_EQ(result.out, shiftJis(crlf(header) + c.message)) << c.args[0];
        EXPECT_EQ(result.err, "") << c.args[0];
    }
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), "");
}

TEST(Windows, ReportsTheLiveTreeInWindowsOrder) {
    TempDir tree, cwd;
    makeSampleTree(tree.path());
    const std::string root = zPath(tree.path());
    struct Case {
        std::string option;
        unsigned level;
    };
    for (const Case& c : std::vector<Case>{{"F", 99}, {"1", 1}, {"2", 2}}) {
        const auto expected = expectedReport(tree.path(), root, c.level);
        const std::time_t before = std::time(nullptr);
        const auto result = runWindows({root, c.option}, cwd.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, crlf(header + expected.lines));
        EXPECT_EQ(result.err, "");

        const std::string list = readFile(cwd.path() + "/DIRTOT.LST");
        EXPECT_TRUE(e2e::isListFile(list, before, root, c.option, expected)) << list;
    }
    // What the tree holds, as Windows names it, so that the model above is checked too.
    const std::string full = expectedReport(tree.path(), root, 99).lines;
    struct Line {
        std::string bytes;  // the byte column and the marker
        std::string path;   // the path and what follows it
    };
    for (const Line& line : std::vector<Line>{
             {"............8,012*(", root + "\\" + shiftJis("表") + " [2]\n"},
             {"               12+(", root + "\\" + shiftJis("表\\ソ\\能") + " \n"},
             {"...............10*(", root + "\\? [1]\n"},
             {"                7+(", root + "\\bad? \n"},
             {"                0+(", root + "\\up \n"},
             {"                0+(", root + "\\link-to-S \n"},
             {"            5,000+(", root + "\\link-to-b \n"},
         }) {
        const std::size_t end = full.find(") " + line.path);
        ASSERT_NE(end, std::string::npos) << line.path;
        const std::size_t start = full.rfind('\n', end) + 1;
        EXPECT_EQ(full.substr(start, line.bytes.size()), line.bytes) << line.path;
    }
    // Upper-cased, then exactly: '_' sorts after the letters, "aB" before "ab".
    EXPECT_LT(full.find("\\aB \n"), full.find("\\ab \n"));
    EXPECT_LT(full.find("\\ab \n"), full.find("\\Abc ["));
    EXPECT_LT(full.find("\\S ["), full.find("\\_u \n"));
    EXPECT_EQ(full.find("dangling"), std::string::npos);
}

TEST(Windows, SummaryLeavesTheListFileAlone) {
    TempDir tree, cwd;
    makeSampleTree(tree.path());
    writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 0);
    const auto result = runWindows({root, "0"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, shiftJis(crlf(header + "  [" + root + "] には " + e2e::grouped(expected.files) +
                                        " 個のファイルがあり､その総量は " + e2e::grouped(expected.bytes) +
                                        " バイトで､\n       占有空間は " +
                                        e2e::grouped(expected.kilobytes) + " ｋバイトです｡\n")));
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), "earlier");
}

TEST(Windows, ListFileStampIsJapanTimeFromTheSystemClock) {
    if (std::string_view(DIRTOT_WINE).ends_with("/wine"))
        GTEST_SKIP() << "32-bit Wine reads the clock through the 64-bit time calls, which this "
                        "libfaketime does not catch; the other list file tests check the stamp "
                        "against the real clock";
    TempDir tree, cwd;
    writeFile(tree.path() + "/one", "1");
    const std::string root = zPath(tree.path());
    auto env = wineEnvironment();
    env.push_back("TZ=UTC");
    // 15:30 UTC on 31 March is 00:30 on 1 April in Japan. The faked clock
    // runs a hundred times slower than the real one, so that a slow start of
    // Wine does not carry the stamp into the next second.
    const auto result = runWindows({root}, cwd.path(), env, {"faketime", "-f", "@2013-03-31 15:30:00 x0.01"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"),
              "\r\n 13/04/01 00:30:00" + listFile(root, "(null)", expectedReport(tree.path(), root, 1)));
}

TEST(Windows, SizesPastFourGiB) {
    TempDir tree, cwd;
    struct Sparse {
        std::string name;
        off_t size;
    };
    for (const Sparse& s : std::vector<Sparse>{{"big", 5368709120}, {"just-over", 4294967297}, {"just-under", 4294967295}}) {
        writeFile(tree.path() + "/" + s.name, "");
        ASSERT_EQ(truncate((tree.path() + "/" + s.name).c_str(), s.size), 0);
    }
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 99);
    ASSERT_NE(expected.lines.find("    5,368,709,120+("), std::string::npos);
    ASSERT_NE(expected.lines.find("    4,294,967,297+("), std::string::npos);
    const auto result = runWindows({root, "F"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, crlf(header + expected.lines));
}

TEST(Windows, PathsPastEveryPathLimit) {
    TempDir tree, cwd;
    // Names of 250 bytes, 24 deep: the paths pass MAX_PATH and the 4,096 bytes
    // of a Linux path, which Wine's own path lookups cannot go beyond. Then a
    // chain of 300 short names, each level holding its listing open.
    int fd = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 1; level <= 324; ++level) {
        const std::string name = level <= 24 ? std::string(250, static_cast<char>('a' + level % 26)) : "d";
        const int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(f, "0123456789", static_cast<std::size_t>(level % 7 + 1)), level % 7 + 1);
        close(f);
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(fd);
    const std::string root = zPath(tree.path());
    // F lists every level, and this tree goes over 300 deep.
    const auto expected = expectedReport(tree.path(), root, UINT_MAX);
    ASSERT_EQ(expected.files, 324u);
    const auto result = runWindows({root, "F"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, crlf(header + expected.lines));
}

TEST(Windows, DepthIsNotLimitedByTheStack) {
    TempDir tree, cwd;
    // 2,000 levels, a file every 100: the walk keeps its place on the heap,
    // whatever the stack the program was linked with.
    int fd = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 1; level <= 2000; ++level) {
        if (level % 100 == 0) {
            const int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
            ASSERT_EQ(write(f, "0123456789", static_cast<std::size_t>(level / 100 % 7 + 1)),
                      level / 100 % 7 + 1);
            close(f);
        }
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(fd);
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 1);
    ASSERT_EQ(expected.files, 20u);
    const auto result = runWindows({root, "1"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, crlf(header + expected.lines));
}

TEST(Windows, ListFileThatCannotBePutInPlaceKeepsWhatWasThere) {
    TempDir tree, cwd;
    writeFile(tree.path() + "/one", "1");
    // A directory named DIRTOT.LST cannot be replaced by the new list.
    mkdir((cwd.path() + "/DIRTOT.LST").c_str(), 0755);
    writeFile(cwd.path() + "/DIRTOT.LST/kept", "kept");
    const std::string root = zPath(tree.path());
    const auto result = runWindows({root}, cwd.path());
    EXPECT_EQ(result.status, 1);
    const std::string report = crlf(header + expectedReport(tree.path(), root, 1).lines);
    ASSERT_EQ(result.out.substr(0, report.size()), report);
    expectReason(result.out.substr(report.size()), shiftJis("!! DIRTOT.LST を書き出せません: "), "\r\n");
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST/kept"), "kept");
    // Nothing of the new list is left behind.
    EXPECT_EQ(e2e::directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"});
}

TEST(Windows, ReadOnlyCurrentDirectoryKeepsTheEarlierList) {
    TempDir tree, cwd;
    writeFile(tree.path() + "/one", "1");
    writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
    const ReadOnlyBind readOnly(cwd.path());
    if (!readOnly.failure().empty()) GTEST_SKIP() << "no read-only directory: " << readOnly.failure();
    const std::string root = zPath(tree.path());
    const auto result = runWindows({root}, cwd.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, refusedListing(expectedReport(tree.path(), root, 1), accessDenied));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), "earlier");
    EXPECT_EQ(e2e::directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"});
}

TEST(Windows, EarlierListFileKeepsItsAttributes) {
    struct Case {
        std::string what;
        mode_t mode;               // read-only to Wine without any write bit
        unsigned long attributes;  // hidden and system
    };
    const std::vector<Case> cases = {
        {"read-only", 0444, 0}, {"read-only and hidden", 0444, hidden}, {"plain", 0644, 0},
        {"hidden", 0644, hidden}, {"system", 0644, systemFile}, {"hidden and system", 0600, hidden | systemFile},
    };
    TempDir tree;
    writeFile(tree.path() + "/one", "1");
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 1);
    for (const Case& c : cases) {
        TempDir cwd;
        const std::string list = cwd.path() + "/DIRTOT.LST";
        writeFile(list, "earlier");
        if (c.attributes != 0) {
            char value[24];
            std::snprintf(value, sizeof value, "0x%lx", c.attributes);
            if (setxattr(list.c_str(), wineAttributes, value, std::strlen(value), 0) != 0)
                GTEST_SKIP() << "no extended attributes here, where Wine keeps hidden and system: "
                             << std::strerror(errno);
        }
        ASSERT_EQ(chmod(list.c_str(), c.mode), 0);
        const bool readOnly = (c.mode & 0222) == 0;
        const std::time_t before = std::time(nullptr);
        const auto result = runWindows({root}, cwd.path());
        EXPECT_EQ(result.status, readOnly ? 1 : 0) << c.what;
        EXPECT_EQ(result.out, readOnly ? refusedListing(expected, accessDenied) : crlf(header + expected.lines))
            << c.what;
        EXPECT_EQ(result.err, "") << c.what;
        if (readOnly)
            EXPECT_EQ(readFile(list), "earlier") << c.what;
        else
            EXPECT_TRUE(e2e::isListFile(readFile(list), before, root, "(null)", expected)) << c.what;
        EXPECT_EQ(hiddenAndSystem(list), c.attributes) << c.what;
        struct stat st;
        ASSERT_EQ(stat(list.c_str(), &st), 0);
        EXPECT_EQ((st.st_mode & 0222) == 0, readOnly) << c.what;
        EXPECT_EQ(e2e::directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"}) << c.what;
    }
}

TEST(Windows, DirectoryThatRefusesNewFilesGetsTheListInPlace) {
    TempDir tree;
    writeFile(tree.path() + "/one", "1");
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 99);
    // The earlier list is longer than the new one, which must not keep its end.
    const std::string earlier(100000, 'o');
    for (const bool listImmutable : {false, true}) {
        TempDir cwd;
        const std::string list = cwd.path() + "/DIRTOT.LST";
        writeFile(list, earlier);
        struct stat st;
        ASSERT_EQ(stat(list.c_str(), &st), 0);
        const ino_t inode = st.st_ino;
        const Immutable directory(cwd.path());
        if (!directory.failure().empty()) GTEST_SKIP() << "no directory that refuses new files: " << directory.failure();
        std::optional<Immutable> file;
        if (listImmutable) file.emplace(list);
        const std::time_t before = std::time(nullptr);
        const auto result = runWindows({root, "F"}, cwd.path());
        EXPECT_EQ(result.status, listImmutable ? 1 : 0);
        EXPECT_EQ(result.out, listImmutable ? refusedListing(expected, accessDenied) : crlf(header + expected.lines));
        EXPECT_EQ(result.err, "");
        if (listImmutable)
            EXPECT_EQ(readFile(list), earlier);
        else
            EXPECT_TRUE(e2e::isListFile(readFile(list), before, root, "F", expected));
        ASSERT_EQ(stat(list.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_EQ(e2e::directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"});
    }
}

TEST(Windows, ClosedStandardOutputStillGivesTheListFile) {
    TempDir tree, cwd;
    writeFile(tree.path() + "/one", "1");
    const std::string root = zPath(tree.path());
    const auto result = runWindows({root, "F"}, cwd.path(), wineEnvironment(),
                                   {"sh", "-c", "exec \"$0\" \"$@\" >&-"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Standard error is the last resort: its line feed is written as it is.
    expectReason(result.err, shiftJis("!! 標準出力に書き出せません: "), "\r\n");
    EXPECT_TRUE(readFile(cwd.path() + "/DIRTOT.LST").ends_with(listFile(root, "F", expectedReport(tree.path(), root, 99))));
}

// A reader of standard output that stops early: the run goes on, writes
// the list file and ends with status 1, as when standard output is closed.
TEST(Windows, ReaderThatStopsEarlyStillGivesTheListFile) {
    TempDir tree, cwd;
    for (int i = 0; i < 2000; ++i) writeFile(tree.path() + "/f" + std::to_string(i), "12345");
    const std::string root = zPath(tree.path());
    const auto result = runWindows({root, "F"}, cwd.path(), wineEnvironment(),
                                   {"bash", "-c", "set -o pipefail; \"$0\" \"$@\" | head -c 1 >/dev/null"});
    EXPECT_EQ(result.status, 1);
    expectReason(result.err, shiftJis("!! 標準出力に書き出せません: "), "\r\n");
    EXPECT_TRUE(readFile(cwd.path() + "/DIRTOT.LST").ends_with(listFile(root, "F", expectedReport(tree.path(), root, 99))));
}

// A directory that fails to open for a reason other than a refusal (the
// tests' FUSE file system answers EIO) counts as a file, as one that refuses
// listing does, and is named on standard error with the system's reason.
TEST(Windows, DirectoryThatFailsToOpenIsNamed) {
    TempDir source, target, cwd;
    writeFile(source.path() + "/a", "0123456789");
    ASSERT_EQ(mkdir((source.path() + "/eio-open-c").c_str(), 0755), 0);
    writeFile(source.path() + "/eio-open-c/unseen", "x");
    const e2e::FuseMount mount("faults", source.path(), target.path());
    if (!mount.mounted()) GTEST_SKIP() << e2e::FuseMount::skipReason();
    const std::string root = zPath(target.path());
    const auto result = runWindows({root, "F"}, cwd.path());
    EXPECT_EQ(result.status, 1);
    expectReason(result.err, shiftJis("!! 読み取れません: ") + root + "\\eio-open-c: ", "\r\n");
    EXPECT_NE(result.out.find("                0+(             0k) " + root + "\\eio-open-c \r\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("               10#("), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" [2 files]\r\n"), std::string::npos) << result.out;
    EXPECT_TRUE(readFile(cwd.path() + "/DIRTOT.LST").ends_with(result.out.substr(crlf(header).size()))) << result.out;
}

// DIRTOT_READERS changes how many threads read, never a byte of the report,
// the list or the status.
TEST(Windows, ReaderSettingChangesNoByte) {
    TempDir tree;
    for (int d = 0; d < 30; ++d) {
        const std::string dir = tree.path() + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        writeFile(dir + "/f", std::string(static_cast<std::size_t>(d), 'x'));
    }
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 99);
    const std::string list = listFile(root, "F", expected);
    for (const std::string value : {"", "1", "3", "64", "1000", "0", "x"}) {
        TempDir cwd;
        std::vector<std::string> env = wineEnvironment();
        if (!value.empty()) env.push_back("DIRTOT_READERS=" + value);
        const auto result = runWindows({root, "F"}, cwd.path(), env);
        EXPECT_EQ(result.status, 0) << value;
        EXPECT_EQ(result.out, crlf(header + expected.lines)) << value;
        EXPECT_TRUE(readFile(cwd.path() + "/DIRTOT.LST").ends_with(list)) << value;
    }
}

// Standard error that is a file has no console mode, so a walk that takes
// seconds (the tests' FUSE file system answers every request late) writes
// no progress line into it.
TEST(Windows, ProgressNeverReachesAFile) {
    TempDir source, target, cwd;
    std::string path = source.path();
    for (int d = 0; d < 8; ++d) {
        path += "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/f", std::string(static_cast<std::size_t>(d), 'x'));
    }
    const e2e::FuseMount mount("delay", source.path(), target.path(), "10000");
    if (!mount.mounted()) GTEST_SKIP() << e2e::FuseMount::skipReason();
    const std::string root = zPath(target.path());
    const auto expected = expectedReport(source.path(), root, 99);
    const auto start = std::chrono::steady_clock::now();
    const auto result = runWindows({root, "F"}, cwd.path());
    // Only a walk past the line's delay shows anything.
    ASSERT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, crlf(header + expected.lines));
}

TEST(Windows, RootRelativeToTheDrivesCurrentDirectory) {
    TempDir tree;
    makeSampleTree(tree.path());
    writeFile(tree.path() + "/DIRTOT.LST", std::string(1234, 'o'));
    const auto expected = expectedReport(tree.path(), "Z:.", 99);
    ASSERT_NE(expected.lines.find("            1,234+(             4k) Z:.\\DIRTOT.LST \n"), std::string::npos);
    const auto result = runWindows({"Z:.", "F"}, tree.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, crlf(header + expected.lines));
    EXPECT_TRUE(readFile(tree.path() + "/DIRTOT.LST").ends_with(crlf(expected.lines)));
}

// Ctrl+C (the interrupt that Wine hands on as CTRL_C_EVENT) while the walk
// waits on a slow drive ends the run with the status of its own, and leaves
// the earlier list as it was.
TEST(Windows, CtrlCMidWalkKeepsTheEarlierList) {
    TempDir source, target, cwd;
    for (int d = 0; d < 8; ++d) {
        const std::string dir = source.path() + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < 5; ++f) writeFile(dir + "/f" + std::to_string(f), "x");
    }
    const e2e::FuseMount mount("delay", source.path(), target.path(), "100000");
    if (!mount.mounted()) GTEST_SKIP() << e2e::FuseMount::skipReason();
    writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
    const auto result = runWindows({zPath(target.path()), "F"}, cwd.path(), wineEnvironment(), {}, [&](pid_t pid) {
        if (waitUntil([&] { return holdsSomethingBelow(pid, target.path()); })) kill(pid, SIGINT);
    });
    EXPECT_EQ(result.status, interrupted);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), "earlier");
    EXPECT_EQ(e2e::directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"});
}

// Ctrl+C while the new list is written (into a directory whose every write
// takes a second) removes the temporary list and leaves the earlier one as
// it was. Standard output, a pipe, has what the tool had flushed of the report.
TEST(Windows, CtrlCDuringTheListWriteLeavesNoTemporaryFile) {
    TempDir tree, source, cwd;
    // Some 250 KB of list: several writes.
    for (int i = 0; i < 3000; ++i) writeFile(tree.path() + "/a-file-with-a-long-name-" + std::to_string(i), "");
    writeFile(source.path() + "/DIRTOT.LST", "earlier");
    const e2e::FuseMount mount("writes", source.path(), cwd.path(), "1000000");
    if (!mount.mounted()) GTEST_SKIP() << e2e::FuseMount::skipReason();
    const std::string root = zPath(tree.path());
    const auto result = runWindows({root, "F"}, cwd.path(), wineEnvironment(), {}, [&](pid_t pid) {
        if (waitUntil([&] { return temporaryListIn(source.path()); })) kill(pid, SIGINT);
    });
    EXPECT_EQ(result.status, interrupted);
    const std::string screen = crlf(header + expectedReport(tree.path(), root, 99).lines);
    EXPECT_EQ(result.out, screen.substr(0, result.out.size()));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(source.path() + "/DIRTOT.LST"), "earlier");
    EXPECT_EQ(e2e::directoryNames(source.path()), std::vector<std::string>{"DIRTOT.LST"});
}

// A drive (a FUSE file system linked as X:) whose server dies mid-walk ends
// the run with one message and status 1; the lines before it are true, and
// the earlier list stays as it was.
TEST(Windows, DriveThatStopsAnsweringEndsTheRunAndKeepsTheEarlierList) {
    TempDir source, target, cwd;
    // Empty files, so that the lines do not depend on the cluster size Wine gives the drive.
    for (int d = 0; d < 8; ++d) {
        const std::string dir = source.path() + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/s").c_str(), 0755), 0);
        for (int f = 0; f < 10; ++f) {
            writeFile(dir + "/f" + std::to_string(f), "");
            writeFile(dir + "/s/f" + std::to_string(f), "");
        }
    }
    e2e::FuseMount mount("delay", source.path(), target.path(), "50000");
    if (!mount.mounted()) GTEST_SKIP() << e2e::FuseMount::skipReason();
    const DriveLink drive('x', target.path());
    ASSERT_TRUE(drive.linked()) << "Wine maps X:";
    const std::string report = crlf(expectedReport(source.path(), "X:\\", 99).lines);
    writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
    const auto result = runWindows({"X:\\", "F"}, cwd.path(), wineEnvironment(), {}, [&](pid_t pid) {
        if (waitUntil([&] { return holdsSomethingBelow(pid, target.path()); })) mount.killServer();
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    const std::string lost = shiftJis("!! ドライブ X: が応答しません: ");
    const std::size_t at = result.out.find(lost);
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::string start = crlf(header);
    ASSERT_GE(at, start.size()) << result.out;
    EXPECT_EQ(result.out.substr(0, start.size()), start);
    EXPECT_EQ(result.out.substr(at - 2, 2), "\r\n");
    EXPECT_EQ(result.out.substr(start.size(), at - start.size()), report.substr(0, at - start.size()));
    expectReason(result.out.substr(at), lost, "\r\n");
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), "earlier");
    EXPECT_EQ(e2e::directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"});
}

}  // namespace
}  // namespace dirtot::wine

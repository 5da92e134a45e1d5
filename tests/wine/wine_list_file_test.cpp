// The Windows build run by Wine on the list file it writes: where it may
// write one, what it keeps of an earlier one, and what it does where it
// cannot put the new one in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "wine/wine_checks.hpp"
#include "wine/wine_view.hpp"

namespace dirtot::wine {
namespace {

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

}  // namespace
}  // namespace dirtot::wine

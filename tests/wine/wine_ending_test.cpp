// The Windows build run by Wine when a run is cut short: a directory that
// fails to open, Ctrl+C, and a drive that stops answering.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wine/wine_checks.hpp"
#include "wine/wine_view.hpp"

namespace dirtot::wine {
namespace {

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

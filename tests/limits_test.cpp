// The tool where the system holds back what it usually gives: descriptors
// numbered past the limit, no /proc, no thread to be had, and a current
// directory that keeps its names while something other than a list holds
// the name DIRTOT.LST.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

// `directories` directories of `files` files each, of a few bytes, and one
// subdirectory in each, so that a run at level 2 shows every kind of line.
void makeWideTree(const TempDir& tree, int directories, int files) {
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
    for (int d = 0; d < directories; ++d) {
        const std::string dir = tree.path() + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
        writeFile(dir + "/sub/g", std::string(static_cast<std::size_t>(d % 7), 'y'));
        for (int f = 0; f < files; ++f)
            writeFile(dir + "/f" + std::to_string(f), std::string(static_cast<std::size_t>(f % 5 + 1), 'x'));
    }
}

// Runs `command` through the shell; true when it succeeds.
bool succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Descriptors open past the soft limit are none of those the tool may still
// open: with three of them open, and three or four free below the limit,
// the run is the one an unconstrained run gives; so it is where the call
// that counts the free ones fails for want of memory.
TEST(Limits, DescriptorsPastTheLimitAreNotCountedAsUsed) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (typeChecksNeedDescriptors()) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
    TempDir tree, cwd;
    makeWideTree(tree, 5, 3);
    const std::vector<std::string> args = {tree.drivePath(), "2"};
    const auto expected = expectedReport(tree.path(), tree.drivePath(), 2);
    const auto unconstrained = runTool(args, cwd.path());
    ASSERT_EQ(unconstrained.status, 0);
    ASSERT_EQ(unconstrained.out, expectedScreen(expected));
    struct Case {
        std::string limit;
        bool countFails;
    };
    // The failing count goes last, as only it needs strace.
    for (const Case& c : std::vector<Case>{{"6", false}, {"7", false}, {"6", true}}) {
        std::vector<std::string> prefix;
        if (c.countFails) {
            if (!straceRuns("-e inject=poll:error=ENOMEM"))
                GTEST_SKIP() << "strace cannot inject faults here";
            prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=poll:error=ENOMEM"};
        }
        prefix.insert(prefix.end(), {"bash", "-c",
                                     "exec 200</dev/null 201</dev/null 202</dev/null && ulimit -n " + c.limit +
                                         " && exec \"$0\" \"$@\""});
        const auto result = runTool(args, cwd.path(), tracedEnvironment, prefix);
        EXPECT_EQ(result.status, 0) << c.limit << (c.countFails ? ", failing count" : "");
        EXPECT_EQ(result.out, unconstrained.out) << c.limit << (c.countFails ? ", failing count" : "");
        EXPECT_EQ(result.err, "") << c.limit << (c.countFails ? ", failing count" : "");
    }
}

// Where no /proc is mounted, as in a chroot or a container, the free
// descriptors are found all the same.
TEST(Limits, EmptyProcGivesTheWholeReport) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const std::string binary = readFile(DIRTOT_BINARY);
    if (binary.find("__asan_init") != std::string::npos || binary.find("__tsan_init") != std::string::npos)
        GTEST_SKIP() << "the sanitizer cannot start without /proc";
    const std::string emptyProc = "mount -t tmpfs none /proc && exec \"$0\" \"$@\"";
    if (!succeeds("unshare -m sh -c '" + emptyProc + "' true"))
        GTEST_SKIP() << "no mount namespace with an empty /proc here";
    TempDir tree, cwd;
    makeWideTree(tree, 5, 3);
    const auto expected = expectedReport(tree.path(), tree.drivePath(), 2);
    const auto result =
        runTool({tree.drivePath(), "2"}, cwd.path(), {"LANG=C.UTF-8"}, {"unshare", "-m", "sh", "-c", emptyProc});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expectedScreen(expected));
    EXPECT_EQ(result.err, "");
}

// Where the system gives no thread the walk reads alone, and asks for a
// thread once, not again for every directory that waits.
TEST(Limits, ThreadRefusedIsAskedForOnce) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (geteuid() != 0) GTEST_SKIP() << "a limit on threads binds users other than root only";
    if (sanitizerThreads() > 0) GTEST_SKIP() << "the sanitizer needs a thread of its own";
    if (!straceRuns()) GTEST_SKIP() << "strace cannot trace here";
    TempDir tree, cwd, trace;
    makeWideTree(tree, 150, 20);
    ASSERT_EQ(chown(cwd.path().c_str(), nobody, nobody), 0);
    Conditions byNobody;
    byNobody.runAs = nobody;
    const auto expected = expectedReport(tree.path(), tree.drivePath(), 1, byNobody);
    const std::string calls = trace.path() + "/calls";
    std::vector<std::string> prefix = {"strace", "-f", "-qq", "-o", calls, "-e", "trace=clone,clone3"};
    prefix.insert(prefix.end(), asNobody.begin(), asNobody.end());
    prefix.insert(prefix.end(), {"prlimit", "--nproc=1"});
    const auto result = runTool({tree.drivePath(), "1"}, cwd.path(), tracedEnvironment, prefix);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expectedScreen(expected));
    EXPECT_EQ(result.err, "");
    // Every call strace shows is the tool's, as setpriv and prlimit only exec.
    std::size_t refused = 0;
    const std::string traced = readFile(calls);
    for (std::size_t at = 0; (at = traced.find("= -1 EAGAIN", at)) != std::string::npos; ++at) ++refused;
    EXPECT_LE(refused, 1u) << traced;
    // With more than one processor readers start with the walk, so one is asked for.
    if (!readsAlone()) {
        EXPECT_EQ(refused, 1u) << traced;
    }
}

// In a directory that keeps its names, a pipe, a device or a link named
// DIRTOT.LST can be neither written as a list nor replaced by one: the run
// says that the directory does not permit it, and leaves the entry as it was.
TEST(HostileListFile, OtherThanAListInADirectoryThatKeepsItsNamesIsNotPermitted) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (geteuid() != 0) GTEST_SKIP() << "marking a directory immutable needs root";
    TempDir tree, shared;
    writeFile(tree.path() + "/f", "12345");
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const std::string target = shared.path() + "/precious";
    writeFile(target, "precious");
    struct Case {
        std::string what;
        int flags;  // of the current directory
        std::function<int(const std::string&)> make;
    };
    // The device goes last, as only it may be refused here.
    const std::vector<Case> cases = {
        {"a pipe, immutable", FS_IMMUTABLE_FL, [](const std::string& at) { return mkfifo(at.c_str(), 0644); }},
        {"a pipe, append-only", FS_APPEND_FL, [](const std::string& at) { return mkfifo(at.c_str(), 0644); }},
        {"a link, immutable", FS_IMMUTABLE_FL,
         [&](const std::string& at) { return symlink(target.c_str(), at.c_str()); }},
        {"a device, immutable", FS_IMMUTABLE_FL,
         [](const std::string& at) { return mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)); }},
    };
    for (const Case& c : cases) {
        TempDir cwd;
        const std::string list = cwd.path() + "/DIRTOT.LST";
        if (c.make(list) != 0) GTEST_SKIP() << "cannot make " << c.what;
        struct stat before{};
        ASSERT_EQ(lstat(list.c_str(), &before), 0);
        const InodeFlags flags(cwd.path(), c.flags);
        if (!flags.set()) GTEST_SKIP() << "the file system keeps no inode flags here";
        const auto result = runTool({tree.drivePath(), "F"}, cwd.path());
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.out,
                  expectedScreen(expected) + crlf("!! DIRTOT.LST を書き出せません: Operation not permitted\n"))
            << c.what;
        EXPECT_EQ(result.err, "") << c.what;
        struct stat after{};
        ASSERT_EQ(lstat(list.c_str(), &after), 0) << c.what;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        EXPECT_EQ(after.st_rdev, before.st_rdev) << c.what;
        EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"}) << c.what;
    }
    EXPECT_EQ(readFile(target), "precious");
    EXPECT_EQ(directoryNames(shared.path()), std::vector<std::string>{"precious"});
}

}  // namespace
}  // namespace dirtot::e2e

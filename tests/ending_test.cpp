// Runs that end before their report is complete: a drive that goes away,
// and signals while the list file is written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

// Runs the tool while `meanwhile` acts on the run from the test's thread.
Result runWhile(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& prefix,
                const std::function<void()>& meanwhile) {
    Result result;
    std::thread run([&] { result = runTool(args, cwd, {"LANG=C.UTF-8"}, prefix); });
    meanwhile();
    run.join();
    return result;
}

// Waits up to 20 seconds for `condition`; false when it never came.
bool waitFor(const std::function<bool()>& condition) {
    for (int wait = 0; wait < 2000; ++wait) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const std::string earlierList = "\r\n an earlier list\r\n";

// Whether the tool whose current directory is `cwd` holds a descriptor of a
// directory at or below `root`: it has opened the root and walks the tree.
bool walksBelow(const std::string& cwd, const std::string& root) {
    const pid_t tool = toolIn(cwd);
    if (tool <= 0) return false;
    const std::string fds = "/proc/" + std::to_string(tool) + "/fd";
    for (const std::string& fd : directoryNames(fds)) {
        char link[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), link, sizeof link);
        if (n > 0 && (std::string(link, static_cast<std::size_t>(n)) + "/").starts_with(root + "/")) return true;
    }
    return false;
}

// `directories` directories of 100 one-byte files each under `root`.
void makeTree(const std::string& root, int directories) {
    for (int d = 0; d < directories; ++d) {
        const std::string directory = root + "/d" + std::to_string(d);
        mkdir(directory.c_str(), 0755);
        for (int f = 0; f < 100; ++f) writeFile(directory + "/f" + std::to_string(f), "x");
    }
}

// Whether the tool's message says the drive C: is gone, for the reason the
// system gave: a FUSE connection whose server has ended says so itself, and
// sshfs, as it ends, may answer with an I/O error first.
void expectDriveGone(const Result& result, const std::string& cwd) {
    EXPECT_EQ(result.status, 1);
    // One message at the end of the lines the walk had written, and no total line.
    const std::string message = "!! ドライブ C: が応答しません: ";
    const std::size_t at = result.out.find(message);
    ASSERT_NE(at, std::string::npos) << result.out.substr(result.out.size() > 2000 ? result.out.size() - 2000 : 0);
    const std::string reason = result.out.substr(at + message.size());
    EXPECT_TRUE(reason == "Software caused connection abort\r\n" || reason == "Transport endpoint is not connected\r\n" ||
                reason == "Input/output error\r\n")
        << reason;
    EXPECT_EQ(result.out.substr(0, crlf(header).size()), crlf(header));
    EXPECT_EQ(result.out.find("#("), std::string::npos);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(cwd + "/DIRTOT.LST"), earlierList);
    EXPECT_EQ(directoryNames(cwd), std::vector<std::string>{"DIRTOT.LST"});
}

TEST(DriveGone, ServerKilledMidWalkEndsTheRunAndKeepsTheEarlierList) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir source, target, cwd;
    makeTree(source.path(), 40);
    // Each request takes 5 ms, so that even 64 readers take seconds.
    FuseMount mount("delay", source.path(), target.path(), "5000");
    if (!mount.mounted()) GTEST_SKIP() << FuseMount::skipReason();
    writeFile(cwd.path() + "/DIRTOT.LST", earlierList);
    const auto result = runWhile({target.drivePath(), "F"}, cwd.path(), {}, [&] {
        EXPECT_TRUE(waitFor([&] { return walksBelow(cwd.path(), target.path()); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mount.killServer();
    });
    expectDriveGone(result, cwd.path());
}

TEST(DriveGone, SshServerKilledUnderSshfsMidWalkEndsTheRunAndKeepsTheEarlierList) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir source, target, cwd;
    // Enough for a walk of seconds, as sshfs on loopback answers quickly.
    makeTree(source.path(), 300);
    SshfsMount mount(source.path(), target.path());
    if (!mount.mounted()) GTEST_SKIP() << mount.skipReason();
    writeFile(cwd.path() + "/DIRTOT.LST", earlierList);
    const auto result = runWhile({target.drivePath(), "F"}, cwd.path(), {}, [&] {
        EXPECT_TRUE(waitFor([&] { return walksBelow(cwd.path(), target.path()); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mount.stopServer();
    });
    expectDriveGone(result, cwd.path());
}

TEST(Signals, EndingWhileTheListIsWrittenLeavesOnlyAList) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (!straceRuns()) GTEST_SKIP() << "strace cannot run here";
    TempDir tree;
    writeFile(tree.path() + "/a", "some bytes");
    mkdir((tree.path() + "/s").c_str(), 0755);
    writeFile(tree.path() + "/s/b", "more bytes");
    // The list file's permissions are set once it is made, under its
    // temporary name: held there, the run meets the signal with the
    // temporary file in the current directory.
    const std::vector<std::string> held = {"strace", "-qq", "-o", "/dev/null", "-e",
                                           "inject=fchmod:delay_enter=3000000"};
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        TempDir cwd;
        writeFile(cwd.path() + "/DIRTOT.LST", earlierList);
        const auto result = runWhile({tree.drivePath(), "F"}, cwd.path(), held, [&] {
            const bool made = waitFor([&] { return directoryNames(cwd.path()).size() == 2; });
            EXPECT_TRUE(made) << strsignal(signal);
            // A tool that has already ended is found nowhere, and kill of -1
            // would signal every process this one may signal.
            const pid_t tool = toolIn(cwd.path());
            EXPECT_GT(tool, 0) << strsignal(signal);
            if (tool > 0) kill(tool, signal);
        });
        EXPECT_EQ(result.status, 128 + signal) << strsignal(signal);
        EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"}) << strsignal(signal);
        EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), earlierList) << strsignal(signal);
    }
}

}  // namespace
}  // namespace dirtot::e2e

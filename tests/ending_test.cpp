// Runs that end before their report is complete: a drive that goes away,
// and signals while the list file is written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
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

TEST(DriveGone, ServerKilledMidWalkEndsTheRunAndKeepsTheEarlierList) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir source, target, cwd;
    for (int d = 0; d < 40; ++d) {
        const std::string directory = source.path() + "/d" + std::to_string(d);
        mkdir(directory.c_str(), 0755);
        for (int f = 0; f < 100; ++f) writeFile(directory + "/f" + std::to_string(f), "x");
    }
    // Each request takes 5 ms, so that even 64 readers take seconds.
    FuseMount mount("delay", source.path(), target.path(), "5000");
    if (!mount.mounted()) GTEST_SKIP() << FuseMount::skipReason();
    writeFile(cwd.path() + "/DIRTOT.LST", earlierList);
    const auto result = runWhile({target.drivePath(), "F"}, cwd.path(), {}, [&] {
        waitFor([&] { return toolIn(cwd.path()) > 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mount.killServer();
    });
    EXPECT_EQ(result.status, 1);
    // One message at the end of the lines the walk had written, and no total line.
    const std::string message = "!! ドライブ C: が応答しません: ";
    const std::size_t at = result.out.find(message);
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::string reason = result.out.substr(at + message.size());
    EXPECT_TRUE(reason == "Software caused connection abort\r\n" || reason == "Transport endpoint is not connected\r\n")
        << reason;
    EXPECT_EQ(result.out.substr(0, crlf(header).size()), crlf(header));
    EXPECT_EQ(result.out.find("#("), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), earlierList);
    EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"});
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
            kill(toolIn(cwd.path()), signal);
        });
        EXPECT_EQ(result.status, 128 + signal) << strsignal(signal);
        EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"}) << strsignal(signal);
        EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), earlierList) << strsignal(signal);
    }
}

}  // namespace
}  // namespace dirtot::e2e

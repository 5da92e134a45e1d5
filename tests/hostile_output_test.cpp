// The tool where its output gives out: a standard output that fails, and a
// report past the list's capacity.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

TEST(HostileOutput, FailingStandardOutput) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree;
    // Far more than a pipe holds, so a reader that stops early is met for sure.
    makeLongTree(tree, 10, 600);
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    ASSERT_GT(expected.lines.size(), 1000000u);
    const std::string failed = "!! 標準出力に書き出せません: ";
    struct Case {
        std::string shell;  // how the tool's standard output is set up
        int status;
        std::string out, err;
        bool listWritten;
    };
    const std::vector<Case> cases = {
        {"exec \"$0\" \"$@\" >/dev/full", 1, "", failed + "No space left on device\r\n", true},
        {"exec \"$0\" \"$@\" >&-", 1, "", failed + "Bad file descriptor\r\n", true},
        // A reader that stops early: the walk and the list file go on.
        {"\"$0\" \"$@\" | head -1; exit \"${PIPESTATUS[0]}\"", 1, "\r\n", failed + "Broken pipe\r\n", true},
        // The same where the signal was ignored already.
        {"trap '' PIPE; \"$0\" \"$@\" | head -1; exit \"${PIPESTATUS[0]}\"", 1, "\r\n",
         failed + "Broken pipe\r\n", true},
    };
    for (const Case& c : cases) {
        TempDir cwd;
        writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
        const std::time_t before = std::time(nullptr);
        const auto result = runTool(args, cwd.path(), {"LANG=C.UTF-8"}, {"bash", "-c", c.shell});
        EXPECT_EQ(result.status, c.status) << c.shell;
        EXPECT_EQ(result.out, c.out) << c.shell;
        EXPECT_EQ(result.err, c.err) << c.shell;
        if (c.listWritten)
            expectListFile(cwd.path(), before, args, expected);
        else
            expectEarlierList(cwd.path());
    }
}

TEST(HostileCapacity, ReportPastTheListCapacityWritesNoList) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    makeLongTree(tree, 20, 1100);
    writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    // Every piece goes to the screen; the one that would pass 4,000,000 bytes
    // of list ends the run, with the length the list had before it.
    std::string screen = header;
    std::size_t length = listHeader(args[0], args[1]).size();
    std::size_t crossing = 0;
    while (crossing < expected.pieces.size() && length + expected.pieces[crossing].size() <= 4000000)
        length += expected.pieces[crossing++].size();
    ASSERT_LT(crossing + 2, expected.pieces.size()) << "the tree must cross the capacity in its walk";
    for (std::size_t i = 0; i <= crossing; ++i) screen += expected.pieces[i];
    screen += "!! over capa now " + std::to_string(length) + "\n";

    const auto result = runTool(args, cwd.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(sameBytes(result.out, crlf(screen)));
    EXPECT_EQ(result.err, "");
    expectEarlierList(cwd.path());
}

}  // namespace
}  // namespace dirtot::e2e

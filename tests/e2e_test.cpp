/*
 * Runs the built tool from end to end and holds its exit status, screen output and DIRTOT.LST
 * against expected text. Tests on a live tree build it in a temporary directory, mostly have the
 * support code's model compute the report from that tree, and then run the tool with a drive C:
 * path. The model comes first because a run may rewrite a list file that is itself part of the
 * tree. Those tests skip themselves unless C: is the root directory; the usage and message tests
 * need no tree and run either way.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

// Where drive C: is /mnt/c, the tests' trees under /tmp have no drive letter
// to be named by. In a mount namespace of the tests' own, /mnt is empty and
// C: is / again; where that cannot be had, every live test is skipped, and
// that is said loudly.
class DriveCOnRoot final : public ::testing::Environment {
public:
    // Failure here is only printed, not fatal: each live test asks driveCIsRoot() again and skips
    // itself, while the other tests still run.
    void SetUp() override {
        if (driveCIsRoot()) return;
        mnt_ = std::make_unique<PrivateMnt>();
        if (!mnt_->made())
            std::fprintf(stderr, "!!! END-TO-END TESTS NOT RUN: drive C: is /mnt/c here, and no private /mnt could be made (%s)\n",
                         mnt_->failure().c_str());
    }

private:
    // Null where C: is already the root; otherwise kept for as long as the environment, so it
    // outlasts the tests.
    std::unique_ptr<PrivateMnt> mnt_;
};

::testing::Environment* const driveCOnRoot = ::testing::AddGlobalTestEnvironment(new DriveCOnRoot);

// The sizes sit on the edges of cluster rounding: with clusters of 4,096 bytes, 0 bytes take none,
// 4,096 take one and 5,000 take two. The dot names must stay out of every count, and the link
// counts as a file of 1 byte, the length of its target. That leaves 5 files and 100 + 5,000 + 0 +
// 4,096 + 1 = 9,197 bytes.
void makeSampleTree(const std::string& root) {
    mkdir((root + "/S").c_str(), 0755);
    mkdir((root + "/S/U").c_str(), 0755);
    mkdir((root + "/E").c_str(), 0755);
    mkdir((root + "/.hidden").c_str(), 0755);
    writeFile(root + "/a.txt", std::string(100, 'a'));
    writeFile(root + "/S/b.dat", std::string(5000, 'b'));
    writeFile(root + "/S/U/c.bin", "");
    writeFile(root + "/S/exact", std::string(4096, 'e'));
    writeFile(root + "/.hidden/x", std::string(777, 'x'));
    writeFile(root + "/.dotfile", std::string(55, 'd'));
    symlink("S", (root + "/link-to-S").c_str());
}

TEST(EndToEnd, UsageTextInTheLocaleEncoding) {
    struct Case {
        std::vector<std::string> env;
        bool utf8;
    };
    // LC_ALL outranks LC_CTYPE, which outranks LANG, and the UTF-8 suffix is matched without
    // regard to case or hyphen. Anything else, even no variable at all, gives Shift_JIS.
    const std::vector<Case> cases = {
        {{"LANG=C.UTF-8"}, true},
        {{"LANG=ja_JP.utf8"}, true},
        {{"LC_CTYPE=en_US.Utf-8", "LANG=C"}, true},
        {{"LC_ALL=C", "LANG=C.UTF-8"}, false},
        {{"LC_ALL=", "LC_CTYPE=ja_JP.SJIS", "LANG=C.UTF-8"}, false},
        {{"LANG=C"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        const auto result = runTool({}, "/", c.env);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, crlf(c.utf8 ? usageUtf8 : shiftJis(usageUtf8)))
            << (c.env.empty() ? "" : c.env.front());
        EXPECT_EQ(result.err, "");
    }
}

TEST(EndToEnd, MessagesAndStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Faults of the path or drive end with 255, a bad option or a path with nothing to list with
    // 1. The drive is judged before the option: "Q:" with the bad option "x" reports the drive,
    // while "x" on an existing drive reports the option.
    const std::vector<Case> cases = {
        {{"data"}, 255, "!! PATH の指定はドライブ名から"},
        {{"Q:", "x"}, 255, "!! 存在しないドライブ"},
        {{"C:" + std::string(798, 'x')}, 255, "!! PATH が長すぎます"},
        {{"C:\\", "x"}, 1, "!! オプションが正しくない"},
        {{"C:\\no\\such\\dirtot\\path", "F"}, 1, "  該当するファイルはありませんでした"},
    };
    TempDir cwd;
    for (const auto& c : cases) {
        for (bool utf8 : {true, false}) {
            const auto result = runTool(c.args, cwd.path(), {utf8 ? "LANG=C.UTF-8" : "LANG=C"});
            EXPECT_EQ(result.status, c.status) << c.args[0];
            // The message ends the output without a line end, so crlf() is needed for the header
            // alone.
            const std::string expected = crlf(header) + c.message;
            EXPECT_EQ(result.out, utf8 ? expected : shiftJis(expected)) << c.args[0];
        }
    }
    // All ten runs, five cases in two encodings, shared this directory, and none left report text
    // in a list.
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), "");
}

TEST(EndToEnd, ReportsTheLiveTree) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    makeSampleTree(tree.path());
    struct Case {
        std::string option;
        unsigned level;
    };
    // Level 1 shows the root's files and the line of each directory directly in it; level 2 adds
    // the files in S and the line of S/U. c.bin, one deeper, shows only under F, yet lower levels
    // still count it in their totals.
    for (const Case& c : std::vector<Case>{{"F", everyLevel}, {"1", 1}, {"2", 2}}) {
        const auto expected = expectedReport(tree.path(), tree.drivePath(), c.level);
        const std::time_t before = std::time(nullptr);
        const auto result = runTool({tree.drivePath(), c.option}, cwd.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expectedScreen(expected));
        EXPECT_EQ(result.err, "");

        const std::string list = readFile(cwd.path() + "/DIRTOT.LST");
        EXPECT_TRUE(isListFile(list, before, tree.drivePath(), c.option, expected)) << list;
    }
}

TEST(EndToEnd, SummaryLeavesTheListFileAlone) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    makeSampleTree(tree.path());
    // Known contents show that a summary run neither empties nor rewrites the list.
    writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
    const auto expected = expectedReport(tree.path(), tree.drivePath(), 0);
    const auto result = runTool({tree.drivePath(), "0"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expectedSummary(tree.drivePath(), expected));
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), "earlier");
}

TEST(EndToEnd, ListFileInsideTheTreeCountsWithItsOldSize) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree;
    makeSampleTree(tree.path());
    writeFile(tree.path() + "/DIRTOT.LST", std::string(1234, 'o'));
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    // Makes sure the model saw the list at its old 1,234 bytes, in a column 17 wide, before the
    // run replaces it.
    ASSERT_NE(expected.lines.find("            1,234+("), std::string::npos);
    // Relative to the current directory, which lies in the tree.
    const auto result = runTool({"C:.", "F"}, tree.path());
    EXPECT_EQ(result.status, 0);
    std::string shownLines = expected.lines;
    // The tool shows paths as they were given, so the model's full path becomes "C:." wherever it
    // occurs.
    for (std::size_t at; (at = shownLines.find(tree.drivePath())) != std::string::npos;)
        shownLines.replace(at, tree.drivePath().size(), "C:.");
    EXPECT_EQ(result.out, crlf(header + shownLines));
    // Only the end is compared, since the list opens with a header of its own.
    EXPECT_TRUE(readFile(tree.path() + "/DIRTOT.LST").ends_with(crlf(shownLines)));
}

TEST(EndToEnd, SizesAndLinksAsTheyAre) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    // A sparse file of 5 GiB, a link loop, links to the tree's own directories
    // and a dangling link: each link counts with its own size and is never followed.
    const std::string big = tree.path() + "/big";
    {
        // truncate() needs an existing file, so an empty one is created and closed first.
        std::ofstream create(big);
    }
    // 5 × 1,024³ bytes, past what 32 bits can count, so a size cut to 32 bits would show.
    ASSERT_EQ(truncate(big.c_str(), 5368709120), 0);
    symlink("b", (tree.path() + "/a").c_str());
    symlink("a", (tree.path() + "/b").c_str());
    symlink("..", (tree.path() + "/up").c_str());
    symlink(".", (tree.path() + "/here").c_str());
    symlink("nowhere/at/all", (tree.path() + "/dangling").c_str());
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    ASSERT_NE(expected.lines.find("    5,368,709,120+("), std::string::npos);
    const auto result = runTool({tree.drivePath(), "F"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expectedScreen(expected));
}

TEST(EndToEnd, DeepTreeUnderFewDescriptorsAndASmallStack) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    // Built with a descriptor per level, since its paths pass any path limit.
    int fd = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::uint64_t bytes = 0;
    for (int level = 1; level <= 3000; ++level) {
        if (level % 100 == 0) {
            const int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
            // Sizes run from 1 to 7 bytes, within the ten of the literal; level 100 gives 100 % 7
            // + 1 = 3.
            ASSERT_EQ(write(f, "0123456789", static_cast<std::size_t>(level % 7 + 1)), level % 7 + 1);
            close(f);
            bytes += static_cast<std::uint64_t>(level % 7 + 1);
        }
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        // Each parent is closed once its child is open, so building never holds more than two
        // levels.
        close(fd);
        fd = next;
    }
    const int last = openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(last, "x", 1), 1);
    close(last);
    close(fd);
    bytes += 1;

    // With 64 descriptors for 3,000 nested directories, the run cannot keep one open per level,
    // and the 1 MiB stack bounds any recursion.
    const auto result = runTool({tree.drivePath(), "0"}, cwd.path(), {"LANG=C.UTF-8"}, {},
                                Limits{64, 1024 * 1024});
    EXPECT_EQ(result.status, 0);
    // Thirty files, one at every hundredth level, and the bottom file make 31.
    EXPECT_NE(result.out.find("には 31 個のファイルがあり､その総量は " + grouped(bytes) + " バイトで､"),
              std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace dirtot::e2e

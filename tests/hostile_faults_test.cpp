// The tool where calls fail under it, as strace makes them fail: entries
// that vanish or fail before their query, and a listing that fails part way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

bool straceInjects() { return straceRuns("-e inject=statx:error=ENOENT:when=1"); }

// Injects `fault` into the calls on `path`, a name as the call passes it or a
// directory its descriptor stands for; counted in each thread on its own, as
// threads that read ahead share the calls among them.
std::vector<std::string> injecting(const std::string& fault, const std::string& path) {
    return {"strace", "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", "inject=" + fault};
}

// A tree for the fault cases: files, a subdirectory, and a directory that
// takes more than one read to list.
void makeFaultTree(const TempDir& tree) {
    const std::string t = tree.path();
    makeFile(t + "/keep", 1000);
    makeFile(t + "/victim", 2222);
    ASSERT_EQ(mkdir((t + "/vdir").c_str(), 0755), 0);
    makeFile(t + "/vdir/inner", 333);
    ASSERT_EQ(mkdir((t + "/after").c_str(), 0755), 0);
    makeFile(t + "/after/z", 77);
    ASSERT_EQ(mkdir((t + "/big").c_str(), 0755), 0);
    for (int i = 0; i < 1000; ++i) {
        char name[128];
        std::snprintf(name, sizeof name, "%s/big/%096d", t.c_str(), i);
        makeFile(name, static_cast<std::uint64_t>(i % 50));
    }
}

// The words of a read failure on standard error, as the walk meets it.
std::string unreadableLine(const std::string& shown, const std::string& reason) {
    return "!! 読み取れません: " + shown + ": " + reason + "\r\n";
}

TEST(HostileTree, EntryThatVanishesOrFailsBeforeItsQuery) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (!straceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
    TempDir tree, cwd;
    makeFaultTree(tree);
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    struct Case {
        std::string call, name, error;
        int status;
        std::string reason;  // empty: no word of it
    };
    // A file whose size query fails, and a directory that fails when it is
    // opened: gone is no fault, an I/O error is one.
    for (const Case& c : std::vector<Case>{{"statx", "victim", "ENOENT", 0, ""},
                                           {"openat,openat2", "vdir", "ENOENT", 0, ""},
                                           {"statx", "victim", "EIO", 1, "Input/output error"},
                                           {"openat,openat2", "vdir", "EIO", 1, "Input/output error"},
                                           {"statx", "victim", "EACCES", 0, ""}}) {
        const std::string shown = tree.drivePath() + "\\" + c.name;
        Conditions gone;
        gone.vanished = {shown};
        const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel, gone);
        ASSERT_TRUE(contains(expected.lines, fileLine(0, shown)));
        const std::time_t before = std::time(nullptr);
        const auto result =
            runTool(args, cwd.path(), tracedEnvironment, injecting(c.call + ":error=" + c.error, c.name));
        EXPECT_EQ(result.status, c.status) << c.name << " " << c.error;
        EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected))) << c.name;
        EXPECT_EQ(result.err, c.reason.empty() ? "" : unreadableLine(shown, c.reason)) << c.name << " " << c.error;
        expectListFile(cwd.path(), before, args, expected);
    }
}

TEST(HostileTree, ListingThatFailsPartWay) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (!straceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
    TempDir tree, cwd;
    makeFaultTree(tree);
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const std::string big = tree.drivePath() + "\\big";
    struct Case {
        std::string error;
        int status;
        std::string reason;  // empty: no word of it
    };
    // The second read of the big directory fails: with an I/O error, or as
    // a directory removed while it is read does.
    for (const Case& c : std::vector<Case>{{"EIO", 1, "Input/output error"}, {"ENOENT", 0, ""}}) {
        const std::time_t before = std::time(nullptr);
        const auto result = runTool(args, cwd.path(), tracedEnvironment,
                                    injecting("getdents64:error=" + c.error + ":when=2", tree.path() + "/big"));
        std::size_t yielded = 0;
        for (std::size_t at = 0; (at = result.out.find(big + "\\", at)) != std::string::npos; ++at)
            ++yielded;
        // What the first read yielded stands, the rest of the tree is walked as ever.
        EXPECT_GT(yielded, 0u);
        EXPECT_LT(yielded, 1000u);
        Conditions cut;
        cut.listingEnds = {{big, yielded}};
        const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel, cut);
        EXPECT_EQ(result.status, c.status) << c.error;
        EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected))) << c.error;
        EXPECT_EQ(result.err, c.reason.empty() ? "" : unreadableLine(big, c.reason)) << c.error;
        expectListFile(cwd.path(), before, args, expected);
    }
}

}  // namespace
}  // namespace dirtot::e2e

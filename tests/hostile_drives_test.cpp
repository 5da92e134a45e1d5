// The tool across mounts and drive letters: another mount inside the tree,
// drives mapped by bind mounts and links, btrfs subvolumes, and the cluster
// size of the drive a tree is named through.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

TEST(HostileTree, AnotherMountIsAnEmptyDirectory) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    const std::string t = tree.path(), shown = tree.drivePath();
    makeFile(t + "/top", 11);
    ASSERT_EQ(mkdir((t + "/a").c_str(), 0755), 0);
    makeFile(t + "/a/f", 300);
    ASSERT_EQ(mkdir((t + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t + "/t").c_str(), 0755), 0);
    // A directory bound into its own subtree, and another file system.
    Mount bind(t + "/a", t + "/a/b", nullptr);
    if (!bind.mounted()) GTEST_SKIP() << "cannot bind: " << bind.failure();
    Tmpfs tmpfs(t + "/t");
    if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount tmpfs: " << tmpfs.failure();
    makeFile(t + "/t/inside", 5000);

    struct Case {
        std::string root, shown;
        std::uint64_t files, bytes;
        std::vector<std::string> emptyLines;
    };
    const std::vector<Case> cases = {
        // Neither mount is entered: nothing is counted twice and the walk ends.
        {t, shown, 2, 311,
         {emptyDirectoryLine(shown + "\\a\\b", false), emptyDirectoryLine(shown + "\\t", true)}},
        // The root of a walk is listed wherever it lies.
        {t + "/t", shown + "\\t", 1, 5000, {}},
        {t + "/a/b", shown + "\\a\\b", 1, 300, {emptyDirectoryLine(shown + "\\a\\b\\b", true)}},
    };
    for (const Case& c : cases) {
        const auto expected = expectedReport(c.root, c.shown, everyLevel);
        ASSERT_EQ(expected.files, c.files) << c.shown;
        ASSERT_EQ(expected.bytes, c.bytes) << c.shown;
        for (const auto& line : c.emptyLines) ASSERT_TRUE(contains(expected.lines, line)) << line;
        const std::time_t before = std::time(nullptr);
        const auto result = runTool({c.shown, "F"}, cwd.path());
        EXPECT_EQ(result.status, 0) << c.shown;
        EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected))) << c.shown;
        expectListFile(cwd.path(), before, {c.shown, "F"}, expected);
    }
}

// Removes a directory's list file after checking that the run of `typed` wrote it.
void expectAndRemoveListFile(const std::string& cwd, std::time_t before, const std::string& typed,
                             const Expected& report) {
    const std::string list = cwd + "/DIRTOT.LST";
    EXPECT_TRUE(isListFile(readFile(list), before, typed, "F", report)) << "list file of " << typed;
    unlink(list.c_str());
}

TEST(Drives, LettersNameTheirDirectoriesByIdentity) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const PrivateMnt mnt;
    if (!mnt.made()) GTEST_SKIP() << "no mount namespace of the test's own: " << mnt.failure();
    // Each tree holds a U at its top and a U further down, each with its own
    // files, so a report shows which U the tool took.
    TempDir x, y, outside;
    const std::string xt = x.path(), yt = y.path();
    makeFile(xt + "/a", 100);
    for (const std::string dir : {"/U", "/sub", "/sub/U"}) ASSERT_EQ(mkdir((xt + dir).c_str(), 0755), 0);
    makeFile(xt + "/U/u", 200);
    makeFile(xt + "/sub/s", 300);
    makeFile(xt + "/sub/U/su", 4000);
    for (const std::string dir : {"/U", "/inner", "/inner/U"}) ASSERT_EQ(mkdir((yt + dir).c_str(), 0755), 0);
    makeFile(yt + "/U/yu", 500);
    makeFile(yt + "/inner/i", 600);
    makeFile(yt + "/inner/U/iu", 7000);
    // X: is a bind mount of one tree, Y: a link to the other.
    ASSERT_EQ(mkdir("/mnt/x", 0755), 0);
    Mount bind(xt, "/mnt/x", nullptr);
    if (!bind.mounted()) GTEST_SKIP() << "cannot bind: " << bind.failure();
    ASSERT_EQ(symlink(yt.c_str(), "/mnt/y"), 0);

    struct Case {
        std::string cwd, typed, walked;  // `walked`: the directory the tool must list
    };
    const std::vector<Case> cases = {
        // The drive's root, however it is typed.
        {outside.path(), "X:\\", "/mnt/x"},
        {outside.path(), "X:", "/mnt/x"},
        {outside.path(), "x:", "/mnt/x"},
        {"/mnt/x/sub", "X:", "/mnt/x"},
        // Under the root, whatever the current directory.
        {"/mnt/x/sub", "X:\\U", "/mnt/x/U"},
        {"/mnt/x/sub", "X:/U", "/mnt/x/U"},
        {yt + "/inner", "Y:\\U", yt + "/U"},
        // Relative to the current directory where that lies on the drive,
        // reached through the drive's own name or not, else to the root.
        {outside.path(), "X:U", "/mnt/x/U"},
        {"/mnt/x/sub", "X:U", "/mnt/x/sub/U"},
        {"/mnt/x/sub", "x:.", "/mnt/x/sub"},
        {xt + "/sub", "X:U", xt + "/sub/U"},
        {yt + "/inner", "Y:U", yt + "/inner/U"},
        {"/mnt/y/inner", "y:U", yt + "/inner/U"},
        {outside.path(), "Y:U", yt + "/U"},
        {"/mnt/x/sub", "Y:U", yt + "/U"},
    };
    for (const Case& c : cases) {
        const std::string shown = c.typed.size() == 2 ? c.typed + "\\" : c.typed;
        const auto expected = expectedReport(c.walked, shown, everyLevel);
        ASSERT_GT(expected.files, 0u) << c.typed;
        const std::time_t before = std::time(nullptr);
        const auto result = runTool({c.typed, "F"}, c.cwd);
        EXPECT_EQ(result.status, 0) << c.typed << " in " << c.cwd;
        EXPECT_EQ(result.out, expectedScreen(expected)) << c.typed << " in " << c.cwd;
        expectAndRemoveListFile(c.cwd, before, c.typed, expected);
    }
}

// Subvolumes and snapshots of btrfs have device numbers of their own, but
// lie in the same mount as the directory that holds them: they are walked.
TEST(HostileTree, BtrfsSubvolumesAreWalked) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (std::system("command -v mkfs.btrfs >/dev/null && command -v btrfs >/dev/null") != 0)
        GTEST_SKIP() << "btrfs-progs is not installed";
    TempDir image, cwd;
    const std::string file = image.path() + "/btrfs", target = image.path() + "/m";
    makeFile(file, 200 << 20, Fill::sparse);
    ASSERT_EQ(std::system(("mkfs.btrfs -q -f '" + file + "' >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    const LoopMount loop(file, target);
    if (!loop.mounted()) GTEST_SKIP() << "cannot mount a loop device here";
    const std::string t = target + "/t";
    const auto btrfs = [](const std::string& args) {
        return std::system(("btrfs -q " + args + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(btrfs("subvolume create '" + t + "'"), 0);
    makeFile(t + "/a", 6);
    ASSERT_EQ(btrfs("subvolume create '" + t + "/sub'"), 0);
    makeFile(t + "/sub/b", 4);
    ASSERT_EQ(btrfs("subvolume snapshot '" + t + "/sub' '" + t + "/snap'"), 0);
    ASSERT_EQ(mkdir((t + "/plain").c_str(), 0755), 0);
    makeFile(t + "/plain/c", 8);
    struct stat top, sub;
    ASSERT_EQ(stat(t.c_str(), &top), 0);
    ASSERT_EQ(stat((t + "/sub").c_str(), &sub), 0);
    ASSERT_NE(top.st_dev, sub.st_dev) << "the subvolume has no device number of its own";
    const std::string typed = drivePathOf(t);
    for (const std::vector<std::string>& prefix : {std::vector<std::string>{}, oneProcessor()}) {
        const auto expected = expectedReport(t, typed, everyLevel);
        ASSERT_EQ(expected.files, 4u);
        ASSERT_EQ(expected.bytes, 22u);
        const auto result = runTool({typed, "F"}, cwd.path(), {"LANG=C.UTF-8"}, prefix);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected)));
        ASSERT_EQ(unlink((cwd.path() + "/DIRTOT.LST").c_str()), 0);
    }
}

TEST(Drives, ClusterSizeFollowsTheDrive) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (std::system("command -v mkfs.ext2 >/dev/null") != 0) GTEST_SKIP() << "mkfs.ext2 is not installed";
    TempDir image, cwd;
    const std::string file = image.path() + "/ext2";
    makeFile(file, 4 << 20, Fill::sparse);
    ASSERT_EQ(std::system(("mkfs.ext2 -q -F -b 1024 '" + file + "' >/dev/null 2>&1").c_str()), 0);
    const PrivateMnt mnt;
    if (!mnt.made()) GTEST_SKIP() << "no mount namespace of the test's own: " << mnt.failure();
    ASSERT_EQ(mkdir("/mnt/z", 0755), 0);
    // A loop device is the one way to a file system of 1 KiB blocks here.
    const LoopMount loop(file, "/mnt/z");
    if (!loop.mounted()) GTEST_SKIP() << "cannot mount a loop device here";
    struct statvfs fs;
    ASSERT_EQ(statvfs("/mnt/z", &fs), 0);
    const std::uint64_t blocks = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    ASSERT_EQ(blocks, 1024u);
    if (driveClusterBytes() == blocks) GTEST_SKIP() << "drive C: has 1 KiB clusters too";
    for (const std::uint64_t size : {1u, 1024u, 1025u, 3000u, 9000u})
        makeFile("/mnt/z/f" + std::to_string(size), size);

    // The same files, measured in the clusters of the drive they are named through.
    struct Case {
        std::string typed;
        std::uint64_t clusterBytes;
    };
    for (const Case& c : std::vector<Case>{{"Z:\\", blocks}, {"C:\\mnt\\z", driveClusterBytes()}}) {
        Conditions on;
        on.clusterBytes = c.clusterBytes;
        const auto expected = expectedReport("/mnt/z", c.typed, everyLevel, on);
        const std::time_t before = std::time(nullptr);
        const auto result = runTool({c.typed, "F"}, cwd.path());
        EXPECT_EQ(result.status, 0) << c.typed;
        EXPECT_EQ(result.out, expectedScreen(expected)) << c.typed;
        expectAndRemoveListFile(cwd.path(), before, c.typed, expected);
    }
}

}  // namespace
}  // namespace dirtot::e2e

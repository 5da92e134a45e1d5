// The tool on a FUSE file system that behaves as such file systems may: inode
// numbers in listings that are not the directories' own, inode numbers that
// change from one call to the next, and I/O errors. Each run is compared with
// the tree the fixture knows and with the tool on one processor.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

void makeDirectory(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// `width` directories d<i>, each with s/f of 5 bytes and eight w<j>/x/h of
// 3; at 40, 360 files, 1,160 bytes, and enough directories that some must be
// opened again under a low descriptor limit.
void makeWideTree(const std::string& root, int width = 40) {
    for (int i = 0; i < width; ++i) {
        const std::string d = root + "/d" + std::to_string(i);
        makeDirectory(d);
        makeDirectory(d + "/s");
        makeFile(d + "/s/f", 5);
        for (int j = 0; j < 8; ++j) {
            const std::string w = d + "/w" + std::to_string(j);
            makeDirectory(w);
            makeDirectory(w + "/x");
            makeFile(w + "/x/h", 3);
        }
    }
}

TEST(Fuse, DirectoryInodesThatLieOrChangeLoseNothing) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir source, target, cwd;
    makeWideTree(source.path());
    struct Case {
        std::string what;
        std::vector<std::string> prefix;
        Limits limits;
    };
    const std::vector<Case> cases = {
        {"every processor", {}, {}},
        {"under 12 descriptors", {}, {12, 0}},
        {"one processor", oneProcessor(), {}},
        {"one processor under 12 descriptors", oneProcessor(), {12, 0}},
    };
    for (const std::string mode : {"lie", "shift"}) {
        const FuseMount mount(mode, source.path(), target.path());
        if (!mount.mounted()) GTEST_SKIP() << FuseMount::skipReason();
        const std::string shown = target.drivePath();
        const auto expected = expectedReport(target.path(), shown, 9);
        ASSERT_EQ(expected.files, 360u) << mode;
        ASSERT_EQ(expected.bytes, 1160u) << mode;
        for (const Case& c : cases) {
            if (c.limits.openFiles != 0 && typeChecksNeedDescriptors()) continue;
            for (int run = 0; run < 3; ++run) {
                const auto result = runTool({shown, "9"}, cwd.path(), {"LANG=C.UTF-8"}, c.prefix, c.limits);
                EXPECT_EQ(result.status, 0) << mode << ", " << c.what;
                EXPECT_EQ(result.out, expectedScreen(expected)) << mode << ", " << c.what;
                EXPECT_EQ(result.err, "") << mode << ", " << c.what;
            }
        }
    }
}

TEST(Fuse, InputOutputErrorsAreNamedAndTheRestCounted) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir source, target;
    const std::string s = source.path();
    makeFile(s + "/a", 10);
    makeFile(s + "/eio-size-b", 500);
    makeDirectory(s + "/eio-open-c");
    makeFile(s + "/eio-open-c/unseen", 7);
    makeDirectory(s + "/eio-list-d");
    for (int i = 0; i < 20; ++i) makeFile(s + "/eio-list-d/n" + std::to_string(i), 1);
    makeDirectory(s + "/eacces-list-f");
    makeFile(s + "/eacces-list-f/unseen", 9);
    makeDirectory(s + "/e");
    makeFile(s + "/e/f", 20);
    const FuseMount mount("faults", s, target.path());
    if (!mount.mounted()) GTEST_SKIP() << FuseMount::skipReason();
    const std::string shown = target.drivePath();

    // The failures in the order the walk meets them: the root's listing order.
    std::string errors;
    DIR* root = opendir(target.path().c_str());
    ASSERT_NE(root, nullptr);
    while (const dirent* entry = readdir(root)) {
        const std::string name = entry->d_name;
        if (name.starts_with("eio-")) errors += "!! 読み取れません: " + shown + "\\" + name + ": Input/output error\r\n";
    }
    closedir(root);

    for (const std::vector<std::string>& prefix : {std::vector<std::string>{}, oneProcessor()}) {
        TempDir cwd;
        const std::vector<std::string> args = {shown, "F"};
        const std::time_t before = std::time(nullptr);
        const auto result = runTool(args, cwd.path(), {"LANG=C.UTF-8"}, prefix);
        // The listing gave some names before it failed, never all.
        const std::string listed = shown + "\\eio-list-d\\";
        std::size_t yielded = 0;
        for (std::size_t at = 0; (at = result.out.find(listed, at)) != std::string::npos; ++at) ++yielded;
        EXPECT_GT(yielded, 0u);
        EXPECT_LT(yielded, 20u);
        Conditions faults;
        // A listing refused at its first read is a refusal, as at its opening.
        faults.vanished = {shown + "\\eio-size-b", shown + "\\eio-open-c", shown + "\\eacces-list-f"};
        faults.listingEnds = {{shown + "\\eio-list-d", yielded}};
        const auto expected = expectedReport(target.path(), shown, everyLevel, faults);
        EXPECT_EQ(expected.files, 5 + yielded);
        EXPECT_EQ(expected.bytes, 30 + yielded);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, expectedScreen(expected));
        EXPECT_EQ(result.err, errors);
        EXPECT_TRUE(isListFile(readFile(cwd.path() + "/DIRTOT.LST"), before, shown, "F", expected));
    }
}

// On a drive that answers each request after a delay, more readers start
// than there are processors, on one processor too, and the report is byte
// for byte the one of the walk alone.
TEST(Fuse, SlowDriveGetsMoreReadersAndTheSameReport) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir source, target, cwd;
    makeWideTree(source.path(), 20);
    const FuseMount mount("delay", source.path(), target.path(), "500");
    if (!mount.mounted()) GTEST_SKIP() << FuseMount::skipReason();
    const std::string shown = target.drivePath();
    const auto expected = expectedReport(target.path(), shown, 9);
    ASSERT_EQ(expected.files, 180u);
    struct Case {
        std::string what;
        std::vector<std::string> prefix;
        std::string readers;  // DIRTOT_READERS, empty for none
        unsigned leastThreads, mostThreads;
    };
    const std::vector<Case> cases = {
        {"every processor", {}, "", 1, 64},
        {"one processor", oneProcessor(), "", 2, 64},
        {"one reader set", {}, "1", 1, 1},
        {"three readers set, on one processor", oneProcessor(), "3", 3, 3},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = {"LANG=C.UTF-8"};
        if (!c.readers.empty()) env.push_back("DIRTOT_READERS=" + c.readers);
        const ThreadPeak threads;
        const auto result = runTool({shown, "9"}, cwd.path(), env, c.prefix);
        EXPECT_EQ(result.status, 0) << c.what;
        EXPECT_EQ(result.out, expectedScreen(expected)) << c.what;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_GE(threads.peak(), c.leastThreads) << c.what;
        EXPECT_LE(threads.peak(), c.mostThreads + sanitizerThreads()) << c.what;
    }
}

}  // namespace
}  // namespace dirtot::e2e

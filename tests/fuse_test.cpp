// The tool on a FUSE file system that behaves as such file systems may: inode
// numbers in listings that are not the directories' own, inode numbers that
// change from one call to the next, and I/O errors. Each run is compared with
// the tree the fixture knows and with the tool on one processor.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

#ifdef DIRTOT_TESTFS
constexpr const char* testfs = DIRTOT_TESTFS;
#else
constexpr const char* testfs = nullptr;
#endif

// The test file system of `mode` over `source`, mounted at `target` for as
// long as it lives.
class FuseMount {
public:
    FuseMount(const std::string& mode, const std::string& source, const std::string& target,
              const std::string& delay = "")
        : target_(target) {
        struct stat before;
        if (geteuid() != 0 || testfs == nullptr || access("/dev/fuse", R_OK | W_OK) != 0 ||
            stat(target.c_str(), &before) != 0)
            return;
        server_ = fork();
        if (server_ == 0) {
            // Its words on the mount options are not the test's.
            freopen("/dev/null", "w", stderr);
            if (delay.empty())
                execl(testfs, testfs, mode.c_str(), source.c_str(), target.c_str(), static_cast<char*>(nullptr));
            else
                execl(testfs, testfs, mode.c_str(), source.c_str(), target.c_str(), delay.c_str(),
                      static_cast<char*>(nullptr));
            _exit(127);
        }
        if (server_ < 0) return;
        for (int wait = 0; wait < 200; ++wait) {
            struct stat now;
            if (stat(target.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                mounted_ = true;
                return;
            }
            if (waitpid(server_, nullptr, WNOHANG) == server_) {
                server_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~FuseMount() {
        if (mounted_) umount2(target_.c_str(), MNT_DETACH);
        if (server_ > 0) {
            if (!mounted_) kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string target_;
    pid_t server_ = -1;
    bool mounted_ = false;
};

void makeFile(const std::string& path, std::size_t size) { writeFile(path, std::string(size, 'x')); }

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

std::string mountSkip() {
    if (geteuid() != 0) return "mounting needs root";
    if (testfs == nullptr) return "libfuse3 was not found when the tests were built";
    return "cannot mount a FUSE file system here";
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
        if (!mount.mounted()) GTEST_SKIP() << mountSkip();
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
    makeDirectory(s + "/e");
    makeFile(s + "/e/f", 20);
    const FuseMount mount("faults", s, target.path());
    if (!mount.mounted()) GTEST_SKIP() << mountSkip();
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
        faults.vanished = {shown + "\\eio-size-b", shown + "\\eio-open-c"};
        faults.listingEnds = {{shown + "\\eio-list-d", yielded}};
        const auto expected = expectedReport(target.path(), shown, everyLevel, faults);
        EXPECT_EQ(expected.files, 4 + yielded);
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
    if (!mount.mounted()) GTEST_SKIP() << mountSkip();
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
        EXPECT_LE(threads.peak(), c.mostThreads) << c.what;
    }
}

}  // namespace
}  // namespace dirtot::e2e

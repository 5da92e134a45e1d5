// The built tool on trees large in one way: a directory of thousands of
// entries, and a hundred thousand directories, under a limit on memory and
// without one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

void makeFile(int dir, const std::string& name, std::uint64_t size) {
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot make " + name);
    close(fd);
}

int makeDirectory(int dir, const std::string& name) {
    if (mkdirat(dir, name.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + name);
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + name);
    return fd;
}

// A tmpfs mounted for one test and detached when it ends: a disk may take
// minutes to remove a hundred thousand directories.
class Tmpfs {
public:
    explicit Tmpfs(const std::string& target) : target_(target) {
        mounted_ = geteuid() == 0 && mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64m,nr_inodes=200k") == 0;
    }
    ~Tmpfs() {
        if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string target_;
    bool mounted_ = false;
};

::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                         << ", first difference at " << at << "\nactual:   ..."
                                         << actual.substr(from, 160) << "\nexpected: ..." << expected.substr(from, 160);
}

// Past its first read, a wide directory's files are listed first and sized
// apart, by whichever readers are free: a symbolic link among them is sized
// as the link, never as what it points to.
TEST(WideTree, LinksSizedApartAreNotFollowed) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    const int root = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    makeFile(root, "big", std::uint64_t{1} << 30);
    const int wide = makeDirectory(root, "wide");
    for (int i = 0; i < 3000; ++i) {
        makeFile(wide, "f" + std::to_string(i), static_cast<std::uint64_t>(i % 10));
        ASSERT_EQ(symlinkat("../big", wide, ("l" + std::to_string(i)).c_str()), 0);
    }
    close(wide);
    close(root);
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    ASSERT_EQ(expected.files, 6001u);
    const auto run = runTool({tree.drivePath(), "1"}, cwd.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(sameBytes(run.out, expectedScreen(expectedReport(tree.path(), tree.drivePath(), 1))));
}

// `tops` directories of `subs` each under `path`, every tenth with a file.
void makeDirectories(const std::string& path, int tops, int subs) {
    const int root = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) throw std::runtime_error("cannot open " + path);
    for (int d = 0; d < tops; ++d) {
        const int top = makeDirectory(root, "d" + std::to_string(d));
        for (int s = 0; s < subs; ++s) {
            const int sub = makeDirectory(top, "s" + std::to_string(s));
            if (s % 10 == 0) makeFile(sub, "f", static_cast<std::uint64_t>(d + s));
            close(sub);
        }
        close(top);
    }
    close(root);
}

// Readers that run ahead of the walk free the directories the walk is done
// with as they go: a hundred thousand of them need no more memory than a few.
TEST(WideTree, HundredThousandDirectoriesWithinALimitOnData) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (sanitizerReservesAddressSpace()) GTEST_SKIP() << "the sanitizer needs the memory";
    TempDir tree, cwd;
    const Tmpfs memory(tree.path());
    if (!memory.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    makeDirectories(tree.path(), 100, 1000);
    const auto expected = expectedReport(tree.path(), tree.drivePath(), 1);
    ASSERT_EQ(expected.files, 10000u);
    // Under a limit the tool takes its readers' stacks and arenas small, and
    // starts only as many readers as the limit leaves room for, each with the
    // listing of a thousand directories it may hold beyond the budget: 64 MiB
    // of data lets every reader start, 16 MiB a few.
    for (const char* kibibytes : {"65536", "16384"}) {
        const std::vector<std::string> limited = {"sh", "-c", std::string("ulimit -d ") + kibibytes + " && exec \"$@\"",
                                                  "sh"};
        const auto run = runTool({tree.drivePath(), "1"}, cwd.path(), {"LANG=C.UTF-8"}, limited);
        EXPECT_EQ(run.status, 0) << kibibytes;
        EXPECT_EQ(run.err, "") << kibibytes;
        EXPECT_TRUE(sameBytes(run.out, expectedScreen(expected))) << kibibytes;
    }
}

// The same without a limit, where every reader starts: whichever thread read
// a directory, it is freed once the walk is done with it. A hundred times the
// directories then take at most what each reader may hold ahead of the walk,
// one listing of a thousand directories, some 600 KiB, for each of up to 15
// readers beside the walk; held to the end, they would take 23 MiB more.
TEST(WideTree, HundredTimesTheDirectoriesTakeLittleMoreMemory) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (sanitizerReservesAddressSpace()) GTEST_SKIP() << "the sanitizer needs the memory";
    TempDir small, large, cwd;
    const Tmpfs smallMemory(small.path()), largeMemory(large.path());
    if (!smallMemory.mounted() || !largeMemory.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    makeDirectories(small.path(), 10, 100);
    makeDirectories(large.path(), 100, 1000);
    long peak[2] = {};
    for (const int k : {0, 1}) {
        const TempDir& tree = k == 0 ? small : large;
        const auto run = runTool({tree.drivePath(), "1"}, cwd.path(), {"LANG=C.UTF-8"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(sameBytes(run.out, expectedScreen(expectedReport(tree.path(), tree.drivePath(), 1))));
        peak[k] = run.peakKilobytes;
    }
    EXPECT_LT(peak[1], peak[0] + 16 * 1024) << peak[0] << " KiB for 1,010 directories, " << peak[1] << " for 100,100";
}

}  // namespace
}  // namespace dirtot::e2e

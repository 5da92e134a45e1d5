// The tool on trees and in conditions that break tree walkers: depth, length,
// permissions, links, mounts, huge and special files, entries that vanish,
// hostile names, failing outputs, and a report past the list's capacity.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

const std::string screenHeader = "\n         file.vol     cluster.vol   path  [file.count]\n\n";
// Root ignores permissions, so a run that must meet them is made as nobody.
const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
constexpr uid_t nobody = 65534;

// A mount made for one test and undone when the test ends, however it ends.
class Mount {
public:
    // Binds `source` on `target` when `type` is null, else mounts a file system of that type.
    Mount(const std::string& source, const std::string& target, const char* type,
          const std::string& options = "")
        : target_(target) {
        if (geteuid() != 0) {
            failure_ = "mounting needs root";
            return;
        }
        if (mount(source.c_str(), target.c_str(), type, type == nullptr ? MS_BIND : 0,
                  options.empty() ? nullptr : options.c_str()) != 0) {
            failure_ = std::string("mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~Mount() {
        if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // Makes a bind mount read-only.
    bool remountReadOnly() {
        if (mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
            return true;
        failure_ = std::string("remount: ") + std::strerror(errno);
        return false;
    }
    bool mounted() const { return mounted_; }
    const std::string& failure() const { return failure_; }

private:
    std::string target_;
    std::string failure_;
    bool mounted_ = false;
};

// Creates the file `name` in the directory `dir` with `size` bytes; sparse when `sparse`.
void makeFile(int dir, const std::string& name, std::uint64_t size, bool sparse = false) {
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    if (sparse) {
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    } else {
        const std::string bytes(size, 'x');
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
}

void makeFile(const std::string& path, std::uint64_t size, bool sparse = false) {
    makeFile(AT_FDCWD, path, size, sparse);
}

// Creates the directory `name` in `dir` and returns it opened; `dir` stays open.
int makeDirectory(int dir, const std::string& name) {
    if (mkdirat(dir, name.c_str(), 0755) != 0) return -1;
    return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A tree whose report lines are long: `levels` directories of 200-byte names,
// one inside the other, and `files` files of 1,000 to 1,699 bytes at the bottom.
// Returns the bottom directory as the report shows it.
std::string makeLongTree(const TempDir& tree, int levels, int files) {
    int fd = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string shown = tree.drivePath();
    for (int level = 0; level < levels; ++level) {
        const std::string name(200, static_cast<char>('a' + level % 26));
        const int next = makeDirectory(fd, name);
        close(fd);
        if (next < 0) throw std::runtime_error("cannot build the long tree");
        fd = next;
        shown += "\\" + name;
    }
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file%05d", i);
        makeFile(fd, name, static_cast<std::uint64_t>(1000 + i * 37 % 700));
    }
    close(fd);
    return shown;
}

// The tool's run of `args` should have written exactly this list file, and nothing else there.
void expectListFile(const std::string& cwd, std::time_t before, const std::vector<std::string>& args,
                    const Expected& report) {
    EXPECT_TRUE(isListFile(readFile(cwd + "/DIRTOT.LST"), before, args[0],
                           args.size() > 1 ? args[1] : "(null)", report))
        << "list file of " << args[0];
    EXPECT_EQ(directoryNames(cwd), std::vector<std::string>{"DIRTOT.LST"});
}

// The earlier list file should be as it was, with no temporary file beside it.
void expectEarlierList(const std::string& cwd, const std::string& earlier = "earlier") {
    EXPECT_EQ(readFile(cwd + "/DIRTOT.LST"), earlier);
    EXPECT_EQ(directoryNames(cwd), std::vector<std::string>{"DIRTOT.LST"});
}

// Compares outputs of megabytes, showing where they part instead of all of them.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure()
           << actual.size() << " bytes instead of " << expected.size() << ", first difference at "
           << at << "\nactual:   ..." << actual.substr(from, 160) << "\nexpected: ..."
           << expected.substr(from, 160);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A tree 3,000 levels deep; returns the number of its files. Entries beside
// the way down make the walk come back to every level for more, and files at
// many levels show that nothing on the way is lost.
std::uint64_t makeDeepTree(const TempDir& tree) {
    int fd = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::uint64_t files = 0;
    for (int level = 1; level <= 3000; ++level) {
        if (level % 10 == 0) {
            makeFile(fd, "f", static_cast<std::uint64_t>(level % 13 + 1));
            ++files;
        }
        if (level % 500 == 1) {
            const int side = makeDirectory(fd, "side");
            if (side < 0) throw std::runtime_error("cannot build the deep tree");
            makeFile(side, "g", 7);
            close(side);
            ++files;
        }
        const int next = makeDirectory(fd, "d");
        close(fd);
        if (next < 0) throw std::runtime_error("cannot build the deep tree");
        fd = next;
    }
    makeFile(fd, "bottom", 1);
    close(fd);
    return files + 1;
}

// Walks the deep tree at levels 1 and 0 with `descriptors` open files at most
// and a stack of 1 MiB.
void expectDeepWalk(std::uint64_t descriptors) {
    TempDir tree, cwd;
    const std::uint64_t files = makeDeepTree(tree);
    const auto listing = expectedReport(tree.path(), tree.drivePath(), 1);
    ASSERT_EQ(listing.files, files);
    const Limits limits{descriptors, 1024 * 1024};
    const std::time_t before = std::time(nullptr);
    const auto result = runTool({tree.drivePath(), "1"}, cwd.path(), {"LANG=C.UTF-8"}, {}, limits);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sameBytes(result.out, expectedScreen(listing)));
    EXPECT_EQ(result.err, "");
    expectListFile(cwd.path(), before, {tree.drivePath(), "1"}, listing);

    const auto summary = runTool({tree.drivePath(), "0"}, cwd.path(), {"LANG=C.UTF-8"}, {}, limits);
    EXPECT_EQ(summary.status, 0);
    EXPECT_EQ(summary.out,
              expectedSummary(tree.drivePath(), expectedReport(tree.path(), tree.drivePath(), 0)));
}

// Runs the tool on `tree` at level F from `cwd` and expects the report and
// the list file of a successful run.
void expectFullListing(const TempDir& tree, const TempDir& cwd, const Expected& expected) {
    const std::time_t before = std::time(nullptr);
    const auto result = runTool({tree.drivePath(), "F"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected)));
    expectListFile(cwd.path(), before, {tree.drivePath(), "F"}, expected);
}

TEST(HostileTree, DepthIsNotLimitedByDescriptorsOrStack) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    expectDeepWalk(64);
}

TEST(HostileTree, DepthWithTwoDescriptorsFree) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (typeChecksNeedDescriptors()) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
    // Past the three standard ones, only the directory being listed and the one being opened.
    expectDeepWalk(5);
}

// With no descriptor left beside the root's, no subdirectory can be opened:
// the run says so and ends with status 1 rather than count each one as an
// empty file, and the earlier list is kept.
TEST(HostileTree, NoDescriptorLeftEndsWithAMessage) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (typeChecksNeedDescriptors()) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
    TempDir tree;
    for (int d = 0; d < 5; ++d) {
        const std::string dir = tree.path() + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        writeFile(dir + "/f", "12345");
    }
    const std::string message = "!! ディレクトリを開けません: Too many open files\r\n";
    for (const std::string level : {"0", "1"}) {
        TempDir cwd;
        writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
        // Past the three standard descriptors, only the root's.
        const auto result = runTool({tree.drivePath(), level}, cwd.path(), {"LANG=C.UTF-8"}, {}, {4, 0});
        EXPECT_EQ(result.status, 1) << level;
        EXPECT_TRUE(result.out.starts_with(crlf(screenHeader))) << result.out;
        EXPECT_TRUE(result.out.ends_with(message)) << result.out;
        EXPECT_EQ(result.err, "");
        expectEarlierList(cwd.path());
    }
}

// Under a limit on the address space the run gives the whole report, with
// fewer readers where their stacks and memory do not fit, or, where even the
// walk alone runs out, ends with a message and status 1 and keeps the
// earlier list: never an abort.
TEST(HostileTree, AddressSpaceLimitNeverAborts) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (sanitizerReservesAddressSpace()) GTEST_SKIP() << "the sanitizer needs the address space";
    // Wide enough that readers have directories to take.
    TempDir tree;
    for (int d = 0; d < 100; ++d) {
        const std::string dir = tree.path() + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/s").c_str(), 0755), 0);
        for (int f = 0; f < 10; ++f) makeFile(dir + "/s/f" + std::to_string(f), static_cast<std::uint64_t>(d + f));
    }
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    ASSERT_EQ(expected.files, 1000u);
    const std::string message = "!! メモリーが足りません\r\n";
    bool someWhole = false;
    for (const std::uint64_t mebibytes : {9u, 10u, 11u, 12u, 14u, 16u, 20u, 32u, 64u, 256u}) {
        for (const std::vector<std::string>& prefix : {std::vector<std::string>{}, oneProcessor()}) {
            TempDir cwd;
            writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
            const std::time_t before = std::time(nullptr);
            const auto result =
                runTool(args, cwd.path(), {"LANG=C.UTF-8"}, prefix, {0, 0, mebibytes << 20});
            const std::string what = std::to_string(mebibytes) + " MiB" + (prefix.empty() ? "" : ", one processor");
            EXPECT_EQ(result.err, "") << what;
            if (result.status == 0 && result.out.find("no.memory") != std::string::npos) {
                // Too little for the list's block: the tool says so at once.
                EXPECT_EQ(result.out, " !!  no.memory for list.save \r\n\r\n") << what;
                EXPECT_LT(mebibytes, 20u) << what;
                expectEarlierList(cwd.path());
            } else if (result.status == 0) {
                someWhole = true;
                EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected))) << what;
                expectListFile(cwd.path(), before, args, expected);
            } else {
                EXPECT_EQ(result.status, 1) << what;
                EXPECT_TRUE(result.out.ends_with("\r\n" + message)) << what << "\n" << result.out;
                // The report as far as it came; a line cut short is ended before the message.
                std::string shown = result.out.substr(0, result.out.size() - message.size());
                const std::string screen = expectedScreen(expected);
                if (!screen.starts_with(shown) && shown.ends_with("\r\n")) shown.resize(shown.size() - 2);
                EXPECT_TRUE(screen.starts_with(shown)) << what;
                EXPECT_LT(mebibytes, 20u) << what;
                expectEarlierList(cwd.path());
            }
        }
    }
    EXPECT_TRUE(someWhole);
}

TEST(HostileTree, PathsOfOverTenKilobytes) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    const std::string bottom = makeLongTree(tree, 52, 1);
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const std::string bottomShown = bottom + "\\file00000";
    ASSERT_GT(bottomShown.size(), 10000u);
    ASSERT_TRUE(contains(expected.lines, fileLine(1000, bottomShown)));
    expectFullListing(tree, cwd, expected);
}

TEST(HostileTree, DirectoriesThatRefuseListingOrSearch) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    const std::string t = tree.path();
    ASSERT_EQ(mkdir((t + "/open").c_str(), 0755), 0);
    makeFile(t + "/open/a", 100);
    makeFile(t + "/open/b", 2000);
    ASSERT_EQ(mkdir((t + "/noread").c_str(), 0755), 0);
    makeFile(t + "/noread/x", 5000);
    ASSERT_EQ(mkdir((t + "/nosearch").c_str(), 0755), 0);
    makeFile(t + "/nosearch/y", 3000);
    ASSERT_EQ(mkdir((t + "/nosearch/sub").c_str(), 0755), 0);
    makeFile(t + "/nosearch/sub/z", 4000);
    makeFile(t + "/secret", 777);
    makeFile(t + "/after", 42);
    // The same bits deny the owner and everyone else, whoever runs the tool.
    ASSERT_EQ(chmod((t + "/noread").c_str(), 0111), 0);
    ASSERT_EQ(chmod((t + "/nosearch").c_str(), 0444), 0);
    ASSERT_EQ(chmod((t + "/secret").c_str(), 0), 0);
    ASSERT_EQ(chmod(t.c_str(), 0755), 0);

    Conditions when;
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        when.runAs = nobody;
        prefix = asNobody;
        ASSERT_EQ(chown(cwd.path().c_str(), nobody, nobody), 0);
    }
    const auto expected = expectedReport(t, tree.drivePath(), everyLevel, when);
    const std::string shown = tree.drivePath();
    // Only the open files and the two a stat reaches count bytes.
    ASSERT_EQ(expected.files, 7u);
    ASSERT_EQ(expected.bytes, 100u + 2000 + 777 + 42);
    for (const char* zero : {"\\noread", "\\nosearch\\y", "\\nosearch\\sub"})
        ASSERT_TRUE(contains(expected.lines, fileLine(0, shown + zero))) << zero;
    ASSERT_TRUE(contains(expected.lines, fileLine(777, shown + "\\secret")));

    const std::time_t before = std::time(nullptr);
    const auto result = runTool({shown, "F"}, cwd.path(), {"LANG=C.UTF-8"}, prefix);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected)));
    EXPECT_EQ(result.err, "");
    expectListFile(cwd.path(), before, {shown, "F"}, expected);
}

TEST(HostileTree, LinksAreNeverFollowed) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    const std::string t = tree.path();
    struct Link {
        std::string name, target;
    };
    const std::vector<Link> links = {
        {"a", "b"}, {"b", "a"}, {"here", "."}, {"up", ".."}, {"dangling", "nowhere/at/all"},
        {"sub/top", "../.."}, {"sub/again", t}, {"sub/self", "self"},
    };
    ASSERT_EQ(mkdir((t + "/sub").c_str(), 0755), 0);
    makeFile(t + "/sub/f", 10);
    for (const Link& link : links)
        ASSERT_EQ(symlink(link.target.c_str(), (t + "/" + link.name).c_str()), 0);

    const auto expected = expectedReport(t, tree.drivePath(), everyLevel);
    ASSERT_EQ(expected.files, links.size() + 1);
    for (const Link& link : links) {
        std::string shown = tree.drivePath() + "\\" + link.name;
        for (char& c : shown)
            if (c == '/') c = '\\';
        ASSERT_TRUE(contains(expected.lines, fileLine(link.target.size(), shown))) << link.name;
    }
    expectFullListing(tree, cwd, expected);
}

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
    Mount tmpfs("tmpfs", t + "/t", "tmpfs", "size=1m");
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
    makeFile(file, 200 << 20, true);
    ASSERT_EQ(std::system(("mkfs.btrfs -q -f '" + file + "' >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    if (std::system(("mount -o loop '" + file + "' '" + target + "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a loop device here";
    struct Unmount {
        std::string target;
        ~Unmount() { umount2(target.c_str(), MNT_DETACH); }
    } unmount{target};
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
    const std::string shown = "C:" + t;
    std::string typed = shown;
    for (char& ch : typed)
        if (ch == '/') ch = '\\';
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
    makeFile(file, 4 << 20, true);
    ASSERT_EQ(std::system(("mkfs.ext2 -q -F -b 1024 '" + file + "' >/dev/null 2>&1").c_str()), 0);
    const PrivateMnt mnt;
    if (!mnt.made()) GTEST_SKIP() << "no mount namespace of the test's own: " << mnt.failure();
    ASSERT_EQ(mkdir("/mnt/z", 0755), 0);
    // A loop device is the one way to a file system of 1 KiB blocks here; the
    // private /mnt takes it along when it goes.
    if (std::system(("mount -o loop '" + file + "' /mnt/z >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a loop device here";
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

TEST(HostileTree, SparseFilesOfFourGibibytesAndMore) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    const std::vector<std::uint64_t> sizes = {4294967296, 4294967297, 8589934592};
    for (std::size_t i = 0; i < sizes.size(); ++i)
        makeFile(tree.path() + "/sparse" + std::to_string(i), sizes[i], true);
    makeFile(tree.path() + "/small", 5);

    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    for (std::size_t i = 0; i < sizes.size(); ++i)
        ASSERT_TRUE(contains(expected.lines,
                             fileLine(sizes[i], tree.drivePath() + "\\sparse" + std::to_string(i))));
    ASSERT_EQ(expected.bytes, 17179869190u);
    expectFullListing(tree, cwd, expected);

    const auto summary = runTool({tree.drivePath(), "0"}, cwd.path());
    EXPECT_EQ(summary.status, 0);
    EXPECT_EQ(summary.out, expectedSummary(tree.drivePath(), expected));
}

TEST(HostileTree, SpecialFilesAreNeverOpened) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    const std::string t = tree.path();
    std::vector<std::string> specials = {"fifo", "sock", "sub\\fifo"};
    ASSERT_EQ(mkdir((t + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((t + "/sub/fifo").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sockPath = t + "/sock";
    ASSERT_LT(sockPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(sock);
    // Only root may make a device node; /dev/null's numbers.
    if (mknod((t + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) specials.push_back("null");
    makeFile(t + "/plain", 99);

    const auto expected = expectedReport(t, tree.drivePath(), everyLevel);
    ASSERT_EQ(expected.files, specials.size() + 1);
    for (const auto& name : specials)
        ASSERT_TRUE(contains(expected.lines, fileLine(0, tree.drivePath() + "\\" + name))) << name;
    // A run that opened the FIFO would wait for a writer for ever; it is cut
    // short then, so that the test fails instead of hanging.
    const std::time_t before = std::time(nullptr);
    const auto result = runTool({tree.drivePath(), "F"}, cwd.path(), {"LANG=C.UTF-8"},
                                {"timeout", "-s", "KILL", "60"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected)));
    expectListFile(cwd.path(), before, {tree.drivePath(), "F"}, expected);
}

// The environment of a traced run: LeakSanitizer cannot work under ptrace,
// and a build without it ignores the setting.
const std::vector<std::string> tracedEnvironment = {"LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0"};

bool straceInjects() {
    return std::system("strace -qq -o /dev/null -e inject=statx:error=ENOENT:when=1 true "
                       ">/dev/null 2>&1") == 0;
}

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
                                           {"openat", "vdir", "ENOENT", 0, ""},
                                           {"statx", "victim", "EIO", 1, "Input/output error"},
                                           {"openat", "vdir", "EIO", 1, "Input/output error"},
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

TEST(HostileTree, NamesOfAnyBytes) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    // The walk's root itself has a name that would be a format.
    const std::string root = tree.path() + "/%s%n";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    const std::vector<std::string> names = {
        "%s%n%x%p",        "back\\slash",     "new\nline",      "tab\there",
        "esc\x1b[31mred",  "\xff\xfe\x80" "bad", "\x95\x5c",       "\x83\x5c\x94\x5c",
        std::string(255, 'L'),
    };
    for (std::size_t i = 0; i < names.size(); ++i) makeFile(root + "/" + names[i], 1 + i * 101);
    // Directories whose names end in a double-byte character with 0x5C, in a
    // plain backslash, and in a backslash after each byte of the rule's
    // boundary: the separator rule applies to each.
    for (const std::string dir : {"\x95\x5c", "ends\\", "\x80\\", "\x81\\"}) {
        ASSERT_EQ(mkdir((root + "/d" + dir).c_str(), 0755), 0);
        makeFile(root + "/d" + dir + "/inner", 4321);
    }
    const std::string shown = tree.drivePath() + "\\%s%n";
    const auto expected = expectedReport(root, shown, everyLevel);
    ASSERT_EQ(expected.files, names.size() + 4);
    ASSERT_TRUE(contains(expected.lines, fileLine(4321, shown + "\\d\x95\x5c\\inner")));
    ASSERT_TRUE(contains(expected.lines, fileLine(4321, shown + "\\dends\\inner")));
    ASSERT_TRUE(contains(expected.lines, fileLine(4321, shown + "\\d\x80\\inner")));
    ASSERT_TRUE(contains(expected.lines, fileLine(4321, shown + "\\d\x81\\\\inner")));
    for (const char* lang : {"LANG=C.UTF-8", "LANG=C"}) {
        const std::vector<std::string> args = {shown, "F%n%s"};
        const std::time_t before = std::time(nullptr);
        const auto result = runTool(args, cwd.path(), {lang});
        EXPECT_EQ(result.status, 0) << lang;
        EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected))) << lang;
        expectListFile(cwd.path(), before, args, expected);
    }
}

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

TEST(HostileListFile, FullOrReadOnlyDirectoryKeepsTheEarlierList) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree;
    makeLongTree(tree, 2, 200);
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    ASSERT_GT(expected.lines.size(), 64u * 1024);
    struct Case {
        std::string reason;
        bool tmpfs;  // else a read-only bind mount of the directory on itself
    };
    const std::vector<Case> cases = {{"No space left on device", true},
                                     {"Read-only file system", false}};
    for (const Case& c : cases) {
        TempDir cwd;
        Mount mount(c.tmpfs ? "tmpfs" : cwd.path(), cwd.path(), c.tmpfs ? "tmpfs" : nullptr,
                    c.tmpfs ? "size=64k" : "");
        if (!mount.mounted()) GTEST_SKIP() << "cannot mount: " << mount.failure();
        writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
        if (!c.tmpfs && !mount.remountReadOnly())
            GTEST_SKIP() << "cannot make read-only: " << mount.failure();
        const auto result = runTool({tree.drivePath(), "F"}, cwd.path());
        EXPECT_EQ(result.status, 1) << c.reason;
        const std::string message = "!! DIRTOT.LST を書き出せません: " + c.reason + "\n";
        EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected) + crlf(message)));
        EXPECT_EQ(result.err, "");
        expectEarlierList(cwd.path());
    }
}

TEST(HostileListFile, EarlierListIsRespected) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, elsewhere;
    makeLongTree(tree, 1, 20);
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const std::string full = crlf(listHeader(args[0], args[1]) + expected.lines);
    ASSERT_GT(full.size(), 1024u);
    // Root may write anything, so the runs are made as nobody then, and the
    // directory and the earlier list belong to the user who runs the tool.
    std::vector<std::string> prefix;
    uid_t user = geteuid();
    if (user == 0) {
        prefix = asNobody;
        user = nobody;
    }
    // A limit of 1 KiB on the files the tool writes, which then fail with EFBIG.
    std::vector<std::string> limited = prefix;
    limited.insert(limited.end(), {"bash", "-c", "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\""});
    const mode_t mask = umask(0);
    umask(mask);

    enum class Outcome { replaced, inPlace, kept, incomplete };
    struct Case {
        std::string what;
        mode_t directoryMode;
        mode_t listMode;  // 0: no earlier list
        bool sizeLimit;
        Outcome outcome;
        std::string reason;  // of the failure, if any
    };
    const std::vector<Case> cases = {
        {"write-protected list", 0755, 0444, false, Outcome::kept, "Permission denied"},
        {"write-protected list, no new file", 0555, 0444, false, Outcome::kept, "Permission denied"},
        {"list written in place", 0555, 0666, false, Outcome::inPlace, ""},
        {"list written in place, failing", 0555, 0606, true, Outcome::incomplete, "File too large"},
        {"replaced list keeps its bits", 0755, 0604, false, Outcome::replaced, ""},
        {"replaced list keeps other bits", 0755, 0660, false, Outcome::replaced, ""},
        {"replacing list fails", 0755, 0644, true, Outcome::kept, "File too large"},
        {"new list", 0755, 0, false, Outcome::replaced, ""},
    };
    for (const Case& c : cases) {
        TempDir cwd;
        const std::string list = cwd.path() + "/DIRTOT.LST";
        const std::string other = elsewhere.path() + "/other-name";
        unlink(other.c_str());
        struct stat before{};
        if (c.listMode != 0) {
            writeFile(list, "earlier");
            ASSERT_EQ(chown(list.c_str(), user, user), 0);
            ASSERT_EQ(chmod(list.c_str(), c.listMode), 0);
            ASSERT_EQ(link(list.c_str(), other.c_str()), 0);
            ASSERT_EQ(stat(list.c_str(), &before), 0);
        }
        ASSERT_EQ(chown(cwd.path().c_str(), user, user), 0);
        ASSERT_EQ(chmod(cwd.path().c_str(), c.directoryMode), 0);

        const std::time_t started = std::time(nullptr);
        const auto result = runTool(args, cwd.path(), {"LANG=C.UTF-8"}, c.sizeLimit ? limited : prefix);
        const bool fails = !c.reason.empty();
        EXPECT_EQ(result.status, fails ? 1 : 0) << c.what;
        const std::string message = fails ? crlf("!! DIRTOT.LST を書き出せません: " + c.reason + "\n") : "";
        EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected) + message)) << c.what;
        EXPECT_EQ(result.err, "") << c.what;

        EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"}) << c.what;
        const std::string written = readFile(list);
        struct stat after{};
        ASSERT_EQ(stat(list.c_str(), &after), 0) << c.what;
        EXPECT_EQ(after.st_mode & 07777, c.listMode != 0 ? c.listMode : 0666 & ~mask) << c.what;
        switch (c.outcome) {
        case Outcome::kept:
            EXPECT_EQ(written, "earlier") << c.what;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
            break;
        case Outcome::replaced:
            EXPECT_TRUE(isListFile(written, started, args[0], args[1], expected)) << c.what;
            // A new file: other names of the earlier list keep what it held.
            if (c.listMode != 0) {
                EXPECT_NE(after.st_ino, before.st_ino) << c.what;
                EXPECT_EQ(readFile(other), "earlier") << c.what;
            }
            break;
        case Outcome::inPlace:
            EXPECT_TRUE(isListFile(written, started, args[0], args[1], expected)) << c.what;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
            break;
        case Outcome::incomplete: {
            // The earlier list is gone, and the new one holds what the limit let through.
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
            EXPECT_EQ(written.size(), 1024u) << c.what;
            bool begun = false;
            for (const auto& stamp : stampsSince(started))
                begun |= ("\r\n" + stamp + full).starts_with(written);
            EXPECT_TRUE(begun) << c.what << ": " << written;
            break;
        }
        }
    }
}

// Sets the inode flags of a directory (immutable, append-only), and clears
// them again when the test ends, however it ends, so that it can be removed.
class InodeFlags {
public:
    InodeFlags(const std::string& dir, int flags) : dir_(dir) {
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        set_ = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) close(fd);
    }
    ~InodeFlags() {
        if (!set_) return;
        const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int none = 0;
        if (fd >= 0) ioctl(fd, FS_IOC_SETFLAGS, &none);
        if (fd >= 0) close(fd);
    }
    InodeFlags(const InodeFlags&) = delete;
    InodeFlags& operator=(const InodeFlags&) = delete;
    bool set() const { return set_; }

private:
    std::string dir_;
    bool set_ = false;
};

// A directory that refuses new names, or refuses to let the temporary list
// replace the earlier one, for another reason than permission: the list is
// written in place where the earlier one may be written, and nothing else is
// left there.
TEST(HostileListFile, DirectoryThatKeepsItsNamesGetsTheListInPlace) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (geteuid() != 0) GTEST_SKIP() << "marking a directory immutable needs root";
    TempDir tree;
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
    makeLongTree(tree, 2, 50);
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const std::string refused = "!! DIRTOT.LST を書き出せません: Operation not permitted\n";
    struct Case {
        std::string what;
        int flags;           // of the current directory
        bool earlier;        // a writable DIRTOT.LST of root's is there, mode 0666
        bool sticky;         // the directory is sticky and writable by all; the tool runs as nobody
        bool written;        // else the run ends with the refusal, status 1
    };
    const std::vector<Case> cases = {
        {"immutable, an earlier list", FS_IMMUTABLE_FL, true, false, true},
        {"immutable, no list", FS_IMMUTABLE_FL, false, false, false},
        {"append-only, an earlier list", FS_APPEND_FL, true, false, true},
        {"append-only, no list", FS_APPEND_FL, false, false, true},
        {"sticky, another user's list", 0, true, true, true},
    };
    for (const Case& c : cases) {
        TempDir cwd;
        if (c.earlier) {
            writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
            ASSERT_EQ(chmod((cwd.path() + "/DIRTOT.LST").c_str(), 0666), 0);
        }
        if (c.sticky) {
            ASSERT_EQ(chmod(cwd.path().c_str(), 01777), 0);
        }
        const InodeFlags flags(cwd.path(), c.flags);
        if (c.flags != 0 && !flags.set()) {
            GTEST_SKIP() << "the file system keeps no inode flags here";
        }
        const std::time_t before = std::time(nullptr);
        const auto result = runTool(args, cwd.path(), {"LANG=C.UTF-8"}, c.sticky ? asNobody : std::vector<std::string>{});
        EXPECT_EQ(result.err, "") << c.what;
        if (c.written) {
            EXPECT_EQ(result.status, 0) << c.what;
            EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected))) << c.what;
            expectListFile(cwd.path(), before, args, expected);
        } else {
            EXPECT_EQ(result.status, 1) << c.what;
            EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected) + crlf(refused))) << c.what;
            EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{}) << c.what;
        }
    }
}

TEST(HostileListFile, DirectoryInItsPlaceStaysAsItWas) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    makeFile(tree.path() + "/f", 10);
    ASSERT_EQ(mkdir((cwd.path() + "/DIRTOT.LST").c_str(), 0755), 0);
    writeFile(cwd.path() + "/DIRTOT.LST/inside", "kept");
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const auto result = runTool({tree.drivePath(), "F"}, cwd.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, expectedScreen(expected) +
                              crlf("!! DIRTOT.LST を書き出せません: Is a directory\n"));
    EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"});
    EXPECT_EQ(directoryNames(cwd.path() + "/DIRTOT.LST"), std::vector<std::string>{"inside"});
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST/inside"), "kept");
}

TEST(HostileListFile, SymbolicLinkIsReplacedNotWrittenThrough) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd, shared;
    makeFile(tree.path() + "/f", 10);
    const std::string target = shared.path() + "/precious";
    writeFile(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), (cwd.path() + "/DIRTOT.LST").c_str()), 0);
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const std::time_t before = std::time(nullptr);
    const auto result = runTool({tree.drivePath(), "F"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected)));
    struct stat st;
    ASSERT_EQ(lstat((cwd.path() + "/DIRTOT.LST").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    expectListFile(cwd.path(), before, {tree.drivePath(), "F"}, expected);
    EXPECT_EQ(readFile(target), "precious");
    EXPECT_EQ(directoryNames(shared.path()), std::vector<std::string>{"precious"});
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
    std::string screen = screenHeader;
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

// The tool on trees that break tree walkers: depth under few descriptors, a
// small stack or little address space, paths of any length, permissions,
// links, huge and special files, and names of any bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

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
            makeFile(side, "g", 7);
            close(side);
            ++files;
        }
        const int next = makeDirectory(fd, "d");
        close(fd);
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
        EXPECT_TRUE(result.out.starts_with(crlf(header))) << result.out;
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
        const std::string shown = drivePathOf(t + "/" + link.name);
        ASSERT_TRUE(contains(expected.lines, fileLine(link.target.size(), shown))) << link.name;
    }
    expectFullListing(tree, cwd, expected);
}

TEST(HostileTree, SparseFilesOfFourGibibytesAndMore) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    const std::vector<std::uint64_t> sizes = {4294967296, 4294967297, 8589934592};
    for (std::size_t i = 0; i < sizes.size(); ++i)
        makeFile(tree.path() + "/sparse" + std::to_string(i), sizes[i], Fill::sparse);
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

}  // namespace
}  // namespace dirtot::e2e

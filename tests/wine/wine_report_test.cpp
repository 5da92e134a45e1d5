// The Windows build run by Wine on real trees: its usage, messages and
// statuses, and the reports it writes. Wine's code page is 932, so names
// come to the tool as Shift_JIS; its exit status is what the Linux shell sees
// of the Windows one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "wine/wine_checks.hpp"
#include "wine/wine_view.hpp"

namespace dirtot::wine {
namespace {

using e2e::usageUtf8;

// Names that differ only in case, that sort differently by case and by code,
// that end in a Shift_JIS byte 0x5C, that code page 932 cannot write, and
// links of every kind.
void makeSampleTree(const std::string& root) {
    for (const char* d : {"S", "S/U", "E", ".hidden", "表", "表/ソ", "说", "Abc"})
        mkdir((root + "/" + d).c_str(), 0755);
    writeFile(root + "/a.txt", std::string(100, 'a'));
    writeFile(root + "/B.txt", std::string(4097, 'B'));
    writeFile(root + "/b_", "b");
    writeFile(root + "/_u", "u");
    writeFile(root + "/ab", std::string(3, 'c'));
    writeFile(root + "/aB", std::string(4, 'c'));
    writeFile(root + "/S/b.dat", std::string(5000, 'b'));
    writeFile(root + "/S/U/c.bin", "");
    writeFile(root + "/S/exact", std::string(4096, 'e'));
    writeFile(root + "/.hidden/x", std::string(777, 'x'));
    writeFile(root + "/.dotfile", std::string(55, 'd'));
    writeFile(root + "/表/ソ/能", std::string(12, 'n'));
    writeFile(root + "/表/予定.txt", std::string(8000, 'y'));
    writeFile(root + "/说/inside", std::string(10, 'i'));
    writeFile(root + "/bad\xff", std::string(7, 'z'));
    symlink("..", (root + "/up").c_str());
    symlink("S", (root + "/link-to-S").c_str());
    symlink("S/b.dat", (root + "/link-to-b").c_str());
    symlink("nowhere", (root + "/dangling").c_str());
}

TEST(Windows, UsageIsShiftJisInEveryLocale) {
    TempDir cwd;
    for (const std::string locale : {"ja_JP.UTF-8", "C.UTF-8"}) {
        const auto result = runWindows({}, cwd.path(), wineEnvironment(locale));
        EXPECT_EQ(result.status, 0) << locale;
        EXPECT_EQ(result.out, crlf(shiftJis(usageUtf8))) << locale;
        EXPECT_EQ(result.err, "") << locale;
    }
}

TEST(Windows, MessagesAndStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;  // as the shell sees it: -1 is 0xFFFFFFFF, of which it keeps 255
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"data"}, 255, "!! PATH の指定はドライブ名から"},
        {{"Q:", "x"}, 255, "!! 存在しないドライブ"},
        {{"Z:" + std::string(798, 'x')}, 255, "!! PATH が長すぎます"},
        {{"Z:\\", "x"}, 1, "!! オプションが正しくない"},
        {{"Z:\\no\\such\\dirtot\\path", "F"}, 1, "  該当するファイルはありませんでした"},
        // '@' is the current drive, which exists, but "@:\" is no directory.
        {{"@:", "F"}, 1, "  該当するファイルはありませんでした"},
    };
    const char* prefix = std::getenv("WINEPREFIX");
    struct stat st;
    ASSERT_NE(lstat((std::string(prefix) + "/dosdevices/q:").c_str(), &st), 0) << "Wine maps Q:";
    TempDir cwd;
    for (const auto& c : cases) {
        const auto result = runWindows(c.args, cwd.path());
        EXPECT_EQ(result.status, c.status) << c.args[0];
        EXPECT_EQ(result.out, shiftJis(crlf(header) + c.message)) << c.args[0];
        EXPECT_EQ(result.err, "") << c.args[0];
    }
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), "");
}

TEST(Windows, ReportsTheLiveTreeInWindowsOrder) {
    TempDir tree, cwd;
    makeSampleTree(tree.path());
    const std::string root = zPath(tree.path());
    struct Case {
        std::string option;
        unsigned level;
    };
    for (const Case& c : std::vector<Case>{{"F", 99}, {"1", 1}, {"2", 2}}) {
        const auto expected = expectedReport(tree.path(), root, c.level);
        const std::time_t before = std::time(nullptr);
        const auto result = runWindows({root, c.option}, cwd.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, crlf(header + expected.lines));
        EXPECT_EQ(result.err, "");

        const std::string list = readFile(cwd.path() + "/DIRTOT.LST");
        EXPECT_TRUE(e2e::isListFile(list, before, root, c.option, expected)) << list;
    }
    // What the tree holds, as Windows names it, so that the model above is checked too.
    const std::string full = expectedReport(tree.path(), root, 99).lines;
    struct Line {
        std::string bytes;  // the byte column and the marker
        std::string path;   // the path and what follows it
    };
    for (const Line& line : std::vector<Line>{
             {"............8,012*(", root + "\\" + shiftJis("表") + " [2]\n"},
             {"               12+(", root + "\\" + shiftJis("表\\ソ\\能") + " \n"},
             {"...............10*(", root + "\\? [1]\n"},
             {"                7+(", root + "\\bad? \n"},
             {"                0+(", root + "\\up \n"},
             {"                0+(", root + "\\link-to-S \n"},
             {"            5,000+(", root + "\\link-to-b \n"},
         }) {
        const std::size_t end = full.find(") " + line.path);
        ASSERT_NE(end, std::string::npos) << line.path;
        const std::size_t start = full.rfind('\n', end) + 1;
        EXPECT_EQ(full.substr(start, line.bytes.size()), line.bytes) << line.path;
    }
    // Upper-cased, then exactly: '_' sorts after the letters, "aB" before "ab".
    EXPECT_LT(full.find("\\aB \n"), full.find("\\ab \n"));
    EXPECT_LT(full.find("\\ab \n"), full.find("\\Abc ["));
    EXPECT_LT(full.find("\\S ["), full.find("\\_u \n"));
    EXPECT_EQ(full.find("dangling"), std::string::npos);
}

TEST(Windows, SummaryLeavesTheListFileAlone) {
    TempDir tree, cwd;
    makeSampleTree(tree.path());
    writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 0);
    const auto result = runWindows({root, "0"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, shiftJis(crlf(header + "  [" + root + "] には " + e2e::grouped(expected.files) +
                                        " 個のファイルがあり､その総量は " + e2e::grouped(expected.bytes) +
                                        " バイトで､\n       占有空間は " +
                                        e2e::grouped(expected.kilobytes) + " ｋバイトです｡\n")));
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), "earlier");
}

TEST(Windows, SizesPastFourGiB) {
    TempDir tree, cwd;
    struct Sparse {
        std::string name;
        off_t size;
    };
    for (const Sparse& s : std::vector<Sparse>{{"big", 5368709120}, {"just-over", 4294967297}, {"just-under", 4294967295}}) {
        writeFile(tree.path() + "/" + s.name, "");
        ASSERT_EQ(truncate((tree.path() + "/" + s.name).c_str(), s.size), 0);
    }
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 99);
    ASSERT_NE(expected.lines.find("    5,368,709,120+("), std::string::npos);
    ASSERT_NE(expected.lines.find("    4,294,967,297+("), std::string::npos);
    const auto result = runWindows({root, "F"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, crlf(header + expected.lines));
}

TEST(Windows, PathsPastEveryPathLimit) {
    TempDir tree, cwd;
    // Names of 250 bytes, 24 deep: the paths pass MAX_PATH and the 4,096 bytes
    // of a Linux path, which Wine's own path lookups cannot go beyond. Then a
    // chain of 300 short names, each level holding its listing open.
    int fd = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 1; level <= 324; ++level) {
        const std::string name = level <= 24 ? std::string(250, static_cast<char>('a' + level % 26)) : "d";
        const int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(f, "0123456789", static_cast<std::size_t>(level % 7 + 1)), level % 7 + 1);
        close(f);
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(fd);
    const std::string root = zPath(tree.path());
    // F lists every level, and this tree goes over 300 deep.
    const auto expected = expectedReport(tree.path(), root, UINT_MAX);
    ASSERT_EQ(expected.files, 324u);
    const auto result = runWindows({root, "F"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, crlf(header + expected.lines));
}

TEST(Windows, DepthIsNotLimitedByTheStack) {
    TempDir tree, cwd;
    // 2,000 levels, a file every 100: the walk keeps its place on the heap,
    // whatever the stack the program was linked with.
    int fd = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 1; level <= 2000; ++level) {
        if (level % 100 == 0) {
            const int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
            ASSERT_EQ(write(f, "0123456789", static_cast<std::size_t>(level / 100 % 7 + 1)),
                      level / 100 % 7 + 1);
            close(f);
        }
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(fd);
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 1);
    ASSERT_EQ(expected.files, 20u);
    const auto result = runWindows({root, "1"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, crlf(header + expected.lines));
}

// DIRTOT_READERS changes how many threads read, never a byte of the report,
// the list or the status.
TEST(Windows, ReaderSettingChangesNoByte) {
    TempDir tree;
    for (int d = 0; d < 30; ++d) {
        const std::string dir = tree.path() + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        writeFile(dir + "/f", std::string(static_cast<std::size_t>(d), 'x'));
    }
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 99);
    const std::string list = listFile(root, "F", expected);
    for (const std::string value : {"", "1", "3", "64", "1000", "0", "x"}) {
        TempDir cwd;
        std::vector<std::string> env = wineEnvironment();
        if (!value.empty()) env.push_back("DIRTOT_READERS=" + value);
        const auto result = runWindows({root, "F"}, cwd.path(), env);
        EXPECT_EQ(result.status, 0) << value;
        EXPECT_EQ(result.out, crlf(header + expected.lines)) << value;
        EXPECT_TRUE(readFile(cwd.path() + "/DIRTOT.LST").ends_with(list)) << value;
    }
}

// Directories whose listings take many calls of the system's largest block,
// names up to the 255 UTF-16 units of a name, so that one entry after another
// is left for the next call. The walk reads a wide directory and, inside it,
// another, both in part at once; with more readers, others read them ahead.
TEST(Windows, WideDirectoriesListedOverManyCalls) {
    TempDir tree;
    // Names unique by their number: of `units` ASCII units, or of the number
    // and 80 double-byte Shift_JIS characters, 87 units in 247 bytes of UTF-8.
    const auto name = [](std::size_t k, std::size_t units) {
        std::string n = "n" + std::to_string(100000 + k);
        n.resize(units, static_cast<char>('a' + k % 26));
        return n;
    };
    const auto doubleByteName = [](std::size_t k) {
        std::string n = "n" + std::to_string(100000 + k);
        for (int c = 0; c < 80; ++c) n += "表";
        return n;
    };
    // What the system's listing of a directory of these names takes: each
    // entry 68 bytes and its name, on 8-byte bounds.
    const auto listingBytes = [](std::size_t units) { return (68 + 2 * units + 7) / 8 * 8; };
    struct Wide {
        std::string path;
        std::size_t files;
    };
    // First in the listing of the other.
    const std::string inner = tree.path() + "/wide/a" + std::string(249, 'w');
    ASSERT_EQ(mkdir((tree.path() + "/a").c_str(), 0755), 0);
    writeFile(tree.path() + "/a/f", "a");
    ASSERT_EQ(mkdir((tree.path() + "/wide").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree.path() + "/z").c_str(), 0755), 0);
    writeFile(tree.path() + "/z/f", "zz");
    for (const Wide& w : std::vector<Wide>{{tree.path() + "/wide", 4000}, {inner, 1500}}) {
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < w.files; ++k) {
            // 120 to 255 units, and one name in eight of double-byte characters.
            const bool doubleByte = k % 8 == 3;
            const std::size_t units = doubleByte ? 87 : 120 + k * 37 % 136;
            writeFile(w.path + "/" + (doubleByte ? doubleByteName(k) : name(k, units)),
                      std::string(k * 13 % 5000, 'x'));
            bytes += listingBytes(units);
        }
        ASSERT_GT(bytes, 8u * 65536) << w.path;
    }
    // Subdirectories among the names, some with files of their own.
    for (std::size_t k = 0; k < 40; ++k) {
        const std::string sub = tree.path() + "/wide/" + name(900000 + k * 97, 200 + k);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        if (k % 3 != 0) writeFile(sub + "/" + name(k, 255), std::string(k, 's'));
    }
    const std::string root = zPath(tree.path());
    const auto expected = expectedReport(tree.path(), root, 99);
    ASSERT_EQ(expected.files, 5528u);
    for (const std::string readers : {"1", "2", "64"}) {
        TempDir cwd;
        std::vector<std::string> env = wineEnvironment();
        env.push_back("DIRTOT_READERS=" + readers);
        const auto result = runWindows({root, "F"}, cwd.path(), env);
        EXPECT_EQ(result.status, 0) << readers;
        EXPECT_TRUE(result.out == crlf(header + expected.lines)) << readers;
        EXPECT_TRUE(readFile(cwd.path() + "/DIRTOT.LST").ends_with(listFile(root, "F", expected))) << readers;
    }
}

// Standard error that is a file has no console mode, so a walk that takes
// seconds (the tests' FUSE file system answers every request late) writes
// no progress line into it.
TEST(Windows, ProgressNeverReachesAFile) {
    TempDir source, target, cwd;
    std::string path = source.path();
    for (int d = 0; d < 8; ++d) {
        path += "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/f", std::string(static_cast<std::size_t>(d), 'x'));
    }
    const e2e::FuseMount mount("delay", source.path(), target.path(), "10000");
    if (!mount.mounted()) GTEST_SKIP() << e2e::FuseMount::skipReason();
    const std::string root = zPath(target.path());
    const auto expected = expectedReport(source.path(), root, 99);
    const auto start = std::chrono::steady_clock::now();
    const auto result = runWindows({root, "F"}, cwd.path());
    // Only a walk past the line's delay shows anything.
    ASSERT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, crlf(header + expected.lines));
}

TEST(Windows, RootRelativeToTheDrivesCurrentDirectory) {
    TempDir tree;
    makeSampleTree(tree.path());
    writeFile(tree.path() + "/DIRTOT.LST", std::string(1234, 'o'));
    const auto expected = expectedReport(tree.path(), "Z:.", 99);
    ASSERT_NE(expected.lines.find("            1,234+(             4k) Z:.\\DIRTOT.LST \n"), std::string::npos);
    const auto result = runWindows({"Z:.", "F"}, tree.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, crlf(header + expected.lines));
    EXPECT_TRUE(readFile(tree.path() + "/DIRTOT.LST").ends_with(crlf(expected.lines)));
}

}  // namespace
}  // namespace dirtot::wine

// The tool reading ahead on every processor against the same tool on one
// processor, where it reads alone: the same bytes, statuses and list files on
// trees of every kind, under few descriptors, past the list's capacity, on
// overlays, in wide directories, and whatever the reader setting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

const std::vector<std::string> oddNames = {
    "%s%n%x", "back\\slash", "new\nline", "sp ace", "\x95\x5c", "\x83\x5c\x94\x5c",
    "\xff\xfe\x80", std::string(200, 'L'), "tab\there",
};

// A tree of every kind of entry that a parallel read could get wrong: files,
// odd names, hidden names, empty and deep directories, links to directories
// and nowhere, directories that refuse listing or search, a directory of many
// entries, in an order the seed decides.
void buildRandom(int dir, int depth, std::mt19937& random, int& budget) {
    const int count = static_cast<int>(random() % 9) + (depth == 0 ? 6 : 0);
    for (int i = 0; i < count && budget > 0; ++i, --budget) {
        std::string name = "e" + std::to_string(i);
        if (random() % 4 == 0) name += oddNames[random() % oddNames.size()];
        switch (random() % 10) {
        case 0:
        case 1:
        case 2:
            if (depth < 5) {
                const int sub = makeDirectory(dir, name);
                buildRandom(sub, depth + 1, random, budget);
                close(sub);
                break;
            }
            [[fallthrough]];
        case 3:
            makeFile(dir, name, random() % 3 == 0 ? 0 : random() % 50000, Fill::sparse);
            break;
        case 4:
            close(makeDirectory(dir, name));
            break;
        case 5:
            symlinkat(random() % 2 ? ".." : "nowhere", dir, name.c_str());
            break;
        case 6: {
            // 0111 refuses listing, 0444 refuses search, to any user but root.
            const int sub = makeDirectory(dir, name);
            makeFile(sub, "inside", 1234, Fill::sparse);
            fchmod(sub, random() % 2 ? 0111 : 0444);
            close(sub);
            break;
        }
        case 7:
            makeFile(dir, "." + name, 77, Fill::sparse);
            break;
        default:
            makeFile(dir, name, 4096 * (random() % 3), Fill::sparse);
        }
    }
    if (depth == 1 && random() % 3 == 0) {
        const int many = makeDirectory(dir, "many");
        for (int i = 0; i < 2500; ++i)
            makeFile(many, "m" + std::to_string(i), static_cast<std::uint64_t>(i % 97), Fill::sparse);
        close(many);
    }
    if (depth == 1 && random() % 4 == 0) {
        int fd = dup(dir);
        for (int level = 1; level <= 300; ++level) {
            if (level % 50 == 0) makeFile(fd, "f", static_cast<std::uint64_t>(level), Fill::sparse);
            const int next = makeDirectory(fd, "chain");
            close(fd);
            fd = next;
        }
        close(fd);
    }
}

// The list file without its time stamp, which two runs may not share.
std::string listWithoutStamp(const std::string& cwd) {
    const std::string list = readFile(cwd + "/DIRTOT.LST");
    const std::size_t stampEnd = list.find("\r\n", 2);
    return stampEnd == std::string::npos ? list : list.substr(stampEnd);
}

struct Run {
    Result result;
    std::string list;
};

Run runIn(const std::vector<std::string>& args, const std::vector<std::string>& prefix, Limits limits) {
    TempDir cwd;
    if (geteuid() == 0 && chown(cwd.path().c_str(), nobody, nobody) != 0)
        throw std::runtime_error("cannot give the directory away");
    Run run{runTool(args, cwd.path(), {"LANG=C.UTF-8"}, prefix, limits), ""};
    run.list = listWithoutStamp(cwd.path());
    return run;
}

// Runs the tool on `tree` at each level, reading ahead with `limits`, and on
// one processor, and expects the same of both.
void expectSameAsOneProcessor(const TempDir& tree, Limits limits, const std::string& what) {
    // Root passes every permission check, so the runs are made as nobody then.
    std::vector<std::string> asUser;
    if (geteuid() == 0) asUser = asNobody;
    std::vector<std::string> alone = oneProcessor();
    alone.insert(alone.end(), asUser.begin(), asUser.end());
    for (const std::string level : {"0", "1", "3", "F"}) {
        const std::vector<std::string> args = {tree.drivePath(), level};
        const Run parallel = runIn(args, asUser, limits);
        const Run serial = runIn(args, alone, {});
        EXPECT_EQ(parallel.result.status, serial.result.status) << what << " at " << level;
        EXPECT_EQ(parallel.result.out, serial.result.out) << what << " at " << level;
        EXPECT_EQ(parallel.result.err, serial.result.err) << what << " at " << level;
        EXPECT_EQ(parallel.list, serial.list) << what << " at " << level;
    }
}

TEST(Parallel, SameReportAsOneProcessorOnRandomTrees) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (readsAlone()) GTEST_SKIP() << "the tool reads alone here";
    std::mt19937 random(2026);
    for (int seed = 0; seed < 4; ++seed) {
        TempDir tree;
        ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
        const int root = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int budget = 400;
        buildRandom(root, 0, random, budget);
        // Another file system inside, where root can mount one: listed as empty.
        close(makeDirectory(root, "mounted"));
        close(root);
        const Tmpfs inside(tree.path() + "/mounted");
        makeFile(AT_FDCWD, tree.path() + "/mounted/hidden-by-the-mount", 999, Fill::sparse);
        const std::string what = "tree " + std::to_string(seed);
        expectSameAsOneProcessor(tree, {}, what);
        expectSameAsOneProcessor(tree, {64, 0}, what + " under 64 descriptors");
        if (!typeChecksNeedDescriptors())
            expectSameAsOneProcessor(tree, {5, 0}, what + " with two descriptors free");
    }
}

TEST(Parallel, SameEndingPastTheListCapacity) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (readsAlone()) GTEST_SKIP() << "the tool reads alone here";
    TempDir tree, cwd, aloneCwd;
    // Some 5,000,000 bytes of file lines.
    const int root = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int d = 0; d < 100; ++d) {
        const int sub = makeDirectory(root, std::string(100, static_cast<char>('a' + d % 26)) + std::to_string(d));
        for (int f = 0; f < 150; ++f)
            makeFile(sub, std::string(100, 'f') + std::to_string(f), static_cast<std::uint64_t>(f * 31), Fill::sparse);
        close(sub);
    }
    close(root);
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const auto parallel = runTool(args, cwd.path());
    const auto serial = runTool(args, aloneCwd.path(), {"LANG=C.UTF-8"}, oneProcessor());
    ASSERT_EQ(serial.status, 1);
    ASSERT_NE(serial.out.find("!! over capa now "), std::string::npos);
    EXPECT_EQ(parallel.status, serial.status);
    EXPECT_EQ(parallel.out, serial.out);
    EXPECT_EQ(parallel.err, serial.err);
    EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{});
}

// On an overlay, over a directory or over a squashfs image, every directory
// is listed, whether its descriptor is kept or it has to be opened again, and
// whichever thread reads it.
TEST(Parallel, OverlayListsEveryDirectory) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir lower, images, squashed;
    const int root = open(lower.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int d = 0; d < 40; ++d) {
        const int dir = makeDirectory(root, "d" + std::to_string(d));
        const int sub = makeDirectory(dir, "s");
        makeFile(sub, "f", 5, Fill::sparse);
        close(sub);
        close(dir);
    }
    close(root);
    const Squashfs image(lower.path(), images.path() + "/lower.sqfs", squashed.path());
    if (!image.mounted()) std::cerr << "no squashfs image here: the overlay over one is left out\n";
    std::vector<std::string> lowers = {lower.path()};
    if (image.mounted()) lowers.push_back(squashed.path());
    for (const std::string& under : lowers) {
        TempDir scratch, merged, cwd;
        const Overlay overlay(under, scratch.path(), merged.path());
        if (!overlay.mounted()) GTEST_SKIP() << "cannot mount an overlay here";
        const std::string shown = merged.drivePath();
        const auto expected = expectedReport(merged.path(), shown, 9);
        ASSERT_EQ(expected.files, 40u);
        ASSERT_EQ(expected.bytes, 200u);
        struct Case {
            std::string what;
            std::vector<std::string> prefix;
            Limits limits;
        };
        const std::vector<Case> cases = {
            {"every processor", {}, {}},
            {"under 12 descriptors", {}, {12, 0}},
            {"one processor under 12 descriptors", oneProcessor(), {12, 0}},
        };
        for (const Case& c : cases) {
            if (c.limits.openFiles != 0 && typeChecksNeedDescriptors()) continue;
            for (int run = 0; run < 5; ++run) {
                const auto result = runTool({shown, "9"}, cwd.path(), {"LANG=C.UTF-8"}, c.prefix, c.limits);
                EXPECT_EQ(result.status, 0) << c.what << " over " << under;
                EXPECT_EQ(result.out, expectedScreen(expected)) << c.what << " over " << under;
            }
        }
    }
}

// A directory of thousands of entries fills many batches, the later ones
// larger, and readers share their sizing; subdirectories among them are
// found in every batch. The report is the live tree's on every way of reading.
TEST(Parallel, WideDirectoryReportedWholeInEveryBatch) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree;
    const int root = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int wide = makeDirectory(root, "wide");
    const std::string padding(60, 'n');
    for (int k = 0; k < 12000; ++k) {
        const std::string name = "f" + std::to_string(k) + padding;
        if (k % 1000 == 7) {
            const int sub = makeDirectory(wide, "d" + std::to_string(k));
            makeFile(sub, "inside", static_cast<std::uint64_t>(k), Fill::sparse);
            close(sub);
        } else {
            makeFile(wide, name, static_cast<std::uint64_t>(k % 5000), Fill::sparse);
        }
    }
    close(wide);
    close(root);
    for (const std::string level : {"1", "F"}) {
        const auto expected = expectedReport(tree.path(), tree.drivePath(), level == "F" ? everyLevel : 1);
        struct Case {
            std::string what;
            std::vector<std::string> prefix;
            std::vector<std::string> environment;
        };
        const std::vector<Case> cases = {
            {"every processor", {}, {}},
            {"one processor", oneProcessor(), {}},
            {"the walk alone", {}, {"DIRTOT_READERS=1"}},
        };
        for (const Case& c : cases) {
            TempDir cwd;
            std::vector<std::string> environment = {"LANG=C.UTF-8"};
            environment.insert(environment.end(), c.environment.begin(), c.environment.end());
            const auto run = runTool({tree.drivePath(), level}, cwd.path(), environment, c.prefix);
            EXPECT_EQ(run.status, 0) << c.what << " at " << level;
            EXPECT_EQ(run.out, expectedScreen(expected)) << c.what << " at " << level;
        }
    }
}

// DIRTOT_READERS changes how many threads read and nothing of what the
// tool writes: a number from 1 sets them, up to 64, and no more start; any
// other value leaves the choice to the tool.
TEST(Parallel, ReaderSettingChangesNoByte) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree;
    const int root = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int d = 0; d < 1000; ++d) {
        const int sub = makeDirectory(root, "d" + std::to_string(d));
        makeFile(sub, "f", static_cast<std::uint64_t>(d), Fill::sparse);
        close(makeDirectory(sub, "e"));
        close(sub);
    }
    close(root);
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const auto unset = runIn(args, oneProcessor(), {});
    ASSERT_EQ(unset.result.status, 0);
    rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // A quarter of the free descriptors holds two for each of 63 workers.
    const std::size_t ceiling = files.rlim_cur >= 1024 ? 63 : 0;
    struct Case {
        std::string value;
        std::optional<std::size_t> started;  // threads started beside the walk's; nothing: the tool's choice
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},  {"0", std::nullopt}, {"-3", std::nullopt}, {"many", std::nullopt},
        {"1", 0},            {"2", 1},            {"99999999999999999999", ceiling},
    };
    for (const Case& c : cases) {
        TempDir cwd, traceDir;
        const std::string trace = traceDir.path() + "/trace";
        // A fixed number of readers starts at once and never grows, so the
        // tracer, which slows every call, cannot change it.
        std::vector<std::string> prefix;
        if (c.started && straceRuns()) prefix = {"strace", "-f", "-qq", "-o", trace, "-e", "trace=clone,clone3"};
        const ThreadPeak threads;
        const auto result = runTool(args, cwd.path(),
                                    {"LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0", "DIRTOT_READERS=" + c.value}, prefix);
        EXPECT_EQ(result.status, 0) << c.value;
        EXPECT_EQ(result.out, unset.result.out) << c.value;
        EXPECT_EQ(result.err, unset.result.err) << c.value;
        EXPECT_EQ(listWithoutStamp(cwd.path()), unset.list) << c.value;
        if (!prefix.empty()) {
            std::istringstream lines(readFile(trace));
            std::size_t started = 0;
            for (std::string line; std::getline(lines, line);)
                if (line.find("clone") != std::string::npos && line.find("= -1") == std::string::npos) ++started;
            // The sanitizer starts its own once a second thread runs.
            EXPECT_EQ(started, *c.started + (*c.started > 0 ? sanitizerThreads() : 0)) << c.value;
        } else if (!c.started && !readsAlone()) {
            // Ignored: readers for the processors, as without it.
            EXPECT_GE(threads.peak(), 2u) << c.value;
        }
    }
}

}  // namespace
}  // namespace dirtot::e2e

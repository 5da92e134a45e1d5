// The tool reading ahead on every processor against the same tool on one
// processor, where it reads alone: the same bytes, statuses and list files on
// trees of every kind, under few descriptors, and past the list's capacity;
// and never more directory descriptors open than the bound.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

constexpr uid_t nobody = 65534;

// A tmpfs mounted for one test and detached when it ends.
class Tmpfs {
public:
    explicit Tmpfs(const std::string& target) : target_(target) {
        mounted_ = geteuid() == 0 && mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~Tmpfs() {
        if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

private:
    std::string target_;
    bool mounted_ = false;
};

void makeFile(int dir, const std::string& name, std::uint64_t size) {
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot make " + name);
    close(fd);
}

int makeDirectory(int dir, const std::string& name, mode_t mode = 0755) {
    if (mkdirat(dir, name.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + name);
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || (mode != 0755 && fchmod(fd, mode) != 0)) throw std::runtime_error("cannot open " + name);
    return fd;
}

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
            makeFile(dir, name, random() % 3 == 0 ? 0 : random() % 50000);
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
            makeFile(sub, "inside", 1234);
            fchmod(sub, random() % 2 ? 0111 : 0444);
            close(sub);
            break;
        }
        case 7:
            makeFile(dir, "." + name, 77);
            break;
        default:
            makeFile(dir, name, 4096 * (random() % 3));
        }
    }
    if (depth == 1 && random() % 3 == 0) {
        const int many = makeDirectory(dir, "many");
        for (int i = 0; i < 2500; ++i) makeFile(many, "m" + std::to_string(i), static_cast<std::uint64_t>(i % 97));
        close(many);
    }
    if (depth == 1 && random() % 4 == 0) {
        int fd = dup(dir);
        for (int level = 1; level <= 300; ++level) {
            if (level % 50 == 0) makeFile(fd, "f", static_cast<std::uint64_t>(level));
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
    if (geteuid() == 0) asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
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

bool readsAlone() { return std::getenv("DIRTOT_TEST_ONE_PROCESSOR") != nullptr || processorCount() < 2; }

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
        makeFile(AT_FDCWD, tree.path() + "/mounted/hidden-by-the-mount", 999);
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
            makeFile(sub, std::string(100, 'f') + std::to_string(f), static_cast<std::uint64_t>(f * 31));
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

// An overlay of a lower directory and an upper one on a tmpfs, mounted for
// one test and detached when it ends. Its listing gives other inode numbers
// than its directories have once opened, as in every container.
class Overlay {
public:
    Overlay(const std::string& lower, const std::string& scratch, const std::string& target)
        : upper_(scratch), target_(target) {
        if (geteuid() != 0 || mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=1m") != 0) return;
        upperMounted_ = true;
        mkdir((scratch + "/upper").c_str(), 0755);
        mkdir((scratch + "/work").c_str(), 0755);
        const std::string options =
            "lowerdir=" + lower + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
        mounted_ = mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0;
    }
    ~Overlay() {
        if (mounted_) umount2(target_.c_str(), MNT_DETACH);
        if (upperMounted_) umount2(upper_.c_str(), MNT_DETACH);
    }
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string upper_, target_;
    bool upperMounted_ = false;
    bool mounted_ = false;
};

// A squashfs image of `source`, mounted read-only at `target` while it lives,
// as the lower layer of a live system or a container image.
class Squashfs {
public:
    Squashfs(const std::string& source, const std::string& image, const std::string& target) : target_(target) {
        if (geteuid() != 0 || std::system("command -v mksquashfs >/dev/null") != 0) return;
        if (std::system(("mksquashfs '" + source + "' '" + image + "' -quiet -no-progress >/dev/null 2>&1").c_str()) != 0)
            return;
        mounted_ = std::system(("mount -o loop,ro '" + image + "' '" + target + "' >/dev/null 2>&1").c_str()) == 0;
    }
    ~Squashfs() {
        if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    }
    Squashfs(const Squashfs&) = delete;
    Squashfs& operator=(const Squashfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string target_;
    bool mounted_ = false;
};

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
        makeFile(sub, "f", 5);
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

// Whether strace can trace the tool here.
bool straceRuns() { return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0; }

// The calls in `calls` that a traced run made, one line each, as strace writes them.
std::string tracedCalls(const std::vector<std::string>& args, const std::string& cwd, const std::string& calls,
                        std::vector<std::string> prefix = {}, Limits limits = {}) {
    TempDir traceDir;
    const std::string file = traceDir.path() + "/trace";
    const std::vector<std::string> strace = {"strace", "-f", "-qq", "-s", "4096", "-o", file, "-e", "trace=" + calls};
    prefix.insert(prefix.end(), strace.begin(), strace.end());
    const auto run = runTool(args, cwd, {"LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0"}, prefix, limits);
    if (run.status != 0) throw std::runtime_error("the traced run failed");
    return readFile(file);
}

// The most directory descriptors a traced run held at once, and how many
// threads read directories.
struct Descriptors {
    std::size_t peak = 0;
    std::size_t readers = 0;
};

Descriptors directoryDescriptors(const std::vector<std::string>& args, const std::string& cwd,
                                 const std::vector<std::string>& prefix, Limits limits) {
    std::istringstream lines(tracedCalls(args, cwd, "openat,openat2,close,getdents64", prefix, limits));
    std::set<std::string> open, readers;
    // A call that another thread's interrupts shows as begun on one line and
    // resumed on a later one; it counts where it ends.
    std::map<std::string, std::string> begun;
    Descriptors seen;
    for (std::string line; std::getline(lines, line);) {
        const std::string thread = line.substr(0, line.find(' '));
        if (const std::size_t cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
            begun[thread] = line.substr(0, cut);
            continue;
        }
        if (const std::size_t resumed = line.find(" resumed>"); resumed != std::string::npos)
            line = begun[thread] + line.substr(resumed + 9);
        const std::size_t call = line.find_first_not_of("0123456789 ");
        const std::size_t result = line.rfind(") = ");
        if (call == std::string::npos || result == std::string::npos) continue;
        const std::string fd = line.substr(result + 4, line.find(' ', result + 4) - result - 4);
        if (line.compare(call, 11, "getdents64(") == 0) {
            readers.insert(line.substr(0, call));
        } else if (line.compare(call, 6, "close(") == 0) {
            open.erase(line.substr(call + 6, line.find(')', call) - call - 6));
        } else if (line.find("O_DIRECTORY") != std::string::npos && fd != "-1") {
            open.insert(fd);
            seen.peak = std::max(seen.peak, open.size());
        }
    }
    seen.readers = readers.size();
    return seen;
}

TEST(Parallel, DirectoryDescriptorsStayWithinTheBound) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (!straceRuns()) GTEST_SKIP() << "strace cannot run here";
    TempDir tree, cwd;
    // Wide near the top and deep along one branch, with entries beside the way down.
    const int root = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int d = 0; d < 40; ++d) {
        const int sub = makeDirectory(root, "w" + std::to_string(d));
        for (int s = 0; s < 20; ++s) {
            const int leaf = makeDirectory(sub, "s" + std::to_string(s));
            makeFile(leaf, "f", 10);
            close(leaf);
        }
        close(sub);
    }
    int fd = dup(root);
    for (int level = 0; level < 200; ++level) {
        close(makeDirectory(fd, "side"));
        const int next = makeDirectory(fd, "deep");
        close(fd);
        fd = next;
    }
    makeFile(fd, "bottom", 1);
    close(fd);
    close(root);
    struct Case {
        std::string what;
        std::vector<std::string> prefix;
        Limits limits;
        std::size_t readers;  // threads that read, where the descriptors decide; 0 where they do not
    };
    // Past the three standard descriptors: the walk alone with five free, a
    // worker beside it with six, as the README says.
    const std::vector<Case> cases = {
        {"every processor", {}, {}, 0},
        {"under 64 descriptors", {}, {64, 0}, 0},
        {"five descriptors free", {}, {8, 0}, 1},
        {"six descriptors free", {}, {9, 0}, 2},
        {"one processor", oneProcessor(), {}, 0},
    };
    for (const Case& c : cases) {
        if (c.limits.openFiles != 0 && c.limits.openFiles < 16 && typeChecksNeedDescriptors()) continue;
        const auto seen = directoryDescriptors({tree.drivePath(), "0"}, cwd.path(), c.prefix, c.limits);
        // At most a quarter of the free descriptors and at most 256, or 32
        // where that is more and as many are free, as the README says; past
        // the standard three, at most the limit less three are free.
        rlimit inherited;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &inherited), 0);
        const std::uint64_t free = (c.limits.openFiles != 0 ? c.limits.openFiles : inherited.rlim_cur) - 3;
        const std::uint64_t bound = std::max(std::min<std::uint64_t>(32, free + 1), std::min<std::uint64_t>(256, free / 4));
        EXPECT_LE(seen.peak, bound) << c.what;
        EXPECT_GT(seen.peak, 1u) << c.what;
        // The tracer slows every call as a slow drive would, so where the
        // descriptors leave room, readers start beyond the processors.
        if (c.readers != 0) {
            EXPECT_EQ(seen.readers, c.readers) << c.what;
        } else if (c.prefix.empty() && !readsAlone()) {
            EXPECT_GT(seen.readers, 1u) << c.what << ": no read-ahead";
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
            makeFile(sub, "inside", static_cast<std::uint64_t>(k));
            close(sub);
        } else {
            makeFile(wide, name, static_cast<std::uint64_t>(k % 5000));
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

// A directory every subdirectory of which has been opened is not needed again,
// so its descriptor is closed before those of directories still to be opened
// from. Here no more levels ever wait for a subdirectory than the walk keeps
// descriptors, so it never opens one again by its path from the root.
TEST(Parallel, DescriptorsNeededNoLongerAreClosedFirst) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (!straceRuns()) GTEST_SKIP() << "strace cannot run here";
    TempDir tree, cwd;
    // 24 levels, each beside the way down with ten directories of one file.
    int fd = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < 24; ++level) {
        for (int w = 0; w < 10; ++w) {
            const int side = makeDirectory(fd, "w" + std::to_string(w));
            makeFile(side, "g", 7);
            close(side);
        }
        const int next = makeDirectory(fd, "deep");
        close(fd);
        fd = next;
    }
    close(fd);
    for (const auto& [what, prefix] : {std::pair{"every processor", std::vector<std::string>{}},
                                       std::pair{"one processor", oneProcessor()}}) {
        const std::string calls = tracedCalls({tree.drivePath(), "0"}, cwd.path(), "openat2", prefix);
        EXPECT_EQ(calls.find("openat2("), std::string::npos) << what << "\n" << calls;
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
        makeFile(sub, "f", static_cast<std::uint64_t>(d));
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

// Names that begin with a dot are listed and passed over: no reader sizes
// one, opens one, or reads ahead what lies below one.
TEST(Parallel, NoReaderLooksAtAHiddenName) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (!straceRuns()) GTEST_SKIP() << "strace cannot run here";
    TempDir tree, cwd;
    const int root = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int d = 0; d < 30; ++d) {
        const int sub = makeDirectory(root, "d" + std::to_string(d));
        makeFile(sub, ".hiddenfile" + std::to_string(d), 7);
        makeFile(sub, "shown", 3);
        close(makeDirectory(sub, ".hiddendir" + std::to_string(d)));
        close(sub);
    }
    const int git = makeDirectory(root, ".git");
    makeFile(git, "config", 9);
    close(makeDirectory(git, "objects"));
    close(git);
    close(root);
    for (const auto& prefix : {std::vector<std::string>{}, oneProcessor()}) {
        const std::string trace =
            tracedCalls({tree.drivePath(), "F"}, cwd.path(), "openat,openat2,statx,newfstatat", prefix);
        EXPECT_NE(trace.find("\"shown\""), std::string::npos) << "the trace shows no sizing";
        EXPECT_EQ(trace.find("\".hidden"), std::string::npos) << trace.substr(0, 2000);
        EXPECT_EQ(trace.find("\".git"), std::string::npos);
        EXPECT_EQ(trace.find("objects"), std::string::npos);
    }
}

// A directory whose descriptor was closed for room is opened again by its
// path from a kept ancestor; when another directory has taken that path
// meanwhile, the other one is not listed in its place.
TEST(Parallel, DirectoryOpenedAgainMustBeTheOneListed) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (typeChecksNeedDescriptors()) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
    if (std::system("strace -qq -o /dev/null -e inject=openat2:delay_enter=1 true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot delay calls here";
    TempDir tree, cwd, aside, traces;
    // In a/b the directory listed first holds a chain of directories; the
    // one listed second holds a file.
    const int root = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int a = makeDirectory(root, "a");
    const int b = makeDirectory(a, "b");
    close(makeDirectory(b, "x"));
    close(makeDirectory(b, "y"));
    std::vector<std::string> order;
    DIR* listing = fdopendir(dup(b));
    while (const dirent* entry = readdir(listing))
        if (entry->d_name[0] != '.') order.emplace_back(entry->d_name);
    closedir(listing);
    ASSERT_EQ(order.size(), 2u);
    int chain = openat(b, order[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 4; ++i) {
        const int next = makeDirectory(chain, "e");
        close(chain);
        chain = next;
    }
    close(chain);
    const int late = openat(b, order[1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    makeFile(late, "kept", 5);
    close(late);
    close(b);
    close(a);
    close(root);
    // The other directory that takes the place of a/b while the tool is held
    // in the call that opens it again.
    const std::string other = aside.path() + "/b";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((other + "/" + order[1]).c_str(), 0755), 0);
    writeFile(other + "/" + order[1] + "/intruder", std::string(12345, 'x'));
    // With six descriptors the bound is three, the root's kept for good among
    // them: a/b's is closed to open the chain, so a/b is opened again from the
    // root before its second directory. The tool reads alone, and its first
    // openat2 is held for two seconds, in which the exchange is done.
    std::thread swap([&] {
        for (int step = 0; step < 20000; ++step) {
            const pid_t tool = toolIn(cwd.path());
            if (tool > 0 && readFile("/proc/" + std::to_string(tool) + "/syscall")
                                .starts_with(std::to_string(SYS_openat2) + " ")) {
                renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, (tree.path() + "/a/b").c_str(), RENAME_EXCHANGE);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::string trace = traces.path() + "/trace";
    std::vector<std::string> prefix = oneProcessor();
    const std::vector<std::string> strace = {"strace", "-qq", "-o", trace, "-e", "trace=openat,openat2",
                                             "-e", "inject=openat2:delay_enter=2000000:when=1"};
    prefix.insert(prefix.end(), strace.begin(), strace.end());
    const auto run = runTool({tree.drivePath(), "F"}, cwd.path(), {"LANG=C.UTF-8"}, prefix, {6, 0});
    swap.join();
    const std::string calls = readFile(trace);
    const std::size_t again = calls.find("openat2(");
    ASSERT_NE(again, std::string::npos) << calls;
    // The first openat2 opens a/b again.
    EXPECT_NE(calls.substr(again, calls.find('\n', again) - again).find("\"a/b\""), std::string::npos) << calls;
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("\\a\\b\\" + order[0] + "\\e\\e\\e\\e"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("intruder"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("12,345"), std::string::npos) << run.out;
}

// A directory moved out of the tree while the walk is below it: what moved
// may be lost, but the directories beside it, and every ancestor's rest, are
// walked as they are.
TEST(Parallel, DirectoryMovedOutLosesOnlyWhatMoved) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (std::system("strace -qq -o /dev/null -e inject=openat2:delay_enter=1 true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot delay calls here";
    TempDir tree, cwd, aside;
    // deep/L00/…/L79, with directories w0…w9 beside the way down, each
    // holding a file g: more levels with siblings still to open than the
    // descriptors kept, so that the walk must open some of them again.
    const int root = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = makeDirectory(root, "deep");
    std::string moved;
    std::vector<std::string> kept;
    std::string path = tree.drivePath() + "\\deep";
    for (int level = 0; level < 80; ++level) {
        char name[8];
        std::snprintf(name, sizeof name, "L%02d", level);
        for (int w = 0; w < 10; ++w) {
            const int side = makeDirectory(fd, "w" + std::to_string(w));
            makeFile(side, "g", 7);
            close(side);
            if (level <= 5) kept.push_back(path + "\\w" + std::to_string(w) + "\\g ");
        }
        const int next = makeDirectory(fd, name);
        close(fd);
        fd = next;
        path += std::string("\\") + name;
        if (level == 5) moved = path;
    }
    close(fd);
    close(root);
    // L05 leaves the tree while the tool is held in its first openat2, which
    // opens an ancestor far below L05 again as the walk climbs back.
    std::string from = tree.path() + "/deep";
    for (int level = 0; level <= 5; ++level) {
        char name[8];
        std::snprintf(name, sizeof name, "/L%02d", level);
        from += name;
    }
    std::thread move([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::rename(from.c_str(), (aside.path() + "/L05").c_str());
    });
    TempDir traceDir;
    const std::string trace = traceDir.path() + "/trace";
    std::vector<std::string> prefix = oneProcessor();
    const std::vector<std::string> strace = {"strace", "-qq", "-o", trace, "-e", "trace=openat2", "-e",
                                             "inject=openat2:delay_enter=4000000:when=1"};
    prefix.insert(prefix.end(), strace.begin(), strace.end());
    // The walk reads alone, and keeps 32 descriptors, fewer than the tree is deep.
    const auto run = runTool({tree.drivePath(), "F"}, cwd.path(),
                             {"LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0", "DIRTOT_READERS=1"}, prefix, {64, 0});
    move.join();
    ASSERT_EQ(access((aside.path() + "/L05").c_str(), F_OK), 0) << "the directory was not moved";
    // The walk opened an ancestor below L05 again after the move, and found it gone.
    const std::string calls = readFile(trace);
    EXPECT_NE(calls.find("L04/L05/L06"), std::string::npos) << calls;
    EXPECT_NE(calls.find("ENOENT"), std::string::npos) << calls;
    EXPECT_EQ(run.status, 0);
    // The siblings of L05, in L04, and every level above are all there.
    for (const std::string& line : kept) EXPECT_NE(run.out.find(line), std::string::npos) << line;
    EXPECT_NE(run.out.find(moved + "\\L06\\L07"), std::string::npos) << "the walk was not below L05";
}

}  // namespace
}  // namespace dirtot::e2e

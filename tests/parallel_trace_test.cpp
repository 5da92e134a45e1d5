// The tool reading ahead, as strace sees its calls: never more directory
// descriptors open than the bound, those needed no longer closed first, no
// hidden name looked at, and directories that move or are swapped while it
// reads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

// The calls in `calls` that a traced run made, one line each, as strace writes them.
std::string tracedCalls(const std::vector<std::string>& args, const std::string& cwd, const std::string& calls,
                        std::vector<std::string> prefix = {}, Limits limits = {}) {
    TempDir traceDir;
    const std::string file = traceDir.path() + "/trace";
    const std::vector<std::string> strace = {"strace", "-f", "-qq", "-s", "4096", "-o", file, "-e", "trace=" + calls};
    prefix.insert(prefix.end(), strace.begin(), strace.end());
    const auto run = runTool(args, cwd, tracedEnvironment, prefix, limits);
    if (run.status != 0) throw std::runtime_error("the traced run failed");
    return readFile(file);
}

// Which openat2 call of a run that reads on one thread, counted from 1, is
// the first that opens a directory again, beneath the ancestor that kept its
// descriptor; 0 when none is. The same run makes the same calls again.
std::size_t firstOpenedAgain(const std::vector<std::string>& args, const std::string& cwd,
                             const std::vector<std::string>& env, std::vector<std::string> prefix, Limits limits) {
    TempDir traceDir;
    const std::string file = traceDir.path() + "/trace";
    const std::vector<std::string> strace = {"strace", "-qq", "-s", "4096", "-o", file, "-e", "trace=openat2"};
    prefix.insert(prefix.end(), strace.begin(), strace.end());
    runTool(args, cwd, env, prefix, limits);
    std::istringstream lines(readFile(file));
    std::size_t call = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("openat2(")) continue;
        ++call;
        if (line.find("RESOLVE_BENEATH") != std::string::npos) return call;
    }
    return 0;
}

// Whether the tool whose current directory is `cwd` is held in an openat2
// call: seen in it five times, a tenth of a second apart. A call that is not
// held can be seen twice on a loaded machine, where strace is slow to let it
// go; none lasts the better part of a second.
bool heldInOpenat2(const std::string& cwd) {
    for (int look = 0; look < 5; ++look) {
        if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const pid_t tool = toolIn(cwd);
        if (tool <= 0 ||
            !readFile("/proc/" + std::to_string(tool) + "/syscall").starts_with(std::to_string(SYS_openat2) + " "))
            return false;
    }
    return true;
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
            makeFile(leaf, "f", 10, Fill::sparse);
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
    makeFile(fd, "bottom", 1, Fill::sparse);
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
            makeFile(side, "g", 7, Fill::sparse);
            close(side);
        }
        const int next = makeDirectory(fd, "deep");
        close(fd);
        fd = next;
    }
    close(fd);
    for (const auto& [what, prefix] : {std::pair{"every processor", std::vector<std::string>{}},
                                       std::pair{"one processor", oneProcessor()}}) {
        // A directory opened again is opened beneath the ancestor that kept its descriptor.
        const std::string calls = tracedCalls({tree.drivePath(), "0"}, cwd.path(), "openat2", prefix);
        EXPECT_NE(calls.find("openat2("), std::string::npos) << what;
        EXPECT_EQ(calls.find("RESOLVE_BENEATH"), std::string::npos) << what << "\n" << calls;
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
        makeFile(sub, ".hiddenfile" + std::to_string(d), 7, Fill::sparse);
        makeFile(sub, "shown", 3, Fill::sparse);
        close(makeDirectory(sub, ".hiddendir" + std::to_string(d)));
        close(sub);
    }
    const int git = makeDirectory(root, ".git");
    makeFile(git, "config", 9, Fill::sparse);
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
    if (!straceRuns("-e inject=openat2:delay_enter=1"))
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
    makeFile(late, "kept", 5, Fill::sparse);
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
    // root before its second directory. The tool reads alone, and the call
    // that opens a/b again is held for two seconds, in which the exchange is done.
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const std::size_t again = firstOpenedAgain(args, cwd.path(), {"LANG=C.UTF-8"}, oneProcessor(), {6, 0});
    ASSERT_GT(again, 0u) << "the walk opened no directory again";
    std::thread swap([&] {
        for (int step = 0; step < 20000; ++step) {
            if (heldInOpenat2(cwd.path())) {
                renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, (tree.path() + "/a/b").c_str(), RENAME_EXCHANGE);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::string trace = traces.path() + "/trace";
    std::vector<std::string> prefix = oneProcessor();
    const std::vector<std::string> strace = {"strace", "-qq", "-o", trace, "-e", "trace=openat2", "-e",
                                             "inject=openat2:delay_enter=2000000:when=" + std::to_string(again)};
    prefix.insert(prefix.end(), strace.begin(), strace.end());
    const auto run = runTool(args, cwd.path(), {"LANG=C.UTF-8"}, prefix, {6, 0});
    swap.join();
    const std::string calls = readFile(trace);
    const std::size_t beneath = calls.find("RESOLVE_BENEATH");
    ASSERT_NE(beneath, std::string::npos) << calls;
    // The first directory opened again is a/b.
    const std::size_t line = calls.rfind('\n', beneath) + 1;
    EXPECT_NE(calls.substr(line, beneath - line).find("\"a/b\""), std::string::npos) << calls;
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
    if (!straceRuns("-e inject=openat2:delay_enter=1"))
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
            makeFile(side, "g", 7, Fill::sparse);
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
    // L05 leaves the tree while the tool is held in the first call that
    // opens a directory again, an ancestor far below L05, as the walk climbs back.
    std::string from = tree.path() + "/deep";
    for (int level = 0; level <= 5; ++level) {
        char name[8];
        std::snprintf(name, sizeof name, "/L%02d", level);
        from += name;
    }
    // The walk reads alone, and keeps 32 descriptors, fewer than the tree is deep.
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const std::vector<std::string> env = {"LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0", "DIRTOT_READERS=1"};
    const std::size_t again = firstOpenedAgain(args, cwd.path(), env, oneProcessor(), {64, 0});
    ASSERT_GT(again, 0u) << "the walk opened no directory again";
    std::thread move([&] {
        for (int step = 0; step < 20000 && !heldInOpenat2(cwd.path()); ++step)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::rename(from.c_str(), (aside.path() + "/L05").c_str());
    });
    TempDir traceDir;
    const std::string trace = traceDir.path() + "/trace";
    std::vector<std::string> prefix = oneProcessor();
    const std::vector<std::string> strace = {"strace", "-qq", "-o", trace, "-e", "trace=openat2", "-e",
                                             "inject=openat2:delay_enter=4000000:when=" + std::to_string(again)};
    prefix.insert(prefix.end(), strace.begin(), strace.end());
    const auto run = runTool(args, cwd.path(), env, prefix, {64, 0});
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

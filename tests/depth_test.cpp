// The tool on trees far deeper than any call stack or descriptor table holds:
// a chain of directories one inside the other, walked under a small stack and
// few descriptors, and a tree deeper than any fixed display level.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

// What the report of a chain needs to know of one file in it, as the live
// tree gave it when it was made.
struct ChainFile {
    std::size_t level;  // the directory of the chain that holds it, 1 the shallowest
    std::uint64_t size;
    bool beforeSubdirectory;  // the listing yields it before the next "d"
};

// A chain of `levels` directories "d", one inside the other, below `root`,
// with a file "f" in every `every`-th and a file "bottom" in the deepest.
// Each directory is made relative to its parent's descriptor, so no path
// limit applies, and only two descriptors are held at a time.
struct Chain {
    std::size_t levels = 0;
    std::vector<ChainFile> files;  // from the shallowest down, the bottom file last
};

int openDirectory(int parent, const char* name) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("cannot open ") + name);
    return fd;
}

// The first name other than "." and ".." that the directory yields.
std::string firstName(int dir) {
    DIR* listing = fdopendir(dup(dir));
    if (listing == nullptr) throw std::runtime_error("cannot list a directory");
    std::string first;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        first = entry->d_name;
        break;
    }
    closedir(listing);
    return first;
}

Chain makeChain(const std::string& root, std::size_t levels, std::size_t every) {
    Chain chain;
    chain.levels = levels;
    if (mkdirat(AT_FDCWD, (root + "/d").c_str(), 0755) != 0) throw std::runtime_error("mkdir");
    int fd = openDirectory(AT_FDCWD, (root + "/d").c_str());
    for (std::size_t level = 1; level <= levels; ++level) {
        const bool last = level == levels;
        if (level % every == 0 && !last) {
            const std::uint64_t size = makeFile(fd, "f", level / every % 7 + 1);
            chain.files.push_back({level, size, true});
        }
        if (!last && mkdirat(fd, "d", 0755) != 0) throw std::runtime_error("mkdir");
        if (!chain.files.empty() && chain.files.back().level == level)
            chain.files.back().beforeSubdirectory = firstName(fd) == "f";
        if (last) {
            chain.files.push_back({level, makeFile(fd, "bottom", 3), true});
            close(fd);
            break;
        }
        const int next = openDirectory(fd, "d");
        close(fd);
        fd = next;
    }
    return chain;
}

// Pieces of the report as the tool emits them, two to a line, line feeds
// unconverted. Deep in a long chain each line holds a path of hundreds of
// kilobytes, so pieces are kept only until they pass what the list can hold.
class ChainReport {
public:
    ChainReport(const Chain& chain, const std::string& shown, unsigned displayLevel)
        : cluster_(driveClusterBytes()), shown_(shown) {
        // Files and clusters below each directory of the chain.
        std::vector<std::uint64_t> files(chain.levels + 2), bytes(chain.levels + 2),
            clusters(chain.levels + 2);
        for (const ChainFile& f : chain.files) {
            for (std::size_t level = 0; level <= f.level; ++level) {
                files[level] += 1;
                bytes[level] += f.size;
                clusters[level] += clustersOf(f.size, cluster_);
            }
        }
        // A file in directory k of the chain lies at level k + 1 of the report,
        // directory k itself at level k.
        const auto listed = [&](std::size_t level) { return displayLevel >= level; };
        const auto fileName = [&](const ChainFile& f) {
            return f.level == chain.levels ? "bottom" : "f";
        };
        for (const ChainFile& f : chain.files)
            if (f.beforeSubdirectory && listed(f.level + 1))
                addFile(f.size, f.level, fileName(f));
        for (std::size_t level = chain.levels; level >= 1; --level) {
            if (level + 1 <= chain.levels) {
                for (const ChainFile& f : chain.files)
                    if (f.level == level && !f.beforeSubdirectory && listed(level + 1))
                        addFile(f.size, level, fileName(f));
            }
            if (listed(level) && !full())
                add(column(e2e::grouped(bytes[level]), 17, '.') + (level == 1 ? "*" : " "),
                    "(" + kilo(clusters[level], cluster_) + "k) " + pathOf(level) + " [" +
                        std::to_string(files[level]) + "]\n");
        }
        if (!full()) add("\n" + column(e2e::grouped(bytes[0]), 17, ' ') + "#",
            "(" + kilo(clusters[0], cluster_) + "k) " + shown + " [" + std::to_string(files[0]) +
                (files[0] > 1 ? " files]\n" : " file]\n"));
        summary.files = files[0];
        summary.bytes = bytes[0];
        summary.kilobytes = clusters[0] * cluster_ / 1000;
        for (const std::string& piece : pieces) summary.lines += piece;
    }

    std::vector<std::string> pieces;
    Expected summary;

private:
    // The path of directory `level` of the chain; the root at 0.
    std::string pathOf(std::size_t level) const {
        std::string path = shown_;
        for (std::size_t k = 0; k < level; ++k) path += "\\d";
        return path;
    }
    bool full() const { return kept_ > 4'100'000; }
    void addFile(std::uint64_t size, std::size_t level, const char* name) {
        if (full()) return;
        add(column(e2e::grouped(size), 17, ' ') + "+",
            "(" + kilo(clustersOf(size, cluster_), cluster_) + "k) " + pathOf(level) + "\\" + name +
                " \n");
    }
    void add(std::string first, std::string second) {
        kept_ += first.size() + second.size();
        pieces.push_back(std::move(first));
        pieces.push_back(std::move(second));
    }
    std::uint64_t cluster_;
    std::string shown_;
    std::uint64_t kept_ = 0;
};

// The screen output of a run whose report passes the list's 4,000,000 bytes:
// every piece up to the one that does not fit, then the message with the
// length the list had before it.
std::string screenPastCapacity(const std::string& base, const std::string& option,
                               const std::vector<std::string>& pieces) {
    std::uint64_t length = listHeader(base, option).size();
    std::string screen = header;
    for (const std::string& piece : pieces) {
        screen += piece;
        if (length + piece.size() > 4'000'000)
            return crlf(screen) + "!! over capa now " + std::to_string(length) + "\r\n";
        length += piece.size();
    }
    throw std::logic_error("the report fits the list");
}

// Levels of the long chain: made in a few seconds, walked in about two each
// time, removed in some twenty.
constexpr std::size_t chainLevels = 100'000;

TEST(Depth, ChainOfAHundredThousandLevelsUnderASmallStackAndFewDescriptors) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    const Chain chain = makeChain(tree.path(), chainLevels, 10'000);
    const std::string shown = tree.drivePath();
    const std::string earlier = "an earlier list\r\n";
    writeFile(cwd.path() + "/DIRTOT.LST", earlier);
    const Limits limits{64, 1024 * 1024};

    const auto summary = runTool({shown, "0"}, cwd.path(), {"LANG=C.UTF-8"}, {}, limits);
    EXPECT_EQ(summary.status, 0);
    EXPECT_EQ(summary.out, expectedSummary(shown, ChainReport(chain, shown, 0).summary));
    EXPECT_EQ(summary.err, "");

    const ChainReport levelOne(chain, shown, 1);
    const std::time_t before = std::time(nullptr);
    const auto listing = runTool({shown, "1"}, cwd.path(), {"LANG=C.UTF-8"}, {}, limits);
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out, expectedScreen(levelOne.summary));
    EXPECT_EQ(listing.err, "");
    EXPECT_TRUE(isListFile(readFile(cwd.path() + "/DIRTOT.LST"), before, shown, "1",
                           levelOne.summary));

    // Level F to a file: the deepest lines alone pass the list's capacity.
    writeFile(cwd.path() + "/DIRTOT.LST", earlier);
    const ChainReport every(chain, shown, UINT_MAX);
    const std::string out = cwd.path() + "/screen";
    const auto toFile = runTool({shown, "F"}, cwd.path(), {"LANG=C.UTF-8"},
                                {"/bin/sh", "-c", "exec \"$0\" \"$@\" >'" + out + "'"}, limits);
    EXPECT_EQ(toFile.status, 1);
    EXPECT_EQ(toFile.err, "");
    const std::string screen = readFile(out);
    const std::string expected = screenPastCapacity(shown, "F", every.pieces);
    EXPECT_EQ(screen.size(), expected.size());
    EXPECT_TRUE(screen == expected) << "the screen differs from the expected report";
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), earlier);
}

TEST(Depth, FListsATreeDeeperThanAnyFixedLevel) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    const Chain chain = makeChain(tree.path(), 105, 20);
    const std::string shown = tree.drivePath();
    const ChainReport every(chain, shown, UINT_MAX);
    // The model of the live tree agrees, and every level is there.
    const Expected model = expectedReport(tree.path(), shown, UINT_MAX);
    ASSERT_EQ(model.lines, every.summary.lines);
    std::string deepest = shown;
    for (int level = 1; level <= 105; ++level) deepest += "\\d";
    ASSERT_NE(model.lines.find(deepest + "\\bottom \n"), std::string::npos);
    ASSERT_NE(model.lines.find(") " + deepest + " [1]\n"), std::string::npos);

    const std::time_t before = std::time(nullptr);
    const auto result = runTool({shown, "F"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expectedScreen(every.summary));
    EXPECT_TRUE(isListFile(readFile(cwd.path() + "/DIRTOT.LST"), before, shown, "F", every.summary));
}

// The most directory descriptors the run held at once, from a trace of its
// opens and closes.
std::size_t peakDirectoryDescriptors(const std::string& trace) {
    std::set<int> open;
    std::size_t peak = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t result = line.rfind(" = ");
        if (result == std::string::npos) continue;
        const int value = std::atoi(line.c_str() + result + 3);
        if ((line.find("openat(") != std::string::npos || line.find("openat2(") != std::string::npos) &&
            line.find("O_DIRECTORY") != std::string::npos &&
            value >= 0) {
            open.insert(value);
            peak = std::max(peak, open.size());
        } else if (const std::size_t at = line.find("close("); at != std::string::npos && value == 0) {
            open.erase(std::atoi(line.c_str() + at + 6));
        }
    }
    return peak;
}

// Where readers start beside the walk, a quarter of the free descriptors and
// at most 256 hold listings; where the walk starts alone, 32 where as many
// are free, until readers are added, as the tracer's slow calls make them,
// when it becomes the same room. The chain is deeper than either, so every
// one is used.
TEST(Depth, ListingsHoldAsManyDescriptorsAsTheReadersNeed) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (!straceRuns()) GTEST_SKIP() << "strace cannot trace here";
    TempDir tree, cwd, traceDir;
    const Chain chain = makeChain(tree.path(), 300, 10);
    const std::string shown = tree.drivePath();
    const std::string trace = traceDir.path() + "/trace";
    struct Case {
        std::uint64_t openFiles;
        std::string readers;
        std::size_t least, most;  // of the peak
    };
    const std::size_t startingAlone = readsAlone() ? 32 : 256;
    for (const Case& c : std::vector<Case>{{64, "", 32, 32},
                                           {2048, "", startingAlone, 256},
                                           {2048, "1", 32, 32},
                                           {2048, "64", 256, 256},
                                           {64, "64", 32, 32},
                                           {1024, "64", 255, 255}}) {
        const auto result = runTool({shown, "1"}, cwd.path(),
                                    {"LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0", "DIRTOT_READERS=" + c.readers},
                                    {"strace", "-f", "-qq", "-o", trace, "-e", "trace=openat,openat2,close"}, {c.openFiles, 0});
        EXPECT_EQ(result.status, 0) << c.openFiles;
        EXPECT_EQ(result.out, expectedScreen(ChainReport(chain, shown, 1).summary)) << c.openFiles;
        const std::size_t peak = peakDirectoryDescriptors(readFile(trace));
        EXPECT_GE(peak, c.least) << c.openFiles;
        EXPECT_LE(peak, c.most) << c.openFiles;
    }
}

}  // namespace
}  // namespace dirtot::e2e

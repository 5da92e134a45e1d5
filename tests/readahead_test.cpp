#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/readers.hpp"
#include "support/harness.hpp"

namespace dirtot {
namespace {

using platform::directory;
using platform::file;
using platform::Node;
using platform::ReadAheadPlan;
using testing::driveC;
using testing::runTool;

// A tree of every kind of entry the walk meets: files of odd sizes, empty
// and deep directories, hidden names, directories that refuse listing, and
// one directory of many entries, in an order the seed decides.
Node randomTree(std::mt19937& random, int depth, int& budget) {
    std::vector<Node> children;
    const int count = static_cast<int>(random() % 7) + (depth == 0 ? 3 : 0);
    for (int i = 0; i < count && budget > 0; ++i, --budget) {
        const std::string name = "n" + std::to_string(i) + (random() % 5 == 0 ? "\x95\x5c" : "");
        switch (random() % 8) {
        case 0:
        case 1:
            if (depth < 6) {
                children.push_back(randomTree(random, depth + 1, budget));
                children.back().name = name;
                break;
            }
            [[fallthrough]];
        case 2:
            children.push_back(file(name, random() % 3 == 0 ? 0 : random() % 100000));
            break;
        case 3: {
            // It counts as a file of the size the platform gives it.
            Node locked = directory(name, {file("unseen", 5)});
            locked.listable = false;
            locked.size = random() % 1000;
            children.push_back(std::move(locked));
            break;
        }
        case 4:
            children.push_back(random() % 2 ? file("." + name, 7) : directory("." + name, {file("x", 9)}));
            break;
        case 5:
            children.push_back(directory(name, {}));
            break;
        default:
            children.push_back(file(name, 4096 * (random() % 4)));
        }
    }
    if (depth == 1 && random() % 4 == 0) {
        std::vector<Node> many;
        for (int i = 0; i < 300; ++i) many.push_back(file("m" + std::to_string(i), static_cast<std::uint64_t>(i)));
        children.push_back(directory("many", std::move(many)));
    }
    return directory("", std::move(children));
}

Node deepChain(int levels) {
    Node tree = file("bottom", 1);
    for (int level = levels; level >= 1; --level)
        tree = directory("d", {file("f", static_cast<std::uint64_t>(level)), std::move(tree),
                               directory("side", {file("g", 2)})});
    return tree;
}

// Runs the tool on `tree` as C:\T; a run not ended by the list's capacity closes every listing.
testing::Outcome runOn(const Node& tree, const std::string& option,
                       const std::optional<ReadAheadPlan>& plan) {
    auto os = driveC();
    os.roots["C:\\T"] = tree;
    os.readAhead = plan;
    auto out = runTool(os, {"C:\\T", option});
    if (out.screen.find("!! over capa now ") == std::string::npos) {
        EXPECT_EQ(os.openListings, 0) << option;
    }
    return out;
}

void expectSerialReport(const Node& tree, const ReadAheadPlan& plan, const std::string& what) {
    for (const std::string option : {"0", "1", "3", "F"}) {
        const auto serial = runOn(tree, option, std::nullopt);
        const auto ahead = runOn(tree, option, plan);
        EXPECT_EQ(ahead.status, serial.status) << what << " at " << option;
        EXPECT_EQ(ahead.screen, serial.screen) << what << " at " << option;
        EXPECT_EQ(ahead.list, serial.list) << what << " at " << option;
    }
}

TEST(Readahead, EveryWayOfReadingGivesTheSerialReport) {
    struct Case {
        std::string what;
        ReadAheadPlan plan;
    };
    const std::vector<Case> cases = {
        {"the walk alone, three entries a read", {0, 4 << 20, 3, 1, {}}},
        {"the walk alone, each directory read to its end first", {0, 4 << 20, 2, 0, {}}},
        {"one worker, one entry a read", {1, 4 << 20, 1, 1, {}}},
        {"three workers, over the budget", {3, 1, 2, 1, {}}},
        {"seven workers, a small budget", {7, 4096, 3, 0, {}}},
        {"fifteen workers, large reads", {15, 4 << 20, 64, 1, {}}},
    };
    std::mt19937 random(5);
    for (int seed = 0; seed < 6; ++seed) {
        int entries = 1500;
        const Node tree = randomTree(random, 0, entries);
        for (const auto& c : cases) expectSerialReport(tree, c.plan, c.what + ", tree " + std::to_string(seed));
    }
    for (const auto& c : cases) expectSerialReport(deepChain(1000), c.plan, c.what + ", deep chain");
}

// A directory handed over in several batches, each let out only once the walk
// has gone into the subtree of the sibling before: its later subdirectories
// become waiting after subtrees in front of them were walked and let go.
TEST(Readahead, SiblingsHandedOverWhileTheWalkFinishesEarlierOnes) {
    // "wide" comes in batches of two siblings; a worker's read of each batch
    // waits until the walk is below the last sibling of the batch before.
    std::vector<Node> siblings;
    ReadAheadPlan plan{.workers = 2, .budget = 4 << 20, .batchEntries = 2, .ownPartial = 1, .holds = {}};
    for (int i = 0; i < 8; ++i) {
        const std::string name = "s" + std::to_string(i);
        siblings.push_back(directory(name, {file("f", 10), directory("sub", {file("g", 20), directory("leaf", {})})}));
        if (i % 2 == 1 && i < 7)
            plan.holds.push_back({"wide", static_cast<std::size_t>(i / 2 + 1), "wide/s" + std::to_string(i) + "/sub/leaf"});
    }
    // The walk is held up in "first" while a worker takes "wide".
    std::vector<Node> first;
    for (int i = 0; i < 50; ++i) first.push_back(file("x" + std::to_string(i), 1));
    const Node tree = directory("", {directory("first", std::move(first)), directory("wide", std::move(siblings))});
    // Runs until a worker, not the walk, has read "wide" in ten of them.
    std::size_t holdsMet = 0;
    for (int run = 0; run < 2000 && holdsMet < 30; ++run) {
        for (const std::string option : {"0", "F"}) {
            auto os = driveC();
            os.roots["C:\\T"] = tree;
            const auto serial = runTool(os, {"C:\\T", option});
            auto ahead = driveC();
            ahead.roots["C:\\T"] = tree;
            ahead.readAhead = plan;
            const auto out = runTool(ahead, {"C:\\T", option});
            EXPECT_EQ(out.status, serial.status);
            EXPECT_EQ(out.screen, serial.screen);
            EXPECT_EQ(out.list, serial.list);
            EXPECT_TRUE(ahead.holdsNeverMet.empty()) << ahead.holdsNeverMet.front();
            EXPECT_EQ(ahead.openListings, 0);
            holdsMet += ahead.holdsMet;
        }
    }
    EXPECT_GE(holdsMet, 30u);
}

// Hidden names are listed and passed over without a look, and every other
// directory is opened once, whoever reads it.
TEST(Readahead, ReadersOpenEveryDirectoryOnceAndNoHiddenName) {
    const Node tree = directory("", {file(".hidden", 5), directory(".git", {file("config", 9), directory("objects", {})}),
                                     file("a", 1), directory("d", {file(".x", 2), directory("e", {file("b", 3)}), directory("", {})}),
                                     directory("f", {})});
    const std::vector<std::string> directories = {"", "d", "d/e", "f"};
    const std::vector<std::string> files = {"a", "d/e/b"};
    const std::vector<ReadAheadPlan> plans = {
        {.workers = 0, .budget = 4 << 20, .batchEntries = 1, .ownPartial = 1, .holds = {}},
        {.workers = 0, .budget = 4 << 20, .batchEntries = 8, .ownPartial = 0, .holds = {}},
        {.workers = 3, .budget = 4 << 20, .batchEntries = 1, .ownPartial = 1, .holds = {}},
        {.workers = 3, .budget = 1, .batchEntries = 2, .ownPartial = 0, .holds = {}},
    };
    for (const ReadAheadPlan& plan : plans) {
        for (int run = 0; run < 10; ++run) {
            auto os = driveC();
            os.roots["C:\\T"] = tree;
            os.readAhead = plan;
            const auto out = runTool(os, {"C:\\T", "F"});
            EXPECT_EQ(out.status, 0);
            std::vector<std::string> opened = os.opened, sized = os.sized;
            std::sort(opened.begin(), opened.end());
            std::sort(sized.begin(), sized.end());
            EXPECT_EQ(opened, directories) << plan.workers << " workers";
            EXPECT_EQ(sized, files) << plan.workers << " workers";
        }
    }
}

TEST(Readahead, ListCapacityEndsTheRunWithTheSerialBytes) {
    // Some 80,000 file lines pass the 4,000,000 bytes of the list.
    std::vector<Node> top;
    for (int d = 0; d < 200; ++d) {
        std::vector<Node> files;
        for (int f = 0; f < 400; ++f) files.push_back(file("file" + std::to_string(f), static_cast<std::uint64_t>(1000 + f)));
        top.push_back(directory("dir" + std::to_string(d), std::move(files)));
    }
    const Node tree = directory("", std::move(top));
    const auto serial = runOn(tree, "F", std::nullopt);
    ASSERT_EQ(serial.status, 1);
    ASSERT_NE(serial.screen.find("!! over capa now "), std::string::npos);
    const std::vector<ReadAheadPlan> plans = {
        {.workers = 0, .budget = 4 << 20, .batchEntries = 5, .ownPartial = 0, .holds = {}},
        {.workers = 6, .budget = 4096, .batchEntries = 16, .ownPartial = 1, .holds = {}},
        {.workers = 15, .budget = 4 << 20, .batchEntries = 300, .ownPartial = 1, .holds = {}},
    };
    for (const ReadAheadPlan& plan : plans) {
        const auto ahead = runOn(tree, "F", plan);
        EXPECT_EQ(ahead.status, serial.status) << plan.workers;
        EXPECT_EQ(ahead.screen, serial.screen) << plan.workers;
        EXPECT_FALSE(ahead.list) << plan.workers;
    }
}

// Memory that runs out while a directory is read, by the walk or by a reader
// ahead of it, ends the run with a message and status 1 no later than when
// the walk needs that directory: the lines before it are the report's own,
// and no total and no list is written.
TEST(Readahead, MemoryThatRunsOutEndsTheRunWithAMessage) {
    const std::string message = "!! \203\201\203\202\203\212\201[\202\252\221\253\202\350\202\334\202\271\202\361\r\n";
    const auto makeTree = [](bool runsOut) {
        std::vector<Node> wide;
        for (int i = 0; i < 50; ++i) wide.push_back(directory("w" + std::to_string(i), {file("f", 1)}));
        Node late = directory("late", {file("g", 2)});
        late.memoryRunsOut = runsOut;
        wide.push_back(std::move(late));
        return directory("T", {file("a", 1), directory("wide", std::move(wide)), file("z", 3)});
    };
    auto whole = driveC();
    whole.roots["C:\\T"] = makeTree(false);
    const std::string report = runTool(whole, {"C:\\T", "F"}).screen;
    const std::string lastLine = ") C:\\T\\wide\\w49 [1]\r\n";
    for (const unsigned workers : {0u, 1u, 3u, 15u}) {
        for (const std::size_t budget : {std::size_t{1}, platform::readAheadBudget}) {
            auto os = driveC();
            os.roots["C:\\T"] = makeTree(true);
            os.readAhead =
                ReadAheadPlan{.workers = workers, .budget = budget, .batchEntries = 4, .ownPartial = 1, .holds = {}};
            const auto out = runTool(os, {"C:\\T", "F"});
            EXPECT_EQ(out.status, 1) << workers;
            ASSERT_TRUE(out.screen.ends_with("\r\n" + message)) << workers << "\n" << out.screen;
            const std::string before = out.screen.substr(0, out.screen.size() - message.size());
            EXPECT_TRUE(report.starts_with(before)) << workers << "\n" << out.screen;
            // It ends where the walk needs the directory at the latest.
            EXPECT_LE(before.size(), report.find(lastLine) + lastLine.size()) << workers;
            if (workers == 0) {
                EXPECT_TRUE(before.ends_with(lastLine)) << out.screen;
            }
            EXPECT_FALSE(out.list) << workers;
            EXPECT_EQ(os.openListings, 0) << workers;
        }
    }
}

// Readers beyond those of the start begin only while readers mostly wait on
// the drive, and only up to the most allowed; the report stays the serial one.
TEST(Readahead, ReadersGrowOnlyWhileTheyWaitOnTheDrive) {
    std::vector<Node> children;
    for (int i = 0; i < 80; ++i)
        children.push_back(directory("d" + std::to_string(i), {file("a", 1), file("b", 4097)}));
    const Node tree = directory("T", std::move(children));
    auto alone = driveC();
    alone.roots["C:\\T"] = tree;
    const std::string serial = runTool(alone, {"C:\\T", "F"}).screen;
    struct Case {
        const char* what;
        unsigned workers, mostWorkers;
        std::chrono::microseconds delay;
        bool busy;  // the delay keeps the processor busy
        bool taken;  // the process keeps every processor busy
        bool grows;
        bool reachesMost;  // so many directories wait on so slow a drive that readers grow to the most allowed
    };
    using std::chrono::milliseconds;
    for (const Case& c :
         std::vector<Case>{{"a slow drive, from the walk alone", 0, 7, milliseconds(2), false, false, true, false},
                           {"a slow drive, from two workers", 2, 7, milliseconds(2), false, false, true, false},
                           {"a slow drive, up to three workers", 1, 3, milliseconds(2), false, false, true, true},
                           {"a fast drive", 0, 7, milliseconds(0), false, false, false, false},
                           {"a busy processor", 0, 7, milliseconds(1), true, false, false, false},
                           {"a slow drive, no more allowed", 2, 2, milliseconds(2), false, false, false, false},
                           {"a slow drive, the processors taken", 2, 7, milliseconds(2), false, true, false, false}}) {
        auto os = driveC();
        os.roots["C:\\T"] = tree;
        os.readAhead = ReadAheadPlan{.workers = c.workers,
                                     .budget = platform::readAheadBudget,
                                     .batchEntries = 1,
                                     .ownPartial = 1,
                                     .holds = {},
                                     .mostWorkers = c.mostWorkers,
                                     .readDelay = c.delay,
                                     .delayUsesProcessor = c.busy,
                                     .processorsTaken = c.taken};
        const auto out = runTool(os, {"C:\\T", "F"});
        EXPECT_EQ(out.status, 0) << c.what;
        EXPECT_EQ(out.screen, serial) << c.what;
        const std::size_t threads = os.readingThreads.size();
        EXPECT_LE(threads, c.mostWorkers + 1u) << c.what;
        if (c.reachesMost)
            EXPECT_EQ(threads, c.mostWorkers + 1u) << c.what;
        else if (c.grows)
            EXPECT_GT(threads, c.workers + 1u) << c.what;
        else
            EXPECT_LE(threads, c.workers + 1u) << c.what;
        EXPECT_EQ(os.openListings, 0) << c.what;
    }
}

// A walk that has read fast for a while, without once waiting, times its
// calls no more; where the tree turns slow, the drive is still seen waited
// on, and readers grow as they would have from the start.
TEST(Readahead, TreeThatTurnsSlowGetsMoreReaders) {
    const auto small = [](const std::string& name) { return directory(name, {file("a", 1), file("b", 4097)}); };
    std::vector<Node> children;
    // Each read of these takes a tenth of a millisecond of the processor:
    // several windows of the pace in all.
    for (int i = 0; i < 300; ++i) children.push_back(small("fast" + std::to_string(i)));
    std::set<std::string> slow;
    for (int i = 0; i < 40; ++i) {
        slow.insert("slow" + std::to_string(i));
        children.push_back(small("slow" + std::to_string(i)));
    }
    const Node tree = directory("T", std::move(children));
    auto alone = driveC();
    alone.roots["C:\\T"] = tree;
    const std::string serial = runTool(alone, {"C:\\T", "1"}).screen;
    auto os = driveC();
    os.roots["C:\\T"] = tree;
    os.readAhead = ReadAheadPlan{.workers = 0,
                                 .budget = platform::readAheadBudget,
                                 .batchEntries = 50,
                                 .ownPartial = 1,
                                 .holds = {},
                                 .mostWorkers = 7,
                                 .readDelay = std::chrono::milliseconds(2),
                                 .delayOnly = slow,
                                 .busyElsewhere = std::chrono::microseconds(100)};
    const auto out = runTool(os, {"C:\\T", "1"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.screen, serial);
    EXPECT_GT(os.readingThreads.size(), 1u);
    EXPECT_EQ(os.openListings, 0);
}

// The files of a wide directory, listed first and sized apart, are sized by
// several threads, the walk's or a worker's reader among them, and the
// report, failures and all, is the serial one.
TEST(Readahead, WideDirectoriesAreSizedByEveryReader) {
    const auto wideDirectory = [](const std::string& name) {
        std::vector<Node> files;
        for (int i = 0; i < 3000; ++i) {
            files.push_back(file(name + std::to_string(i), static_cast<std::uint64_t>(i * 7 % 5000)));
            if (i % 997 == 0) files.back().failure = "Input/output error";
        }
        return directory(name, std::move(files));
    };
    Node tree = wideDirectory("T");
    tree.children.push_back(wideDirectory("sub"));
    tree.children.push_back(directory("narrow", {file("a", 1), file("b", 2)}));
    auto alone = driveC();
    alone.roots["C:\\T"] = tree;
    alone.readAhead = ReadAheadPlan{.workers = 0, .budget = platform::readAheadBudget, .batchEntries = 1000,
                                    .ownPartial = 1, .holds = {}, .sizesApart = true};
    const auto serial = runTool(alone, {"C:\\T", "F"});
    ASSERT_EQ(serial.status, 1);
    // The most threads that sized one batch.
    const auto sharers = [](const platform::MemoryPlatform& os) {
        std::size_t most = 0;
        for (const auto& [batch, threads] : os.sizedBy) most = std::max(most, threads.size());
        return most;
    };
    ASSERT_LE(sharers(alone), 1u);
    // Sizing here takes no time, so a worker shares a batch only where it is
    // idle when the batch is offered: the runs repeat until one did, with
    // workers enough that one is.
    for (const unsigned workers : {1u, 3u, 15u}) {
        for (int run = 0; run < 50; ++run) {
            auto os = driveC();
            os.roots["C:\\T"] = tree;
            os.readAhead = ReadAheadPlan{.workers = workers, .budget = platform::readAheadBudget, .batchEntries = 1000,
                                         .ownPartial = 1, .holds = {}, .sizesApart = true};
            const auto out = runTool(os, {"C:\\T", "F"});
            EXPECT_EQ(out.status, serial.status) << workers;
            EXPECT_EQ(out.screen, serial.screen) << workers;
            EXPECT_EQ(os.errors, alone.errors) << workers;
            EXPECT_EQ(out.list, serial.list) << workers;
            EXPECT_EQ(os.openListings, 0) << workers;
            if (workers == 1 || sharers(os) > 1) break;
            EXPECT_LT(run, 49) << workers << ": no batch was ever sized by more than one thread";
        }
    }
    // Memory that runs out while a shared batch is sized, in any hand, ends the run.
    Node failing = tree;
    failing.children[3000].children[2500].memoryRunsOut = true;
    for (const unsigned workers : {0u, 3u, 15u}) {
        auto os = driveC();
        os.roots["C:\\T"] = failing;
        os.readAhead = ReadAheadPlan{.workers = workers, .budget = platform::readAheadBudget, .batchEntries = 1000,
                                     .ownPartial = 1, .holds = {}, .sizesApart = true};
        const auto out = runTool(os, {"C:\\T", "F"});
        EXPECT_EQ(out.status, 1) << workers;
        EXPECT_TRUE(out.screen.ends_with("!! \203\201\203\202\203\212\201[\202\252\221\253\202\350\202\334\202\271\202\361\r\n"))
            << workers;
        EXPECT_FALSE(out.list) << workers;
        EXPECT_EQ(os.openListings, 0) << workers;
    }
}

TEST(Readers, SettingIsADecimalNumberFromOneUpToTheCeiling) {
    struct Case {
        const char* value;
        std::optional<unsigned> readers;
    };
    const std::vector<Case> cases = {
        {nullptr, std::nullopt}, {"", std::nullopt},  {"0", std::nullopt},   {"-1", std::nullopt},
        {"abc", std::nullopt},   {"4x", std::nullopt}, {" 4", std::nullopt}, {"+4", std::nullopt},
        {"1", 1u},               {"007", 7u},          {"16", 16u},          {"64", 64u},
        {"65", 64u},             {"99999999999999999999999999", 64u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::readersSetting(c.value), c.readers) << (c.value == nullptr ? "unset" : c.value);
}

}  // namespace
}  // namespace dirtot

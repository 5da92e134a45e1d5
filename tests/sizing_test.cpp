#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "readahead/sizing.hpp"
#include "support/harness.hpp"

namespace dirtot {
namespace {

using platform::directory;
using platform::file;
using platform::Node;
using platform::ReadAheadPlan;
using testing::driveC;
using testing::runTool;
using namespace std::chrono_literals;

// Entries of a wide directory that fail to be sized, sized in chunks by
// several readers at once, are reported in the order of the listing, as
// where one reader sizes them all.
TEST(Readahead, FailuresOfABatchSizedBySeveralReadersComeInListingOrder) {
    std::vector<Node> files;
    std::size_t failing = 0;
    for (int i = 0; i < 4000; ++i) {
        files.push_back(file("f" + std::to_string(i), static_cast<std::uint64_t>(i % 1000)));
        if (i % 3 == 1) {
            files.back().failure = "Input/output error";
            ++failing;
        }
    }
    const Node tree = directory("T", {file("a", 1), directory("wide", std::move(files)), file("z", 2)});
    const auto plan = [](unsigned workers) {
        return ReadAheadPlan{.workers = workers, .budget = platform::readAheadBudget, .batchEntries = 1000,
                             .ownPartial = 1, .holds = {}, .sizesApart = true};
    };
    auto alone = driveC();
    alone.roots["C:\\T"] = tree;
    alone.readAhead = plan(0);
    const auto serial = runTool(alone, {"C:\\T", "F"});
    ASSERT_EQ(serial.status, 1);
    // Each failure once, in the order of the names.
    std::vector<std::size_t> named;
    for (std::size_t at = 0; (at = alone.errors.find("\\wide\\f", at)) != std::string::npos; ++at)
        named.push_back(std::stoul(alone.errors.substr(at + 7)));
    ASSERT_EQ(named.size(), failing);
    EXPECT_TRUE(std::is_sorted(named.begin(), named.end()));
    // Sizing takes no time here, so a batch is shared only where a worker is
    // idle when it is offered: the runs go on until several were.
    std::size_t shared = 0;
    for (int run = 0; run < 200 && shared < 20; ++run) {
        auto os = driveC();
        os.roots["C:\\T"] = tree;
        os.readAhead = plan(15);
        const auto out = runTool(os, {"C:\\T", "F"});
        EXPECT_EQ(out.status, serial.status);
        EXPECT_EQ(out.screen, serial.screen);
        ASSERT_EQ(os.errors, alone.errors) << "run " << run;
        for (const auto& [batch, threads] : os.sizedBy)
            if (threads.size() > 1) ++shared;
    }
    EXPECT_GE(shared, 20u);
}

TEST(Sizing, ChunksForEveryHandWhileTheDriveIsSlowAndOfWideBatchesAlways) {
    struct Case {
        const char* what;
        std::size_t entries, idle;
        bool driveWaits;
        std::size_t chunk;  // 0: its reader sizes it alone
    };
    const std::vector<Case> cases = {
        {"a small batch on a fast disk: alone", 10, 8, false, 0},
        {"a batch just short of wide on a fast disk: alone", 255, 8, false, 0},
        {"a wide batch: chunks of 64", 256, 0, false, 64},
        {"a wide batch on a slow drive: chunks of 64", 3000, 15, true, 64},
        {"a small batch on a slow drive: a share for each idle one and its reader", 10, 4, true, 2},
        {"shares rounded up, so that no hand is left a chunk more", 10, 3, true, 3},
        {"more hands than entries: one each", 5, 15, true, 1},
        {"two entries, one idle: one each", 2, 1, true, 1},
        {"one entry: alone", 1, 15, true, 0},
        {"no one idle: alone", 10, 0, true, 0},
        {"at most 64 to a hand", 255, 1, true, 64},
    };
    for (const Case& c : cases) EXPECT_EQ(readahead::sizingChunk(c.entries, c.idle, c.driveWaits), c.chunk) << c.what;
}

// While readers mostly wait on a slow drive, the files of small directories
// are sized by several hands, and the report, failures in the order of the
// listing, is the serial one; on a fast drive no small directory is shared.
TEST(Readahead, SmallDirectoriesSizedByManyHandsWhileReadersWaitOnTheDrive) {
    // Chains of small directories: one of each waits at a time, so that
    // readers beyond the chains are idle.
    std::vector<Node> chains;
    for (int chain = 0; chain < 3; ++chain) {
        Node below = directory("bottom", {file("b", 1)});
        for (int level = 20; level >= 1; --level) {
            std::vector<Node> entries;
            for (int f = 0; f < 10; ++f) {
                entries.push_back(file("f" + std::to_string(f), static_cast<std::uint64_t>(level * 100 + f)));
                if ((chain + level + f) % 7 == 3) entries.back().failure = "Input/output error";
            }
            entries.insert(entries.begin() + level % 10, std::move(below));
            below = directory("d", std::move(entries));
        }
        below.name = "c" + std::to_string(chain);
        chains.push_back(std::move(below));
    }
    const Node tree = directory("T", std::move(chains));
    auto alone = driveC();
    alone.roots["C:\\T"] = tree;
    const auto serial = runTool(alone, {"C:\\T", "F"});
    ASSERT_EQ(serial.status, 1);
    struct Case {
        const char* what;
        std::chrono::microseconds delay;
        bool shared;
    };
    for (const Case& c : std::vector<Case>{{"a slow drive", 2ms, true}, {"a fast drive", 0ms, false}}) {
        auto os = driveC();
        os.roots["C:\\T"] = tree;
        os.readAhead = ReadAheadPlan{.workers = 7,
                                     .budget = platform::readAheadBudget,
                                     .batchEntries = 100,
                                     .ownPartial = 1,
                                     .holds = {},
                                     .mostWorkers = 15,
                                     .readDelay = c.delay,
                                     .sizesApart = true};
        const auto out = runTool(os, {"C:\\T", "F"});
        EXPECT_EQ(out.status, serial.status) << c.what;
        EXPECT_EQ(out.screen, serial.screen) << c.what;
        EXPECT_EQ(out.list, serial.list) << c.what;
        EXPECT_EQ(os.errors, alone.errors) << c.what;
        EXPECT_EQ(os.openListings, 0) << c.what;
        std::size_t shared = 0;
        for (const auto& [batch, threads] : os.sizedBy)
            if (threads.size() > 1) ++shared;
        if (c.shared)
            EXPECT_GE(shared, 5u) << c.what;
        else
            EXPECT_EQ(shared, 0u) << c.what;
    }
}

}  // namespace
}  // namespace dirtot

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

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

TEST(Readahead, ForcedOrdersOfCompletionGiveTheSerialReport) {
    struct Case {
        std::string what;
        std::vector<std::size_t> completions;
        std::size_t batchEntries;
        std::size_t budget;
    };
    std::vector<std::size_t> backwards(200, 1000), alternating, early(200, 1);
    for (std::size_t i = 0; i < 200; ++i) alternating.push_back(i % 3 == 0 ? 0 : i * 7 + 2);
    const std::vector<Case> cases = {
        {"the walk reads everything", {}, 1, 4 << 20},
        {"earliest first", early, 2, 4 << 20},
        {"latest first", backwards, 3, 4 << 20},
        {"scattered, one entry a read", alternating, 1, 4 << 20},
        {"scattered, over the budget", alternating, 2, 1},
    };
    std::mt19937 random(11);
    for (int seed = 0; seed < 12; ++seed) {
        int entries = 120;
        const Node tree = randomTree(random, 0, entries);
        for (const auto& c : cases)
            expectSerialReport(tree, {0, c.budget, c.batchEntries, c.completions},
                               c.what + ", tree " + std::to_string(seed));
    }
    expectSerialReport(deepChain(300), {0, 4 << 20, 2, backwards}, "deep chain");
}

TEST(Readahead, WorkerThreadsGiveTheSerialReport) {
    struct Case {
        unsigned workers;
        std::size_t batchEntries;
        std::size_t budget;
    };
    const std::vector<Case> cases = {{1, 1, 4 << 20}, {3, 2, 1}, {7, 3, 4096}, {15, 64, 4 << 20}};
    std::mt19937 random(5);
    for (int seed = 0; seed < 4; ++seed) {
        int entries = 1500;
        const Node tree = randomTree(random, 0, entries);
        for (const auto& c : cases)
            expectSerialReport(tree, {c.workers, c.budget, c.batchEntries, {}},
                               std::to_string(c.workers) + " workers, tree " + std::to_string(seed));
    }
    for (const auto& c : cases)
        expectSerialReport(deepChain(1000), {c.workers, c.budget, c.batchEntries, {}}, "deep chain");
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
    for (const ReadAheadPlan& plan : {ReadAheadPlan{0, 4 << 20, 5, {3, 1, 4, 1, 5, 9, 2, 6}},
                                      ReadAheadPlan{6, 4096, 16, {}},
                                      ReadAheadPlan{15, 4 << 20, 300, {}}}) {
        const auto ahead = runOn(tree, "F", plan);
        EXPECT_EQ(ahead.status, serial.status) << plan.workers;
        EXPECT_EQ(ahead.screen, serial.screen) << plan.workers;
        EXPECT_FALSE(ahead.list) << plan.workers;
    }
}

}  // namespace
}  // namespace dirtot

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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
        return ReadAheadPlan{workers, platform::readAheadBudget, 1000, 1, {}, 0, {}, false, true};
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

}  // namespace
}  // namespace dirtot

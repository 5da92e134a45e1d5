/*
 * Checks how a run ends: the time stamp, the total line, the list file and the closing summary.
 * Some tests walk a small in-memory tree with runTool and compare its status, screen text and
 * list. The capacity and summary tests set the totals of a RunState by hand and call the closing
 * functions directly, so no walk has to produce such large numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "final/final.hpp"
#include "report/report.hpp"
#include "support/harness.hpp"

namespace dirtot {
namespace {

using platform::directory;
using platform::file;
using testing::crlf;
using testing::driveC;
using testing::prepared;
using testing::runTool;

// The stamp is the UTC time plus nine hours, so 15:00 UTC is the first moment that falls on the
// next day. 2013-12-31 23:59:59 thus carries into the new year as 14/01/01 08:59:59.
TEST(Final, TimeStampIsJapanTimeWithCalendarCarry) {
    struct Case {
        platform::UtcTime utc;
        std::string stamp;
    };
    const std::vector<Case> cases = {
        {{2013, 3, 31, 5, 4, 21}, " 13/03/31 14:04:21"},
        {{2013, 3, 10, 15, 30, 0}, " 13/03/11 00:30:00"},
        {{2013, 3, 31, 15, 30, 0}, " 13/04/01 00:30:00"},
        {{2013, 12, 31, 23, 59, 59}, " 14/01/01 08:59:59"},
        {{2012, 2, 28, 15, 0, 0}, " 12/02/29 00:00:00"},
        {{2013, 2, 28, 15, 0, 0}, " 13/03/01 00:00:00"},
        {{2026, 12, 22, 14, 59, 59}, " 26/12/22 23:59:59"},
    };
    for (const auto& c : cases) EXPECT_EQ(japanTimeStamp(c.utc), c.stamp);
}

TEST(Final, TotalLineSaysFileForOneAndFilesForMore) {
    struct Case {
        std::vector<platform::Node> files;
        std::string totalLine;
    };
    // The k figure counts whole clusters: files of 1 and 4,096 bytes take one cluster of 4 KiB
    // each, hence 8k beside 4,097 bytes.
    const std::vector<Case> cases = {
        {{file("a", 0)}, "                0#(             0k) C:\\T [1 file]\r\n"},
        {{file("a", 1), file("b", 4096)},
         "            4,097#(             8k) C:\\T [2 files]\r\n"},
    };
    for (const auto& c : cases) {
        auto os = driveC();
        os.roots["C:\\T"] = directory("T", c.files);
        const auto out = runTool(os, {"C:\\T"});
        EXPECT_EQ(out.status, 0);
        // On a shorter screen the subtraction below would wrap around and substr would throw; the
        // 2 is the line end before the total line.
        ASSERT_GE(out.screen.size(), c.totalLine.size() + 2);
        EXPECT_EQ(out.screen.substr(out.screen.size() - c.totalLine.size() - 2), "\r\n" + c.totalLine);
        ASSERT_TRUE(out.list);
        EXPECT_TRUE(out.list->ends_with("\r\n" + c.totalLine));
    }
}

TEST(Final, ListFileFailureIsReported) {
    // One failure is set per pass through a pointer to member, so creating, writing and committing
    // the list must all end alike: the total line, then the error, and no list.
    for (auto step : {&platform::MemoryPlatform::createFailure,
                      &platform::MemoryPlatform::writeFailure,
                      &platform::MemoryPlatform::commitFailure}) {
        auto os = driveC();
        os.*step = "No space left on device";
        os.roots["C:\\T"] = directory("T", {file("a", 1)});
        const auto texts = loadTexts(os);
        const auto out = runTool(os, {"C:\\T"});
        EXPECT_EQ(out.status, 1);
        EXPECT_TRUE(out.screen.ends_with(" C:\\T [1 file]\r\n" + texts.listFileError +
                                         ": No space left on device\r\n"))
            << out.screen;
        EXPECT_FALSE(out.list);
    }
}

TEST(Final, FailedStandardOutputStillWritesTheListAndEndsWithOne) {
    auto os = driveC();
    os.outputFailure = "No space left on device";
    os.roots["C:\\T"] = directory("T", {file("a", 1)});
    const auto texts = loadTexts(os);
    const auto out = runTool(os, {"C:\\T", "F"});
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(out.list);
    EXPECT_EQ(os.errors, texts.outputError + ": No space left on device\r\n");
}

TEST(Final, TotalLineCanCrossTheCapacity) {
    // The root path makes each piece of the total line long enough to choose
    // where the capacity falls.
    platform::MemoryPlatform os;
    RunState s = prepared(os);
    s.workPath = "C:\\T";
    s.levels.resize(2);
    s.levels[1].pathLength = 4;  // the root, listed at depth 1
    s.totalFiles = 1;
    s.listLength = listCapacity - 19;  // room for the empty line, the byte column and "#"
    EXPECT_THROW(completeListing(s), platform::ProcessEnded);
    // The pieces that fit fill the list exactly, and its length stays there when the next one does
    // not fit; the screen still gets the rest of the line.
    EXPECT_EQ(s.listLength, listCapacity);
    EXPECT_TRUE(os.output.ends_with("k) C:\\T [1 file]\r\n!! over capa now 4000000\r\n"));
    EXPECT_FALSE(os.listFile);
}

TEST(Final, SummaryGroupsTheCountAndTrimsTheColumns) {
    struct Case {
        std::uint64_t files;
        Amount bytes;
        Amount clusters;
        std::string count, byteText, kiloText;
    };
    // The kilo figure is clusters times 4,096, divided by 1,000 with the remainder dropped: 302
    // clusters are 1,236,992 bytes, shown as 1,236.
    const std::vector<Case> cases = {
        {7, 512, 1, "7", "512", "4"},
        {1000, 0, 0, "1,000", "0", "0"},
        {999999, 1234567, 302, "999,999", "1,234,567", "1,236"},
        {1000000, 10000000000000, 2441406250, "1,000,000", "10,000,000,000,000", "10,000,000,000"},
        {1234567, 1, 1, "1,234,567", "1", "4"},
    };
    for (const auto& c : cases) {
        platform::MemoryPlatform os;
        RunState s = prepared(os);
        s.workPath = "C:\\T";
        s.levels.resize(2);
        // 4 is the length of "C:\T", so it has to change with workPath.
        s.levels[1].pathLength = 4;
        s.totalFiles = c.files;
        s.totalBytes = c.bytes;
        s.totalClusters = c.clusters;
        EXPECT_EQ(printSummary(s), 0);
        EXPECT_EQ(finishRun(s, 0), 0);
        const Texts& t = s.texts;
        EXPECT_EQ(os.output, crlf(t.summaryRoot + "C:\\T" + t.summaryCount + c.count +
                                  t.summaryBytes + c.byteText + t.summaryBytesEnd +
                                  t.summaryKilo + c.kiloText + t.summaryKiloEnd));
    }
}

}  // namespace
}  // namespace dirtot

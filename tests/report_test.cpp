#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/report.hpp"
#include "support/harness.hpp"

namespace dirtot {
namespace {

using testing::crlf;
using testing::prepared;

TEST(Report, NumberFieldRightAlignsWithCommas) {
    struct Case {
        Amount amount;
        bool dotFill;
        std::string field;
    };
    const Amount max64 = UINT64_MAX;
    Amount twiceMax64 = max64;
    twiceMax64 += max64;
    const std::vector<Case> cases = {
        {0, false, "                0"},
        {5000, false, "            5,000"},
        {999, true, "..............999"},
        {1234567, false, "        1,234,567"},
        {1234567, true, "........1,234,567"},
        {1000000, false, "        1,000,000"},
        {2000000, false, "        2,000,000"},
        {999999999999, false, "  999,999,999,999"},
        {9999999999999, false, "9,999,999,999,999"},
        {9999999999999, true, "9,999,999,999,999"},
        // Wider numbers push the field to the left instead of losing digits.
        {10000000000000, false, "10,000,000,000,000"},
        {5368709120000000, true, "5,368,709,120,000,000"},
        {max64, false, "18,446,744,073,709,551,615"},
        {twiceMax64, false, "36,893,488,147,419,103,230"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatField(c.amount, c.dotFill), c.field);
}

// Past thirteen digits the field grows by exactly the digits and commas it
// holds, however many of them there are: no fill is left in front.
TEST(Report, WideNumberFieldHoldsNothingButDigitsAndCommas) {
    const auto wide = [](std::uint64_t high, std::uint32_t factor, std::uint64_t low) {
        Amount amount = multiply(high, factor);
        amount += low;
        return amount;
    };
    struct Case {
        Amount amount;
        std::string field;
    };
    const std::vector<Case> cases = {
        {1234567890123, "1,234,567,890,123"},
        {12345678901234, "12,345,678,901,234"},
        {123456789012345, "123,456,789,012,345"},
        {1234567890123456, "1,234,567,890,123,456"},
        {12345678901234567, "12,345,678,901,234,567"},
        {123456789012345678, "123,456,789,012,345,678"},
        {1234567890123456789, "1,234,567,890,123,456,789"},
        {12345678901234567890u, "12,345,678,901,234,567,890"},
        {wide(12345678901234567890u, 10, 1), "123,456,789,012,345,678,901"},
        {wide(1234567890123456789, 1000, 12), "1,234,567,890,123,456,789,012"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatField(c.amount, false), c.field);
        EXPECT_EQ(formatField(c.amount, true), c.field);
    }
}

TEST(Report, KiloFieldShowsWholeKilobytes) {
    struct Case {
        std::uint32_t clusterBytes;
        Amount clusters;
        std::string kilo;
    };
    const std::vector<Case> cases = {
        {4096, 0, "             0"},
        {4096, 2, "             8"},
        {4096, 3, "            12"},  // 12,288 bytes
        {512, 1, "             0"},   // 512 bytes round down
        {1000, 99999999999, "99,999,999,999"},
        // Twelve and more digits widen the column rather than lose the leading ones.
        {1000, 123456789012, "123,456,789,012"},
        {4096, 2441406250000, "10,000,000,000,000"},
        {UINT32_MAX, UINT64_MAX, "79,228,162,495,817,593,515,539,431"},
    };
    for (const auto& c : cases) {
        const std::string field = formatField(kiloAmount(c.clusters, c.clusterBytes), false);
        EXPECT_EQ(kiloField(field), c.kilo);
    }
}

TEST(Report, DigitsAndNumberTextLeaveOutTheFill) {
    struct Case {
        Amount amount;
        std::string digits;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "0", "0"},
        {999, "999", "999"},
        {1000, "1000", "1,000"},
        {1234567, "1234567", "1,234,567"},
        {UINT64_MAX, "18446744073709551615", "18,446,744,073,709,551,615"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderDigits(c.amount), c.digits);
        EXPECT_EQ(numberText(formatField(c.amount, false)), c.text);
    }
}

TEST(Report, ListBufferHoldsExactlyItsCapacity) {
    platform::MemoryPlatform os;
    RunState s = prepared(os);
    s.listLength = listCapacity - 10;
    emit(s, {"0123456789"});
    EXPECT_EQ(s.listLength, listCapacity);

    // One byte more reaches the screen but not the list, and ends the run.
    try {
        emit(s, {"+\n"});
        FAIL() << "the run went on past the capacity";
    } catch (const platform::ProcessEnded& ended) {
        EXPECT_EQ(ended.status, 1);
    }
    EXPECT_EQ(s.listLength, listCapacity);
    EXPECT_EQ(os.output, "0123456789+\r\n!! over capa now 4000000\r\n");
}

TEST(Report, ScreenWritesBlocksOrLines) {
    // Pieces as the report hands them over: whole lines, lines in parts, a
    // line longer than a block, and a last text without a line end.
    const std::vector<std::string> few = {"x\n", "y\n", "z\n"};
    const std::vector<std::string> many(30000, "x\n");
    std::vector<std::string> mixed = {"ab", "c\nd", "e\n", std::string(200000, 'L'), "\n"};
    for (int i = 0; i < 5000; ++i) mixed.insert(mixed.end(), {"part ", std::to_string(i), " end\n"});
    mixed.emplace_back("no line end");
    struct Case {
        bool terminal;
        const std::vector<std::string>& pieces;
    };
    const std::vector<Case> cases = {
        {false, few}, {false, many}, {false, mixed}, {true, few}, {true, many}, {true, mixed},
    };
    for (const auto& c : cases) {
        platform::MemoryPlatform os;
        os.terminal = c.terminal;
        RunState s = prepared(os);
        std::string given;
        std::size_t complete = 0;  // bytes of the complete lines given so far, in CR LF
        for (const auto& piece : c.pieces) {
            writeScreen(s, piece);
            const std::string written = crlf(piece);
            given += written;
            if (written.find('\n') != std::string::npos) complete = given.rfind('\n') + 1;
            // A terminal shows every line as soon as it is complete. What is
            // written is only ever added to, so the comparison of the whole
            // at the end checks these bytes too.
            if (c.terminal) {
                ASSERT_GE(os.output.size(), complete) << "after " << given.size() << " bytes";
            }
        }
        EXPECT_EQ(finishRun(s, 0), 0);
        EXPECT_EQ(os.output, given) << "terminal " << c.terminal;
        // A file or pipe gets blocks of 64 KiB or more; only the last may be smaller.
        if (!c.terminal) {
            ASSERT_FALSE(os.outputWrites.empty());
            for (std::size_t i = 0; i + 1 < os.outputWrites.size(); ++i)
                EXPECT_GE(os.outputWrites[i].size(), 64u * 1024) << "write " << i;
        }
    }
}

}  // namespace
}  // namespace dirtot

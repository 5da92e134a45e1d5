#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "report/report.hpp"
#include "support/harness.hpp"

namespace dirtot {
namespace {

using platform::directory;
using platform::file;
using platform::TextForm;
using testing::crlf;
using testing::driveC;
using testing::prepared;
using testing::runTool;

// " ファイル  " and " バイト  " as the tool holds them.
const std::string filesText = " \203t\203@\203C\203\213  ";
const std::string bytesText = " \203o\203C\203g  ";

// What a terminal shows after `bytes`, one byte to a column, as for ASCII
// and Shift_JIS: a carriage return goes back to the line's start, a line
// feed to the next line, and every other byte overwrites the column it lands
// on. Trailing blanks are no part of what the user sees.
std::vector<std::string> rendered(std::string_view bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (const char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

TEST(Progress, FitsTheColumnsAndShortensThePathInItsMiddle) {
    struct Case {
        std::string counts;
        std::string path;
        std::uint32_t columns;
        TextForm form;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"7  ", "C:\\a\\b", 40, TextForm::shiftJis, "7  C:\\a\\b"},
        {"7  ", "C:\\a\\b", 9, TextForm::shiftJis, "7  C:\\a\\b"},
        // Fifteen columns for the path: six of its start, "...", six of its end.
        {"7  ", "C:\\abcdefghij\\klmnopqrst", 18, TextForm::shiftJis, "7  C:\\abc...opqrst"},
        // An odd column goes to the end, which names the directory itself.
        {"7  ", "C:\\abcdefghij\\klmnopqrst", 19, TextForm::shiftJis, "7  C:\\abc...nopqrst"},
        // Too little room for a path: the counts alone, without the spaces that led to it.
        {"7  ", "C:\\abcdefghij", 10, TextForm::shiftJis, "7"},
        // Counts that do not fit draw no line.
        {"1,234,567  ", "C:\\", 10, TextForm::shiftJis, ""},
        // 表 is 0x95 0x5C: its second byte is no backslash and no place to cut.
        // Its two columns do not fit the three of the head, nor into the
        // tail's four beside "\\x"; the cut goes round it.
        {"7  ", "C:\\\x95\x5C\x95\x5C\x95\x5C\x95\x5C\\x", 13, TextForm::shiftJis,
         "7  C:\\...\x95\x5C\\x"},
        {"7  ", "C:\\a\x95\x5C\x95\x5C\x95\x5C\x95\x5C" "b", 14, TextForm::shiftJis,
         "7  C:\\a...\x95\x5C" "b"},
        // A lead byte at the end, or before a byte that ends no character, is shown as '?'.
        {"7  ", "C:\\a\x95", 40, TextForm::shiftJis, "7  C:\\a?"},
        {"7  ", "C:\\\x95\x0A" "b", 40, TextForm::shiftJis, "7  C:\\??b"},
        // Half-width katakana take one column each.
        {"7  ", "C:\\\xB1\xB2\xB3\xB4\xB5\xB6\xB7\xB8\xB9\xBA", 13, TextForm::shiftJis, "7  C:\\...\xB7\xB8\xB9\xBA"},
        // UTF-8: 日本語 and ファイル take two columns a character.
        {"7  ", "C:\\日本語\\ファイル", 40, TextForm::utf8, "7  C:\\日本語\\ファイル"},
        {"7  ", "C:\\日本語\\ファイル", 17, TextForm::utf8, "7  C:\\日...ァイル"},
        // A combining accent goes with its letter; a control byte, bytes of
        // no UTF-8 character and a C1 control are each shown as '?'.
        {"7  ", "C:\\e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 11, TextForm::utf8,
         "7  C:...e\xCC\x81" "e\xCC\x81" "e\xCC\x81"},
        {"7  ", "C:\\\x1B[2J\n\xFF\xC3\xC2\x9B", 40, TextForm::utf8, "7  C:\\?[2J????"},
        // In Shift_JIS the same bytes are a half-width character and two that show nothing.
        {"7  ", "C:\\\xC3\x1B", 40, TextForm::shiftJis, "7  C:\\\xC3?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitProgress(c.counts, c.path, c.columns, c.form), c.line) << c.path << " in " << c.columns;
}

// The root's files, and a directory of them.
platform::MemoryPlatform wideTree(std::size_t files) {
    auto os = driveC();
    std::vector<platform::Node> nodes;
    for (std::size_t k = 0; k < files; ++k) nodes.push_back(file("f" + std::to_string(k), k));
    nodes.push_back(directory("D", {file("g", 10), file("h", 20)}));
    os.roots["C:\\T"] = directory("T", std::move(nodes));
    return os;
}

TEST(Progress, DrawnOnATerminalOnceTheWalkHasRunASecond) {
    struct Case {
        std::string option;
        bool outputTerminal;
        std::optional<std::uint32_t> columns;
        std::uint64_t step;  // milliseconds the clock moves at each reading
        std::size_t files;
        std::size_t draws;
    };
    // The clock is read as the walk starts, every 256 entries, and at each
    // directory entered: 1,300 files and D give six readings after the start.
    const std::vector<Case> cases = {
        {"1", false, 80, 300, 1300, 3},  // at 1,200, 1,500 and 1,800 ms
        {"0", false, 80, 300, 1300, 3},
        {"F", true, 80, 300, 1300, 3},
        {"F", true, 80, 200, 1300, 2},  // at 1,000 and 1,200 ms
        {"1", false, 80, 1000, 1300, 6},
        {"1", false, 80, 160, 1300, 0},  // the walk ends at 960 ms
        {"1", false, 80, 0, 1300, 0},
        {"1", false, 80, 5000, 10, 1},   // D alone
        {"1", false, std::nullopt, 1000, 1300, 0},
        {"1", false, 1, 1000, 1300, 0},  // no column to draw in
    };
    for (const auto& c : cases) {
        auto plain = wideTree(c.files);
        plain.terminal = c.outputTerminal;
        const auto expected = runTool(plain, {"C:\\T", c.option});

        auto os = wideTree(c.files);
        os.terminal = c.outputTerminal;
        os.errorColumns = c.columns;
        os.steadyStep = c.step;
        const auto out = runTool(os, {"C:\\T", c.option});
        const std::string what = c.option + " every " + std::to_string(c.step) + " ms";

        EXPECT_EQ(out.status, expected.status) << what;
        EXPECT_EQ(out.screen, expected.screen) << what;
        EXPECT_EQ(out.list, expected.list) << what;
        std::size_t draws = 0;
        std::uint32_t widest = 0;
        for (const auto& write : os.progressWrites) {
            if (write.shown == 0) continue;
            ++draws;
            widest = std::max(widest, write.shown);
            EXPECT_EQ(write.bytes.front(), '\r');
            EXPECT_LE(write.shown, *c.columns - 3) << what;
        }
        EXPECT_EQ(draws, c.draws) << what;
        if (draws == 0) {
            EXPECT_EQ(os.errors, "") << what;
            continue;
        }
        // The last write erases the widest line drawn, and the screen ends as without progress.
        EXPECT_EQ(os.progressWrites.back().bytes, "\r" + std::string(widest, ' ') + "\r") << what;
        EXPECT_EQ(os.progressWrites.back().shown, 0u) << what;
        EXPECT_EQ(rendered(os.screen), rendered(expected.screen)) << what;
    }
}

TEST(Progress, SaysTheFilesTheirBytesAndTheDirectory) {
    auto os = wideTree(1000);
    os.errorColumns = 60;
    os.steadyStep = 5000;
    runTool(os, {"C:\\T", "1"});
    ASSERT_GE(os.progressWrites.size(), 2u);
    // At the 256th entry, before it is counted: f0 to f254, of 0 to 254 bytes.
    EXPECT_EQ(os.progressWrites[0].bytes, "\r255" + filesText + "32,385" + bytesText + "C:\\T");
    // Entering D, after every file of the root.
    EXPECT_EQ(os.progressWrites[3].bytes, "\r1,000" + filesText + "499,500" + bytesText + "C:\\T\\D");
    // A path too long for the line is shortened to fill it, the last three columns left free.
    auto deep = wideTree(1000);
    deep.errorColumns = 50;
    deep.steadyStep = 5000;
    deep.roots["C:\\T"].children.back().name = std::string(60, 'L');
    runTool(deep, {"C:\\T", "1"});
    ASSERT_GE(deep.progressWrites.size(), 4u);
    EXPECT_EQ(deep.progressWrites[3].bytes,
              "\r1,000" + filesText + "499,500" + bytesText + "C:\\T\\L..." + std::string(6, 'L'));
    EXPECT_EQ(deep.progressWrites[3].shown, 47u);
    // Each line blanks what a longer one before it left.
    auto shorter = wideTree(300);
    shorter.errorColumns = 60;
    shorter.steadyStep = 5000;
    shorter.roots["C:\\T"].children.back().name = "DD";
    shorter.roots["C:\\T"].children.push_back(directory("E", {}));
    runTool(shorter, {"C:\\T", "1"});
    ASSERT_EQ(shorter.progressWrites.size(), 4u);
    EXPECT_EQ(shorter.progressWrites[1].bytes, "\r300" + filesText + "44,850" + bytesText + "C:\\T\\DD");
    EXPECT_EQ(shorter.progressWrites[2].bytes, "\r302" + filesText + "44,880" + bytesText + "C:\\T\\E ");
}

// A run state whose progress line shows "0 ファイル  0 バイト  C:\T".
RunState drawnState(platform::MemoryPlatform& os) {
    os.errorColumns = 80;
    RunState s = prepared(os);
    s.workPath = "C:\\T";
    s.depth = 1;
    s.levels.resize(2);
    s.levels[1].pathLength = s.workPath.size();
    startProgress(s);
    os.steady = 2000;
    tickProgress(s);
    return s;
}

TEST(Progress, ErasedBeforeAnythingElseReachesTheTerminal) {
    const std::string line = "\r0" + filesText + "0" + bytesText + "C:\\T";
    const std::string erase = "\r" + std::string(line.size() - 1, ' ') + "\r";
    struct Case {
        std::string what;
        bool outputTerminal;
        std::function<void(RunState&)> act;
        std::string screen;  // after the line was drawn
    };
    const std::vector<Case> cases = {
        {"a report line on a terminal", true, [](RunState& s) { emit(s, {"x", "y\n"}); }, erase + "xy\r\n"},
        {"a block to a file", false, [](RunState& s) { emit(s, {std::string(70000, 'z')}); },
         erase + std::string(70000, 'z')},
        {"a read failure", false, [](RunState& s) { reportUnreadable(s, "C:\\T\\f", "Input/output error"); },
         erase + "!! \223\307\202\335\216\346\202\352\202\334\202\271\202\361: C:\\T\\f: Input/output error\r\n"},
        {"the end of the run", false, [](RunState& s) { finishRun(s, 0); }, erase},
        {"the capacity ending", false,
         [](RunState& s) {
             try {
                 appendToList(s, std::string(listCapacity + 1, 'z'));
             } catch (const platform::ProcessEnded&) {
             }
         },
         erase + "!! over capa now 0\r\n"},
        {"the end of the walk", false, [](RunState& s) { endProgress(s); }, erase},
    };
    for (const auto& c : cases) {
        auto os = driveC();
        os.terminal = c.outputTerminal;
        RunState s = drawnState(os);
        ASSERT_EQ(os.screen, line) << c.what;
        os.screen.clear();
        c.act(s);
        EXPECT_EQ(os.screen, c.screen) << c.what;
        // A signal now would blank nothing, and nothing is erased twice.
        EXPECT_EQ(os.progressWrites.back().shown, 0u) << c.what;
        eraseProgress(s);
        EXPECT_EQ(os.screen, c.screen) << c.what;
    }
    // A part of a line for a terminal is gathered, not written, and the line stays.
    auto os = driveC();
    os.terminal = true;
    RunState s = drawnState(os);
    emit(s, {"x"});
    EXPECT_EQ(os.screen, line);
    EXPECT_EQ(os.progressWrites.back().shown, line.size() - 1);
}

TEST(Progress, NotDrawnOverALineTheTerminalShowsInPart) {
    auto os = driveC();
    os.terminal = true;
    RunState s = drawnState(os);
    emit(s, {"             1,234#"});
    os.steady = 4000;
    tickProgress(s);
    emit(s, {"(k) C:\\T [1 file]\n"});
    os.steady = 6000;
    tickProgress(s);
    const std::string line = "\r0" + filesText + "0" + bytesText + "C:\\T";
    EXPECT_EQ(os.screen, line + "\r" + std::string(line.size() - 1, ' ') + "\r" +
                             "             1,234#(k) C:\\T [1 file]\r\n" + line);
}

TEST(Progress, RedrawnWhileTheWalkWaitsForAReader) {
    // Reads of a and b sleep. Whichever the walk takes first, it ends up
    // waiting with nothing else to read: if it reads a itself, the reader
    // has b, three reads long; if the reader takes a, its first read of a
    // waits until b/x is opened, which the walk does only after reading b.
    const auto tree = [](std::chrono::milliseconds delay) {
        auto os = driveC();
        os.roots["C:\\T"] = directory(
            "T", {directory("a", {file("f", 1)}),
                  directory("b", {file("g", 1), file("h", 2), file("i", 3), file("j", 4), file("k", 5),
                                  directory("x", {file("y", 6)})})});
        platform::ReadAheadPlan plan;
        plan.workers = 1;
        plan.holds = {{"a", 0, "b/x"}};
        plan.readDelay = delay;
        plan.delayOnly = {"a", "b"};
        os.readAhead = plan;
        return os;
    };
    auto plain = tree(std::chrono::milliseconds(0));
    const auto expected = runTool(plain, {"C:\\T", "1"});
    // Without the readings of its waits, the start and three directories
    // entered read the clock at 600 ms at most, too early to draw.
    auto os = tree(std::chrono::milliseconds(400));
    os.errorColumns = 80;
    os.steadyStep = 200;
    const auto out = runTool(os, {"C:\\T", "1"});
    EXPECT_EQ(out.screen, expected.screen);
    EXPECT_EQ(out.list, expected.list);
    EXPECT_EQ(os.holdsNeverMet, std::vector<std::string>{});
    ASSERT_GE(os.progressWrites.size(), 2u);
    EXPECT_EQ(os.progressWrites.back().shown, 0u);
    EXPECT_EQ(rendered(os.screen), rendered(expected.screen));
}

}  // namespace
}  // namespace dirtot

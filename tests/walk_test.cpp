/*
 * Runs the tool on trees held in memory and checks its screen, list file, error text and exit
 * status. A test takes a platform from driveC, hangs nodes under os.roots at a path and passes
 * that path to runTool; what the run left behind is then read from the returned result and from
 * the platform itself. Expected texts are written with plain line feeds and go through crlf before
 * the comparison. Trees that fail while being read are run once with the walk reading alone and
 * once with readers ahead of it, since the outcome must not depend on that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.hpp"

namespace dirtot {
namespace {

using platform::directory;
using platform::file;
using testing::crlf;
using testing::driveC;
using testing::runTool;

// The blank line after the heading is not part of it: the tests add "\n" on both sides, and the
// list file puts its own header line before it.
const std::string heading = "         file.vol     cluster.vol   path  [file.count]\n";

// a.txt of 100 bytes; S with b.dat of 5,000 bytes and U holding an empty
// c.bin; an empty E; in that order.
platform::MemoryPlatform exampleTree() {
    auto os = driveC();
    // The key is the path the tests pass as the argument, and the order of the nodes is the order
    // in which the report must name them.
    os.roots["C:\\T"] = directory(
        "T", {file("a.txt", 100),
              directory("S", {file("b.dat", 5000), directory("U", {file("c.bin", 0)})}),
              directory("E", {})});
    return os;
}

TEST(Walk, ReportsTheTreeAtEachLevel) {
    struct Case {
        std::string option;
        std::string report;  // what follows the screen header
        std::string listHeader;
    };
    // The option limits which lines are written, not what is counted. With 2, c.bin on level 3 has
    // no line, yet U still shows [1]. No option gives the lines of level 1, and the list header
    // then says opt=(null).
    const std::vector<Case> cases = {
        {"F",
         "              100+(             4k) C:\\T\\a.txt \n"
         "            5,000+(             8k) C:\\T\\S\\b.dat \n"
         "                0+(             0k) C:\\T\\S\\U\\c.bin \n"
         "................0 (             0k) C:\\T\\S\\U [1]\n"
         "............5,000*(             8k) C:\\T\\S [2]\n"
         "................0*(             0k) C:\\T\\E [0]\n"
         "\n"
         "            5,100#(            12k) C:\\T [3 files]\n",
         " <DIRTOT.LST> base=C:\\T opt=F\n"},
        {"",
         "              100+(             4k) C:\\T\\a.txt \n"
         "............5,000*(             8k) C:\\T\\S [2]\n"
         "................0*(             0k) C:\\T\\E [0]\n"
         "\n"
         "            5,100#(            12k) C:\\T [3 files]\n",
         " <DIRTOT.LST> base=C:\\T opt=(null)\n"},
        {"2",
         "              100+(             4k) C:\\T\\a.txt \n"
         "            5,000+(             8k) C:\\T\\S\\b.dat \n"
         "................0 (             0k) C:\\T\\S\\U [1]\n"
         "............5,000*(             8k) C:\\T\\S [2]\n"
         "................0*(             0k) C:\\T\\E [0]\n"
         "\n"
         "            5,100#(            12k) C:\\T [3 files]\n",
         " <DIRTOT.LST> base=C:\\T opt=2\n"},
    };
    for (const auto& c : cases) {
        auto os = exampleTree();
        std::vector<std::string> args{"C:\\T"};
        // An empty option stands for no second argument at all, not for an argument of no
        // characters.
        if (!c.option.empty()) args.push_back(c.option);
        const auto out = runTool(os, args);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.screen, crlf("\n" + heading + "\n" + c.report)) << c.option;
        // The list repeats the screen's text below a line with time, base and option; the
        // comparison needs the platform's clock to stand at this fixed time.
        EXPECT_EQ(out.list, crlf("\n 13/03/31 14:04:21" + c.listHeader + "\n" + heading + "\n" +
                                 c.report))
            << c.option;
        // Each listing opened during the walk must have been closed again by the end of the run.
        EXPECT_EQ(os.openListings, 0);
    }
}

// Level 0 writes the totals as a sentence: the same 3 files, 5,100 bytes and 12k as in the table,
// with the commas but without padding. The words around them come from the loaded texts, so the
// test does not spell them out.
TEST(Walk, SummaryModeWritesOnlyTheParagraph) {
    auto os = exampleTree();
    const auto texts = loadTexts(os);
    const auto out = runTool(os, {"C:\\T", "0"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.screen, crlf("\n" + heading + "\n" + texts.summaryRoot + "C:\\T" +
                               texts.summaryCount + "3" + texts.summaryBytes + "5,100" +
                               texts.summaryBytesEnd + texts.summaryKilo + "12" +
                               texts.summaryKiloEnd));
    // The list is optional in the result; empty means that the run left no list file.
    EXPECT_FALSE(out.list);
}

// A backslash goes between root and name unless the root already ends in a separator. Whether a
// final backslash is one depends on the byte before it: from 0x81 on, the cases here take the two
// bytes as one character, and a second backslash follows.
TEST(Walk, SeparatorFollowsTheLastCharacterOfTheRoot) {
    struct Case {
        std::string root;
        std::string filePath;
    };
    const std::vector<Case> cases = {
        {"C:\\", "C:\\a"},
        {"C:\\T\\", "C:\\T\\a"},
        {"C:T", "C:T\\a"},
        {"C:/T", "C:/T\\a"},
        // 0x5C as the second byte of a double-byte character (hyo, 95 5C) is no separator.
        {"C:\\\x95\x5c", "C:\\\x95\x5c\\a"},
        // A half-width katakana before a final backslash is taken the same way.
        {"C:\\\xb1\\", "C:\\\xb1\\\\a"},
        // The rule's boundary: after 0x80 the backslash is a separator, after 0x81 it is not.
        {"C:\\\x80\\", "C:\\\x80\\a"},
        {"C:\\\x81\\", "C:\\\x81\\\\a"},
    };
    for (const auto& c : cases) {
        auto os = driveC();
        // The root node has no name here, as the path in the report must come from the argument's
        // own spelling.
        os.roots[c.root] = directory("", {file("a", 1)});
        // For the drive's root the argument is a bare "C:", which the tool must complete to "C:\"
        // to find the tree and print C:\a.
        const auto out = runTool(os, {c.root == "C:\\" ? "C:" : c.root});
        // The bracket that closes the k column and the space before the line end pin the path on
        // both sides, so a missing or doubled separator cannot match.
        EXPECT_NE(out.screen.find(") " + c.filePath + " \r\n"), std::string::npos)
            << c.root << "\n" << out.screen;
    }
}

TEST(Walk, SkipsHiddenNamesAndCountsUnlistableDirectoriesAsFiles) {
    auto os = driveC();
    platform::Node locked = directory("locked", {file("unseen", 999)});
    // No failure text is set, so this is a plain refusal: the run reports nothing and still ends
    // with status 0.
    locked.listable = false;
    os.roots["C:\\T"] = directory(
        "T", {file(".", 0), file("..", 0), file(".hidden", 7),
              directory(".git", {file("object", 12345)}), locked, file("b", 4097)});
    const auto out = runTool(os, {"C:\\T", "F"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.screen, crlf("\n" + heading + "\n" +
                               "                0+(             0k) C:\\T\\locked \n"
                               "            4,097+(             8k) C:\\T\\b \n"
                               "\n"
                               "            4,097#(             8k) C:\\T [2 files]\n"));
}

// A node that fails to be read with `reason`; a directory made so that
// `listable` fails to open instead of breaking off after its children.
platform::Node failing(platform::Node node, std::string reason, bool listable = true) {
    // An empty `reason` gives no message: directory R below, made with one, is counted as a file
    // but has no line among the expected errors.
    node.failure = std::move(reason);
    node.listable = listable;
    return node;
}

TEST(Walk, ReadFailuresAreReportedAndTheRestCounted) {
    // The start of each error line; the entry's path, a colon and the reason follow.
    const std::string unreadable = "!! \223\307\202\335\216\346\202\352\202\334\202\271\202\361: ";
    // `level` stands last and has a default, so that only the case which needs another level has
    // to name it.
    struct Case {
        const char* what;
        platform::Node root;
        std::string report;  // what follows the screen header
        std::string errors;
        const char* level = "F";
    };
    // An entry that cannot be read stays in the count but adds no bytes: 10, 0 and 20 give 30
    // bytes in 3 files. A directory that opened and then broke off keeps its directory line, as E
    // does with [0], and is not counted as a file. Messages come in the order of the walk, with a
    // directory's own after those for its contents, so the root's comes last.
    const std::vector<Case> cases = {
        {"a file whose size cannot be read counts as 0 bytes",
         directory("T", {file("a", 10), failing(file("x", 500), "Input/output error"), file("b", 20)}),
         "               10+(             4k) C:\\T\\a \n"
         "                0+(             0k) C:\\T\\x \n"
         "               20+(             4k) C:\\T\\b \n"
         "\n"
         "               30#(             8k) C:\\T [3 files]\n",
         unreadable + "C:\\T\\x: Input/output error\r\n"},
        {"a directory that fails to open counts as a file, as one that refuses listing does",
         directory("T", {failing(directory("S", {file("unseen", 9)}), "Input/output error", false),
                         failing(directory("R", {file("unseen", 9)}), "", false), file("b", 20)}),
         "                0+(             0k) C:\\T\\S \n"
         "                0+(             0k) C:\\T\\R \n"
         "               20+(             4k) C:\\T\\b \n"
         "\n"
         "               20#(             4k) C:\\T [3 files]\n",
         unreadable + "C:\\T\\S: Input/output error\r\n"},
        {"a listing that breaks off keeps what it yielded, and so does each around it",
         directory("T", {failing(directory("S", {file("s1", 1), directory("U", {file("u", 2)}), file("s2", 3)}),
                                 "Input/output error"),
                         file("b", 20)}),
         "                1+(             4k) C:\\T\\S\\s1 \n"
         "                2+(             4k) C:\\T\\S\\U\\u \n"
         "................2 (             4k) C:\\T\\S\\U [1]\n"
         "                3+(             4k) C:\\T\\S\\s2 \n"
         "................6*(            12k) C:\\T\\S [3]\n"
         "               20+(             4k) C:\\T\\b \n"
         "\n"
         "               26#(            16k) C:\\T [4 files]\n",
         unreadable + "C:\\T\\S: Input/output error\r\n"},
        {"the root's own listing, an empty one, and several failures in one batch",
         failing(directory("T", {failing(directory("E", {}), "Stale file handle"),
                                 failing(file("x", 1), "Cannot allocate memory"),
                                 failing(file("y", 1), "Input/output error")}),
                 "No data available"),
         "................0*(             0k) C:\\T\\E [0]\n"
         "                0+(             0k) C:\\T\\x \n"
         "                0+(             0k) C:\\T\\y \n"
         "\n"
         "                0#(             0k) C:\\T [2 files]\n",
         unreadable + "C:\\T\\E: Stale file handle\r\n" + unreadable +
             "C:\\T\\x: Cannot allocate memory\r\n" + unreadable + "C:\\T\\y: Input/output error\r\n" +
             unreadable + "C:\\T: No data available\r\n"},
        {"below the display level a failure still names the whole path of its entry",
         directory("T", {directory("S", {file("a", 1), failing(file("x", 5), "Input/output error"),
                                         failing(directory("D", {}), "Input/output error", false)})}),
         "................1*(             4k) C:\\T\\S [3]\n"
         "\n"
         "                1#(             4k) C:\\T [3 files]\n",
         unreadable + "C:\\T\\S\\x: Input/output error\r\n" + unreadable + "C:\\T\\S\\D: Input/output error\r\n",
         "1"},
    };
    for (const auto& c : cases) {
        // The same words in the same order however the tree is read.
        for (const unsigned workers : {0u, 3u}) {
            auto os = driveC();
            os.roots["C:\\T"] = c.root;
            // With 0 workers the platform's own setting stays. The ones in the other plan keep its
            // batches and limits at their smallest, so that the walk and the readers have to hand
            // over as often as possible.
            if (workers > 0)
                os.readAhead = platform::ReadAheadPlan{
                    .workers = workers, .budget = 1, .batchEntries = 1, .ownPartial = 1, .holds = {}};
            const auto out = runTool(os, {"C:\\T", c.level});
            // A read failure turns the status to 1 although the report is complete and the list is
            // written.
            EXPECT_EQ(out.status, 1) << c.what;
            EXPECT_EQ(out.screen, crlf("\n" + heading + "\n" + c.report)) << c.what;
            // The expected errors already hold their \r\n and must not go through crlf.
            EXPECT_EQ(os.errors, c.errors) << c.what << ", workers " << workers;
            // Has to stop the test here, because the next check dereferences the list.
            ASSERT_TRUE(out.list) << c.what;
            EXPECT_NE(out.list->find(crlf(c.report)), std::string::npos) << c.what;
            EXPECT_EQ(os.openListings, 0);
        }
    }
}

// A node whose reading finds the drive gone, for `reason`.
platform::Node goesAway(platform::Node node, std::string reason, bool listable = true) {
    node = failing(std::move(node), std::move(reason), listable);
    // This flag separates a lost drive from a failed entry: the failure alone is reported and the
    // walk goes on, while with the flag the run ends.
    node.driveGoes = true;
    return node;
}

// Unlike a read failure, the loss is told on the screen and not in the error text, no totals
// follow, and the list file from before stays as it was.
TEST(Walk, DriveThatStopsAnsweringEndsTheRunAndKeepsTheEarlierList) {
    // "!! ドライブ C: が応答しません: "
    const std::string lost = "!! \203h\203\211\203C\203u C: \202\252\211\236\223\232\202\265\202\334\202\271\202\361: ";
    struct Case {
        const char* what;
        platform::Node root;
        // What follows the screen header when the walk reads alone, one
        // entry a batch: the loss is known with the batch that meets it.
        std::string serial;
    };
    // The loss comes together with the last entry of a listing that breaks off, so that entry gets
    // no line: in the third case a is printed and E is not, and in the first neither u nor the
    // lines for U and S appear.
    const std::vector<Case> cases = {
        {"a listing that breaks off",
         directory("T", {file("a", 10),
                         directory("S", {file("s1", 1), goesAway(directory("U", {file("u", 2)}),
                                                                  "Transport endpoint is not connected")}),
                         file("b", 20)}),
         "               10+(             4k) C:\\T\\a \n"
         "                1+(             4k) C:\\T\\S\\s1 \n"},
        {"a directory that looks refused",
         directory("T", {file("a", 10), goesAway(directory("R", {}), "Transport endpoint is not connected", false),
                         file("b", 20)}),
         "               10+(             4k) C:\\T\\a \n"},
        {"the root's own listing",
         goesAway(directory("T", {file("a", 10), directory("E", {})}), "Transport endpoint is not connected"),
         "               10+(             4k) C:\\T\\a \n"},
    };
    for (const auto& c : cases) {
        for (const unsigned workers : {0u, 3u}) {
            auto os = driveC();
            os.roots["C:\\T"] = c.root;
            // Put in place before the run, so that the check on the list below notices if it is
            // replaced or removed.
            os.listFile = "the earlier list";
            if (workers > 0)
                os.readAhead = platform::ReadAheadPlan{
                    .workers = workers, .budget = 1, .batchEntries = 1, .ownPartial = 1, .holds = {}};
            const auto out = runTool(os, {"C:\\T", "F"});
            EXPECT_EQ(out.status, 1) << c.what;
            const std::string ending = lost + "Transport endpoint is not connected\n";
            if (workers == 0) {
                EXPECT_EQ(out.screen, crlf("\n" + heading + "\n" + c.serial + ending)) << c.what;
            } else {
                // Readers ahead of the walk may find the drive gone before
                // the walk meets what they read; the walk ends where it is.
                const std::string start = crlf("\n" + heading + "\n");
                const std::string end = crlf(ending);
                // Without this guard, on a shorter screen, the subtractions below would wrap
                // around, as sizes are unsigned, and substr could throw.
                ASSERT_GE(out.screen.size(), start.size() + end.size()) << c.what;
                EXPECT_EQ(out.screen.substr(0, start.size()), start) << c.what;
                EXPECT_EQ(out.screen.substr(out.screen.size() - end.size()), end) << c.what;
                // What stands between heading and final message, possibly nothing.
                const std::string lines = out.screen.substr(start.size(), out.screen.size() - start.size() - end.size());
                // The lines must be a beginning of the serial ones: fewer are accepted, others are
                // not. If there are more, the left side stays shorter and the check fails.
                EXPECT_EQ(crlf(c.serial).substr(0, lines.size()), lines) << c.what;
            }
            EXPECT_EQ(os.errors, "") << c.what;
            EXPECT_EQ(out.list, "the earlier list") << c.what;
            EXPECT_EQ(os.openListings, 0) << c.what;
        }
    }
}

// Level 2 lists A and B but nothing below them. The files lie on levels 3, 4 and 5, and their 3, 1
// and 2 bytes still make 6 bytes and three clusters, 12k, in B, in A and in the root.
TEST(Walk, DeepFilesCountInEveryTotalAbove) {
    auto os = driveC();
    os.roots["C:\\T"] = directory(
        "T", {directory("A", {directory("B", {directory("C", {file("deep", 1),
                                                              directory("D", {file("deeper", 2)})}),
                                              file("b", 3)})})});
    const auto out = runTool(os, {"C:\\T", "2"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.screen, crlf("\n" + heading + "\n" +
                               "................6 (            12k) C:\\T\\A\\B [3]\n"
                               "................6*(            12k) C:\\T\\A [3]\n"
                               "\n"
                               "                6#(            12k) C:\\T [3 files]\n"));
}

// Directory lines are on the screen before the walk can know that no file will come. In place of
// the total the message ends the run, with status 1 and no list; it is compared as loaded, outside
// crlf.
TEST(Walk, DirectoriesWithoutFilesEndWithTheNoFilesMessage) {
    auto os = driveC();
    os.roots["C:\\T"] = directory("T", {directory("E", {directory("F", {})})});
    const auto texts = loadTexts(os);
    const auto out = runTool(os, {"C:\\T", "F"});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.screen, crlf("\n" + heading + "\n" +
                               "................0 (             0k) C:\\T\\E\\F [0]\n"
                               "................0*(             0k) C:\\T\\E [0]\n") +
                              texts.noFiles);
    EXPECT_FALSE(out.list);
    EXPECT_EQ(os.openListings, 0);
}

// The total goes past 64 bits: 18,446,744,073,709,551,615 plus 5,368,709,120 must not wrap around.
// Rounding the larger file up to whole clusters already gives 2 to the power of 64. Numbers wider
// than their column push the rest of the line to the right instead of being cut.
TEST(Walk, SizesBeyondThirtyTwoBitsAndDepthsBeyondThirtyLevels) {
    auto os = driveC();
    platform::Node tree = file("big", 5368709120);  // 5 GiB
    // Wraps from the inside out, which leaves 60 directories with the file on level 61; the one
    // line for level 1 must still carry its size.
    for (int level = 60; level >= 1; --level)
        tree = directory("d", {std::move(tree)});
    os.roots["C:\\T"] = directory("T", {std::move(tree), file("max", UINT64_MAX)});
    const auto out = runTool(os, {"C:\\T", "1"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.screen, crlf("\n" + heading + "\n" +
                               "....5,368,709,120*(     5,368,709k) C:\\T\\d [1]\n"
                               "18,446,744,073,709,551,615+(18,446,744,073,709,551k) C:\\T\\max \n"
                               "\n"
                               "18,446,744,079,078,260,735#(18,446,744,079,078,260k) C:\\T [2 files]\n"));
}

// F in either case has no limit, while A is a limit of 10, one above 9. With 105 levels a hidden
// limit of 100 would show.
TEST(Walk, FListsEveryLevelAndALimitStopsAtItsOwn) {
    // T, then 105 directories d one inside the other, a 1-byte file at the bottom.
    constexpr int depth = 105;
    platform::Node tree = file("bottom", 1);
    for (int level = depth; level >= 1; --level) tree = directory("d", {std::move(tree)});
    struct Case {
        std::string option;
        int deepestListed;  // the deepest directory whose line is written
        bool bottomListed;
    };
    for (const Case& c : std::vector<Case>{{"F", depth, true}, {"f", depth, true}, {"A", 10, false},
                                           {"9", 9, false}}) {
        auto os = driveC();
        // The tree is copied, not moved, because the next case needs it again.
        os.roots["C:\\T"] = directory("T", {tree});
        std::vector<std::string> paths = {"C:\\T"};
        // The index is the level: paths[0] is the root and paths[105] the directory that holds the
        // file.
        for (int level = 1; level <= depth; ++level) paths.push_back(paths.back() + "\\d");
        std::string expected;
        if (c.bottomListed)
            expected += "                1+(             4k) " + paths[depth] + "\\bottom \n";
        // Runs from the deepest listed level up, since a directory's line comes after those of its
        // contents; only level 1 gets the *.
        for (int level = c.deepestListed; level >= 1; --level)
            expected += std::string("................1") + (level == 1 ? "*" : " ") +
                        "(             4k) " + paths[static_cast<std::size_t>(level)] + " [1]\n";
        // A single file is counted with the singular word.
        expected += "\n                1#(             4k) C:\\T [1 file]\n";
        const auto out = runTool(os, {"C:\\T", c.option});
        EXPECT_EQ(out.status, 0) << c.option;
        EXPECT_EQ(out.screen, crlf("\n" + heading + "\n" + expected)) << c.option;
        EXPECT_EQ(os.openListings, 0);
    }
}

}  // namespace
}  // namespace dirtot

/*
 * Runs the whole tool against an in-memory drive C: and checks what a caller sees: exit status,
 * exact screen bytes and whether a list was produced. Every run starts from a fresh driveC(),
 * whose roots, drive geometry or memory behaviour a test changes before calling runTool. Expected
 * messages come from loadTexts on the same platform object, so the tests don't repeat their
 * wording. Display depth is measured indirectly, by building a ladder of directories and counting
 * the file lines shown.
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

// Printed before the path, drive and option are checked, so runs refused for one of these still
// begin with it. The usage and out-of-memory runs end without it.
const std::string screenHeader =
    "\r\n         file.vol     cluster.vol   path  [file.count]\r\n\r\n";

// A tree with one file at each level from 1 to 12, so the number of file lines
// shows the display level.
platform::Node ladder(int level) {
    std::vector<platform::Node> children{file("f" + std::to_string(level), 1)};
    // The recursion stops at d11, so ladder(1) holds f1 to f11. With f0 placed beside it in the
    // root, a full listing shows 12 files.
    if (level < 11) children.push_back(ladder(level + 1));
    return directory("d" + std::to_string(level), std::move(children));
}

// Counts the "+(" marks on the screen, relying on each file line having one and no other text
// containing it.
std::size_t fileLines(const std::string& screen) {
    std::size_t lines = 0;
    for (std::size_t at = screen.find("+("); at != std::string::npos; at = screen.find("+(", at + 1))
        ++lines;
    return lines;
}

TEST(Run, NoPathPrintsOnlyTheUsage) {
    auto os = driveC();
    const auto texts = loadTexts(os);
    std::string usage;
    for (const auto& line : texts.usage) usage += crlf(line + "\n");
    const auto out = runTool(os, {});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.screen, usage);
    EXPECT_FALSE(out.list);
    // The double-byte character whose second byte is 0x5C stays whole.
    EXPECT_NE(out.screen.find("\x95\x5c\x8e\xa6"), std::string::npos);
}

TEST(Run, OptionSetsTheDisplayLevel) {
    struct Case {
        std::string option;
        int status;
        std::size_t fileLines;  // npos: no option given
    };
    // Only the first character decides: "12" acts as 1 and "Full" as F. Letters work in either
    // case, A being level 10, while an empty option is refused like an unknown one.
    const std::vector<Case> cases = {
        {"1", 0, 1},   {"2", 0, 2},   {"3", 0, 3},   {"4", 0, 4},    {"5", 0, 5},
        {"6", 0, 6},   {"7", 0, 7},   {"8", 0, 8},   {"9", 0, 9},    {"A", 0, 10},
        {"a", 0, 10},  {"F", 0, 12},  {"f", 0, 12},  {"12", 0, 1},   {"Full", 0, 12},
        {"0", 0, 0},   {"-1", 1, 0},  {"x", 1, 0},   {"", 1, 0},     {"G", 1, 0},
    };
    for (const auto& c : cases) {
        auto os = driveC();
        os.roots["C:\\L"] = directory("L", {file("f0", 1), ladder(1)});
        const auto texts = loadTexts(os);
        const auto out = runTool(os, {"C:\\L", c.option});
        EXPECT_EQ(out.status, c.status) << "option '" << c.option << "'";
        if (c.status == 1) {
            EXPECT_EQ(out.screen, screenHeader + texts.optionError);
            EXPECT_FALSE(out.list);
            continue;
        }
        // Level n lists the root's own file and the files of levels 1 to n - 1 below it.
        EXPECT_EQ(fileLines(out.screen), c.fileLines) << "option '" << c.option << "'";
        // Level 0 still succeeds but leaves no list, so a zero status alone doesn't imply one.
        EXPECT_EQ(out.list.has_value(), c.option != "0") << "option '" << c.option << "'";
    }
}

// A missing option acts as level 1, unlike an empty one, which is an error. The list's heading
// shows it as "(null)".
TEST(Run, NoOptionListsLevelOneAndSaysNull) {
    auto os = driveC();
    os.roots["C:\\L"] = directory("L", {file("f0", 1), ladder(1)});
    const auto out = runTool(os, {"C:\\L"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(fileLines(out.screen), 1u);
    ASSERT_TRUE(out.list);
    EXPECT_NE(out.list->find(" <DIRTOT.LST> base=C:\\L opt=(null)\r\n"), std::string::npos);
}

TEST(Run, PathAndDriveAreCheckedInOrder) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string Texts::*message;
    };
    // Length is checked first, then the form of the path, the drive, the option and finally the
    // files. The longest accepted path has 799 characters: "C:" plus 797 passes and fails only for
    // lack of files, while "C:" plus 798 is too long.
    const std::vector<Case> cases = {
        {{"data"}, -1, &Texts::pathError},
        {{""}, -1, &Texts::pathError},
        {{"C"}, -1, &Texts::pathError},
        {{"data", "x"}, -1, &Texts::pathError},
        {{"Q:"}, -1, &Texts::driveError},
        {{"Q:", "5"}, -1, &Texts::driveError},
        {{"Q: x"}, -1, &Texts::driveError},
        {{"Q:", "x"}, -1, &Texts::driveError},  // the option is looked at after the drive
        {{"[:"}, -1, &Texts::driveError},
        {{"0:"}, -1, &Texts::driveError},
        {{std::string(800, 'C')}, -1, &Texts::pathTooLong},
        {{"C:" + std::string(798, 'x')}, -1, &Texts::pathTooLong},
        // '@' and '`' name the current drive, whose root no listing can open.
        {{"@:"}, 1, &Texts::noFiles},
        {{"`:"}, 1, &Texts::noFiles},
        {{"C:" + std::string(797, 'x')}, 1, &Texts::noFiles},
        {{"C:\\nothing", "F"}, 1, &Texts::noFiles},
        {{"c:\\nothing", "x"}, 1, &Texts::optionError},
    };
    for (const auto& c : cases) {
        auto os = driveC();
        // Slot 0 is the current drive, as '@' comes just before 'A'. It needs a usable cluster
        // size here, or "@:" would stop at the drive error instead of reaching the listing.
        os.drives[0] = {512, 1};
        const auto texts = loadTexts(os);
        const auto out = runTool(os, c.args);
        EXPECT_EQ(out.status, c.status) << c.args[0];
        EXPECT_EQ(out.screen, screenHeader + texts.*c.message) << c.args[0];
        EXPECT_FALSE(out.list);
    }
}

TEST(Run, DriveGeometryMustGiveAClusterSize) {
    struct Case {
        platform::DriveGeometry geometry;
        int status;
    };
    // The cluster size is the product of the two numbers and must be neither zero nor above 32
    // bits: 65536 * 65536 is 4,294,967,296, one past the largest value.
    const std::vector<Case> cases = {
        {{512, 8}, 0},
        {{4096, 1}, 0},
        {{0, 8}, -1},
        {{512, 0}, -1},
        {{65536, 65536}, -1},  // does not fit 32 bits
    };
    for (const auto& c : cases) {
        auto os = driveC();
        // Slot 3 is C:, counting A as 1.
        os.drives[3] = c.geometry;
        os.roots["C:\\T"] = directory("T", {file("a", 1)});
        EXPECT_EQ(runTool(os, {"C:\\T"}).status, c.status);
    }
}

// The walk starts at "C:\" and shows full paths below it, but the list's heading keeps the base as
// it was typed, "C:".
TEST(Run, BareDriveWalksItsRoot) {
    auto os = driveC();
    os.roots["C:\\"] = directory("", {file("a", 10)});
    const auto out = runTool(os, {"C:"});
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(out.screen.find(" C:\\a \r\n"), std::string::npos);
    ASSERT_TRUE(out.list);
    EXPECT_NE(out.list->find(" <DIRTOT.LST> base=C: opt=(null)\r\n"), std::string::npos);
}

// The failure comes before the screen header and still returns status 0, so only the message and
// the absent list tell it from a normal run.
TEST(Run, MemoryThatCannotBeHadEndsTheRun) {
    auto os = driveC();
    os.memoryFails = true;
    os.roots["C:\\T"] = directory("T", {file("a", 1)});
    const auto out = runTool(os, {"C:\\T", "F"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.screen, " !!  no.memory for list.save \r\n\r\n");
    EXPECT_FALSE(out.list);
}

}  // namespace
}  // namespace dirtot

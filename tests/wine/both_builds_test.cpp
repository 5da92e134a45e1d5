// The 32-bit build against the 64-bit one, each under the Wine loader of its
// width, in the same 64-bit prefix: on the same trees and arguments they must
// write the same bytes and end with the same statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "wine/wine_view.hpp"

namespace dirtot::wine {
namespace {

using e2e::readFile;
using e2e::TempDir;
using e2e::writeFile;

// What a run leaves to compare.
struct Outcome {
    e2e::Result result;
    // The list file without its time stamp, which tells runs apart; "" for none.
    std::string list;
    // The names in the current directory afterwards.
    std::vector<std::string> left;
};

Outcome run(bool x64, const std::vector<std::string>& args, const std::string& cwd) {
    unlink((cwd + "/DIRTOT.LST").c_str());
    Outcome o;
    // runTool names the build under test after the prefix; for the 64-bit
    // run the shell passes over it.
    const std::vector<std::string> asX64 = {
        "sh", "-c", "program=$1; shift 2; exec \"$0\" \"$program\" \"$@\"", DIRTOT_WINE64, DIRTOT_X64_BINARY};
    o.result = x64 ? e2e::runTool(args, cwd, wineEnvironment(), asX64) : runWindows(args, cwd);
    // An empty line, then the 18 bytes of " yy/mm/dd hh:mm:ss".
    const std::string list = readFile(cwd + "/DIRTOT.LST");
    o.list = list.size() < 20 ? list : list.substr(0, 2) + list.substr(20);
    o.left = e2e::directoryNames(cwd);
    return o;
}

// Where two texts part, for a failure message that does not print megabytes.
std::string difference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    if (at == a.size() && at == b.size()) return "";
    const std::size_t from = at < 80 ? 0 : at - 80;
    return "they part at byte " + std::to_string(at) + " of " + std::to_string(a.size()) + " and " +
           std::to_string(b.size()) + ":\n  " + a.substr(from, 160) + "\n  " + b.substr(from, 160);
}

// Both builds run `args` in `cwd`; the 64-bit one must end with `status`, so
// that the case is what it claims to be.
void expectSameRuns(const std::vector<std::string>& args, const std::string& cwd, int status) {
    const std::string what = args[0].substr(0, 60) + " " + (args.size() > 1 ? args[1] : "") + ": ";
    const Outcome x64 = run(true, args, cwd);
    const Outcome x86 = run(false, args, cwd);
    const std::string& out = x64.result.out;
    EXPECT_EQ(x64.result.status, status) << what << out.substr(out.size() - std::min<std::size_t>(out.size(), 200));
    EXPECT_EQ(x86.result.status, x64.result.status) << what;
    EXPECT_EQ(difference(x86.result.out, x64.result.out), "") << what << "standard output";
    EXPECT_EQ(x86.result.err, x64.result.err) << what;
    EXPECT_EQ(difference(x86.list, x64.list), "") << what << "list file";
    EXPECT_EQ(x86.left, x64.left) << what;
}

// The bytes the list holds after a listing of the tree at level F: its header and every line.
std::size_t listLength(const std::string& tree, const std::string& root) {
    return e2e::listHeader(root, "F").size() + expectedReport(tree, root, 99).lines.size();
}

// Makes the list of the tree `target` bytes long with empty files, some 3,000
// bytes a line in a deep directory and then shorter ones at the root, so that
// Wine has only some 1,300 entries to list. Returns the path of the last file,
// whose name, of up to 254 bytes, made up the rest.
std::string fillList(const std::string& tree, const std::string& root, std::size_t target) {
    std::string deep = tree;
    for (int level = 0; level < 12; ++level) {
        deep += "/" + std::string(240, static_cast<char>('a' + level));
        if (mkdir(deep.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + deep);
    }
    int serial = 0;
    const auto add = [&](const std::string& dir, std::size_t nameLength) {
        char lead[8];
        std::snprintf(lead, sizeof lead, "%06d", serial++);
        const std::string path = dir + "/" + lead + std::string(nameLength - 6, 'p');
        writeFile(path, "");
        return path;
    };
    std::size_t length = listLength(tree, root);
    add(deep, 200);
    const std::size_t deepLine = listLength(tree, root) - length;
    for (length += deepLine; length + 2 * deepLine < target; length += deepLine) add(deep, 200);
    std::string last = add(tree, 6);
    for (length = listLength(tree, root); length + 248 < target; length = listLength(tree, root))
        add(tree, 100);
    // The last name takes up what is left; a count that gains a digit on the
    // way takes one more round.
    for (int round = 0; length != target; ++round, length = listLength(tree, root)) {
        const std::size_t slash = last.rfind('/');
        const std::size_t name = last.size() - slash - 1 + target - length;
        if (round == 3 || name < 6 || name > 254) throw std::runtime_error("cannot fill the list");
        const std::string renamed = last.substr(0, slash + 7) + std::string(name - 6, 'p');
        if (rename(last.c_str(), renamed.c_str()) != 0) throw std::runtime_error("cannot rename " + last);
        last = renamed;
    }
    return last;
}

TEST(WindowsBuilds, SameBytesAndStatusesOnTheSameTrees) {
    TempDir cwd;

    TempDir sizes;
    for (const auto& [name, size] : std::vector<std::pair<std::string, off_t>>{
             {"under", 4294967295}, {"over", 4294967297}, {"five", 5368709120}}) {
        writeFile(sizes.path() + "/" + name, "");
        ASSERT_EQ(truncate((sizes.path() + "/" + name).c_str(), size), 0);
    }
    expectSameRuns({zPath(sizes.path()), "F"}, cwd.path(), 0);

    // A list of exactly its capacity is written; one byte more ends the run.
    TempDir full;
    const std::string fullRoot = zPath(full.path());
    const std::string last = fillList(full.path(), fullRoot, 4000000);
    expectSameRuns({fullRoot, "F"}, cwd.path(), 0);
    ASSERT_EQ(rename(last.c_str(), (last + "p").c_str()), 0);
    ASSERT_EQ(listLength(full.path(), fullRoot), 4000001u);
    expectSameRuns({fullRoot, "F"}, cwd.path(), 1);

    // A root of 799 bytes is walked, with paths past 800 below it; with a
    // separator after it, it is 800 bytes and too long.
    TempDir longRoot;
    std::string path = longRoot.path();
    while (path.size() < 797) {
        path += "/" + std::string(797 - path.size() > 202 ? 200 : 797 - path.size() - 1, 'r');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir((path + "/" + std::string(100, 'd')).c_str(), 0755), 0);
    writeFile(path + "/" + std::string(100, 'd') + "/f", "past 800");
    writeFile(path + "/g", "at 799");
    ASSERT_EQ(zPath(path).size(), 799u);
    expectSameRuns({zPath(path), "F"}, cwd.path(), 0);
    expectSameRuns({zPath(path) + "\\", "F"}, cwd.path(), 255);

    // Names whose Shift_JIS form ends in the byte 0x5C, as the root, as a
    // directory and as a file. Wine reads the arguments as UTF-8.
    TempDir japanese;
    const std::string table = japanese.path() + "/表";
    ASSERT_EQ(mkdir(table.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((table + "/ソ").c_str(), 0755), 0);
    writeFile(table + "/ソ/能", std::string(12, 'n'));
    writeFile(table + "/予定", std::string(5000, 'y'));
    for (const std::string& root : {zPath(table), zPath(table) + "\\"})
        expectSameRuns({root, "F"}, cwd.path(), 0);
}

TEST(WindowsBuilds, System32AsItIs) {
    TempDir cwd;
    for (const std::string option : {"0", "1"}) expectSameRuns({"C:\\windows\\system32", option}, cwd.path(), 0);
}

}  // namespace
}  // namespace dirtot::wine

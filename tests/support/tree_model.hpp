// The report a live tree should give, as the tool writes it, and its texts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace dirtot::e2e {

// The usage text in UTF-8, each of its nine texts followed by a line feed.
inline const std::string usageUtf8 =
    "\n Directory Tree に沿った File.volume の小計合計を表示 v4a.0(by Z.Q)\n\n"
    " >DIRTOT [PATH] [option]\n\n"
    "  ・[PATH]はドライブ名から始めます。\n"
    " 　　例【 C: | C:\\windows | C:\\winnt\\system32 | D: ... 】\n"
    "  ・[option]は半角 1 桁の数字か F または f で、\n"
    "　   表示するディレクトリの階層を指定し､Fの時は末端のファイル名までを表示します。\n"
    "  ＊　ディレクトリーの階層は３０層を限度とします。\n"
    "  ＊　表示する数値(ﾊﾞｲﾄ)はファイルの容量と占有領域（クラスタ）です。\n"
    "  ＃　画面表示と同じリストをカレント・ディレクトリへ書出ます(DIRTOT.LST)\n";

// The screen header: an empty line, the heading, an empty line.
inline const std::string header = "\n         file.vol     cluster.vol   path  [file.count]\n\n";

// What a run meets that the tree alone does not tell.
struct Conditions {
    // The user the tool runs as: root passes every permission check, any other
    // user is held to the owner's bits of what it owns and the others' bits of
    // the rest (the fixtures never rely on group bits).
    uid_t runAs = geteuid();
    // Entries, as the report shows them, whose size query or opening fails.
    std::set<std::string> vanished;
    // Directories, as the report shows them, whose listing ends after that
    // many names that do not begin with a dot.
    std::map<std::string, std::size_t> listingEnds;
    // Bytes per cluster of the drive the tree is named through; 0 for drive C:.
    std::uint64_t clusterBytes = 0;
};

// The display level of option F or f: every level, however deep the tree.
inline constexpr unsigned everyLevel = UINT_MAX;

// The report the tool should write for the live tree at `root` (named `shown`
// in the report) at `level` (everyLevel for F): readdir order, the sizes lstat
// gives, the cluster size of drive C: (the root file system) unless `when`
// names another, and no descent into a directory on another mount, followed
// by the total line. Entries are reached relative to
// their directory, so paths of any length are modelled. Line feeds are unconverted.
struct Expected {
    std::string lines;
    std::vector<std::string> pieces;  // each emitted piece, in order; they make up `lines`
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t kilobytes = 0;
};
Expected expectedReport(const std::string& root, const std::string& shown, unsigned level,
                        const Conditions& when = {});
// Bytes per cluster of drive C:.
std::uint64_t driveClusterBytes();
// A file line as the report writes it, line feed unconverted.
std::string fileLine(std::uint64_t size, const std::string& shown);
// An empty directory's line; `topLevel` for one directly inside the root.
std::string emptyDirectoryLine(const std::string& shown, bool topLevel);

// The whole screen output of a listing run: the headings and the report.
std::string expectedScreen(const Expected& report);
// The summary paragraph of the tree, in UTF-8.
std::string expectedSummary(const std::string& shown, const Expected& report);

// The list header as the ListBuffer starts with it, line feeds unconverted.
std::string listHeader(const std::string& base, const std::string& option);
// The time stamps a list file written between `before` and now may carry.
std::vector<std::string> stampsSince(std::time_t before);
// True when `list` is the list file of a run begun at `before` with these
// arguments (option "(null)" when none was given) and this report.
bool isListFile(const std::string& list, std::time_t before, const std::string& base,
                const std::string& option, const Expected& report);
// Text with every line feed as CR LF.
std::string crlf(const std::string& text);
// A number with a comma before every group of three digits.
std::string grouped(std::uint64_t value);
// `text` right-aligned in `width` columns, the rest filled with `fill`.
std::string column(const std::string& text, std::size_t width, char fill);
// Clusters of `clusterBytes` that a file of `size` bytes takes.
std::uint64_t clustersOf(std::uint64_t size, std::uint64_t clusterBytes);
// The kilobytes of `clusters` clusters, in the report's column of them.
std::string kilo(std::uint64_t clusters, std::uint64_t clusterBytes);
// UTF-8 text in Shift_JIS, as an independent converter gives it.
std::string shiftJis(const std::string& utf8);

}  // namespace dirtot::e2e

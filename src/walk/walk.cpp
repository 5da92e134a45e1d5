#include "walk/walk.hpp"

#include <string>

#include "report/report.hpp"

namespace dirtot {
namespace {

// Makes room in the per-depth tables for a listing at depth `depth`.
void growTo(RunState& s, std::size_t depth) {
    if (s.levelFiles.size() > depth) return;
    s.levelFiles.resize(depth + 1);
    s.levelBytes.resize(depth + 1);
    s.levelClusters.resize(depth + 1);
    s.enumerations.resize(depth + 1);
    s.levelPathLength.resize(depth + 1);
}

// A path that ends in a lone backslash, such as the root of a drive, already
// ends in a separator. A backslash after a byte above 0x80 is the second byte
// of a double-byte Shift_JIS character, so the path still needs one.
void appendSeparator(std::string& path) {
    const std::size_t n = path.size();
    if (n == 0 || path[n - 1] != '\\' ||
        (n >= 2 && static_cast<unsigned char>(path[n - 2]) > 0x80))
        path.push_back('\\');
}

void writeDirectoryLine(RunState& s, std::uint32_t d, std::uint32_t e) {
    emit(s, {formatField(s.levelBytes[d], true), e == 1 ? "*" : " "});
    const std::string kilo = formatField(kiloAmount(s.levelClusters[d], s.clusterBytes), false);
    emit(s, {"(", kiloField(kilo), "k) ", levelPath(s, e), " [", std::to_string(s.levelFiles[d]),
             "]\n"});
}

// The listing just opened at the next depth becomes the deepest open level.
void enterDirectory(RunState& s) {
    growTo(s, ++s.depth + 1);
}

// The deepest listing has ended: its directory is finished.
void leaveDirectory(RunState& s) {
    const std::uint32_t d = s.depth;
    const std::uint32_t e = --s.depth;
    s.os->closeDirectory(s.enumerations[d]);
    s.enumerations[d] = nullptr;
    if (e == 0) return;  // the root's line is the total line
    if (s.displayLevel >= e) writeDirectoryLine(s, d, e);

    // Roll up whether or not the line was written.
    s.levelFiles[e] += s.levelFiles[d];
    s.levelBytes[e] += s.levelBytes[d];
    s.levelClusters[e] += s.levelClusters[d];
    s.levelFiles[d] = 0;
    s.levelBytes[d] = {};
    s.levelClusters[d] = {};
}

}  // namespace

std::string_view levelPath(const RunState& s, std::size_t k) {
    return std::string_view(s.workPath).substr(0, s.levelPathLength[k]);
}

void walkDirectory(RunState& s) {
    platform::Platform& os = *s.os;
    growTo(s, 1);
    s.enumerations[1] = os.openDirectory(s.workPath);
    if (s.enumerations[1] == nullptr) return;
    enterDirectory(s);

    // Each open level keeps its place in the run state, not on the call
    // stack, so a tree may be as deep as memory allows.
    while (s.depth > 0) {
        const std::uint32_t d = s.depth;
        platform::Enumeration& listing = *s.enumerations[d];
        const auto name = os.nextEntry(listing);
        if (!name) {
            leaveDirectory(s);
            continue;
        }
        // "." and ".." and every hidden name are neither counted nor entered.
        if (name->empty() || name->front() == '.') continue;
        s.workPath.resize(s.levelPathLength[d - 1]);
        appendSeparator(s.workPath);
        s.workPath.append(*name);
        if (platform::Enumeration* sub = os.openEntry(listing)) {
            s.levelPathLength[d] = s.workPath.size();
            s.enumerations[d + 1] = sub;
            enterDirectory(s);
        } else {
            accountFile(s);
        }
    }
}

void accountFile(RunState& s) {
    const std::uint32_t d = s.depth;
    s.fileBytes = s.os->fileSize(*s.enumerations[d]);
    s.fileClusters = s.fileBytes == 0 ? 0 : (s.fileBytes - 1) / s.clusterBytes + 1;
    s.levelFiles[d] += 1;
    s.levelBytes[d] += s.fileBytes;
    s.levelClusters[d] += s.fileClusters;
    s.totalFiles += 1;
    s.totalBytes += s.fileBytes;
    s.totalClusters += s.fileClusters;
    if (s.displayLevel < d) return;

    emit(s, {formatField(s.fileBytes, false), "+"});
    const std::string kilo = formatField(kiloAmount(s.fileClusters, s.clusterBytes), false);
    emit(s, {"(", kiloField(kilo), "k) ", s.workPath, " \n"});
}

}  // namespace dirtot

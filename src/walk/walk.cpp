#include "walk/walk.hpp"

#include <string>

#include "report/report.hpp"

namespace dirtot {
namespace {

// Makes room in the levels for a listing at depth `depth`.
void growTo(RunState& s, std::size_t depth) {
    if (s.levels.size() > depth) return;
    s.levels.resize(depth + 1);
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
    const Level& level = s.levels[d];
    emit(s, {formatField(level.bytes, true), e == 1 ? "*" : " "});
    const std::string kilo = formatField(kiloAmount(level.clusters, s.clusterBytes), false);
    emit(s, {"(", kiloField(kilo), "k) ", levelPath(s, e), " [", std::to_string(level.files),
             "]\n"});
}

// s.workPath becomes the path of the entry `name` of the deepest listing.
void placePath(RunState& s, std::string_view name) {
    s.workPath.resize(s.levels[s.depth].pathLength);
    appendSeparator(s.workPath);
    s.workPath.append(name);
}

// The listing just opened at the next depth becomes the deepest open level.
void enterDirectory(RunState& s) {
    growTo(s, ++s.depth + 1);
}

// The deepest listing has ended: its directory is finished.
void leaveDirectory(RunState& s) {
    const std::uint32_t d = s.depth;
    const std::uint32_t e = --s.depth;
    Level& done = s.levels[d];
    s.listings.closeDirectory(done.listing);
    done.listing = nullptr;
    if (e == 0) return;  // the root's line is the total line
    if (s.displayLevel >= e) writeDirectoryLine(s, d, e);

    // Roll up whether or not the line was written.
    Level& parent = s.levels[e];
    parent.files += done.files;
    parent.bytes += done.bytes;
    parent.clusters += done.clusters;
    done.files = 0;
    done.bytes = {};
    done.clusters = {};
}

// The drive stopped answering for `reason`, which is kept for the end of the
// run; every open listing is closed without a line, deepest first.
void closeAfterLoss(RunState& s, std::string_view reason) {
    s.driveLost = reason;
    for (; s.depth > 0; --s.depth) {
        s.listings.closeDirectory(s.levels[s.depth].listing);
        s.levels[s.depth].listing = nullptr;
    }
}

// Whether the drive stopped answering. Asked after every entry, so the
// common answer is kept to a load the compiler can place in the loop.
bool driveLost(RunState& s) {
    const auto lost = s.listings.driveLost();
    if (!lost) [[likely]] return false;
    closeAfterLoss(s, *lost);
    return true;
}

}  // namespace

std::string_view levelPath(const RunState& s, std::size_t k) {
    return std::string_view(s.workPath).substr(0, s.levels[k + 1].pathLength);
}

void walkDirectory(RunState& s) {
    readahead::Listings& listings = s.listings;
    growTo(s, 1);
    s.levels[1].pathLength = s.workPath.size();
    startProgress(s);
    s.levels[1].listing = listings.openDirectory(*s.os, s.workPath);
    if (s.levels[1].listing == nullptr) {
        endProgress(s);
        return;
    }
    enterDirectory(s);

    // Each open level keeps its place in the run state, not on the call
    // stack, so a tree may be as deep as memory allows.
    while (s.depth > 0) {
        const std::uint32_t d = s.depth;
        readahead::Enumeration& listing = *s.levels[d].listing;
        const auto name = listings.nextEntry(listing);
        // A drive that stops answering leaves every later listing empty or
        // refused, so nothing more the walk would count can be trusted.
        if (driveLost(s)) break;
        if (s.progress.on && ++s.progress.entries >= progressEntries) tickProgress(s);
        if (!name) {
            if (const auto why = listings.readFailure(listing)) reportUnreadable(s, levelPath(s, d - 1), *why);
            leaveDirectory(s);
            continue;
        }
        // "." and ".." and every hidden name are neither counted nor entered.
        if (readahead::Listings::skipped(*name)) continue;
        if (readahead::Enumeration* sub = listings.openEntry(listing)) {
            placePath(s, *name);
            s.levels[d + 1].pathLength = s.workPath.size();
            s.levels[d + 1].listing = sub;
            enterDirectory(s);
            // Opening a directory may have waited on the drive.
            if (s.progress.on) tickProgress(s);
        } else {
            if (driveLost(s)) break;
            accountFile(s, *name);
        }
    }
    endProgress(s);
}

void accountFile(RunState& s, std::string_view name) {
    const std::uint32_t d = s.depth;
    Level& level = s.levels[d];
    readahead::Enumeration& listing = *level.listing;
    s.fileBytes = s.listings.fileSize(listing);
    s.fileClusters = s.fileBytes == 0 ? 0 : (s.fileBytes - 1) / s.clusterBytes + 1;
    level.files += 1;
    level.bytes += s.fileBytes;
    level.clusters += s.fileClusters;
    s.totalFiles += 1;
    s.totalBytes += s.fileBytes;
    s.totalClusters += s.fileClusters;
    const auto why = s.listings.readFailure(listing);
    // Most files are neither shown nor reported, and need no path.
    if (s.displayLevel < d && !why) return;

    placePath(s, name);
    if (s.displayLevel >= d) {
        emit(s, {formatField(s.fileBytes, false), "+"});
        const std::string kilo = formatField(kiloAmount(s.fileClusters, s.clusterBytes), false);
        emit(s, {"(", kiloField(kilo), "k) ", s.workPath, " \n"});
    }
    if (why) reportUnreadable(s, s.workPath, *why);
}

}  // namespace dirtot

// The one record of a run: what the start-up settles, what the walk counts and
// what the report has written so far. Every step of the run works on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "readahead/listings.hpp"
#include "report/amount.hpp"
#include "run/texts.hpp"

namespace dirtot {

// The display level of option F: every entry is listed, however deep.
inline constexpr std::uint32_t everyLevel = UINT32_MAX;

// Room for the report text kept for the list file.
inline constexpr std::uint32_t listCapacity = 4'000'000;

// What the walk keeps for the directory listed at one depth.
struct Level {
    // Files counted in the directory and in its finished subdirectories.
    std::uint64_t files = 0;
    // The bytes of those files.
    Amount bytes;
    // The clusters those files occupy.
    Amount clusters;
    // The directory's open listing; null while no listing is open at this depth.
    readahead::Enumeration* listing = nullptr;
    // How many leading bytes of workPath are the directory's path.
    std::size_t pathLength = 0;
};

// The progress line on standard error, drawn only where it is a terminal.
struct Progress {
    bool on = false;            // the walk runs, and standard error is a terminal
    std::uint64_t started = 0;  // when the walk began, in steady milliseconds
    std::uint64_t drawn = 0;    // when the line was last drawn, or the walk began
    std::uint32_t shown = 0;    // the columns the line takes on the terminal now; 0 when none is shown
    std::uint32_t entries = 0;  // entries walked since the clock was last read
};

struct RunState {
    platform::Platform* os = nullptr;
    Texts texts;
    // The walk's listings of the tree, read ahead.
    readahead::Listings listings;

    // The command line as typed; the option is absent when not given.
    std::string pathArgument;
    const char* optionArgument = nullptr;

    std::uint32_t displayLevel = 1;
    std::uint32_t clusterBytes = 0;

    // The path of the entry being handled. The path of the directory listed at
    // depth d is always its first levels[d].pathLength bytes, so the walk never
    // copies a path.
    std::string workPath;
    std::uint32_t depth = 0;

    // One entry per depth, grown with the tree; the root is listed at depth 1,
    // so levels[0] stays empty.
    std::vector<Level> levels;

    std::uint64_t fileBytes = 0;
    std::uint64_t fileClusters = 0;
    std::uint64_t totalFiles = 0;
    Amount totalBytes;
    Amount totalClusters;

    // ListBuffer: the report as the list file will hold it, line feeds unconverted.
    char* listBuffer = nullptr;
    std::uint32_t listLength = 0;

    // Standard output, gathered so that a file or pipe is written in large
    // blocks; the first failure is kept for the end of the run.
    std::string screenBuffer;
    bool screenIsTerminal = false;
    // The screen's last line is not complete yet.
    bool screenLineOpen = false;
    // Some entry could not be read for a reason other than refusal: the
    // report holds the rest, and the run ends with status 1.
    bool readFailed = false;
    // Why the drive of the tree stopped answering, which ended the walk at
    // once; empty while it answers.
    std::string driveLost;
    bool screenFailed = false;
    std::string screenFailure;
    Progress progress;
};

}  // namespace dirtot

// The one record of a run: what the start-up settles, what the walk counts and
// what the report has written so far. Every step of the run works on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "report/amount.hpp"
#include "run/texts.hpp"

namespace dirtot {

// The display level of option F: every entry is listed, however deep.
inline constexpr std::uint32_t everyLevel = UINT32_MAX;

// Room for the report text kept for the list file.
inline constexpr std::uint32_t listCapacity = 4'000'000;

struct RunState {
    platform::Platform* os = nullptr;
    Texts texts;

    // The command line as typed; the option is absent when not given.
    std::string pathArgument;
    const char* optionArgument = nullptr;

    std::uint32_t displayLevel = 1;
    std::uint32_t clusterBytes = 0;

    // The path of the entry being handled. The path of the directory listed at
    // depth k + 1 (levelPath[k]) is always its first levelPathLength[k] bytes,
    // so the walk never copies a path.
    std::string workPath;
    std::vector<std::size_t> levelPathLength;
    std::uint32_t depth = 0;

    // Per depth: files, bytes and clusters of the directory listed there, and
    // its listing. They grow with the tree.
    std::vector<std::uint64_t> levelFiles;
    std::vector<Amount> levelBytes;
    std::vector<Amount> levelClusters;
    std::vector<platform::Enumeration*> enumerations;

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
    bool screenFailed = false;
    std::string screenFailure;
};

}  // namespace dirtot

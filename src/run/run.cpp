#include "run/run.hpp"

#include <cstdint>
#include <new>
#include <string>

#include "final/final.hpp"
#include "report/report.hpp"
#include "walk/walk.hpp"

namespace dirtot {
namespace {

// Paths are refused from this length on, as the tool has always done.
constexpr std::size_t pathLimit = 800;

// The display level of an option's first byte; nothing when the byte names none.
std::optional<std::uint32_t> levelOf(char option) {
    if (option >= '0' && option <= '9') return static_cast<std::uint32_t>(option - '0');
    if (option == 'A' || option == 'a') return 10;
    if (option == 'F' || option == 'f') return everyLevel;
    return std::nullopt;
}

// Drive 1 to 26 for the letters of either case, 0 for '@' and '`' (the
// current drive); any other byte gives a number no drive has.
std::uint8_t driveNumber(char letter) {
    std::uint32_t number = static_cast<unsigned char>(letter) - 64u;
    if (number > 30) number -= 32;
    return static_cast<std::uint8_t>(number);
}

// The ListBuffer is handed back however the run ends.
struct ListBlock {
    RunState& s;
    ~ListBlock() {
        if (s.listBuffer != nullptr) s.os->releaseMemory(s.listBuffer);
        s.listBuffer = nullptr;
    }
};

int run(RunState& s, int argumentCount, const char* const* arguments) {
    if (argumentCount < 2) {
        printUsage(s);
        return 0;
    }
    s.pathArgument = arguments[1];
    s.optionArgument = argumentCount > 2 ? arguments[2] : nullptr;

    s.listBuffer = s.os->reserveMemory(listCapacity + 1);
    if (s.listBuffer == nullptr) {
        writeScreen(s, s.texts.memoryError + "\n");
        return 0;
    }
    appendToList(s, s.texts.listHeaderBase + s.pathArgument + s.texts.listHeaderOption +
                        (s.optionArgument != nullptr ? s.optionArgument : s.texts.noOption) +
                        "\n\n" + s.texts.heading + "\n");
    writeScreen(s, "\n" + s.texts.heading + "\n");

    if (s.pathArgument.size() >= pathLimit) {
        writeScreen(s, s.texts.pathTooLong);
        return -1;
    }
    s.workPath = s.pathArgument;
    if (s.workPath.size() < 2 || s.workPath[1] != ':') {
        writeScreen(s, s.texts.pathError);
        return -1;
    }
    // The cluster size must be a usable divisor; a geometry whose product is
    // zero or does not fit 32 bits describes no drive that can be measured.
    const auto geometry = s.os->queryDriveGeometry(driveNumber(s.workPath[0]));
    const std::uint64_t clusterBytes =
        geometry ? std::uint64_t{geometry->bytesPerSector} * geometry->sectorsPerCluster : 0;
    if (clusterBytes == 0 || clusterBytes > UINT32_MAX) {
        writeScreen(s, s.texts.driveError);
        return -1;
    }
    if (s.workPath.size() == 2) s.workPath.push_back('\\');
    if (s.optionArgument != nullptr) {
        const auto level = levelOf(s.optionArgument[0]);
        if (!level) {
            writeScreen(s, s.texts.optionError);
            return 1;
        }
        s.displayLevel = *level;
    }

    s.clusterBytes = static_cast<std::uint32_t>(clusterBytes);
    s.depth = 0;
    walkDirectory(s);

    // The totals of a drive that went away are a fragment; the list of an
    // earlier run stays as it was.
    if (!s.driveLost.empty()) {
        writeScreen(s, s.texts.driveLost + s.pathArgument.substr(0, 2) + s.texts.driveLostEnd + ": " +
                           s.driveLost + "\n");
        return 1;
    }

    // A walk that could not open every directory has no true totals to report.
    if (const auto failure = s.listings.walkFailure()) {
        writeScreen(s, s.texts.directoryError + ": " + *failure + "\n");
        return 1;
    }
    if (s.totalFiles == 0) {
        writeScreen(s, s.texts.noFiles);
        return 1;
    }
    const int status = s.displayLevel == 0 ? printSummary(s) : completeListing(s);
    return s.readFailed && status == 0 ? 1 : status;
}

}  // namespace

void printUsage(RunState& s) {
    for (const std::string& line : s.texts.usage) writeScreen(s, line + "\n");
}

int runMain(int argumentCount, const char* const* arguments, platform::Platform& os) {
    RunState s;
    s.os = &os;
    s.texts = loadTexts(os);
    s.screenIsTerminal = os.outputIsTerminal();
    const ListBlock block{s};
    try {
        return finishRun(s, run(s, argumentCount, arguments));
    } catch (const std::bad_alloc&) {
        // The totals cannot be finished, so no list is written; its block
        // goes first, to leave room for the message.
        s.os->releaseMemory(s.listBuffer);
        s.listBuffer = nullptr;
        writeScreen(s, (s.screenLineOpen ? "\n" : "") + s.texts.outOfMemory + "\n");
        endRun(s, 1);
    }
}

}  // namespace dirtot

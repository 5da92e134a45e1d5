// The services the tool takes from the operating system, in its own terms.
// Exactly one implementation is linked into the program (POSIX or Win32);
// tests link an in-memory one instead. Nothing outside src/platform/ may
// know which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace dirtot::platform {

// The two factors whose product is the drive's cluster size.
struct DriveGeometry {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
};

// A calendar instant in Coordinated Universal Time; month 1 to 12.
struct UtcTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// How the console shows bytes: as Shift_JIS, where a lead byte and the byte
// after it make one character two columns wide, or as UTF-8.
enum class TextForm { shiftJis, utf8 };

struct Tree;

// A list file being written: a new file under a temporary name, or DIRTOT.LST
// itself where the current directory takes no new file. Each platform derives its own.
class ListFile {
public:
    virtual ~ListFile() = default;
};

class Platform {
public:
    Platform() = default;
    Platform(Platform&&) noexcept = default;
    virtual ~Platform() = default;

    // Geometry of drive 1 (A) to 26 (Z), or of the current drive for 0; nothing when there is no such drive.
    virtual std::optional<DriveGeometry> queryDriveGeometry(std::uint8_t drive) = 0;

    // The tree whose root is a path as typed (drive letter, colon, rest), its root open, with the system's reader of it; nothing when it is not a listable directory.
    virtual std::optional<Tree> openTree(const std::string& path) = 0;

    // The current time in UTC from the system clock.
    virtual UtcTime currentUtcTime() = 0;

    // Writes bytes to standard output as they are; false with `reason` set when the write fails.
    virtual bool writeOutput(std::string_view bytes, std::string& reason) = 0;
    // True when standard output is a terminal, where each line must show as soon as it is written.
    virtual bool outputIsTerminal() = 0;
    // Writes bytes to standard error, as a last resort that nothing checks.
    virtual void writeError(std::string_view bytes) = 0;
    // The width in columns of the terminal standard error shows on; nothing when standard error is no terminal.
    virtual std::optional<std::uint32_t> errorTerminalColumns() = 0;
    // Writes a progress line, or its erasure, to standard error, unchecked; a signal that ends the process first blanks the `shown` columns the line now takes.
    virtual void writeProgress(std::string_view bytes, std::uint32_t shown) = 0;
    // Milliseconds from some fixed moment, on a clock that never goes back.
    virtual std::uint64_t steadyMilliseconds() = 0;
    // How the console shows the tool's texts, once localText has turned them, and the names of the tree.
    virtual TextForm textForm() = 0;

    // Opens a list file in the current directory: a new one under a temporary name, or, where the directory takes no new file, an earlier DIRTOT.LST the user may write, emptied; null with `reason` on failure, and when an earlier DIRTOT.LST is write-protected.
    virtual ListFile* createListFile(std::string& reason) = 0;
    // Appends bytes to the list file; false with `reason` when they cannot all be written.
    virtual bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason) = 0;
    // Closes the list file; a temporary one takes the place of DIRTOT.LST with the earlier list's access settings, and on failure nothing of it is left behind.
    virtual bool commitListFile(ListFile* file, std::string& reason) = 0;
    // Closes a list file that will not be completed, and removes it when it is a temporary one.
    virtual void discardListFile(ListFile* file) = 0;

    // Turns one of the tool's own texts, held as Shift_JIS bytes, into the form the user's console shows.
    virtual std::string localText(std::string_view shiftJis) = 0;

    // Reserves one block of memory; null when it cannot be had.
    virtual char* reserveMemory(std::size_t bytes) = 0;
    // Gives back a block from reserveMemory.
    virtual void releaseMemory(char* block) = 0;

    // Ends the process with the exit status; every reader must have ended, and what was written must already be out.
    [[noreturn]] void endProcess(int status) {
        exitProcess(status);
        // A call through the interface does not carry its promise not to return.
        std::abort();
    }

protected:
    // Ends the process with the exit status.
    [[noreturn]] virtual void exitProcess(int status) = 0;
};

// The operating system this program was built for.
Platform& systemPlatform();

}  // namespace dirtot::platform

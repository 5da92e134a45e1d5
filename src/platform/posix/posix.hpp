// The pieces of the Linux services, each in a file of its own: drives, the
// list file, text conversion and reading the tree. Only src/platform/posix/
// includes this.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/reader.hpp"

namespace dirtot::platform::posix {

// The system's wording for an error number.
std::string errorText(int error);
// Writes every byte to a descriptor; false with `reason` when that fails.
bool writeAll(int fd, std::string_view bytes, std::string& reason);

// The host directory of drive letter `letter` (lower case); "" when there is no such drive.
std::string driveRoot(char letter);
// The host path of "X:rest" as typed; "" when the drive does not exist.
std::string hostPath(const std::string& path);
// The geometry of drive 1 (A) to 26 (Z), or of the current directory's for 0.
std::optional<DriveGeometry> driveGeometry(std::uint8_t drive);

// Descriptors the process may still open, among the first few thousand
// numbers, and the highest number open among them.
struct FreeDescriptors {
    std::size_t free = 0;
    std::size_t highestOpen = 0;
};
FreeDescriptors freeDescriptors();
// Makes the process's table of descriptors hold numbers up to `highest`, by a
// copy of the open `fd` made there and closed; nothing past the limit.
void growDescriptorTable(int fd, std::size_t highest);
// The processors the process may run on.
unsigned processors();
// How many of `wanted` readers beside the walk the limits on memory leave
// room for, each taking `readerBytes` beside its stack; all of them where
// there is no limit.
std::size_t workersMemoryAllows(std::size_t wanted, std::size_t readerBytes);

// The processor time the calling thread has taken, and how often it blocked and was preempted.
ThreadUse threadUse();
// The processor time the process has taken.
std::chrono::nanoseconds processUse();

// The tree of a path as typed, its root open, read relative to descriptors
// kept in a bounded cache; nothing when it is no listable directory.
std::optional<Tree> openTree(const std::string& path);

// Opens a list file in the current directory (see Platform::createListFile).
ListFile* createListFile(std::string& reason);
// Appends bytes to a list file.
bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason);
// Closes a list file and puts it in the place of DIRTOT.LST.
bool commitListFile(ListFile* file, std::string& reason);
// Closes a list file that will not be completed, and removes a temporary one.
void discardListFile(ListFile* file);

// Catches, once, the signals that end the process and the stop key, so that
// they leave neither a progress line nor a temporary list file behind.
void catchSignals();
// The columns of standard error's terminal the progress line takes from now on; 0 when none.
void progressShown(std::uint32_t columns);
// The columns the progress line takes now, as the signals leave them.
std::uint32_t progressShownNow();
// Holds back the signals that end the process on the calling thread for its
// lifetime, so that a temporary list file is made, put in place or removed
// whole before one of them acts.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t before_;
};
// The temporary list file that a signal ending the process removes; "" for none. Only while the ending signals are held.
void removeOnEnding(const std::string& name);

// The width of the terminal standard error shows on; nothing when it is none.
std::optional<std::uint32_t> errorTerminalColumns();
// Writes a progress line to standard error (see Platform::writeProgress).
void writeProgress(std::string_view bytes, std::uint32_t shown);

// Whether the user's locale asks for UTF-8 texts.
bool utf8Locale();
// Shift_JIS bytes in UTF-8; the bytes as they are when they cannot be converted.
std::string shiftJisToUtf8(std::string_view shiftJis);

}  // namespace dirtot::platform::posix

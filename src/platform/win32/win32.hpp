// The pieces of the Windows services, each in a file of its own: text
// conversion, the console, drives, the list file and reading the tree. Only
// src/platform/win32/ includes this.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/reader.hpp"

namespace dirtot::platform::win32 {

// The system's own wording for an error code, in the ANSI code page.
std::string errorText(DWORD error);
// Text in the ANSI code page as UTF-16.
std::wstring widen(const std::string& text);

// Writes every byte to a handle; false with `reason` when that fails.
bool writeAll(HANDLE handle, std::string_view bytes, std::string& reason);

// Standard output and error as the process holds them at its start, and the
// progress line drawn on standard error (see Platform for each call).
class Console {
public:
    Console();
    bool writeOutput(std::string_view bytes, std::string& reason);
    bool outputIsTerminal();
    void writeError(std::string_view bytes);
    std::optional<std::uint32_t> errorTerminalColumns();
    void writeProgress(std::string_view bytes, std::uint32_t shown);
    // Has Ctrl+C, Ctrl+Break and a closed console window end the run, once,
    // leaving neither a progress line nor a temporary list file behind.
    void catchControl();

private:
    HANDLE output_;
    HANDLE error_;
};

// The geometry of drive 1 (A) to 26 (Z), or of the current drive for 0.
std::optional<DriveGeometry> driveGeometry(std::uint8_t drive);

// Opens a list file in the current directory (see Platform::createListFile).
ListFile* createListFile(std::string& reason);
// Appends bytes to a list file.
bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason);
// Closes a list file and puts it in the place of DIRTOT.LST.
bool commitListFile(ListFile* file, std::string& reason);
// Closes a list file that will not be completed, and removes a temporary one.
void discardListFile(ListFile* file);
// For the console's control handler alone, as the process is about to end:
// removes the temporary list if one exists, and takes the list file's lock
// for good, so that no list is made, put in place or removed after.
void removeListForEnding();

// The tree of a path as typed, its root open, read relative to its
// directories' handles; nothing when it is no listable directory.
std::optional<Tree> openTree(const std::string& path);

}  // namespace dirtot::platform::win32

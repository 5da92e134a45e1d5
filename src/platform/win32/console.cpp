// Standard output and error on Windows, the progress line, and the console's
// handler of Ctrl+C, Ctrl+Break and a closed window, which runs on a thread
// of its own.
#include <atomic>

#include "platform/win32/win32.hpp"

namespace dirtot::platform::win32 {

namespace {

// A standard handle that the process really holds; null for one that is
// missing or closed, whose number a file opened later could otherwise take.
HANDLE heldStandardHandle(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    SetLastError(NO_ERROR);
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return nullptr;
    return handle;
}

// The progress line's columns now and the handle it is drawn on, for the
// control handler.
std::atomic<std::uint32_t> shownColumns{0};
HANDLE progressHandle = nullptr;

// Blanks the line, has the temporary list removed, and ends the run with the
// status Windows gives a process whose console ended it, which scripts and
// shells know for an interruption, where the default handler of Wine would
// give 0. The list file's lock (in list_file.cpp, held while a temporary list
// is made, put in place or removed) is taken and stays held, so the handler
// never meets a list half made or half moved and no list is put in place
// after; the process ends at once, running nothing of the tool's on the way
// out: the walk's threads may be anywhere.
BOOL WINAPI endOnControl(DWORD) {
    std::uint32_t columns = shownColumns.exchange(0);
    if (columns > 0) {
        std::string bytes = "\r";
        bytes.append(columns, ' ').append("\r");
        std::string ignored;
        writeAll(progressHandle, bytes, ignored);
    }
    removeListForEnding();
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

}  // namespace

bool writeAll(HANDLE handle, std::string_view bytes, std::string& reason) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
            reason = errorText(GetLastError());
            return false;
        }
        if (written == 0) {
            reason = errorText(ERROR_WRITE_FAULT);
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

Console::Console()
    : output_(heldStandardHandle(STD_OUTPUT_HANDLE)), error_(heldStandardHandle(STD_ERROR_HANDLE)) {}

// Written to the handle as they are: the report already carries its CR LF.
bool Console::writeOutput(std::string_view bytes, std::string& reason) {
    if (output_ == nullptr) {
        reason = errorText(ERROR_INVALID_HANDLE);
        return false;
    }
    return writeAll(output_, bytes, reason);
}

bool Console::outputIsTerminal() {
    DWORD mode = 0;
    return output_ != nullptr && GetFileType(output_) == FILE_TYPE_CHAR && GetConsoleMode(output_, &mode);
}

void Console::writeError(std::string_view bytes) {
    std::string ignored;
    if (error_ != nullptr) writeAll(error_, bytes, ignored);
}

// Only a console has a mode; a file, a pipe or NUL has none.
std::optional<std::uint32_t> Console::errorTerminalColumns() {
    DWORD mode = 0;
    if (error_ == nullptr || !GetConsoleMode(error_, &mode)) return std::nullopt;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(error_, &info) || info.srWindow.Right <= info.srWindow.Left) return 80;
    return static_cast<std::uint32_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

void Console::writeProgress(std::string_view bytes, std::uint32_t shown) {
    if (error_ == nullptr) return;
    // Set before a line is drawn and after one is erased, so that an
    // ending between the two blanks a line that may be there.
    if (shown > 0) shownColumns.store(shown);
    std::string ignored;
    writeAll(error_, bytes, ignored);
    if (shown == 0) shownColumns.store(0);
}

void Console::catchControl() {
    progressHandle = error_;
    SetConsoleCtrlHandler(endOnControl, TRUE);
}

}  // namespace dirtot::platform::win32

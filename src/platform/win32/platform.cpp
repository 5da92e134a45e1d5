// The services on Windows, each taken from the file of its concern.
#include "platform/win32/win32.hpp"

namespace dirtot::platform {

namespace {

class Win32Platform final : public Platform {
public:
    Win32Platform() {
        // A drive without a medium must fail the geometry query, not stop the
        // run with a dialog.
        SetErrorMode(SEM_FAILCRITICALERRORS);
        // A 32-bit program on 64-bit Windows is shown SysWOW64 where it names
        // System32, and would report another directory than the one named.
        // Where the process does not run under WoW64 the call fails and
        // nothing changes. The setting is the calling thread's own, so any
        // other thread that opens files must make it too.
        PVOID redirection = nullptr;
        Wow64DisableWow64FsRedirection(&redirection);
        console_.catchControl();
    }

    std::optional<DriveGeometry> queryDriveGeometry(std::uint8_t drive) override {
        return win32::driveGeometry(drive);
    }

    UtcTime currentUtcTime() override {
        SYSTEMTIME now;
        GetSystemTime(&now);
        return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    }

    bool writeOutput(std::string_view bytes, std::string& reason) override {
        return console_.writeOutput(bytes, reason);
    }

    bool outputIsTerminal() override { return console_.outputIsTerminal(); }

    void writeError(std::string_view bytes) override { console_.writeError(bytes); }

    std::optional<std::uint32_t> errorTerminalColumns() override { return console_.errorTerminalColumns(); }

    void writeProgress(std::string_view bytes, std::uint32_t shown) override {
        console_.writeProgress(bytes, shown);
    }

    std::uint64_t steadyMilliseconds() override { return GetTickCount64(); }

    // The texts stay Shift_JIS, and names come in the ANSI code page of a Japanese Windows.
    TextForm textForm() override { return TextForm::shiftJis; }

    ListFile* createListFile(std::string& reason) override { return win32::createListFile(reason); }

    bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason) override {
        return win32::writeListFile(file, bytes, reason);
    }

    bool commitListFile(ListFile* file, std::string& reason) override {
        return win32::commitListFile(file, reason);
    }

    void discardListFile(ListFile* file) override { win32::discardListFile(file); }

    // The texts are Shift_JIS already, as the console of a Japanese Windows shows them.
    std::string localText(std::string_view shiftJis) override { return std::string(shiftJis); }

    char* reserveMemory(std::size_t bytes) override {
        return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    }

    void releaseMemory(char* block) override { VirtualFree(block, 0, MEM_RELEASE); }

protected:
    std::optional<Tree> openTree(const std::string& path) override { return win32::openTree(path); }

    // Everything is written straight to its handle, so nothing is left to flush.
    [[noreturn]] void exitProcess(int status) override { ExitProcess(static_cast<UINT>(status)); }

private:
    win32::Console console_;
};

}  // namespace

Platform& systemPlatform() {
    static Win32Platform platform;
    return platform;
}

}  // namespace dirtot::platform

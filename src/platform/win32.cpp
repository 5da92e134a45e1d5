// The services on Windows. Drive geometry comes from GetDiskFreeSpaceA as the
// tool has always asked for it. Listings use the wide calls on "\\?\" paths:
// each entry is reached by its exact name relative to the listing that yielded
// it, so a name the ANSI code page cannot write and a path past MAX_PATH are
// still walked, while the report shows every name in its ANSI form. Links and
// junctions are never followed.
#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>

#include "platform/platform.hpp"

namespace dirtot::platform {

namespace {

// The system's own wording for an error code, in the ANSI code page.
std::string errorText(DWORD error) {
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    if (n == 0) return "error " + std::to_string(error);
    return std::string(text, n);
}

// A standard handle that the process really holds; null for one that is
// missing or closed, whose number a file opened later could otherwise take.
HANDLE heldStandardHandle(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    SetLastError(NO_ERROR);
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return nullptr;
    return handle;
}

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

// A listing and the entry it yielded last.
class Listing final : public Enumeration {
public:
    HANDLE find = INVALID_HANDLE_VALUE;
    // The opening call already found the first entry; it is yielded first.
    bool pending = true;
    WIN32_FIND_DATAW data{};
    // This directory's path, ending in a backslash, is the first pathLength
    // characters of the platform's shared path.
    std::size_t pathLength = 0;
    // The ANSI form of the entry's name; any UTF-16 unit takes at most 4 bytes.
    char name[4 * MAX_PATH];
};

class Win32ListFile final : public ListFile {
public:
    HANDLE handle = INVALID_HANDLE_VALUE;
    char name[MAX_PATH];
};

class Win32Platform final : public Platform {
public:
    Win32Platform()
        : output_(heldStandardHandle(STD_OUTPUT_HANDLE)),
          error_(heldStandardHandle(STD_ERROR_HANDLE)) {
        // A drive without a medium must fail the geometry query, not stop the
        // run with a dialog.
        SetErrorMode(SEM_FAILCRITICALERRORS);
    }

    std::optional<DriveGeometry> queryDriveGeometry(std::uint8_t drive) override {
        const char root[] = {static_cast<char>(drive + 64), ':', '\\', '\0'};
        DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
        if (!GetDiskFreeSpaceA(drive == 0 ? nullptr : root, &sectorsPerCluster, &bytesPerSector,
                               &freeClusters, &clusters))
            return std::nullopt;
        return DriveGeometry{bytesPerSector, sectorsPerCluster};
    }

    Enumeration* openDirectory(const std::string& path) override {
        // The pattern is the one the ANSI call would get, made absolute the
        // way that call makes it, so the typed path keeps its Windows meaning.
        std::wstring pattern = widen(path);
        const wchar_t last = pattern.empty() ? L'\0' : pattern.back();
        pattern += (last == L':' || last == L'\\' || last == L'/') ? L"*.*" : L"\\*.*";
        const DWORD needed = GetFullPathNameW(pattern.c_str(), 0, nullptr, nullptr);
        if (needed == 0) return nullptr;
        std::wstring full(needed, L'\0');
        const DWORD length = GetFullPathNameW(pattern.c_str(), needed, full.data(), nullptr);
        if (length == 0 || length >= needed) return nullptr;
        full.resize(length);
        if (full.size() < 6 || full[1] != L':' || !full.ends_with(L"\\*.*")) return nullptr;
        full.resize(full.size() - 3);
        path_ = L"\\\\?\\" + full;
        return openListing();
    }

    Enumeration* openEntry(Enumeration& listing) override {
        auto& parent = static_cast<Listing&>(listing);
        const DWORD attributes = parent.data.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return nullptr;
        // A junction or a directory link may point to an ancestor; it counts
        // as a file.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return nullptr;
        path_.resize(parent.pathLength);
        path_.append(parent.data.cFileName).push_back(L'\\');
        return openListing();
    }

    std::optional<std::string_view> nextEntry(Enumeration& listing) override {
        auto& e = static_cast<Listing&>(listing);
        if (e.pending) {
            e.pending = false;
        } else if (!FindNextFileW(e.find, &e.data)) {
            // A listing that fails part-way ends there; what it yielded stands.
            return std::nullopt;
        }
        const int n = WideCharToMultiByte(CP_ACP, 0, e.data.cFileName, -1, e.name,
                                          sizeof e.name, nullptr, nullptr);
        if (n <= 1) return "?";
        return std::string_view(e.name, static_cast<std::size_t>(n - 1));
    }

    std::uint64_t fileSize(Enumeration& listing) override {
        const auto& data = static_cast<Listing&>(listing).data;
        // A directory counted as a file (a link, or one that refuses listing) has no bytes of its own.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
        return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    }

    void closeDirectory(Enumeration* listing) override {
        auto* e = static_cast<Listing*>(listing);
        if (e == nullptr) return;
        if (e->find != INVALID_HANDLE_VALUE) FindClose(e->find);
        delete e;
    }

    UtcTime currentUtcTime() override {
        SYSTEMTIME now;
        GetSystemTime(&now);
        return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    }

    // Written to the handle as they are: the report already carries its CR LF.
    bool writeOutput(std::string_view bytes, std::string& reason) override {
        if (output_ == nullptr) {
            reason = errorText(ERROR_INVALID_HANDLE);
            return false;
        }
        return writeAll(output_, bytes, reason);
    }

    bool outputIsTerminal() override {
        DWORD mode = 0;
        return output_ != nullptr && GetFileType(output_) == FILE_TYPE_CHAR &&
               GetConsoleMode(output_, &mode);
    }

    void writeError(std::string_view bytes) override {
        std::string ignored;
        if (error_ != nullptr) writeAll(error_, bytes, ignored);
    }

    ListFile* createListFile(std::string& reason) override {
        auto file = std::make_unique<Win32ListFile>();
        // GetTempFileNameA creates the file under a name no other run holds.
        if (GetTempFileNameA(".", "DTL", 0, file->name) == 0) {
            reason = errorText(GetLastError());
            return nullptr;
        }
        file->handle = CreateFileA(file->name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file->handle == INVALID_HANDLE_VALUE) {
            reason = errorText(GetLastError());
            DeleteFileA(file->name);
            return nullptr;
        }
        return file.release();
    }

    bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason) override {
        return writeAll(static_cast<Win32ListFile&>(file).handle, bytes, reason);
    }

    bool commitListFile(ListFile* list, std::string& reason) override {
        const std::unique_ptr<Win32ListFile> file(static_cast<Win32ListFile*>(list));
        if (!CloseHandle(file->handle) ||
            !MoveFileExA(file->name, "DIRTOT.LST", MOVEFILE_REPLACE_EXISTING)) {
            reason = errorText(GetLastError());
            DeleteFileA(file->name);
            return false;
        }
        return true;
    }

    void discardListFile(ListFile* list) override {
        const std::unique_ptr<Win32ListFile> file(static_cast<Win32ListFile*>(list));
        CloseHandle(file->handle);
        DeleteFileA(file->name);
    }

    // The texts are Shift_JIS already, as the console of a Japanese Windows shows them.
    std::string localText(std::string_view shiftJis) override { return std::string(shiftJis); }

    char* reserveMemory(std::size_t bytes) override {
        return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    }

    void releaseMemory(char* block) override { VirtualFree(block, 0, MEM_RELEASE); }

    // Everything is written straight to its handle, so nothing is left to flush.
    void endProcess(int status) override { ExitProcess(static_cast<UINT>(status)); }

private:
    static std::wstring widen(const std::string& text) {
        if (text.empty()) return {};
        const int size = static_cast<int>(text.size());
        const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), n);
        return wide;
    }

    // Lists the directory whose path, ending in a backslash, path_ holds.
    Enumeration* openListing() {
        auto listing = std::make_unique<Listing>();
        listing->pathLength = path_.size();
        path_.push_back(L'*');
        listing->find = FindFirstFileExW(path_.c_str(), FindExInfoBasic, &listing->data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        path_.pop_back();
        if (listing->find == INVALID_HANDLE_VALUE) return nullptr;
        return listing.release();
    }

    HANDLE output_;
    HANDLE error_;
    // The path of the deepest open listing and, as its prefixes, of every
    // listing above it.
    std::wstring path_;
};

}  // namespace

Platform& systemPlatform() {
    static Win32Platform platform;
    return platform;
}

}  // namespace dirtot::platform

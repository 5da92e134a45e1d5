// The services on Windows. Drive geometry comes from GetDiskFreeSpaceA as the
// tool has always asked for it. A listing is a directory handle read in
// blocks, the same entries in the same order as FindFirstFile gives; each
// subdirectory is opened by its exact name relative to the handle of the
// listing that yielded it. So names the ANSI code page cannot write and paths
// of any length are walked, while the report shows every name in its ANSI
// form. Links and junctions are never followed.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/reader.hpp"
#include "platform/readers.hpp"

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

// Each directory being read reads its entries in blocks of this size.
constexpr DWORD entryBlockSize = 4096;

// Whether a directory's reparse tag (which the listing gives in place of the
// extended attributes' size) makes it stand for another directory: a junction
// or a link, which may point to one of its own ancestors, so it counts as a
// file. Other tagged directories, such as cloud placeholders, hold their own
// entries. Tag 0, which Wine gives the Linux links it shows as reparse points,
// is no real tag.
bool standsForAnother(ULONG tag) { return tag == 0 || IsReparseTagNameSurrogate(tag); }

// The attributes a replacing list takes over from the earlier one. Read-only
// is not among them, as a read-only list is kept; archive is set anyway, as
// on every file that has changed.
constexpr DWORD keptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Opens the directory `name` within the open directory `parent` by its exact
// name: no path is parsed again, however long the path or odd the name. On
// failure `error` is the system's error code for it.
HANDLE openWithin(HANDLE parent, const WCHAR* nameText, ULONG nameBytes, DWORD& error) {
    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(nameText);
    name.Length = static_cast<USHORT>(nameBytes);
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, parent, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE directory = INVALID_HANDLE_VALUE;
    const NTSTATUS result =
        NtCreateFile(&directory, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &status, nullptr, 0,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                         FILE_OPEN_REPARSE_POINT,
                     nullptr, 0);
    if (NT_SUCCESS(result)) return directory;
    error = RtlNtStatusToDosError(result);
    return INVALID_HANDLE_VALUE;
}

// Whether an entry is a directory the walk enters, rather than counts.
bool entered(const FILE_FULL_DIR_INFO& entry) {
    if ((entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    return (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || !standsForAnother(entry.EaSize);
}

// The ANSI form of an entry's name, written into `out`: a name holds at most
// 255 UTF-16 units, and no ANSI code page takes more than 3 bytes for one.
std::string_view ansiName(const FILE_FULL_DIR_INFO& entry, char (&out)[4 * MAX_PATH]) {
    const int n = WideCharToMultiByte(CP_ACP, 0, entry.FileName,
                                      static_cast<int>(entry.FileNameLength / sizeof(WCHAR)), out, sizeof out,
                                      nullptr, nullptr);
    return std::string_view(out, static_cast<std::size_t>(n));
}

// The bytes an entry the walk counts as a file adds. A directory counted as a
// file (a junction, a link, or one that refuses listing) has none of its own.
std::uint64_t countedSize(const FILE_FULL_DIR_INFO& entry) {
    if ((entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
    return static_cast<std::uint64_t>(entry.EndOfFile.QuadPart);
}

// Whether an error in opening a directory means only that it refuses (no
// permission, or in use) or is no longer what its parent's listing gave
// (gone, or replaced by a file): the walk then counts it as a file, with no
// word of it.
bool refusal(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_DELETE_PENDING:
        return true;
    default:
        return false;
    }
}

// Whether a directory's listing, once it has begun, ends with no fault: it
// reached its end, or the directory was removed while it was read, as a
// name may vanish.
bool listingEnded(DWORD error) {
    return error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_DELETE_PENDING;
}

// Whether the first read of a directory that opened leaves it refused: it
// refuses to be read, which some file systems check only then, or it lists
// nothing, as FindFirstFile would fail. A live directory lists at least its
// own "." and so matches "*"; one that matches nothing (STATUS_NO_SUCH_FILE,
// which the system words as a file not found) was removed once opened.
bool firstReadRefused(DWORD error) { return error == ERROR_ACCESS_DENIED || listingEnded(error); }

// Errors with which only a drive that is gone answers: a network share whose
// connection broke or whose server went away, a device that was removed.
bool driveGone(DWORD error) {
    return error == ERROR_NETNAME_DELETED || error == ERROR_UNEXP_NET_ERR || error == ERROR_BAD_NETPATH ||
           error == ERROR_DEV_NOT_EXIST;
}

// The processors of its group the process may run on.
unsigned processors() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

// A directory as the reader reaches it: by its exact name in its parent,
// and, once open, by its handle, which stays while its subdirectories may be
// opened relative to it.
class Win32Handle final : public DirectoryHandle {
public:
    explicit Win32Handle(std::wstring entryName) : name(std::move(entryName)) {}
    ~Win32Handle() override {
        if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
    }
    const std::wstring name;
    HANDLE directory = INVALID_HANDLE_VALUE;
    // The block of entries in hand while a thread reads the directory.
    std::unique_ptr<LONGLONG[]> block;
};

// Reads directories from any thread, each relative to its parent's handle.
class Win32Reader final : public DirectoryReader {
public:
    // `drive` is a handle of the root's own, kept to ask whether the drive still answers.
    explicit Win32Reader(HANDLE drive) : drive_(drive) {}
    ~Win32Reader() override { CloseHandle(drive_); }
    Win32Reader(const Win32Reader&) = delete;
    Win32Reader& operator=(const Win32Reader&) = delete;

    Opening open(DirectoryHandle& directory, std::string& reason) override {
        // WoW64's redirection of System32 is each thread's own setting; a
        // reader turns it off as the start-up did for the walk's thread.
        thread_local const bool redirectionOff = [] {
            PVOID redirection = nullptr;
            Wow64DisableWow64FsRedirection(&redirection);
            return true;
        }();
        static_cast<void>(redirectionOff);
        auto& h = static_cast<Win32Handle&>(directory);
        const HANDLE parent = static_cast<Win32Handle*>(h.parent())->directory;
        DWORD error = ERROR_SUCCESS;
        h.directory =
            openWithin(parent, h.name.data(), static_cast<ULONG>(h.name.size() * sizeof(WCHAR)), error);
        if (h.directory == INVALID_HANDLE_VALUE) {
            askDrive(error);
            if (refusal(error)) return Opening::refused;
            reason = errorText(error);
            return Opening::failed;
        }
        if (readBlock(h)) return Opening::listing;
        error = GetLastError();
        CloseHandle(h.directory);
        h.directory = INVALID_HANDLE_VALUE;
        askDrive(error);
        if (firstReadRefused(error)) return Opening::refused;
        reason = errorText(error);
        return Opening::failed;
    }

    bool read(DirectoryHandle& directory, Batch& batch) override {
        // Opening read the first block already.
        auto& h = static_cast<Win32Handle&>(directory);
        char name[4 * MAX_PATH];
        for (const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(h.block.get());;
             entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(reinterpret_cast<const char*>(entry) +
                                                                  entry->NextEntryOffset)) {
            const std::string_view shown = ansiName(*entry, name);
            if (Batch::skipped(shown)) {
                batch.addSkipped(shown);
            } else if (entered(*entry)) {
                batch.addDirectory(shown,
                                   std::make_unique<Win32Handle>(std::wstring(
                                       entry->FileName, entry->FileNameLength / sizeof(WCHAR))),
                                   0);
            } else {
                batch.addFile(shown, countedSize(*entry));
            }
            if (entry->NextEntryOffset == 0) break;
        }
        if (readBlock(h)) return true;
        // A listing that fails part-way ends there; what it yielded stands,
        // and the batch says why it broke off. One that ends as it should is
        // asked after too: Wine leaves out, with no error, the entries it can
        // no longer look up once the drive is gone.
        const DWORD error = GetLastError();
        if (!listingEnded(error)) batch.breakOff(errorText(error));
        askDrive(error);
        return false;
    }

    // The listing gives every size with its entry.
    void size(DirectoryHandle&, Batch&, std::size_t, std::size_t, std::vector<Unsized>&) override {}

    void finish(DirectoryHandle& directory) override { static_cast<Win32Handle&>(directory).block.reset(); }

    // Every directory keeps its handle until the walk is done with it, so a parent is always open.
    void leave(DirectoryHandle&) override {}
    // Handles are not bounded: a thread more needs no room of its own.
    std::size_t planned(unsigned) override { return 1; }
    void readerAdded() override {}

    // Windows does not count a thread's switches: the processor time alone
    // tells whether a reader mostly waits.
    ThreadUse threadUse() override {
        FILETIME created, exited, kernel, user;
        if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
        const auto ticks = [](const FILETIME& t) {
            return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        };
        // FILETIME counts 100 ns.
        return {std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100), 0, 0, false};
    }

    // The handle of the root, open already, with its first block read; null
    // when it yields none, as with FindFirstFile, and is no directory to walk.
    static std::unique_ptr<Win32Handle> rootHandle(HANDLE directory) {
        auto handle = std::make_unique<Win32Handle>(std::wstring());
        handle->directory = directory;
        if (!readBlock(*handle)) return nullptr;
        return handle;
    }

private:
    static bool readBlock(Win32Handle& h) {
        if (!h.block) h.block = std::make_unique_for_overwrite<LONGLONG[]>(entryBlockSize / sizeof(LONGLONG));
        return GetFileInformationByHandleEx(h.directory, FileFullDirectoryInfo, h.block.get(), entryBlockSize);
    }

    // Any failure may be the drive itself going away: a share or a device
    // that is gone answers every later call with an error, which would make
    // the rest of the tree look refused, vanished or unreadable. The error
    // may say so; otherwise the root is asked for the drive's size, which
    // the file system itself must answer.
    void askDrive(DWORD error) {
        if (driveGone(error)) return noteDriveLost(errorText(error));
        IO_STATUS_BLOCK status;
        FILE_FS_SIZE_INFORMATION size;
        const NTSTATUS asked =
            NtQueryVolumeInformationFile(drive_, &status, &size, sizeof size, FileFsSizeInformation);
        if (!NT_SUCCESS(asked)) noteDriveLost(errorText(RtlNtStatusToDosError(asked)));
    }

    const HANDLE drive_;
};

// The progress line's columns now, the handle it is drawn on, and the
// temporary list being written, for the console's handler of Ctrl+C,
// Ctrl+Break and a closed window, which runs on a thread of its own.
std::atomic<std::uint32_t> shownColumns{0};
HANDLE progressHandle = nullptr;
// Held while a temporary list is made, put in place or removed, so that the
// handler never meets one half made or half moved; `pendingList` is the
// handle of one that exists, null while there is none.
SRWLOCK listLock = SRWLOCK_INIT;
HANDLE pendingList = nullptr;

struct ListLock {
    ListLock() { AcquireSRWLockExclusive(&listLock); }
    ~ListLock() { ReleaseSRWLockExclusive(&listLock); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};

// Blanks the line, has the temporary list removed, and ends the run with the
// status Windows gives a process whose console ended it, which scripts and
// shells know for an interruption, where the default handler of Wine would
// give 0. The lock stays held, so no list is put in place after, and the
// process ends at once, running nothing of the tool's on the way out: the
// walk's threads may be anywhere.
BOOL WINAPI endOnControl(DWORD) {
    std::uint32_t columns = shownColumns.exchange(0);
    if (columns > 0) {
        std::string bytes = "\r";
        bytes.append(columns, ' ').append("\r");
        std::string ignored;
        writeAll(progressHandle, bytes, ignored);
    }
    AcquireSRWLockExclusive(&listLock);
    // Marked through its handle, the file goes as the handle closes, gone
    // before the process is; its name, which WoW64 would redirect on this
    // thread, is not needed.
    if (pendingList != nullptr) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(pendingList, FileDispositionInfo, &disposition, sizeof disposition);
        CloseHandle(pendingList);
    }
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

class Win32ListFile final : public ListFile {
public:
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Empty when the list is written into DIRTOT.LST itself.
    std::string name;
    // What the new list must carry of the earlier one's attributes; 0 for nothing.
    DWORD attributes = 0;
};

class Win32Platform final : public Platform {
public:
    Win32Platform()
        : output_(heldStandardHandle(STD_OUTPUT_HANDLE)),
          error_(heldStandardHandle(STD_ERROR_HANDLE)) {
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
        progressHandle = error_;
        SetConsoleCtrlHandler(endOnControl, TRUE);
    }

    std::optional<DriveGeometry> queryDriveGeometry(std::uint8_t drive) override {
        const char root[] = {static_cast<char>(drive + 64), ':', '\\', '\0'};
        DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
        if (!GetDiskFreeSpaceA(drive == 0 ? nullptr : root, &sectorsPerCluster, &bytesPerSector,
                               &freeClusters, &clusters))
            return std::nullopt;
        return DriveGeometry{bytesPerSector, sectorsPerCluster};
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

    // Only a console has a mode; a file, a pipe or NUL has none.
    std::optional<std::uint32_t> errorTerminalColumns() override {
        DWORD mode = 0;
        if (error_ == nullptr || !GetConsoleMode(error_, &mode)) return std::nullopt;
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!GetConsoleScreenBufferInfo(error_, &info) || info.srWindow.Right <= info.srWindow.Left) return 80;
        return static_cast<std::uint32_t>(info.srWindow.Right - info.srWindow.Left + 1);
    }

    void writeProgress(std::string_view bytes, std::uint32_t shown) override {
        if (error_ == nullptr) return;
        // Set before a line is drawn and after one is erased, so that an
        // ending between the two blanks a line that may be there.
        if (shown > 0) shownColumns.store(shown);
        std::string ignored;
        writeAll(error_, bytes, ignored);
        if (shown == 0) shownColumns.store(0);
    }

    std::uint64_t steadyMilliseconds() override { return GetTickCount64(); }

    // The texts stay Shift_JIS, and names come in the ANSI code page of a Japanese Windows.
    TextForm textForm() override { return TextForm::shiftJis; }

    ListFile* createListFile(std::string& reason) override {
        auto file = std::make_unique<Win32ListFile>();
        // A directory in the list's place is left for the renaming to refuse.
        const DWORD earlier = GetFileAttributesA("DIRTOT.LST");
        const bool replaces = earlier != INVALID_FILE_ATTRIBUTES && (earlier & FILE_ATTRIBUTE_DIRECTORY) == 0;
        // A read-only list is the user's wish to keep it.
        if (replaces && (earlier & FILE_ATTRIBUTE_READONLY) != 0) {
            reason = errorText(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (replaces && (earlier & keptAttributes) != 0)
            file->attributes = (earlier & keptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
        // The tool names the file and creates it only as a new one, so a
        // failure is the directory's own, and a name another run holds is passed over.
        DWORD serial = (GetCurrentProcessId() << 16) ^ GetTickCount();
        DWORD error = ERROR_FILE_EXISTS;
        for (int tries = 0; tries < 0x10000 && error == ERROR_FILE_EXISTS; ++tries) {
            char name[32];
            std::snprintf(name, sizeof name, ".DIRTOT.LST.%08lX", static_cast<unsigned long>(serial++));
            // Renaming it needs the right to delete it, which the handler uses.
            const ListLock held;
            file->handle = CreateFileA(name, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file->handle != INVALID_HANDLE_VALUE) {
                pendingList = file->handle;
                file->name = name;
                return file.release();
            }
            error = GetLastError();
        }
        // A directory that refuses new files may still let the list be
        // written into DIRTOT.LST itself, at the cost of an incomplete list
        // when the writing fails.
        if (error == ERROR_ACCESS_DENIED && replaces) {
            file->attributes = 0;
            file->handle = CreateFileA("DIRTOT.LST", GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file->handle != INVALID_HANDLE_VALUE) return file.release();
            error = GetLastError();
        }
        reason = errorText(error);
        return nullptr;
    }

    bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason) override {
        return writeAll(static_cast<Win32ListFile&>(file).handle, bytes, reason);
    }

    bool commitListFile(ListFile* list, std::string& reason) override {
        const std::unique_ptr<Win32ListFile> file(static_cast<Win32ListFile*>(list));
        const ListLock held;
        pendingList = nullptr;
        const bool closed = CloseHandle(file->handle);
        if (closed && file->name.empty()) return true;
        if (closed && (file->attributes == 0 || SetFileAttributesA(file->name.c_str(), file->attributes)) &&
            MoveFileExA(file->name.c_str(), "DIRTOT.LST", MOVEFILE_REPLACE_EXISTING))
            return true;
        reason = errorText(GetLastError());
        if (!file->name.empty()) DeleteFileA(file->name.c_str());
        return false;
    }

    void discardListFile(ListFile* list) override {
        const std::unique_ptr<Win32ListFile> file(static_cast<Win32ListFile*>(list));
        const ListLock held;
        pendingList = nullptr;
        CloseHandle(file->handle);
        if (!file->name.empty()) DeleteFileA(file->name.c_str());
    }

    // The texts are Shift_JIS already, as the console of a Japanese Windows shows them.
    std::string localText(std::string_view shiftJis) override { return std::string(shiftJis); }

    char* reserveMemory(std::size_t bytes) override {
        return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    }

    void releaseMemory(char* block) override { VirtualFree(block, 0, MEM_RELEASE); }

protected:
    std::optional<Tree> openTree(const std::string& path) override {
        // The pattern is the one the ANSI call would get, made absolute the
        // way that call makes it, so the typed path keeps its Windows meaning.
        std::wstring pattern = widen(path);
        const wchar_t last = pattern.empty() ? L'\0' : pattern.back();
        pattern += (last == L':' || last == L'\\' || last == L'/') ? L"*.*" : L"\\*.*";
        const DWORD needed = GetFullPathNameW(pattern.c_str(), 0, nullptr, nullptr);
        if (needed == 0) return std::nullopt;
        std::wstring full(needed, L'\0');
        const DWORD length = GetFullPathNameW(pattern.c_str(), needed, full.data(), nullptr);
        if (length == 0 || length >= needed) return std::nullopt;
        full.resize(length);
        if (full.size() < 6 || full[1] != L':' || !full.ends_with(L"\\*.*")) return std::nullopt;
        full.resize(full.size() - 3);
        // The root is the one directory reached by name, so a link the user
        // typed is followed there.
        const HANDLE directory = CreateFileW((L"\\\\?\\" + full).c_str(), FILE_LIST_DIRECTORY,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (directory == INVALID_HANDLE_VALUE) return std::nullopt;
        Tree tree;
        tree.root = Win32Reader::rootHandle(directory);
        if (!tree.root) return std::nullopt;
        HANDLE drive = INVALID_HANDLE_VALUE;
        if (!DuplicateHandle(GetCurrentProcess(), directory, GetCurrentProcess(), &drive, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return std::nullopt;
        tree.reader = std::make_unique<Win32Reader>(drive);
        tree.room.processors = processors();
        tree.room.workersAllowed = readerCeiling - 1;
        tree.room.workersAtStart = readerCeiling - 1;
        tree.room.readersSet = readersSetting(std::getenv("DIRTOT_READERS"));
        return tree;
    }

    // Everything is written straight to its handle, so nothing is left to flush.
    [[noreturn]] void exitProcess(int status) override { ExitProcess(static_cast<UINT>(status)); }

private:
    static std::wstring widen(const std::string& text) {
        if (text.empty()) return {};
        const int size = static_cast<int>(text.size());
        const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), n);
        return wide;
    }

    HANDLE output_;
    HANDLE error_;
};

}  // namespace

Platform& systemPlatform() {
    static Win32Platform platform;
    return platform;
}

}  // namespace dirtot::platform

// Reading the tree on Windows. A listing is a directory handle read in
// blocks, the same entries in the same order as FindFirstFile gives; each
// subdirectory is opened by its exact name relative to the handle of the
// listing that yielded it. So names the ANSI code page cannot write and paths
// of any length are walked, while the report shows every name in its ANSI
// form. Links and junctions are never followed.
#include <winternl.h>

#include <bit>
#include <cstdlib>
#include <memory>

#include "platform/readers.hpp"
#include "platform/win32/win32.hpp"

namespace dirtot::platform::win32 {

namespace {

// Each directory being read asks for its entries in blocks of this size:
// the most an SMB share answers in one request, so a wide directory on a
// share costs one round trip per block.
constexpr DWORD entryBlockSize = 64 * 1024;

using EntryBlock = std::unique_ptr<LONGLONG[]>;

// The block of the directory this thread finished last, for the next one it
// opens, so that directories do not each allocate one. A directory holds a
// block from its opening to the end of its listing, and a thread reads one
// directory at a time, save the few the walk reads in part: so there is
// about one block per reader, and none with the directories that wait for
// the walk, whose entries the read-ahead's budget counts.
thread_local EntryBlock spareBlock;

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

// The kernel and user time of a thread or a process; FILETIME counts 100 ns.
std::chrono::nanoseconds processorTime(const FILETIME& kernel, const FILETIME& user) {
    const auto ticks = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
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
    EntryBlock block;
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
        releaseBlock(h);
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

    void finish(DirectoryHandle& directory) override { releaseBlock(static_cast<Win32Handle&>(directory)); }

    // Every directory keeps its handle until the walk is done with it, so a parent is always open.
    void leave(DirectoryHandle&) override {}
    // Handles are not bounded: a thread more needs no room of its own.
    std::size_t planned(unsigned) override { return 1; }
    void readerAdded() override {}
    // Windows spreads the threads of a process over its processors as it starts them.
    void readerStarts() override {}

    // Windows does not count a thread's switches: the processor time alone
    // tells whether a reader mostly waits.
    ThreadUse threadUse() override {
        FILETIME created, exited, kernel, user;
        if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
        return {processorTime(kernel, user), 0, 0, false};
    }

    std::chrono::nanoseconds processUse() override {
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
        return processorTime(kernel, user);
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
        if (!h.block)
            h.block = spareBlock ? std::move(spareBlock)
                                 : std::make_unique_for_overwrite<LONGLONG[]>(entryBlockSize / sizeof(LONGLONG));
        return GetFileInformationByHandleEx(h.directory, FileFullDirectoryInfo, h.block.get(), entryBlockSize);
    }

    // The listing of `h` needs its block no more: it becomes the thread's spare.
    static void releaseBlock(Win32Handle& h) {
        if (spareBlock)
            h.block.reset();
        else
            spareBlock = std::move(h.block);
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

}  // namespace

std::optional<Tree> openTree(const std::string& path) {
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

}  // namespace dirtot::platform::win32

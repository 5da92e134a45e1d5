// The list file on Windows: written under a temporary name that then
// replaces DIRTOT.LST, so an earlier list is replaced only by a complete new
// one; where the directory takes no new file, written into DIRTOT.LST itself.
#include <cstdio>
#include <memory>

#include "platform/win32/win32.hpp"

namespace dirtot::platform::win32 {

namespace {

// The attributes a replacing list takes over from the earlier one. Read-only
// is not among them, as a read-only list is kept; archive is set anyway, as
// on every file that has changed.
constexpr DWORD keptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Held while a temporary list is made, put in place or removed, so that the
// console's control handler (in console.cpp), which takes it through
// removeListForEnding and never gives it back, never meets one half made or
// half moved; `pendingList` is the handle of one that exists, null while
// there is none.
SRWLOCK listLock = SRWLOCK_INIT;
HANDLE pendingList = nullptr;

struct ListLock {
    ListLock() { AcquireSRWLockExclusive(&listLock); }
    ~ListLock() { ReleaseSRWLockExclusive(&listLock); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};

class Win32ListFile final : public ListFile {
public:
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Empty when the list is written into DIRTOT.LST itself.
    std::string name;
    // What the new list must carry of the earlier one's attributes; 0 for nothing.
    DWORD attributes = 0;
};

}  // namespace

ListFile* createListFile(std::string& reason) {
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

bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason) {
    return writeAll(static_cast<Win32ListFile&>(file).handle, bytes, reason);
}

bool commitListFile(ListFile* list, std::string& reason) {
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

void discardListFile(ListFile* list) {
    const std::unique_ptr<Win32ListFile> file(static_cast<Win32ListFile*>(list));
    const ListLock held;
    pendingList = nullptr;
    CloseHandle(file->handle);
    if (!file->name.empty()) DeleteFileA(file->name.c_str());
}

void removeListForEnding() {
    AcquireSRWLockExclusive(&listLock);
    // Marked through its handle, the file goes as the handle closes, gone
    // before the process is; its name, which WoW64 would redirect on this
    // thread, is not needed.
    if (pendingList != nullptr) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(pendingList, FileDispositionInfo, &disposition, sizeof disposition);
        CloseHandle(pendingList);
    }
}

}  // namespace dirtot::platform::win32

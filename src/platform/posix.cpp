// The services on Linux. Drive letters map to directories: X: is /mnt/x when
// that is a directory, C: is / otherwise, and no other letter is a drive.
// Every entry is reached relative to the listing that yielded it, so names of
// any bytes and paths of any length are handled, and the walk never leaves the
// mount it started on nor follows a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/platform.hpp"

namespace dirtot::platform {

namespace {

// Each open listing keeps one buffer of raw directory entries.
constexpr std::size_t entryBufferSize = 32 * 1024;

// At most this many listings keep a descriptor open; the shallower ones give
// theirs up and are reopened as the walk climbs back. This bounds descriptors
// and buffers whatever the depth of the tree.
constexpr std::size_t openListingLimit = 32;

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

std::string errorText(int error) { return std::strerror(error); }

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t mount = 0;
    bool hasMount = false;
    friend bool operator==(const Identity&, const Identity&) = default;
};

bool identify(int fd, Identity& id) {
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &st) != 0) return false;
    id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    id.inode = st.stx_ino;
    id.hasMount = (st.stx_mask & STATX_MNT_ID) != 0;
    id.mount = id.hasMount ? st.stx_mnt_id : 0;
    return true;
}

// A listing and where it stands.
class Listing final : public Enumeration {
public:
    int fd = -1;
    Listing* parent = nullptr;
    Identity identity;
    bool ended = false;

    // Entries as read from the directory, and how far they have been yielded.
    std::unique_ptr<char[]> buffer;
    std::size_t used = 0;
    std::size_t next = 0;

    // A listing that gave up its descriptor holds its remaining entries here,
    // each as its type byte, its name and a terminator.
    bool fromSaved = false;
    std::string saved;
    std::size_t savedNext = 0;

    // The entry yielded last.
    const char* name = nullptr;
    unsigned char type = DT_UNKNOWN;
    bool sizeKnown = false;
    std::uint64_t size = 0;
};

constexpr char listName[] = "DIRTOT.LST";

class PosixListFile final : public ListFile {
public:
    int fd = -1;
    // The temporary name; empty when DIRTOT.LST itself is being written.
    std::string name;
};

class PosixPlatform final : public Platform {
public:
    PosixPlatform() {
        // A standard descriptor that was closed would be taken by the first
        // file opened, and the report would land in it. Hold each such slot
        // with /dev/null; standard output still counts as failed.
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
            if (fd == 1) outputClosed_ = true;
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }

    std::optional<DriveGeometry> queryDriveGeometry(std::uint8_t drive) override {
        std::string root = ".";
        if (drive != 0) {
            if (drive > 26) return std::nullopt;
            root = driveRoot(static_cast<char>('a' + drive - 1));
            if (root.empty()) return std::nullopt;
        }
        struct statvfs fs;
        if (statvfs(root.c_str(), &fs) != 0) return std::nullopt;
        const unsigned long block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
        if (block == 0 || block > UINT32_MAX) return std::nullopt;
        return DriveGeometry{static_cast<std::uint32_t>(block), 1};
    }

    Enumeration* openDirectory(const std::string& path) override {
        const std::string target = hostPath(path);
        if (target.empty()) return nullptr;
        // The root is the one directory reached by name, so a link the user
        // typed is followed there.
        const int fd = open(target.c_str(), directoryFlags & ~O_NOFOLLOW);
        if (fd < 0) return nullptr;
        if (!identify(fd, rootIdentity_)) {
            close(fd);
            return nullptr;
        }
        auto* listing = new Listing;
        listing->identity = rootIdentity_;
        takeDescriptor(*listing, fd);
        return listing;
    }

    Enumeration* openEntry(Enumeration& listing) override {
        auto& parent = static_cast<Listing&>(listing);
        parent.sizeKnown = false;
        if (parent.type == DT_UNKNOWN) {
            // Only file systems that do not report the type cost a stat here,
            // and its answer serves fileSize as well.
            struct statx st;
            if (statx(parent.fd, parent.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                      STATX_TYPE | STATX_SIZE, &st) != 0)
                return knownSize(parent, 0);
            if (!S_ISDIR(st.stx_mode)) return knownSize(parent, st.stx_size);
        } else if (parent.type != DT_DIR) {
            return nullptr;
        }
        const int fd = openChild(parent);
        // A directory that refuses listing counts as a file of size 0.
        if (fd < 0) return knownSize(parent, 0);
        auto* child = new Listing;
        child->parent = &parent;
        if (!identify(fd, child->identity) || !sameMount(child->identity)) {
            // Another mount begins here: its content belongs to another drive,
            // and a bind mount of an ancestor would make the walk endless.
            close(fd);
            child->ended = true;
            return child;
        }
        takeDescriptor(*child, fd);
        return child;
    }

    std::optional<std::string_view> nextEntry(Enumeration& listing) override {
        auto& e = static_cast<Listing&>(listing);
        if (e.ended) return std::nullopt;
        if (e.fromSaved) {
            if (e.savedNext >= e.saved.size()) return finish(e);
            e.type = static_cast<unsigned char>(e.saved[e.savedNext]);
            e.name = e.saved.data() + e.savedNext + 1;
            const std::size_t length = std::strlen(e.name);
            e.savedNext += length + 2;
            return std::string_view(e.name, length);
        }
        if (e.next >= e.used && !refill(e)) return finish(e);
        const auto* entry = reinterpret_cast<const dirent64*>(e.buffer.get() + e.next);
        e.next += entry->d_reclen;
        e.type = entry->d_type;
        e.name = entry->d_name;
        return std::string_view(e.name);
    }

    std::uint64_t fileSize(Enumeration& listing) override {
        auto& e = static_cast<Listing&>(listing);
        if (e.sizeKnown) return e.size;
        struct statx st;
        if (statx(e.fd, e.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_SIZE, &st) != 0)
            return 0;
        return st.stx_size;
    }

    void closeDirectory(Enumeration* listing) override {
        auto* e = static_cast<Listing*>(listing);
        if (e == nullptr) return;
        Listing* parent = e->parent;
        if (parent != nullptr && parent->fd < 0 && !parent->ended) reopenParent(*e, *parent);
        if (e->fd >= 0) releaseDescriptor(*e);
        if (!open_.empty() && open_.back() == e) open_.pop_back();
        firstHeld_ = std::min(firstHeld_, open_.size());
        delete e;
    }

    UtcTime currentUtcTime() override {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        return {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec};
    }

    bool writeOutput(std::string_view bytes, std::string& reason) override {
        if (outputClosed_) {
            reason = errorText(EBADF);
            return false;
        }
        return writeAll(1, bytes, reason);
    }

    bool outputIsTerminal() override { return !outputClosed_ && isatty(1) == 1; }

    void writeError(std::string_view bytes) override {
        std::string ignored;
        writeAll(2, bytes, ignored);
    }

    ListFile* createListFile(std::string& reason) override {
        // A DIRTOT.LST the user may not write is one the user means to keep.
        // The name itself is checked, not what a link points to, since a
        // link in its place is replaced.
        if (faccessat(AT_FDCWD, listName, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
            errno != ENOENT) {
            reason = errorText(errno);
            return nullptr;
        }
        struct stat earlier;
        const bool earlierList = lstat(listName, &earlier) == 0 && S_ISREG(earlier.st_mode);
        auto file = std::make_unique<PosixListFile>();
        file->name = ".DIRTOT.LST.XXXXXX";
        file->fd = mkostemp(file->name.data(), O_CLOEXEC);
        if (file->fd < 0) {
            // A directory that takes no new file from the user may still hold
            // a list the user may write: that one is rewritten in place,
            // which is better than no list, though a failure leaves it cut short.
            if (errno == EACCES && earlierList) return openInPlace(reason);
            reason = errorText(errno);
            return nullptr;
        }
        // mkostemp makes the file private. The new list gets the permissions
        // of the one it replaces, or those any new file of the user would get.
        mode_t mode = 0;
        if (earlierList) {
            mode = earlier.st_mode & 0777;
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        if (fchmod(file->fd, mode) != 0) {
            reason = errorText(errno);
            discardListFile(file.release());
            return nullptr;
        }
        return file.release();
    }

    bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason) override {
        return writeAll(static_cast<PosixListFile&>(file).fd, bytes, reason);
    }

    bool commitListFile(ListFile* list, std::string& reason) override {
        const std::unique_ptr<PosixListFile> file(static_cast<PosixListFile*>(list));
        if (close(file->fd) != 0) {
            reason = errorText(errno);
            if (!file->name.empty()) unlink(file->name.c_str());
            return false;
        }
        // rename replaces a symbolic link named DIRTOT.LST, never its target.
        if (!file->name.empty() && rename(file->name.c_str(), listName) != 0) {
            reason = errorText(errno);
            unlink(file->name.c_str());
            return false;
        }
        return true;
    }

    void discardListFile(ListFile* list) override {
        const std::unique_ptr<PosixListFile> file(static_cast<PosixListFile*>(list));
        close(file->fd);
        if (!file->name.empty()) unlink(file->name.c_str());
    }

    std::string localText(std::string_view shiftJis) override {
        if (!utf8Locale()) return std::string(shiftJis);
        if (converter_ == reinterpret_cast<iconv_t>(-1)) converter_ = iconv_open("UTF-8", "CP932");
        if (converter_ == reinterpret_cast<iconv_t>(-1)) return std::string(shiftJis);
        std::string out(shiftJis.size() * 3 / 2 + 8, '\0');
        char* in = const_cast<char*>(shiftJis.data());
        std::size_t inLeft = shiftJis.size();
        char* to = out.data();
        std::size_t toLeft = out.size();
        iconv(converter_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(converter_, &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1))
            return std::string(shiftJis);
        out.resize(out.size() - toLeft);
        return out;
    }

    char* reserveMemory(std::size_t bytes) override {
        return static_cast<char*>(std::malloc(bytes));
    }

    void releaseMemory(char* block) override { std::free(block); }

    void endProcess(int status) override { std::exit(status); }

private:
    // Opens DIRTOT.LST itself for writing, emptied; a link is never written through.
    static ListFile* openInPlace(std::string& reason) {
        auto file = std::make_unique<PosixListFile>();
        file->fd = open(listName, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (file->fd < 0) {
            reason = errorText(errno);
            return nullptr;
        }
        return file.release();
    }

    // The directory a drive letter stands for, or "" when there is no such drive.
    static std::string driveRoot(char letter) {
        const std::string mounted = std::string("/mnt/") + letter;
        struct stat st;
        if (stat(mounted.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return mounted;
        return letter == 'c' ? "/" : "";
    }

    // The host path of "X:rest"; "" when the drive does not exist. A rest that
    // starts with a separator lies under the drive's root; any other is
    // relative to the current directory when that lies on the drive.
    static std::string hostPath(const std::string& path) {
        const char letter = path[0];
        if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return "";
        const std::string root = driveRoot(static_cast<char>(letter | 0x20));
        if (root.empty()) return "";
        std::string rest = path.substr(2);
        for (char& c : rest)
            if (c == '\\') c = '/';
        if (!rest.empty() && rest[0] == '/') return root == "/" ? rest : root + rest;
        if (root == "/" || currentDirectoryOn(root)) return rest.empty() ? "." : rest;
        return rest.empty() ? root : root + "/" + rest;
    }

    // Whether climbing from the current directory through its parents reaches
    // the drive's directory itself. Names cannot tell: a link or a bind mount
    // gives one directory many.
    static bool currentDirectoryOn(const std::string& root) {
        struct stat drive;
        if (stat(root.c_str(), &drive) != 0) return false;
        const auto same = [](const struct stat& a, const struct stat& b) {
            return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        };
        constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        int fd = open(".", flags);
        struct stat here;
        bool on = false;
        if (fd >= 0 && fstat(fd, &here) == 0) {
            while (!same(here, drive)) {
                const int up = openat(fd, "..", flags);
                close(fd);
                fd = up;
                struct stat above;
                // The top directory is its own parent.
                if (fd < 0 || fstat(fd, &above) != 0 || same(above, here)) break;
                here = above;
            }
            on = same(here, drive);
        }
        if (fd >= 0) close(fd);
        return on;
    }

    static bool utf8Locale() {
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(name);
            if (value == nullptr || *value == '\0') continue;
            std::string lower(value);
            for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
        }
        return false;
    }

    static bool writeAll(int fd, std::string_view bytes, std::string& reason) {
        while (!bytes.empty()) {
            const ssize_t n = write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                reason = errorText(n < 0 ? errno : EIO);
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool sameMount(const Identity& id) const {
        if (id.device != rootIdentity_.device) return false;
        return !id.hasMount || !rootIdentity_.hasMount || id.mount == rootIdentity_.mount;
    }

    static std::optional<std::string_view> finish(Listing& e) {
        e.ended = true;
        return std::nullopt;
    }

    static Enumeration* knownSize(Listing& e, std::uint64_t size) {
        e.sizeKnown = true;
        e.size = size;
        return nullptr;
    }

    // Opens the subdirectory `parent` yielded last. When descriptors run out,
    // every other listing gives its up, shallowest first, until the open
    // succeeds: the parent and the child are all a walk needs at once.
    int openChild(Listing& parent) {
        // Make room first, so that the bound holds at its peak too.
        if (openCount_ >= openListingLimit) suspendShallowest(&parent, nullptr);
        for (;;) {
            const int fd = openat(parent.fd, parent.name, directoryFlags);
            if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
            if (!suspendShallowest(&parent, nullptr)) return -1;
        }
    }

    bool refill(Listing& e) {
        if (!e.buffer) e.buffer = takeBuffer();
        const ssize_t n = getdents64(e.fd, e.buffer.get(), entryBufferSize);
        // A read that fails part-way ends the listing; what it yielded stands.
        if (n <= 0) return false;
        e.used = static_cast<std::size_t>(n);
        e.next = 0;
        return true;
    }

    void takeDescriptor(Listing& e, int fd) {
        e.fd = fd;
        open_.push_back(&e);
        ++openCount_;
    }

    void releaseDescriptor(Listing& e) {
        close(e.fd);
        e.fd = -1;
        --openCount_;
        if (e.buffer) spareBuffers_.push_back(std::move(e.buffer));
    }

    // Makes the shallowest listing that still holds a descriptor, other than
    // `keep` and `spare`, read the rest of its entries and let it go.
    bool suspendShallowest(const Listing* keep, const Listing* spare) {
        // Listings give their descriptors up from the shallowest on, so the
        // search starts past those that already have: a deep walk would
        // otherwise pass over all of them for every directory it opens.
        while (firstHeld_ < open_.size() && open_[firstHeld_]->fd < 0) ++firstHeld_;
        for (std::size_t i = firstHeld_; i < open_.size(); ++i) {
            Listing* e = open_[i];
            if (e->fd < 0 || e == keep || e == spare) continue;
            if (!e->fromSaved) saveRemaining(*e);
            releaseDescriptor(*e);
            return true;
        }
        return false;
    }

    void saveRemaining(Listing& e) {
        std::string saved;
        for (;;) {
            while (e.next < e.used) {
                const auto* entry = reinterpret_cast<const dirent64*>(e.buffer.get() + e.next);
                e.next += entry->d_reclen;
                saved.push_back(static_cast<char>(entry->d_type));
                saved.append(entry->d_name).push_back('\0');
            }
            if (e.ended || !refill(e)) break;
        }
        e.saved = std::move(saved);
        e.savedNext = 0;
        e.fromSaved = true;
    }

    // Reopens a listing that gave up its descriptor through "..", as the walk
    // climbs back out of its child, and checks that it is still the same
    // directory. When it is not (the tree was moved meanwhile), the listing
    // ends there rather than count another directory's entries.
    void reopenParent(const Listing& child, Listing& parent) {
        int fd = child.fd >= 0 ? openat(child.fd, "..", directoryFlags) : -1;
        Identity id;
        if (fd >= 0 && (!identify(fd, id) || !(id == parent.identity))) {
            close(fd);
            fd = -1;
        }
        if (fd < 0) {
            parent.ended = true;
            return;
        }
        parent.fd = fd;
        ++openCount_;
        // The parent is last in open_, or last but the child.
        firstHeld_ = std::min(firstHeld_, open_.size() < 2 ? 0 : open_.size() - 2);
    }

    std::unique_ptr<char[]> takeBuffer() {
        if (spareBuffers_.empty()) return std::make_unique<char[]>(entryBufferSize);
        auto buffer = std::move(spareBuffers_.back());
        spareBuffers_.pop_back();
        return buffer;
    }

    bool outputClosed_ = false;
    iconv_t converter_ = reinterpret_cast<iconv_t>(-1);
    Identity rootIdentity_;
    // Listings from the root down to the deepest, in the order they were opened.
    std::vector<Listing*> open_;
    // No listing before this index of open_ holds a descriptor.
    std::size_t firstHeld_ = 0;
    std::size_t openCount_ = 0;
    std::vector<std::unique_ptr<char[]>> spareBuffers_;
};

}  // namespace

Platform& systemPlatform() {
    static PosixPlatform platform;
    return platform;
}

}  // namespace dirtot::platform

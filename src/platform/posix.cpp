// The services on Linux. Drive letters map to directories: X: is /mnt/x when
// that is a directory, C: is / otherwise, and no other letter is a drive.
// Every entry is reached relative to the listing that yielded it, so names of
// any bytes and paths of any length are handled, and the walk never leaves the
// mount it started on nor follows a symbolic link. With more than one
// processor, worker threads read the listings ahead of the walk.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.hpp"
#include "platform/readahead.hpp"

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

// Same-mount test of a directory against the root of the walk.
bool sameMount(const Identity& id, const Identity& root) {
    if (id.device != root.device) return false;
    return !id.hasMount || !root.hasMount || id.mount == root.mount;
}

// At most this many threads read, the walk's own among them.
constexpr unsigned readerLimit = 16;

// Descriptors open at the moment, counted in /proc; none free when that cannot be read.
std::size_t freeDescriptors() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    std::size_t open = 0;
    while (const dirent* entry = readdir(fds))
        if (entry->d_name[0] != '.') ++open;
    closedir(fds);
    // The count took one descriptor of its own.
    --open;
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > open ? limit.rlim_cur - open : 0;
}

unsigned processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

class ReadAheadReader;

// A directory as the read-ahead reaches it: by its name in its parent, and
// the inode the parent's listing gave for it, against which it is checked
// when it has to be opened again.
class PosixHandle final : public DirectoryHandle {
public:
    PosixHandle(ReadAheadReader& reader, std::string_view entryName, std::uint64_t entryInode)
        : owner(reader), name(entryName), inode(entryInode) {}
    ~PosixHandle() override;

    ReadAheadReader& owner;
    const std::string name;
    const std::uint64_t inode;
    // The entries of one read, while a thread reads the directory.
    std::unique_ptr<char[]> buffer;
    std::size_t used = 0;

    // Under the reader's lock.
    int fd = -1;
    unsigned pins = 0;
    std::list<PosixHandle*>::iterator unpinned;
};

PosixHandle& handleOf(const Directory& d) { return static_cast<PosixHandle&>(d.handle()); }

// Reads directories for the read-ahead from any thread: each relative to the
// descriptor of its parent, which a shared cache of at most `limit`
// descriptors keeps. A directory whose descriptor was given up is opened
// again from the nearest ancestor that kept one, without following a link or
// leaving the mount, and must be the directory its parent listed. Each
// reader pins at most two descriptors at once and the root one for good, so
// a limit above twice the readers always leaves one to give up.
class ReadAheadReader final : public DirectoryReader {
public:
    ReadAheadReader(const Identity& root, std::size_t limit) : root_(root), limit_(limit) {}

    // The root's handle, holding its descriptor for the whole walk: pinned
    // for good, and once more for its reading, as open leaves a directory.
    std::unique_ptr<PosixHandle> rootHandle(int fd) {
        auto handle = std::make_unique<PosixHandle>(*this, "", root_.inode);
        handle->fd = fd;
        handle->pins = 2;
        count_ = 1;
        return handle;
    }

    Opening open(Directory& d) override {
        PosixHandle& parent = handleOf(*d.parent());
        int parentFd = pinWithRoom(parent);
        if (parentFd < 0) {
            parentFd = pin(*d.parent());
            if (parentFd < 0) return Opening::refused;
            reserve();
        }
        int fd;
        while ((fd = openat(parentFd, handleOf(d).name.c_str(), directoryFlags)) < 0 &&
               (errno == EMFILE || errno == ENFILE) && giveUpOne()) {
        }
        Identity id;
        Opening opening = Opening::listing;
        if (fd < 0) {
            opening = Opening::refused;
        } else if (!identify(fd, id) || !sameMount(id, root_)) {
            close(fd);
            fd = -1;
            opening = Opening::otherMount;
        }
        settle(parent, handleOf(d), fd);
        return opening;
    }

    bool read(Directory& d, Batch& batch) override {
        PosixHandle& h = handleOf(d);
        if (!h.buffer) {
            h.buffer = std::make_unique_for_overwrite<char[]>(entryBufferSize);
            h.used = fill(h);
        }
        for (std::size_t at = 0; at < h.used;) {
            const auto* entry = reinterpret_cast<const dirent64*>(h.buffer.get() + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name.front() == '.') {
                batch.addHidden(name);
            } else if (entry->d_type == DT_DIR) {
                batch.addDirectory(name, std::make_unique<PosixHandle>(*this, name, entry->d_ino), 0);
            } else {
                struct statx st;
                const unsigned wanted = entry->d_type == DT_UNKNOWN ? STATX_TYPE | STATX_SIZE | STATX_INO : STATX_SIZE;
                if (statx(h.fd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, wanted, &st) != 0)
                    batch.addFile(name, 0);
                else if (entry->d_type == DT_UNKNOWN && S_ISDIR(st.stx_mode))
                    batch.addDirectory(name, std::make_unique<PosixHandle>(*this, name, st.stx_ino), 0);
                else
                    batch.addFile(name, st.stx_size);
            }
        }
        // Reading on at once tells whether this batch is the last one.
        h.used = fill(h);
        return h.used != 0;
    }

    void finish(Directory& d) override {
        handleOf(d).buffer.reset();
        unpin(handleOf(d));
    }

    ~ReadAheadReader() override {
        for (const int fd : closing_) close(fd);
    }

    // A handle is gone: its descriptor goes with it. The walk lets go of its
    // directories, and it has the one thread that all others wait for, so a
    // reader that needs the room closes the descriptor instead.
    void drop(PosixHandle& h) {
        const auto hold = acquire(lock_);
        if (h.fd < 0) return;
        if (h.pins == 0) unpinned_.erase(h.unpinned);
        closing_.push_back(h.fd);
        h.fd = -1;
    }

private:
    // Entries read into the handle's buffer; 0 at the end of the listing, or
    // when a read fails part-way, which ends it too: what it yielded stands.
    static std::size_t fill(PosixHandle& h) {
        const ssize_t n = getdents64(h.fd, h.buffer.get(), entryBufferSize);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // Pins the descriptor of `h` and makes room for one more, in one step;
    // -1 with nothing done when `h` has none.
    int pinWithRoom(PosixHandle& h) {
        int victim = -1;
        int fd;
        {
            auto hold = acquire(lock_);
            if (h.fd < 0) return -1;
            if (h.pins++ == 0) unpinned_.erase(h.unpinned);
            fd = h.fd;
            victim = makeRoom(hold);
        }
        if (victim >= 0) close(victim);
        return fd;
    }

    // Unpins the parent and keeps the child's descriptor, or gives its room back when there is none.
    void settle(PosixHandle& parent, PosixHandle& child, int fd) {
        {
            const auto hold = acquire(lock_);
            if (--parent.pins == 0) {
                unpinned_.push_back(&parent);
                parent.unpinned = std::prev(unpinned_.end());
            }
            if (fd >= 0) {
                child.fd = fd;
                child.pins = 1;
            } else {
                --count_;
            }
        }
        freed_.notify_one();
    }

    // The descriptor of `d`, pinned, opened again when it was given up; -1
    // when it cannot be had as the same directory.
    int pin(Directory& d) {
        if (const int fd = pinIfOpen(handleOf(d)); fd >= 0) return fd;
        std::vector<Directory*> down{&d};
        Directory* ancestor = d.parent();
        int fd;
        while ((fd = pinIfOpen(handleOf(*ancestor))) < 0) {
            down.push_back(ancestor);
            ancestor = ancestor->parent();
        }
        std::reverse(down.begin(), down.end());
        if (const int direct = openBeneath(fd, down); direct >= 0) {
            unpin(handleOf(*ancestor));
            return direct;
        }
        // One step at a time where openat2 is missing or the path too long for it.
        PosixHandle* held = &handleOf(*ancestor);
        for (Directory* step : down) {
            PosixHandle& h = handleOf(*step);
            int next = pinIfOpen(h);
            if (next < 0) {
                reserve();
                next = openat(fd, h.name.c_str(), directoryFlags);
                if (next < 0 || !isExpected(next, h)) {
                    if (next >= 0) close(next);
                    cancel();
                    unpin(*held);
                    return -1;
                }
                next = adopt(h, next);
            }
            unpin(*held);
            held = &h;
            fd = next;
        }
        return fd;
    }

    // Opens the end of `down` below the directory at `fd` in one call; -1 when that cannot be done.
    int openBeneath(int fd, const std::vector<Directory*>& down) {
        std::string path;
        for (const Directory* step : down) {
            if (!path.empty()) path.push_back('/');
            path += handleOf(*step).name;
        }
        if (path.size() >= PATH_MAX || openat2Missing_) return -1;
        open_how how{};
        how.flags = directoryFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
        reserve();
        const int opened = static_cast<int>(syscall(SYS_openat2, fd, path.c_str(), &how, sizeof how));
        PosixHandle& h = handleOf(*down.back());
        if (opened < 0 || !isExpected(opened, h)) {
            if (opened < 0 && errno == ENOSYS) openat2Missing_ = true;
            if (opened >= 0) close(opened);
            cancel();
            return -1;
        }
        return adopt(h, opened);
    }

    bool isExpected(int fd, const PosixHandle& h) const {
        Identity id;
        return identify(fd, id) && id.inode == h.inode && sameMount(id, root_);
    }

    int pinIfOpen(PosixHandle& h) {
        const auto hold = acquire(lock_);
        if (h.fd < 0) return -1;
        if (h.pins++ == 0) unpinned_.erase(h.unpinned);
        return h.fd;
    }

    void unpin(PosixHandle& h) {
        {
            const auto hold = acquire(lock_);
            if (--h.pins != 0) return;
            unpinned_.push_back(&h);
            h.unpinned = std::prev(unpinned_.end());
        }
        freed_.notify_one();
    }

    // Makes room for one more descriptor, giving up the one unused longest.
    void reserve() {
        int victim = -1;
        {
            auto hold = acquire(lock_);
            victim = makeRoom(hold);
        }
        if (victim >= 0) close(victim);
    }

    // Gives up one unpinned descriptor beyond the count, where the system has
    // fewer to give than the limit promised; false when none is unpinned.
    bool giveUpOne() {
        int victim = -1;
        {
            const auto hold = acquire(lock_);
            if (!closing_.empty()) {
                victim = closing_.back();
                closing_.pop_back();
            } else if (!unpinned_.empty()) {
                victim = takeOldest();
            } else {
                return false;
            }
        }
        closeCounted(victim);
        return true;
    }

    // Under the lock: takes room for one more descriptor; the one to close
    // first when that room is another's, else -1.
    int makeRoom(std::unique_lock<std::mutex>& hold) {
        freed_.wait(hold, [this] { return count_ < limit_ || !closing_.empty() || !unpinned_.empty(); });
        if (count_ < limit_) {
            ++count_;
            return -1;
        }
        // Its room passes to the one to come.
        if (closing_.empty()) return takeOldest();
        const int fd = closing_.back();
        closing_.pop_back();
        return fd;
    }

    int takeOldest() {
        PosixHandle* oldest = unpinned_.front();
        unpinned_.pop_front();
        const int fd = oldest->fd;
        oldest->fd = -1;
        return fd;
    }

    void cancel() {
        {
            const auto hold = acquire(lock_);
            --count_;
        }
        freed_.notify_one();
    }

    // Closes a descriptor that still counts, and only then gives its room
    // back, so that the bound holds at every moment.
    void closeCounted(int fd) {
        close(fd);
        cancel();
    }

    // Keeps a descriptor just opened for `h`, pinned; when another thread
    // opened it meanwhile, that one is kept and this one closed.
    int adopt(PosixHandle& h, int fd) {
        int kept;
        {
            const auto hold = acquire(lock_);
            if (h.fd < 0) {
                h.fd = fd;
                h.pins = 1;
                return fd;
            }
            if (h.pins++ == 0) unpinned_.erase(h.unpinned);
            kept = h.fd;
        }
        closeCounted(fd);
        return kept;
    }

    const Identity& root_;
    const std::size_t limit_;
    std::mutex lock_;
    std::condition_variable freed_;
    std::list<PosixHandle*> unpinned_;  // least recently used first
    std::vector<int> closing_;          // of handles gone, still counted
    std::size_t count_ = 0;
    std::atomic<bool> openat2Missing_ = false;
};

PosixHandle::~PosixHandle() { owner.drop(*this); }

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
        // The readers pin at most two descriptors each and the root one for
        // good; with fewer than two readers the walk reads alone.
        const std::size_t limit = std::min(openListingLimit, freeDescriptors() + 1);
        const unsigned readers = std::min({processors(), readerLimit,
                                           static_cast<unsigned>((limit - 2) / 2)});
        if (limit >= 2 && readers >= 2) {
            reader_ = std::make_unique<ReadAheadReader>(rootIdentity_, limit);
            engine_ = std::make_unique<ReadAhead>(*reader_, readers - 1, readAheadBudget);
            root_ = engine_->openRoot(reader_->rootHandle(fd));
            return root_;
        }
        auto* listing = new Listing;
        listing->identity = rootIdentity_;
        takeDescriptor(*listing, fd);
        return listing;
    }

    Enumeration* openEntry(Enumeration& listing) override {
        if (engine_) return engine_->openEntry(listing);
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
        if (!identify(fd, child->identity) || !sameMount(child->identity, rootIdentity_)) {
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
        if (engine_) return engine_->nextEntry(listing);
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
        if (engine_) return engine_->fileSize(listing);
        auto& e = static_cast<Listing&>(listing);
        if (e.sizeKnown) return e.size;
        struct statx st;
        if (statx(e.fd, e.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_SIZE, &st) != 0)
            return 0;
        return st.stx_size;
    }

    void closeDirectory(Enumeration* listing) override {
        if (engine_) {
            engine_->closeDirectory(listing);
            // The walk is over: every reader ends before anything else is done.
            if (listing == root_) endReadAhead();
            return;
        }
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

    void endProcess(int status) override {
        endReadAhead();
        std::exit(status);
    }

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

    void endReadAhead() {
        engine_.reset();
        reader_.reset();
        root_ = nullptr;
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
    // The read-ahead of the walk, when more than one thread reads.
    std::unique_ptr<ReadAheadReader> reader_;
    std::unique_ptr<ReadAhead> engine_;
    Enumeration* root_ = nullptr;
};

}  // namespace

Platform& systemPlatform() {
    static PosixPlatform platform;
    return platform;
}

}  // namespace dirtot::platform

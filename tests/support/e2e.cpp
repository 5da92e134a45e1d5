/*
 * Runs the built tool in a child process and works out separately, from the same live tree, what
 * that run should write. runTool forks, drains the output and collects the status, while
 * expectedReport walks the tree itself and returns an Expected from which the screen, summary and
 * list file texts are made. The walk repeats readdir order and live sizes, so the tree must stay
 * unchanged between a run and its model. Scoped helpers for directories, mounts and thread counts
 * surround this, and their destructors end what the constructors began.
 */
#include "support/e2e.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace dirtot::e2e {

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/dirtot-e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Tests may take permissions away, and rm cannot empty a directory it may not write and search, so
// chmod goes first. The single quotes suffice because the path comes from the fixed pattern and
// holds no quote.
TempDir::~TempDir() {
    // rm copes with trees deeper than any path the C library takes.
    const std::string command = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::abort();
}

// Turns /tmp/x into C:\tmp\x, which names this directory only where drive C: is the root file
// system; driveCIsRoot tells that.
std::string TempDir::drivePath() const {
    std::string shown = "C:" + path_;
    for (char& c : shown)
        if (c == '/') c = '\\';
    return shown;
}

namespace {

// Reads to end of file or to an error, both of which end the loop. On a pipe the end comes only
// when every copy of its write end is closed.
std::string drain(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

}  // namespace

std::vector<std::string> oneProcessor() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("no affinity");
    // The search needs no bound, because a successful call gives a set with at least one
    // processor. A process limited to processors 2 to 5 gets "taskset -c 2".
    std::size_t first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    return {"taskset", "-c", std::to_string(first)};
}

unsigned processorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("no affinity");
    return static_cast<unsigned>(CPU_COUNT(&set));
}

Result runTool(const std::vector<std::string>& args, const std::string& cwd,
               const std::vector<std::string>& env, const std::vector<std::string>& prefix,
               Limits limits, const std::function<void(pid_t)>& meanwhile) {
    // Standard error goes to a file so that neither pipe can fill and stall the tool.
    char errName[] = "/tmp/dirtot-err-XXXXXX";
    const int errFd = mkstemp(errName);
    int out[2];
    if (errFd < 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    // All strings and pointer arrays are made before fork: other threads, such as ThreadPeak's
    // watcher, may hold the allocator's lock at that moment, and a child that allocated could then
    // hang.
    std::vector<std::string> command;
    // taskset comes before the prefix, so the prefix and the tool both inherit the one processor.
    if (std::getenv("DIRTOT_TEST_ONE_PROCESSOR") != nullptr) command = oneProcessor();
    command.insert(command.end(), prefix.begin(), prefix.end());
    command.push_back(DIRTOT_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    // These pointers lead into the strings of command, which must not change or grow from here to
    // the exec. The same holds for environment and envp below.
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = env;
    environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    // A sanitized build keeps its sanitizers' settings, so that their findings
    // show with an exit status no run of the tool gives; settings that the
    // test itself gives come later and win.
    for (const std::string name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS="}) {
        const char* inherited = std::getenv(name.substr(0, name.size() - 1).c_str());
        if (inherited == nullptr) continue;
        // An inherited a=1 and a test's own ASAN_OPTIONS=b=2 become ASAN_OPTIONS=a=1:b=2.
        auto own = std::find_if(environment.begin(), environment.end(),
                                [&](const std::string& e) { return e.starts_with(name); });
        if (own == environment.end())
            environment.push_back(name + inherited);
        else
            *own = name + inherited + ":" + own->substr(name.size());
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Both copies must be made before close_range, which closes the original descriptors along
        // with the child's read end of the pipe.
        dup2(out[1], 1);
        dup2(errFd, 2);
        // The tool starts with the three standard descriptors only, as from a
        // shell, whatever the test runner left open.
        close_range(3, ~0u, 0);
        if (chdir(cwd.c_str()) != 0) _exit(120);
        // The limits are set last, just before the exec, so they bind the prefix as well as the
        // tool. Soft and hard limit are equal, so an unprivileged tool cannot raise its own.
        if (limits.openFiles != 0) {
            const rlimit r{limits.openFiles, limits.openFiles};
            setrlimit(RLIMIT_NOFILE, &r);
        }
        if (limits.stackBytes != 0) {
            const rlimit r{limits.stackBytes, limits.stackBytes};
            setrlimit(RLIMIT_STACK, &r);
        }
        if (limits.addressSpaceBytes != 0) {
            const rlimit r{limits.addressSpaceBytes, limits.addressSpaceBytes};
            setrlimit(RLIMIT_AS, &r);
        }
        // The first program is looked up through this process's own PATH. The PATH in envp serves
        // later lookups, such as taskset searching for the command it runs.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent kept its own write end, drain would wait forever for the end of the output.
    close(out[1]);
    std::thread beside;
    if (meanwhile) beside = std::thread(meanwhile, pid);
    Result result;
    // Draining comes before waitpid, because a tool that fills the pipe blocks until someone reads
    // and would never exit.
    result.out = drain(out[0]);
    close(out[0]);
    // The thread ends before the process is reaped. Until waitpid the id stays taken even if the
    // tool has exited, so a signal sent by meanwhile cannot reach a stranger that was given the
    // same id.
    if (beside.joinable()) beside.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A run killed by signal 9 gives 137. An exit status of 120 can mean that cwd could not be
    // entered, and 127 that the program could not be started.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child's descriptor shares this one's file offset, which now stands after the last byte
    // written.
    lseek(errFd, 0, SEEK_SET);
    result.err = drain(errFd);
    close(errFd);
    unlink(errName);
    return result;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    // Flushing here brings a failed open or a full disk to light, where the destructor would drop
    // the error silently.
    if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    // Works from the right, so the places still to come do not shift: 1234567 becomes 1234,567
    // with at = 7, then 1,234,567 with at = 4, and at = 1 ends the loop.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

namespace {

// Pads on the left; text already at or over the width is kept whole, so large numbers widen the
// line and lose no digits.
std::string column(const std::string& text, std::size_t width, char fill) {
    return text.size() >= width ? text : std::string(width - text.size(), fill) + text;
}

// A k is 1000 bytes, rounded down after multiplying: 3 clusters of 4096 bytes are 12288 bytes and
// show as 12.
std::string kilo(std::uint64_t clusters, std::uint64_t clusterBytes) {
    return column(grouped(clusters * clusterBytes / 1000), 14, ' ');
}

// Rounds up without adding to size, which could overflow: with 4096-byte clusters, 4096 gives 1
// and 4097 gives 2. Zero needs its own case because size - 1 would wrap around.
std::uint64_t clustersOf(std::uint64_t size, std::uint64_t clusterBytes) {
    return size == 0 ? 0 : (size - 1) / clusterBytes + 1;
}

// The separator rule as the documents state it: a path that ends in "\"
// after a byte of 0x00 to 0x80, or in a lone "\", already ends in a
// separator; after a byte of 0x81 to 0xFF the "\" is the second byte of a
// double-byte character, and a separator follows it like any other.
std::string joined(const std::string& shown, const std::string& name) {
    bool endsInSeparator = false;
    if (shown.ends_with('\\')) {
        // "C:\" has 0x3A before its backslash and takes the name directly, while a path ending in
        // 0x95 0x5C gets another backslash. A lone backslash has nothing before it and counts as
        // 0.
        const unsigned before = shown.size() >= 2 ? static_cast<unsigned char>(shown[shown.size() - 2]) : 0;
        endsInSeparator = before <= 0x80;
    }
    return shown + (endsInSeparator ? "" : "\\") + name;
}

std::uint64_t mountOf(int fd) {
    struct statx st;
    // The empty path makes statx describe fd itself. The mask is checked because a kernel that
    // does not know the mount id leaves that bit clear while the call succeeds. Device numbers
    // would not do, as a bind mount shares them with its source.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || (st.stx_mask & STATX_MNT_ID) == 0)
        throw std::runtime_error("statx cannot tell the mount");
    return st.stx_mnt_id;
}

// The state that all levels of walk share: fixed settings and the pieces gathered so far. It only
// refers to the Conditions, which must outlive it.
struct Model {
    const Conditions& when;
    unsigned level;
    std::uint64_t mount;
    std::uint64_t clusterBytes;
    std::vector<std::string> pieces;

    // Whether the tool's user has `bits` (4 read, 1 search) on the entry.
    bool allowed(const struct stat& st, unsigned bits) const {
        if (when.runAs == 0) return true;
        const unsigned mode = static_cast<unsigned>(st.st_mode);
        // With mode 0711 the owner has both 4 and 1, while any other user is refused 4 (listing)
        // but granted 1 (search).
        return ((st.st_uid == when.runAs ? mode >> 6 : mode) & bits) == bits;
    }
};

// Clusters are summed as counts, so rounding to k happens once per line. Eleven one-byte files on
// 4096-byte clusters show 4k each, but their directory shows 45k.
struct Totals {
    std::uint64_t files = 0, bytes = 0, clusters = 0;
};

// Reads the names of the directory at `fd` in readdir order, leaving `fd` open.
std::vector<std::string> namesIn(int fd) {
    // closedir closes the descriptor that fdopendir took over, so it gets a copy and the caller's
    // fd stays usable for fstatat and openat. The copy shares the read position, so a second
    // listing through the same fd would start where this one ended.
    const int own = dup(fd);
    DIR* dir = own < 0 ? nullptr : fdopendir(own);
    if (dir == nullptr) throw std::runtime_error("cannot list a directory");
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

// Walks the directory at `fd`, which the tool can list; `searchable` when it
// may also reach the entries inside.
Totals walk(Model& m, int fd, const std::string& shown, unsigned depth, bool searchable) {
    Totals here;
    // The whole listing is read and its stream closed before any descent, so each level holds one
    // descriptor and not two.
    std::vector<std::string> names = namesIn(fd);
    if (const auto end = m.when.listingEnds.find(shown); end != m.when.listingEnds.end())
        names.resize(std::min(names.size(), end->second));
    for (const std::string& name : names) {
        const std::string entryShown = joined(shown, name);
        struct stat st{};
        // The test process may be root and reach what the tool's user cannot, so search permission
        // is applied by hand. Links are not followed: a symbolic link counts as a file of its own
        // size.
        const bool reached = searchable && !m.when.vanished.contains(entryShown) &&
                             fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (reached && S_ISDIR(st.st_mode) && m.allowed(st, 4)) {
            const int child =
                openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) throw std::runtime_error("cannot open " + name);
            // Another mount begins here: the tool lists it as empty.
            const Totals sub = mountOf(child) == m.mount
                                   ? walk(m, child, entryShown, depth + 1, m.allowed(st, 1))
                                   : Totals{};
            close(child);
            // A directory's line follows those of its contents, as its totals are known only then.
            // Deeper entries still count: at level 1 an entry at depth 2 adds to the sums but
            // writes no line, and at level 0 only the final total appears.
            if (m.level >= depth) {
                m.pieces.push_back(column(grouped(sub.bytes), 17, '.') + (depth == 1 ? "*" : " "));
                m.pieces.push_back("(" + kilo(sub.clusters, m.clusterBytes) + "k) " + entryShown + " [" +
                                   std::to_string(sub.files) + "]\n");
            }
            here.files += sub.files;
            here.bytes += sub.bytes;
            here.clusters += sub.clusters;
            continue;
        }
        // A directory that refuses listing, and anything that cannot be reached, counts as 0 bytes.
        const std::uint64_t size =
            reached && !S_ISDIR(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (m.level >= depth) {
            m.pieces.push_back(column(grouped(size), 17, ' ') + "+");
            m.pieces.push_back("(" + kilo(clustersOf(size, m.clusterBytes), m.clusterBytes) + "k) " +
                               entryShown + " \n");
        }
        // A refused directory or unreachable entry still counts as one file, whereas a directory
        // on another mount adds none.
        here.files += 1;
        here.bytes += size;
        here.clusters += clustersOf(size, m.clusterBytes);
    }
    return here;
}

// Runs `work` on a thread of its own and passes on what it throws. The model
// recurses once per level of the tree, and a sanitized build's frames are
// several times larger than a plain one's, so the inherited stack would end
// the deepest trees of the tests; this one holds tens of thousands of levels.
void onLargeStack(const std::function<void()>& work) {
    // An exception that left the thread function would end the program, so it travels back in
    // failure and is thrown again after the join. The struct may live on this stack because the
    // function returns only once the thread has ended.
    struct Call {
        const std::function<void()>* work;
        std::exception_ptr failure;
    } call{&work, nullptr};
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, std::size_t{256} << 20) != 0)
        throw std::runtime_error("cannot set up the model's thread");
    const int started = pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            auto* c = static_cast<Call*>(p);
            try {
                (*c->work)();
            } catch (...) {
                c->failure = std::current_exception();
            }
            return nullptr;
        },
        &call);
    pthread_attr_destroy(&attributes);
    // The join is tried only when the thread started; otherwise thread holds no valid id.
    if (started != 0 || pthread_join(thread, nullptr) != 0)
        throw std::runtime_error("cannot run the model's thread");
    if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace

std::uint64_t driveClusterBytes() {
    struct statvfs fs;
    if (statvfs("/", &fs) != 0) throw std::runtime_error("cannot statvfs /");
    return fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
}

std::string fileLine(std::uint64_t size, const std::string& shown) {
    const std::uint64_t clusterBytes = driveClusterBytes();
    return column(grouped(size), 17, ' ') + "+(" + kilo(clustersOf(size, clusterBytes), clusterBytes) +
           "k) " + shown + " \n";
}

// Zero clusters give 0k for every cluster size, so 1 stands in for it.
std::string emptyDirectoryLine(const std::string& shown, bool topLevel) {
    return column("0", 17, '.') + (topLevel ? "*" : " ") + "(" + kilo(0, 1) + "k) " + shown + " [0]\n";
}

Expected expectedReport(const std::string& root, const std::string& shown, unsigned level,
                        const Conditions& when) {
    // The model holds one descriptor per level of the tree.
    rlimit files;
    // The raised limit stays for the rest of the process, and later runs of the tool inherit it
    // unless their Limits set openFiles.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat rootStat;
    if (fd < 0 || fstat(fd, &rootStat) != 0) throw std::runtime_error("cannot open " + root);
    // The root's own mount is the one every subdirectory is compared with.
    Model m{when, level, mountOf(fd), when.clusterBytes != 0 ? when.clusterBytes : driveClusterBytes(), {}};
    // Lines are written only below level 1 of the walk when the level allows.
    Totals t;
    // Depth 1 is the root's entries, whose directories get the "*". The root itself appears only
    // in the total line below.
    onLargeStack([&] { t = walk(m, fd, shown, 1, m.allowed(rootStat, 1)); });
    close(fd);
    Expected e;
    e.files = t.files;
    e.bytes = t.bytes;
    e.kilobytes = t.clusters * m.clusterBytes / 1000;
    m.pieces.push_back("\n" + column(grouped(t.bytes), 17, ' ') + "#");
    // Both 0 and 1 take the singular "file".
    m.pieces.push_back("(" + kilo(t.clusters, m.clusterBytes) + "k) " + shown + " [" + std::to_string(t.files) +
                       (t.files > 1 ? " files]\n" : " file]\n"));
    e.pieces = std::move(m.pieces);
    for (const std::string& piece : e.pieces) e.lines += piece;
    return e;
}

std::string expectedScreen(const Expected& report) {
    // The report must still have plain line feeds here, since crlf would put a second CR before
    // one already converted.
    return crlf("\n         file.vol     cluster.vol   path  [file.count]\n\n" + report.lines);
}

std::string expectedSummary(const std::string& shown, const Expected& report) {
    return crlf("\n         file.vol     cluster.vol   path  [file.count]\n\n  [" + shown +
                "] には " + grouped(report.files) + " 個のファイルがあり､その総量は " +
                grouped(report.bytes) + " バイトで､\n       占有空間は " +
                grouped(report.kilobytes) + " ｋバイトです｡\n");
}

bool typeChecksNeedDescriptors() {
    return readFile(DIRTOT_BINARY).find("__ubsan_handle_dynamic_type_cache_miss") != std::string::npos;
}

ThreadPeak::ThreadPeak() {
    char resolved[PATH_MAX];
    // The exe link in /proc holds a resolved path, so the tool's path is resolved too before the
    // two are compared.
    const std::string tool = realpath(DIRTOT_BINARY, resolved) != nullptr ? resolved : DIRTOT_BINARY;
    const long self = static_cast<long>(getpid());
    watcher_ = std::thread([this, tool, self] {
        while (!stop_.load()) {
            if (DIR* proc = opendir("/proc")) {
                while (const dirent* entry = readdir(proc)) {
                    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
                    const std::string base = std::string("/proc/") + entry->d_name;
                    // Only this test's own runs: tests run side by side.
                    const std::string stat = readFile(base + "/stat");
                    // The command name in parentheses may itself hold spaces or ")", so the last
                    // ")" is taken. In "12 (a b) S 34" the parent's id starts 4 bytes after it. A
                    // process that has just gone reads as "" and is passed over.
                    const std::size_t end = stat.rfind(')');
                    if (end == std::string::npos || std::atol(stat.c_str() + end + 4) != self) continue;
                    char exe[PATH_MAX];
                    // readlink adds no terminating zero, so the length builds the string. A child
                    // that has not yet reached its exec still shows the test program here and is
                    // not counted.
                    const ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe);
                    if (n <= 0 || std::string(exe, static_cast<std::size_t>(n)) != tool) continue;
                    unsigned threads = 0;
                    if (DIR* tasks = opendir((base + "/task").c_str())) {
                        while (const dirent* task = readdir(tasks))
                            if (task->d_name[0] != '.') ++threads;
                        closedir(tasks);
                    }
                    unsigned seen = peak_.load();
                    // A failed exchange loads the current peak into seen, so the loop ends once
                    // the stored peak is at least threads.
                    while (threads > seen && !peak_.compare_exchange_weak(seen, threads)) {
                    }
                }
                closedir(proc);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

ThreadPeak::~ThreadPeak() {
    // The watcher uses this object's members, so it must be stopped and joined before they go; it
    // finishes the scan in progress first.
    stop_.store(true);
    watcher_.join();
}

namespace {

#ifdef DIRTOT_TESTFS
constexpr const char* testfs = DIRTOT_TESTFS;
#else
constexpr const char* testfs = nullptr;
#endif

}  // namespace

FuseMount::FuseMount(const std::string& mode, const std::string& source, const std::string& target,
                     const std::string& delay)
    : target_(target) {
    // The device number from before the mount is the reference: a different one at target shows
    // that the file system is in place.
    struct stat before;
    if (geteuid() != 0 || testfs == nullptr || access("/dev/fuse", R_OK | W_OK) != 0 ||
        stat(target.c_str(), &before) != 0)
        return;
    server_ = fork();
    if (server_ == 0) {
        // Its words on the mount options are not the test's.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        if (delay.empty())
            execl(testfs, testfs, mode.c_str(), source.c_str(), target.c_str(), static_cast<char*>(nullptr));
        else
            execl(testfs, testfs, mode.c_str(), source.c_str(), target.c_str(), delay.c_str(),
                  static_cast<char*>(nullptr));
        _exit(127);
    }
    if (server_ < 0) return;
    // Waits at most 200 times 25 ms, about 5 seconds, for the mount to appear.
    for (int wait = 0; wait < 200; ++wait) {
        struct stat now;
        if (stat(target.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
            mounted_ = true;
            return;
        }
        // A server that exits early is reaped here, and -1 keeps the destructor from waiting for
        // it or signalling its id. The server must therefore stay in the foreground.
        if (waitpid(server_, nullptr, WNOHANG) == server_) {
            server_ = -1;
            return;
        }
        usleep(25000);
    }
}

FuseMount::~FuseMount() {
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    if (server_ > 0) {
        // Unmounting ends a serving process by itself, but one that never mounted needs the
        // signal, or the wait could last forever. After killServer only the unmount is left to do.
        if (!mounted_) kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
    }
}

// mounted_ stays true, so the destructor still removes the dead mount. A second call does nothing.
void FuseMount::killServer() {
    if (server_ <= 0) return;
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
}

std::string FuseMount::skipReason() {
    if (geteuid() != 0) return "mounting needs root";
    if (testfs == nullptr) return "libfuse3 was not found when the tests were built";
    return "cannot mount a FUSE file system here";
}

unsigned sanitizerThreads() {
    return readFile(DIRTOT_BINARY).find("__tsan_init") != std::string::npos ? 1 : 0;
}

bool sanitizerReservesAddressSpace() {
    const std::string binary = readFile(DIRTOT_BINARY);
    return binary.find("__asan_init") != std::string::npos || binary.find("__tsan_init") != std::string::npos;
}

bool driveCIsRoot() {
    struct stat st;
    // A directory at /mnt/c takes drive C: away from the root; a missing path or a plain file
    // there does not.
    return !(stat("/mnt/c", &st) == 0 && S_ISDIR(st.st_mode));
}

namespace {

bool writeText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued. The descriptor is closed either way.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Returns why the private /mnt could not be made; "" when it was.
std::string enterPrivateMnt() {
    if (unshare(CLONE_NEWNS) != 0) {
        if (errno != EPERM || geteuid() == 0) return failed("unshare");
        // One's own user and group, mapped to themselves, with the right to mount.
        const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare of a user namespace");
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", uid + " " + uid + " 1") ||
            !writeText("/proc/self/gid_map", gid + " " + gid + " 1"))
            return failed("mapping the user");
    }
    // Nothing done here may reach the machine's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
    if (mount("tmpfs", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0)
        return failed("mounting /mnt");
    return "";
}

}  // namespace

PrivateMnt::PrivateMnt() : failure_(enterPrivateMnt()) {}

PrivateMnt::~PrivateMnt() {
    // Without this check a failed setup would detach the machine's own /mnt.
    if (made()) umount2("/mnt", MNT_DETACH);
}

std::vector<std::string> stampsSince(std::time_t before) {
    std::vector<std::string> stamps;
    // The file may be written in any second of the run, so each gives a candidate: a run begun at
    // 10 and checked at 12 has three.
    for (std::time_t t = before; t <= std::time(nullptr); ++t) {
        // Adding nine hours and formatting as UTC gives Japan's time whatever zone the machine is
        // set to: time 0 becomes " 70/01/01 09:00:00".
        const std::time_t japan = t + 9 * 3600;
        std::tm tm{};
        gmtime_r(&japan, &tm);
        char text[32];
        std::strftime(text, sizeof text, " %y/%m/%d %H:%M:%S", &tm);
        stamps.emplace_back(text);
    }
    return stamps;
}

std::string listHeader(const std::string& base, const std::string& option) {
    return " <DIRTOT.LST> base=" + base + " opt=" + option +
           "\n\n         file.vol     cluster.vol   path  [file.count]\n\n";
}

bool isListFile(const std::string& list, std::time_t before, const std::string& base,
                const std::string& option, const Expected& report) {
    const std::string rest = crlf(listHeader(base, option) + report.lines);
    // Only the stamp is open, so the rest is built once and the whole file must match byte for
    // byte.
    for (const auto& stamp : stampsSince(before))
        if (list == "\r\n" + stamp + rest) return true;
    return false;
}

std::vector<std::string> directoryNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) throw std::runtime_error("cannot list " + path);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Hidden names are kept, unlike in namesIn, so a leftover temporary file that begins with
        // a dot shows too.
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

std::string shiftJis(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    // A character takes at most two bytes in CP932 and at least one in UTF-8, so twice the input
    // is room enough.
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size(), outLeft = out.size();
    char* to = out.data();
    const std::size_t done = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    if (done == static_cast<std::size_t>(-1)) throw std::runtime_error("not Shift_JIS");
    // iconv lowers outLeft by what it wrote, so this cuts the unused zero bytes off the end.
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace dirtot::e2e

#include "support/tree_model.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>

namespace dirtot::e2e {

std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

std::string column(const std::string& text, std::size_t width, char fill) {
    return text.size() >= width ? text : std::string(width - text.size(), fill) + text;
}

std::string kilo(std::uint64_t clusters, std::uint64_t clusterBytes) {
    return column(grouped(clusters * clusterBytes / 1000), 14, ' ');
}

std::uint64_t clustersOf(std::uint64_t size, std::uint64_t clusterBytes) {
    return size == 0 ? 0 : (size - 1) / clusterBytes + 1;
}

namespace {

// The separator rule as the documents state it: a path that ends in "\"
// after a byte of 0x00 to 0x80, or in a lone "\", already ends in a
// separator; after a byte of 0x81 to 0xFF the "\" is the second byte of a
// double-byte character, and a separator follows it like any other.
std::string joined(const std::string& shown, const std::string& name) {
    bool endsInSeparator = false;
    if (shown.ends_with('\\')) {
        const unsigned before = shown.size() >= 2 ? static_cast<unsigned char>(shown[shown.size() - 2]) : 0;
        endsInSeparator = before <= 0x80;
    }
    return shown + (endsInSeparator ? "" : "\\") + name;
}

std::uint64_t mountOf(int fd) {
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || (st.stx_mask & STATX_MNT_ID) == 0)
        throw std::runtime_error("statx cannot tell the mount");
    return st.stx_mnt_id;
}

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
        return ((st.st_uid == when.runAs ? mode >> 6 : mode) & bits) == bits;
    }
};

struct Totals {
    std::uint64_t files = 0, bytes = 0, clusters = 0;
};

// Reads the names of the directory at `fd` in readdir order, leaving `fd` open.
std::vector<std::string> namesIn(int fd) {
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
    std::vector<std::string> names = namesIn(fd);
    if (const auto end = m.when.listingEnds.find(shown); end != m.when.listingEnds.end())
        names.resize(std::min(names.size(), end->second));
    for (const std::string& name : names) {
        const std::string entryShown = joined(shown, name);
        struct stat st{};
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

std::string emptyDirectoryLine(const std::string& shown, bool topLevel) {
    return column("0", 17, '.') + (topLevel ? "*" : " ") + "(" + kilo(0, 1) + "k) " + shown + " [0]\n";
}

Expected expectedReport(const std::string& root, const std::string& shown, unsigned level,
                        const Conditions& when) {
    // The model holds one descriptor per level of the tree.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat rootStat;
    if (fd < 0 || fstat(fd, &rootStat) != 0) throw std::runtime_error("cannot open " + root);
    Model m{when, level, mountOf(fd), when.clusterBytes != 0 ? when.clusterBytes : driveClusterBytes(), {}};
    // Lines are written only below level 1 of the walk when the level allows.
    Totals t;
    onLargeStack([&] { t = walk(m, fd, shown, 1, m.allowed(rootStat, 1)); });
    close(fd);
    Expected e;
    e.files = t.files;
    e.bytes = t.bytes;
    e.kilobytes = t.clusters * m.clusterBytes / 1000;
    m.pieces.push_back("\n" + column(grouped(t.bytes), 17, ' ') + "#");
    m.pieces.push_back("(" + kilo(t.clusters, m.clusterBytes) + "k) " + shown + " [" + std::to_string(t.files) +
                       (t.files > 1 ? " files]\n" : " file]\n"));
    e.pieces = std::move(m.pieces);
    for (const std::string& piece : e.pieces) e.lines += piece;
    return e;
}

std::string expectedScreen(const Expected& report) {
    return crlf(header + report.lines);
}

std::string expectedSummary(const std::string& shown, const Expected& report) {
    return crlf(header + "  [" + shown + "] には " + grouped(report.files) + " 個のファイルがあり､その総量は " +
                grouped(report.bytes) + " バイトで､\n       占有空間は " + grouped(report.kilobytes) +
                " ｋバイトです｡\n");
}

std::vector<std::string> stampsSince(std::time_t before) {
    // time() reads the clock as of the last tick, while the tool (and Wine) may read
    // the exact clock, which can already be in the next second.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::vector<std::string> stamps;
    for (std::time_t t = before; t <= now.tv_sec; ++t) {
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
    return " <DIRTOT.LST> base=" + base + " opt=" + option + "\n" + header;
}

bool isListFile(const std::string& list, std::time_t before, const std::string& base,
                const std::string& option, const Expected& report) {
    const std::string rest = crlf(listHeader(base, option) + report.lines);
    for (const auto& stamp : stampsSince(before))
        if (list == "\r\n" + stamp + rest) return true;
    return false;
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
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size(), outLeft = out.size();
    char* to = out.data();
    const std::size_t done = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    if (done == static_cast<std::size_t>(-1)) throw std::runtime_error("not Shift_JIS");
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace dirtot::e2e

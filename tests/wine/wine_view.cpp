#include "wine/wine_view.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace dirtot::wine {
namespace {

// A Linux name as Wine reads it: UTF-8, with each byte that starts no valid
// sequence read as U+FFFD. Code points, not yet UTF-16.
std::u32string decode(const std::string& name) {
    std::u32string out;
    for (std::size_t at = 0; at < name.size();) {
        const auto lead = static_cast<unsigned char>(name[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2
                                 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length != 0 && at + length <= name.size();
        for (std::size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<unsigned char>(name[at + i]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        valid = valid && !(length == 3 && (c < 0x800 || (c >= 0xD800 && c < 0xE000))) &&
                !(length == 4 && (c < 0x10000 || c > 0x10FFFF));
        out.push_back(valid ? c : U'\uFFFD');
        at += valid ? length : 1;
    }
    return out;
}

std::u16string utf16(const std::u32string& text) {
    std::u16string out;
    for (char32_t c : text) {
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

// The name in code page 932, each character it cannot write as '?' per UTF-16 unit.
std::string ansi(const std::u32string& text) {
    std::string out;
    iconv_t cd = iconv_open("CP932", "UTF-32LE");
    for (char32_t c : text) {
        char in[4] = {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF),
                      static_cast<char>((c >> 16) & 0xFF), static_cast<char>(c >> 24)};
        char bytes[8];
        char* from = in;
        char* to = bytes;
        std::size_t inLeft = sizeof in, outLeft = sizeof bytes;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &from, &inLeft, &to, &outLeft) == static_cast<std::size_t>(-1))
            out.append(c < 0x10000 ? "?" : "??");
        else
            out.append(bytes, static_cast<std::size_t>(to - bytes));
    }
    iconv_close(cd);
    return out;
}

// Wine sorts a listing by the names' UTF-16 units with letters upper-cased,
// then exactly. Only ASCII letters have case in the names the tests use.
bool wineOrder(const std::u16string& a, const std::u16string& b) {
    const auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    const auto folded = [&](const std::u16string& s) {
        std::u16string f = s;
        std::transform(f.begin(), f.end(), f.begin(), fold);
        return f;
    };
    const std::u16string fa = folded(a), fb = folded(b);
    return fa != fb ? fa < fb : a < b;
}

struct Entry {
    std::string unixName;
    std::u16string wide;
    std::string ansi;
    bool directory = false;
    std::uint64_t size = 0;
};

// A directory's entries as Wine lists them. An entry that stat cannot follow
// (a dangling or looping link) is left out; a link to a directory and a mount
// point are reparse points, which the tool counts as files of size 0; a link
// to a file has that file's size.
std::vector<Entry> listing(int dirFd) {
    struct stat here;
    if (fstat(dirFd, &here) != 0) throw std::runtime_error("fstat failed");
    std::vector<Entry> entries;
    DIR* dir = fdopendir(dup(dirFd));
    if (dir == nullptr) throw std::runtime_error("fdopendir failed");
    while (const dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat link, target;
        if (fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
            fstatat(dirFd, name.c_str(), &target, 0) != 0)
            continue;
        const std::u32string decoded = decode(name);
        Entry e{name, utf16(decoded), ansi(decoded)};
        const bool reparse = S_ISDIR(target.st_mode) &&
                             (S_ISLNK(link.st_mode) || target.st_dev != here.st_dev);
        e.directory = S_ISDIR(target.st_mode) && !reparse;
        e.size = S_ISDIR(target.st_mode) ? 0 : static_cast<std::uint64_t>(target.st_size);
        entries.push_back(std::move(e));
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return wineOrder(a.wide, b.wide); });
    return entries;
}

std::string column(const std::string& text, std::size_t width, char fill) {
    return text.size() >= width ? text : std::string(width - text.size(), fill) + text;
}

struct Model {
    std::uint64_t clusterBytes;
    unsigned level;
    std::string lines;
};

struct Totals {
    std::uint64_t files = 0, bytes = 0, clusters = 0;
};

// Walks by descriptors, so trees deeper than any Linux path are modelled too.
Totals walk(Model& m, int dirFd, const std::string& shown, unsigned depth) {
    Totals here;
    for (const Entry& e : listing(dirFd)) {
        // The tool skips "." and "..", and every other name that starts with '.'.
        if (e.ansi[0] == '.') continue;
        // Only the root can end in a separator: a name's last byte 0x5C is the
        // second byte of a Shift_JIS character.
        const std::string entryShown = shown + (depth == 1 && shown.back() == '\\' ? "" : "\\") + e.ansi;
        if (e.directory) {
            const int sub = openat(dirFd, e.unixName.c_str(), O_RDONLY | O_DIRECTORY);
            if (sub < 0) throw std::runtime_error("cannot open " + e.unixName);
            const Totals t = walk(m, sub, entryShown, depth + 1);
            close(sub);
            if (m.level >= depth)
                m.lines += column(e2e::grouped(t.bytes), 17, '.') + (depth == 1 ? "*" : " ") + "(" +
                           column(e2e::grouped(t.clusters * m.clusterBytes / 1000), 14, ' ') + "k) " +
                           entryShown + " [" + std::to_string(t.files) + "]\n";
            here.files += t.files;
            here.bytes += t.bytes;
            here.clusters += t.clusters;
            continue;
        }
        const std::uint64_t clusters = e.size == 0 ? 0 : (e.size - 1) / m.clusterBytes + 1;
        if (m.level >= depth)
            m.lines += column(e2e::grouped(e.size), 17, ' ') + "+(" +
                       column(e2e::grouped(clusters * m.clusterBytes / 1000), 14, ' ') + "k) " +
                       entryShown + " \n";
        here.files += 1;
        here.bytes += e.size;
        here.clusters += clusters;
    }
    return here;
}

}  // namespace

std::vector<std::string> wineEnvironment(const std::string& locale) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == '\0') throw std::runtime_error("WINEPREFIX is not set");
    return {std::string("WINEPREFIX=") + prefix, "WINEDEBUG=-all", "LANG=" + locale, "LC_ALL=" + locale};
}

e2e::Result runWindows(const std::vector<std::string>& args, const std::string& cwd,
                       std::vector<std::string> env, std::vector<std::string> before,
                       const std::function<void(pid_t)>& meanwhile) {
    before.push_back(DIRTOT_WINE);
    return e2e::runTool(args, cwd, env, before, {}, meanwhile);
}

std::string zPath(const std::string& linuxPath) {
    std::string shown = "Z:" + linuxPath;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    return shown;
}

e2e::Expected expectedReport(const std::string& root, const std::string& shown, unsigned level) {
    // Wine gives drive Z: 512-byte sectors and as many of them per cluster as
    // make the block size of /.
    struct statvfs fs;
    if (statvfs("/", &fs) != 0) throw std::runtime_error("statvfs failed");
    Model m{fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize, level, {}};
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    if (rootFd < 0) throw std::runtime_error("cannot open " + root);
    const Totals t = walk(m, rootFd, shown, 1);
    close(rootFd);
    e2e::Expected e;
    e.files = t.files;
    e.bytes = t.bytes;
    e.kilobytes = t.clusters * m.clusterBytes / 1000;
    e.lines = m.lines + "\n" + column(e2e::grouped(t.bytes), 17, ' ') + "#(" +
              column(e2e::grouped(e.kilobytes), 14, ' ') + "k) " + shown + " [" +
              std::to_string(t.files) + (t.files > 1 ? " files]\n" : " file]\n");
    return e;
}

}  // namespace dirtot::wine

#include "support/e2e.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dirtot::e2e {

TempDir::TempDir() {
    char pattern[] = "/tmp/dirtot-e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // rm copes with trees deeper than any path the C library takes.
    const std::string command = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::abort();
}

std::string TempDir::drivePath() const {
    std::string shown = "C:" + path_;
    for (char& c : shown)
        if (c == '/') c = '\\';
    return shown;
}

namespace {

std::string drain(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

}  // namespace

Result runTool(const std::vector<std::string>& args, const std::string& cwd,
               const std::vector<std::string>& env, const std::vector<std::string>& prefix,
               Limits limits) {
    // Standard error goes to a file so that neither pipe can fill and stall the tool.
    char errName[] = "/tmp/dirtot-err-XXXXXX";
    const int errFd = mkstemp(errName);
    int out[2];
    if (errFd < 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> command = prefix;
    command.push_back(DIRTOT_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = env;
    environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    // A sanitized build keeps its sanitizers' settings, so that their findings
    // show with an exit status no run of the tool gives.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    // AddressSanitizer's redzones make each frame of the walk about three times
    // as large, so a sanitized build names the factor its stack limits need.
    if (const char* factor = std::getenv("DIRTOT_TEST_STACK_FACTOR")) {
        const std::uint64_t times = std::strtoull(factor, nullptr, 10);
        if (times == 0) throw std::runtime_error("DIRTOT_TEST_STACK_FACTOR is not a factor");
        limits.stackBytes *= times;
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(errFd, 2);
        close(out[0]);
        if (chdir(cwd.c_str()) != 0) _exit(120);
        if (limits.openFiles != 0) {
            const rlimit r{limits.openFiles, limits.openFiles};
            setrlimit(RLIMIT_NOFILE, &r);
        }
        if (limits.stackBytes != 0) {
            const rlimit r{limits.stackBytes, limits.stackBytes};
            setrlimit(RLIMIT_STACK, &r);
        }
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    Result result;
    result.out = drain(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    lseek(errFd, 0, SEEK_SET);
    result.err = drain(errFd);
    close(errFd);
    unlink(errName);
    return result;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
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
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

namespace {

std::string column(const std::string& text, std::size_t width, char fill) {
    return text.size() >= width ? text : std::string(width - text.size(), fill) + text;
}

struct Model {
    std::uint64_t clusterBytes;
    unsigned level;
    dev_t device;
    std::string lines;
};

struct Totals {
    std::uint64_t files = 0, bytes = 0, clusters = 0;
};

Totals walk(Model& m, const std::string& path, const std::string& shown, unsigned depth) {
    Totals here;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return here;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] == '.') continue;
        const std::string full = path + "/" + name;
        const std::string entryShown = shown + (shown.back() == '\\' ? "" : "\\") + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) st = {};
        if (S_ISDIR(st.st_mode) && access(full.c_str(), R_OK) == 0) {
            Totals sub;
            if (st.st_dev == m.device) sub = walk(m, full, entryShown, depth + 1);
            if (m.level >= depth)
                m.lines += column(grouped(sub.bytes), 17, '.') +
                           (depth == 1 ? "*" : " ") + "(" +
                           column(grouped(sub.clusters * m.clusterBytes / 1000), 14, ' ') + "k) " +
                           entryShown + " [" + std::to_string(sub.files) + "]\n";
            here.files += sub.files;
            here.bytes += sub.bytes;
            here.clusters += sub.clusters;
            continue;
        }
        const std::uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t clusters = size == 0 ? 0 : (size - 1) / m.clusterBytes + 1;
        if (m.level >= depth)
            m.lines += column(grouped(size), 17, ' ') + "+(" +
                       column(grouped(clusters * m.clusterBytes / 1000), 14, ' ') + "k) " +
                       entryShown + " \n";
        here.files += 1;
        here.bytes += size;
        here.clusters += clusters;
    }
    closedir(dir);
    return here;
}

}  // namespace

Expected expectedReport(const std::string& root, const std::string& shown, unsigned level) {
    struct statvfs fs;
    struct stat rootStat;
    if (statvfs("/", &fs) != 0 || stat(root.c_str(), &rootStat) != 0)
        throw std::runtime_error("cannot stat " + root);
    Model m{fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize, level, rootStat.st_dev, {}};
    // Lines are written only below level 1 of the walk when the level allows.
    const Totals t = walk(m, root, shown, 1);
    Expected e;
    e.files = t.files;
    e.bytes = t.bytes;
    e.kilobytes = t.clusters * m.clusterBytes / 1000;
    e.lines = m.lines + "\n" + column(grouped(t.bytes), 17, ' ') + "#(" +
              column(grouped(e.kilobytes), 14, ' ') + "k) " + shown + " [" +
              std::to_string(t.files) + (t.files > 1 ? " files]\n" : " file]\n");
    return e;
}

std::string expectedScreen(const Expected& report) {
    return crlf("\n         file.vol     cluster.vol   path  [file.count]\n\n" + report.lines);
}

std::string expectedSummary(const std::string& shown, const Expected& report) {
    return crlf("\n         file.vol     cluster.vol   path  [file.count]\n\n  [" + shown +
                "] には " + grouped(report.files) + " 個のファイルがあり､その総量は " +
                grouped(report.bytes) + " バイトで､\n       占有空間は " +
                grouped(report.kilobytes) + " ｋバイトです｡\n");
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

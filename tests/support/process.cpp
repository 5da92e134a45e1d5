/*
 * Starts the built tool as a child process and gathers its output, exit status and peak memory,
 * and tells tests what the machine and the tool's build allow. A run assembles its command and
 * environment first, forks, applies limits in the child alone, then reads standard output to its
 * end before collecting the child. Facts about the build come from searching the binary for names
 * of sanitizer runtime functions, and facts about processors from this process's affinity mask.
 */
#include "support/process.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/fixtures.hpp"

namespace dirtot::e2e {

namespace {

// A read error ends the loop just as the end of the data does, and what was read before it is
// kept.
std::string drain(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

}  // namespace

// Takes the lowest processor in the affinity mask: where 2 and 3 are allowed, the prefix is
// "taskset -c 2". Processor 0 may be outside the mask.
std::vector<std::string> oneProcessor() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("no affinity");
    std::size_t first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    return {"taskset", "-c", std::to_string(first)};
}

unsigned processorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("no affinity");
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// Being set is enough; an empty value counts too.
bool everyRunOnOneProcessor() { return std::getenv("DIRTOT_TEST_ONE_PROCESSOR") != nullptr; }

bool readsAlone() { return everyRunOnOneProcessor() || processorCount() < 2; }

bool straceRuns(const std::string& options) {
    // The options go to the shell unquoted, so one string can carry several of them.
    const std::string command = "strace -qq -o /dev/null " + (options.empty() ? "" : options + " ") + "true";
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

pid_t toolIn(const std::string& cwd) {
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const std::string base = std::string("/proc/") + entry->d_name;
        // comm ends in a line feed. Entries of /proc that are not processes have no such file,
        // read as "" and are passed over.
        if (readFile(base + "/comm") != "dirtot\n") continue;
        char link[PATH_MAX];
        const ssize_t n = readlink((base + "/cwd").c_str(), link, sizeof link);
        // readlink adds no terminating null, so the length bounds the string. The kernel gives the
        // resolved path, so `cwd` must hold no symbolic links.
        if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == cwd) found = std::atoi(entry->d_name);
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

Result runTool(const std::vector<std::string>& args, const std::string& cwd,
               const std::vector<std::string>& env, const std::vector<std::string>& prefix,
               Limits limits, const std::function<void(pid_t)>& meanwhile) {
    // Standard error goes to a file so that neither pipe can fill and stall the tool.
    char errName[] = "/tmp/dirtot-err-XXXXXX";
    const int errFd = mkstemp(errName);
    int out[2];
    if (errFd < 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> command;
    // taskset goes outermost, so the prefix's programs and the tool all inherit the one processor.
    if (everyRunOnOneProcessor()) command = oneProcessor();
    command.insert(command.end(), prefix.begin(), prefix.end());
    command.push_back(DIRTOT_BINARY);
    command.insert(command.end(), args.begin(), args.end());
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
        auto own = std::find_if(environment.begin(), environment.end(),
                                [&](const std::string& e) { return e.starts_with(name); });
        // Inherited "a=1" and the test's own "b=2" become "a=1:b=2".
        if (own == environment.end())
            environment.push_back(name + inherited);
        else
            *own = name + inherited + ":" + own->substr(name.size());
    }
    std::vector<char*> envp;
    // These pointers reach into `environment`, which must not change from here until the exec.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(errFd, 2);
        // The tool starts with the three standard descriptors only, as from a
        // shell, whatever the test runner left open.
        close_range(3, ~0u, 0);
        if (chdir(cwd.c_str()) != 0) _exit(120);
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
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While this copy of the write end stays open, drain would never see the end of the output.
    close(out[1]);
    std::thread beside;
    if (meanwhile) beside = std::thread(meanwhile, pid);
    Result result;
    result.out = drain(out[0]);
    close(out[0]);
    // Joined before wait4, so the process id cannot be reused while `meanwhile` still holds it.
    if (beside.joinable()) beside.join();
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.peakKilobytes = usage.ru_maxrss;
    // A run ended by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child wrote through the same open file, so the shared offset stands after its last byte.
    lseek(errFd, 0, SEEK_SET);
    result.err = drain(errFd);
    close(errFd);
    unlink(errName);
    return result;
}

bool typeChecksNeedDescriptors() {
    return readFile(DIRTOT_BINARY).find("__ubsan_handle_dynamic_type_cache_miss") != std::string::npos;
}

unsigned sanitizerThreads() {
    return readFile(DIRTOT_BINARY).find("__tsan_init") != std::string::npos ? 1 : 0;
}

bool sanitizerReservesAddressSpace() {
    const std::string binary = readFile(DIRTOT_BINARY);
    return binary.find("__asan_init") != std::string::npos || binary.find("__tsan_init") != std::string::npos;
}

}  // namespace dirtot::e2e

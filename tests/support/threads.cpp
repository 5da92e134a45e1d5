/*
 * Samples /proc from a background thread for the highest thread count among this process's direct
 * children that run the tool's binary. The constructor starts the loop, which raises a shared
 * atomic peak; the destructor stops and joins it before the members it uses go away.
 */
#include "support/threads.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include "support/fixtures.hpp"

namespace dirtot::e2e {

ThreadPeak::ThreadPeak() {
    char resolved[PATH_MAX];
    // The exe links in /proc give resolved paths, so the path compared with them is resolved too.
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
                    // The command name may itself hold ")", so fields count from the last one: in
                    // "7 (a) b) S 42", end + 4 skips ") S " and atol reads the parent id 42.
                    const std::size_t end = stat.rfind(')');
                    if (end == std::string::npos || std::atol(stat.c_str() + end + 4) != self) continue;
                    char exe[PATH_MAX];
                    const ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe);
                    if (n <= 0 || std::string(exe, static_cast<std::size_t>(n)) != tool) continue;
                    unsigned threads = 0;
                    if (DIR* tasks = opendir((base + "/task").c_str())) {
                        while (const dirent* task = readdir(tasks))
                            if (task->d_name[0] != '.') ++threads;
                        closedir(tasks);
                    }
                    unsigned seen = peak_.load();
                    // A failed exchange reloads seen, so a smaller count never replaces a larger
                    // peak.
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
    stop_.store(true);
    watcher_.join();
}

}  // namespace dirtot::e2e

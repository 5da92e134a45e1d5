// Running the built tool as a process, and what its build needs of a run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dirtot::e2e {

struct Limits {
    std::uint64_t openFiles = 0;  // 0: as inherited
    std::uint64_t stackBytes = 0;  // 0: as inherited
    std::uint64_t addressSpaceBytes = 0;  // 0: as inherited
};

struct Result {
    int status = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
    long peakKilobytes = 0;  // the most memory it held resident at once
};

// The prefix that runs a command on one processor, the first this process may
// use: the tool then reads alone, as it does on a machine of one processor.
// With DIRTOT_TEST_ONE_PROCESSOR set, runTool puts it before every run.
std::vector<std::string> oneProcessor();
// How many processors this process may run on.
unsigned processorCount();
// True when DIRTOT_TEST_ONE_PROCESSOR puts every run on one processor.
bool everyRunOnOneProcessor();
// True when the tool reads alone on every run here: one processor is all it gets.
bool readsAlone();

// Root passes every permission check, so a run that must meet them is made
// as nobody: its user, and the prefix that runs a command as it.
inline constexpr uid_t nobody = 65534;
inline const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The environment of a run under strace: LeakSanitizer cannot work under
// ptrace, and a build without it ignores the setting.
inline const std::vector<std::string> tracedEnvironment = {"LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0"};
// True when strace can trace here with `options` (such as a fault to inject).
bool straceRuns(const std::string& options = "");

// Runs the tool with `args` in directory `cwd`, with `env` added to a clean
// environment; `prefix` (such as setpriv and its arguments) goes before the tool.
// `meanwhile`, when given, is called on a thread of its own with the id of the
// process started, the tool's where the prefix runs it in its own place,
// while it runs; the run is collected once both have ended.
Result runTool(const std::vector<std::string>& args, const std::string& cwd,
               const std::vector<std::string>& env = {"LANG=C.UTF-8"},
               const std::vector<std::string>& prefix = {}, Limits limits = {},
               const std::function<void(pid_t)>& meanwhile = {});

// The process of the built tool whose current directory is `cwd`; -1 when none runs.
pid_t toolIn(const std::string& cwd);

// UndefinedBehaviorSanitizer checks an object's type by writing it through a
// pipe of its own; where the walk holds every descriptor there is none to be
// had, and it reports errors that are not there.
bool typeChecksNeedDescriptors();

// Threads the sanitizer the tool was built with starts of its own once the
// tool runs a second thread: 1 for ThreadSanitizer, 0 otherwise.
unsigned sanitizerThreads();

// AddressSpace- and ThreadSanitizer reserve terabytes of address space for
// their shadow memory, so the tool cannot start under a limit on it.
bool sanitizerReservesAddressSpace();

}  // namespace dirtot::e2e

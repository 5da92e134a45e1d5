#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

// Whether a test can give the tool a terminal of tmux's and slow its reads with strace.
std::string skipReason() {
    if (!driveCIsRoot()) return "drive C: is /mnt/c here";
    if (std::system("tmux -V >/dev/null 2>&1") != 0) return "tmux is not installed";
    if (!straceRuns()) return "strace cannot run here";
    return "";
}

// A chain of nine directories, one file in each, so that no reader can list
// a directory before the walk has met it: with every listing slowed down the
// walk takes seconds however many processors there are. One name is Japanese,
// which the line measures in columns of two.
void makeChain(const std::string& root) {
    std::string path = root;
    for (const std::string name : {"日本語のフォルダ", "d2", "d3", "d4", "d5", "d6", "d7", "d8"}) {
        path += "/" + name;
        mkdir(path.c_str(), 0755);
        writeFile(path + "/f", std::string(path.size(), 'x'));
    }
}

// A shell word of `text`.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// How the pane's shell runs the tool: with each listing slowed by strace;
// or, where the tree's drive is slow itself, as a job of its own, as a shell
// with job control does, in the foreground (a job stopped is taken into the
// foreground again once the test signals "cont") or in the background.
enum class Pane { traced, foregroundJob, backgroundJob };

// One run of the tool on a terminal of tmux's, 70 columns wide.
struct PaneRun {
    std::string screen;  // what the pane shows once the run is over
    std::string raw;     // every byte written to the pane
    int status = -1;
};

// Standard output to a file or to the terminal; standard error to the terminal or to the null device.
struct Redirections {
    bool outputToFile = false;
    bool errorToNull = false;
};

// Waits up to 30 seconds for the pane to have shown a progress line.
void waitForProgress(const std::string& cwd) {
    for (int wait = 0; wait < 3000 && readFile(cwd + "/raw").find("ファイル") == std::string::npos; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// `meanwhile`, when set, acts on the run while it goes on, given the tmux command line.
PaneRun runInPane(const std::string& cwd, const std::vector<std::string>& args, Redirections to,
                  const std::function<void(const std::string& tmux)>& meanwhile = {}, Pane pane = Pane::traced) {
    const std::string socket = cwd + "/tmux.socket";
    const std::string tmux = "tmux -f /dev/null -S " + quoted(socket);
    std::string command = "env -i PATH=/usr/bin:/bin LANG=C.UTF-8 ASAN_OPTIONS=detect_leaks=0";
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) command += " TSAN_OPTIONS=" + quoted(tsan);
    std::vector<std::string> prefix;
    if (everyRunOnOneProcessor()) prefix = oneProcessor();
    for (const auto& word : prefix) command += " " + word;
    // The tool's standard error reaches the pane through descriptor 3, so
    // that what strace and the shell say of a signal does not.
    if (pane == Pane::traced) command += " strace -f -qq -o /dev/null -e trace=getdents64 -e inject=getdents64:delay_exit=150000";
    command += " sh -c ";
    command += quoted(std::string("exec \"$0\" \"$@\" ") + (to.errorToNull ? "2>/dev/null" : "2>&3") + " 3>&-" +
                      (to.outputToFile ? " >out" : ""));
    command += " " + quoted(DIRTOT_BINARY);
    for (const auto& arg : args) command += " " + quoted(arg);
    // A stopped job ends its wait with the status 128 + SIGTSTP.
    std::string script = command + "\necho $? > status\n";
    if (pane == Pane::foregroundJob)
        script = "set -m\n" + command + "\nstatus=$?\nwhile [ $status -eq " + std::to_string(128 + SIGTSTP) +
                 " ]; do " + tmux + " wait-for cont; fg >/dev/null; status=$?; done\necho $status > status\n";
    if (pane == Pane::backgroundJob) script = "set -m\n" + command + " &\nwait $!\necho $? > status\n";
    writeFile(cwd + "/pane.sh", tmux + " wait-for go\ncd " + quoted(cwd) + "\nexec 3>&2 2>/dev/null\n" + script +
                                    tmux + " wait-for -S done\nexec sleep 600\n");
    const std::string start = "cd " + quoted(cwd) + " && " + tmux + " new-session -d -x 70 -y 40 'sh pane.sh' && " +
                              tmux + " pipe-pane -o 'cat > raw' && " + tmux + " wait-for -S go";
    if (std::system(start.c_str()) != 0) throw std::runtime_error("tmux did not start");
    if (meanwhile) meanwhile(tmux);
    const std::string finish = "cd " + quoted(cwd) + " && timeout 120 " + tmux + " wait-for done && " + tmux +
                               " capture-pane -p > screen; " + tmux + " kill-server";
    std::system(finish.c_str());
    PaneRun run;
    run.screen = readFile(cwd + "/screen");
    run.raw = readFile(cwd + "/raw");
    const std::string status = readFile(cwd + "/status");
    run.status = status.empty() ? -1 : std::atoi(status.c_str());
    return run;
}

TEST(Terminal, ProgressShowsOnlyWhileTheWalkRunsAndTheReportStaysTheSame) {
    if (const std::string reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TempDir tree;
    makeChain(tree.path());
    const Expected report = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const std::string screen = expectedScreen(report);

    struct Case {
        std::string what;
        bool outputToFile;
    };
    const std::vector<Case> cases = {
        {"standard output to a file", true},
        {"both on the terminal", false},
    };
    for (const auto& c : cases) {
        TempDir cwd;
        const PaneRun run = runInPane(cwd.path(), {tree.drivePath(), "F"}, {c.outputToFile, false});
        EXPECT_EQ(run.status, 0) << c.what;
        // Lines were drawn and each erased with blanks, never an escape sequence.
        EXPECT_NE(run.raw.find(" ファイル  "), std::string::npos) << c.what;
        EXPECT_NE(run.raw.find(" バイト  C:"), std::string::npos) << c.what;
        EXPECT_EQ(run.raw.find('\x1B'), std::string::npos) << c.what;
        EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST").substr(0, 2), "\r\n") << c.what;
        if (c.outputToFile) {
            EXPECT_EQ(readFile(cwd.path() + "/out"), screen) << c.what;
            // Nothing else reached the terminal, and the line went at the end.
            EXPECT_EQ(run.raw.find('\n'), std::string::npos) << c.what;
            EXPECT_EQ(run.raw.back(), '\r') << c.what;
            continue;
        }
        // The screen ends as that of a run with standard error to the null device.
        TempDir quietCwd;
        const PaneRun quiet = runInPane(quietCwd.path(), {tree.drivePath(), "F"}, {false, true});
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(quiet.raw.find("ファイル  "), std::string::npos);
        EXPECT_NE(quiet.screen.find("files]"), std::string::npos) << quiet.screen;
        EXPECT_EQ(run.screen, quiet.screen) << c.what;
    }
}

TEST(Terminal, ProgressIsErasedWhenASignalEndsTheRun) {
    if (const std::string reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TempDir tree, cwd;
    makeChain(tree.path());
    // Once the line is drawn, the process is ended as kill ends it.
    const PaneRun run = runInPane(cwd.path(), {tree.drivePath(), "F"}, {true, false}, [&](const std::string&) {
        waitForProgress(cwd.path());
        const pid_t tool = toolIn(cwd.path());
        if (tool > 0) kill(tool, SIGTERM);
    });
    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_NE(run.raw.find("ファイル  "), std::string::npos);
    // The last bytes blank the line; the pane shows nothing at all.
    const std::size_t blanks = run.raw.find_last_not_of(" \r");
    ASSERT_NE(blanks, std::string::npos);
    EXPECT_GT(run.raw.size() - blanks, 40u);
    EXPECT_EQ(run.screen.find_first_not_of(" \n"), std::string::npos) << run.screen;
    EXPECT_FALSE(readFile(cwd.path() + "/DIRTOT.LST").size() > 0);
}

// Whether the process is stopped, as by the stop key.
bool stopped(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] == 'T';
}

TEST(Terminal, StopKeyLeavesNoLineWhileStoppedNorAfter) {
    if (const std::string reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    // strace would take the stop for its own; a slow drive slows the walk instead.
    TempDir source, tree, cwd;
    makeChain(source.path());
    const FuseMount mount("delay", source.path(), tree.path(), "60000");
    if (!mount.mounted()) GTEST_SKIP() << FuseMount::skipReason();
    std::string whileStopped;
    const PaneRun run = runInPane(cwd.path(), {tree.drivePath(), "F"}, {true, false}, [&](const std::string& tmux) {
        waitForProgress(cwd.path());
        const pid_t tool = toolIn(cwd.path());
        ASSERT_GT(tool, 0);
        std::system((tmux + " send-keys C-z").c_str());
        for (int wait = 0; wait < 1000 && !stopped(tool); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(stopped(tool));
        // What the terminal shows while the tool is stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::system((tmux + " capture-pane -p > " + quoted(cwd.path() + "/stopped")).c_str());
        whileStopped = readFile(cwd.path() + "/stopped");
        std::system((tmux + " wait-for -S cont").c_str());
    }, Pane::foregroundJob);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(whileStopped.find("ファイル"), std::string::npos) << whileStopped;
    EXPECT_EQ(run.screen.find("ファイル"), std::string::npos) << run.screen;
    // The walk drew the line again once it went on.
    const std::size_t stop = run.raw.find("^Z");
    EXPECT_NE(run.raw.find("ファイル", stop == std::string::npos ? 0 : stop), std::string::npos);
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST").substr(0, 2), "\r\n");
}

TEST(Terminal, RunInTheBackgroundDrawsNoLine) {
    if (const std::string reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TempDir source, tree, cwd;
    makeChain(source.path());
    const FuseMount mount("delay", source.path(), tree.path(), "60000");
    if (!mount.mounted()) GTEST_SKIP() << FuseMount::skipReason();
    const PaneRun run = runInPane(cwd.path(), {tree.drivePath(), "F"}, {true, false}, {}, Pane::backgroundJob);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.raw.find("ファイル"), std::string::npos) << run.raw;
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST").substr(0, 2), "\r\n");
}

}  // namespace
}  // namespace dirtot::e2e

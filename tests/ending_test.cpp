// Runs that end before their report is complete: a drive that goes away,
// and signals while the list file is written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Runs the tool while `meanwhile` acts on the run from the test's thread.
Result runWhile(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& prefix,
                const std::function<void()>& meanwhile) {
    Result result;
    std::thread run([&] { result = runTool(args, cwd, {"LANG=C.UTF-8"}, prefix); });
    meanwhile();
    run.join();
    return result;
}

// Waits up to 20 seconds for `condition`; false when it never came.
bool waitFor(const std::function<bool()>& condition) {
    for (int wait = 0; wait < 2000; ++wait) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const std::string earlierList = "\r\n an earlier list\r\n";

// Whether the tool whose current directory is `cwd` holds a descriptor of a
// directory at or below `root`: it has opened the root and walks the tree.
bool walksBelow(const std::string& cwd, const std::string& root) {
    const pid_t tool = toolIn(cwd);
    if (tool <= 0) return false;
    const std::string fds = "/proc/" + std::to_string(tool) + "/fd";
    for (const std::string& fd : directoryNames(fds)) {
        char link[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), link, sizeof link);
        if (n > 0 && (std::string(link, static_cast<std::size_t>(n)) + "/").starts_with(root + "/")) return true;
    }
    return false;
}

// `directories` directories of 100 one-byte files each under `root`.
void makeTree(const std::string& root, int directories) {
    for (int d = 0; d < directories; ++d) {
        const std::string directory = root + "/d" + std::to_string(d);
        mkdir(directory.c_str(), 0755);
        for (int f = 0; f < 100; ++f) writeFile(directory + "/f" + std::to_string(f), "x");
    }
}

// Whether the tool's message says the drive C: is gone, for the reason the
// system gave: a FUSE connection whose server has ended says so itself, and
// sshfs, as it ends, may answer with an I/O error first.
void expectDriveGone(const Result& result, const std::string& cwd) {
    EXPECT_EQ(result.status, 1);
    // One message at the end of the lines the walk had written, and no total line.
    const std::string message = "!! ドライブ C: が応答しません: ";
    const std::size_t at = result.out.find(message);
    ASSERT_NE(at, std::string::npos) << result.out.substr(result.out.size() > 2000 ? result.out.size() - 2000 : 0);
    const std::string reason = result.out.substr(at + message.size());
    EXPECT_TRUE(reason == "Software caused connection abort\r\n" || reason == "Transport endpoint is not connected\r\n" ||
                reason == "Input/output error\r\n")
        << reason;
    EXPECT_EQ(result.out.substr(0, crlf(header).size()), crlf(header));
    EXPECT_EQ(result.out.find("#("), std::string::npos);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(cwd + "/DIRTOT.LST"), earlierList);
    EXPECT_EQ(directoryNames(cwd), std::vector<std::string>{"DIRTOT.LST"});
}

// The processes descended from `pid`, itself among them.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> found{pid};
    for (std::size_t k = 0; k < found.size(); ++k)
        for (const std::string& name : directoryNames("/proc")) {
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = readFile("/proc/" + name + "/stat");
            const std::size_t end = stat.rfind(')');
            if (end == std::string::npos) continue;
            if (std::atoi(stat.c_str() + end + 4) == found[k]) found.push_back(std::atoi(name.c_str()));
        }
    return found;
}

// An SSH server of the test's own on loopback (its own keys and
// configuration, in a directory of its own), and `source` mounted from it at
// `target` by sshfs without a cache, for as long as it lives; only as root,
// where sshd and sshfs are installed.
class SshfsMount {
public:
    SshfsMount(const std::string& source, const std::string& target) : target_(target) {
        if (geteuid() != 0 || access("/usr/sbin/sshd", X_OK) != 0 || std::system("command -v sshfs >/dev/null") != 0) {
            reason_ = "sshd and sshfs are not installed, or the tests do not run as root";
            return;
        }
        const std::string d = state_.path();
        // The privilege separation directory sshd needs as root.
        mkdir("/run/sshd", 0755);
        const std::string keys = "ssh-keygen -q -t ed25519 -N '' -f " + d + "/host && ssh-keygen -q -t ed25519 -N '' -f " +
                                 d + "/client && cp " + d + "/client.pub " + d + "/authorized_keys";
        if (std::system(keys.c_str()) != 0) {
            reason_ = "ssh-keygen failed";
            return;
        }
        for (int port = 20000 + getpid() % 20000, tries = 0; tries < 20 && !mounted_; ++port, ++tries) {
            writeFile(d + "/sshd_config", "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                                              "/host\nAuthorizedKeysFile " + d + "/authorized_keys\nPidFile " + d +
                                              "/sshd.pid\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                              "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                                              "Subsystem sftp internal-sftp\n");
            server_ = fork();
            if (server_ == 0) {
                setsid();
                execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", (d + "/sshd_config").c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            usleep(300000);
            if (waitpid(server_, nullptr, WNOHANG) == server_) continue;
            const std::string mount = "sshfs -o cache=no -o IdentityFile=" + d +
                                      "/client -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                      "-o BatchMode=yes -o port=" + std::to_string(port) + " root@127.0.0.1:" + source +
                                      " " + target + " 2>/dev/null";
            mounted_ = std::system(mount.c_str()) == 0;
            if (!mounted_) stopServer();
        }
        if (!mounted_) reason_ = "sshfs could not mount from sshd on loopback";
    }
    ~SshfsMount() {
        if (mounted_) umount2(target_.c_str(), MNT_DETACH);
        stopServer();
    }
    SshfsMount(const SshfsMount&) = delete;
    SshfsMount& operator=(const SshfsMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& skipReason() const { return reason_; }
    // Ends the server and every session it serves at once, as a share whose server goes away.
    void stopServer() {
        if (server_ <= 0) return;
        for (const pid_t pid : descendants(server_)) kill(pid, SIGKILL);
        waitpid(server_, nullptr, 0);
        server_ = -1;
    }

private:
    TempDir state_;
    std::string target_;
    std::string reason_;
    pid_t server_ = -1;
    bool mounted_ = false;
};

TEST(DriveGone, ServerKilledMidWalkEndsTheRunAndKeepsTheEarlierList) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir source, target, cwd;
    makeTree(source.path(), 40);
    // Each request takes 5 ms, so that even 64 readers take seconds.
    FuseMount mount("delay", source.path(), target.path(), "5000");
    if (!mount.mounted()) GTEST_SKIP() << FuseMount::skipReason();
    writeFile(cwd.path() + "/DIRTOT.LST", earlierList);
    const auto result = runWhile({target.drivePath(), "F"}, cwd.path(), {}, [&] {
        EXPECT_TRUE(waitFor([&] { return walksBelow(cwd.path(), target.path()); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mount.killServer();
    });
    expectDriveGone(result, cwd.path());
}

TEST(DriveGone, SshServerKilledUnderSshfsMidWalkEndsTheRunAndKeepsTheEarlierList) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir source, target, cwd;
    // Enough for a walk of seconds, as sshfs on loopback answers quickly.
    makeTree(source.path(), 300);
    SshfsMount mount(source.path(), target.path());
    if (!mount.mounted()) GTEST_SKIP() << mount.skipReason();
    writeFile(cwd.path() + "/DIRTOT.LST", earlierList);
    const auto result = runWhile({target.drivePath(), "F"}, cwd.path(), {}, [&] {
        EXPECT_TRUE(waitFor([&] { return walksBelow(cwd.path(), target.path()); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mount.stopServer();
    });
    expectDriveGone(result, cwd.path());
}

TEST(Signals, EndingWhileTheListIsWrittenLeavesOnlyAList) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (!straceRuns()) GTEST_SKIP() << "strace cannot run here";
    TempDir tree;
    writeFile(tree.path() + "/a", "some bytes");
    mkdir((tree.path() + "/s").c_str(), 0755);
    writeFile(tree.path() + "/s/b", "more bytes");
    // The list file's permissions are set once it is made, under its
    // temporary name: held there, the run meets the signal with the
    // temporary file in the current directory.
    const std::vector<std::string> held = {"strace", "-qq", "-o", "/dev/null", "-e",
                                           "inject=fchmod:delay_enter=3000000"};
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        TempDir cwd;
        writeFile(cwd.path() + "/DIRTOT.LST", earlierList);
        const auto result = runWhile({tree.drivePath(), "F"}, cwd.path(), held, [&] {
            const bool made = waitFor([&] { return directoryNames(cwd.path()).size() == 2; });
            EXPECT_TRUE(made) << strsignal(signal);
            kill(toolIn(cwd.path()), signal);
        });
        EXPECT_EQ(result.status, 128 + signal) << strsignal(signal);
        EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"}) << strsignal(signal);
        EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST"), earlierList) << strsignal(signal);
    }
}

}  // namespace
}  // namespace dirtot::e2e

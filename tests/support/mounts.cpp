/*
 * Makes mounts for tests and detaches them in destructors. A mount that is refused leaves
 * mounted() or made() false, with a reason the test can give when it skips. Mount is the base for
 * what one mount call or mount(8) makes, and Overlay and Squashfs hold such mounts as members.
 * FuseMount and SshfsMount also own a server process, whose id goes back to -1 once they have
 * stopped and reaped it.
 */
#include "support/mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace dirtot::e2e {

namespace {

#ifdef DIRTOT_TESTFS
constexpr const char* testfs = DIRTOT_TESTFS;
#else
constexpr const char* testfs = nullptr;
#endif

// What failed, and why.
std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Runs `command` through the shell, quiet; true when it succeeds.
bool succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Mounts the image `image` at `target` by mount(8); returns why not, "" when it did.
std::string loopMount(const std::string& image, const std::string& target, const std::string& options) {
    if (geteuid() != 0) return "mounting needs root";
    // With options "ro" this runs mount -o loop,ro, then the quoted image and target.
    if (!succeeds("mount -o loop" + (options.empty() ? "" : "," + options) + " '" + image + "' '" + target + "'"))
        return "cannot mount a loop device here";
    return "";
}

}  // namespace

// Starts the file system's program in a child, then watches the target from the parent until a
// mount shows there or the child ends. Without root, the program, /dev/fuse or the target, no
// child is started.
FuseMount::FuseMount(const std::string& mode, const std::string& source, const std::string& target,
                     const std::string& delay)
    : target_(target) {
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
        // Reached only when execl fails; _exit leaves the exit handlers and buffered output copied
        // from the parent alone.
        _exit(127);
    }
    if (server_ < 0) return;
    // 200 waits of 25 ms give the server about 5 seconds.
    for (int wait = 0; wait < 200; ++wait) {
        struct stat now;
        // A mount brings a device number of its own, so a change from the one taken before the
        // fork means the target is covered.
        if (stat(target.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
            mounted_ = true;
            return;
        }
        if (waitpid(server_, nullptr, WNOHANG) == server_) {
            // The child is reaped by now, and its id may pass to another process, so it must not
            // be signalled or waited for later.
            server_ = -1;
            return;
        }
        usleep(25000);
    }
}

// Leaves mounted_ as it is, so the destructor still detaches the target whose server is dead.
void FuseMount::killServer() {
    if (server_ <= 0) return;
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
}

FuseMount::~FuseMount() {
    // The detach has to come before the wait: a mounted server gets no signal and is expected to
    // end once its mount is gone. One that never mounted has no such cue and gets SIGTERM.
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    if (server_ > 0) {
        if (!mounted_) kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
    }
}

std::string FuseMount::skipReason() {
    if (geteuid() != 0) return "mounting needs root";
    if (testfs == nullptr) return "libfuse3 was not found when the tests were built";
    return "cannot mount a FUSE file system here";
}

namespace {

// The processes descended from `pid`, itself among them.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> found{pid};
    // The list grows while it is walked, so children of children are found in later rounds.
    for (std::size_t k = 0; k < found.size(); ++k)
        for (const std::string& name : directoryNames("/proc")) {
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = readFile("/proc/" + name + "/stat");
            // The command name stands in parentheses and may itself hold spaces or parentheses, so
            // only the last one ends it. A process that has gone meanwhile reads as "" and is
            // passed over.
            const std::size_t end = stat.rfind(')');
            if (end == std::string::npos) continue;
            // After the parenthesis come a space, the state letter and a space, so the parent's id
            // is 4 bytes on: "57 (sshd) S 41" gives 41.
            if (std::atoi(stat.c_str() + end + 4) == found[k]) found.push_back(std::atoi(name.c_str()));
        }
    return found;
}

}  // namespace

SshfsMount::SshfsMount(const std::string& source, const std::string& target) : target_(target) {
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
    // Process 12345 tries ports 32345 to 32364, so test processes running side by side mostly
    // start from different ports.
    for (int port = 20000 + getpid() % 20000, tries = 0; tries < 20 && !mounted_; ++port, ++tries) {
        writeFile(d + "/sshd_config", "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                                          "/host\nAuthorizedKeysFile " + d + "/authorized_keys\nPidFile " + d +
                                          "/sshd.pid\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                          "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                                          "Subsystem sftp internal-sftp\n");
        server_ = fork();
        if (server_ == 0) {
            setsid();
            // With -D sshd stays in the foreground, so server_ is the daemon itself and waitpid
            // can tell when it ends.
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", (d + "/sshd_config").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        usleep(300000);
        // A server that has already ended, as when its port is taken, sends the loop on to the
        // next port.
        if (waitpid(server_, nullptr, WNOHANG) == server_) continue;
        // BatchMode keeps ssh from asking for anything, and the host key, new for each mount, is
        // neither checked against known hosts nor kept.
        const std::string mount = "sshfs -o cache=no -o IdentityFile=" + d +
                                  "/client -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                  "-o BatchMode=yes -o port=" + std::to_string(port) + " root@127.0.0.1:" + source +
                                  " " + target + " 2>/dev/null";
        mounted_ = std::system(mount.c_str()) == 0;
        // The next try writes a configuration with another port, so this server has to go first.
        if (!mounted_) stopServer();
    }
    if (!mounted_) reason_ = "sshfs could not mount from sshd on loopback";
}

SshfsMount::~SshfsMount() {
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    stopServer();
}

void SshfsMount::stopServer() {
    if (server_ <= 0) return;
    // The whole list is taken before the first kill, because children of a dead process get
    // another parent and could no longer be traced to server_. Only server_ is this process's own
    // child to reap.
    for (const pid_t pid : descendants(server_)) kill(pid, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
}

bool driveCIsRoot() {
    struct stat st;
    // A directory at /mnt/c would be drive C: instead of the root.
    return !(stat("/mnt/c", &st) == 0 && S_ISDIR(st.st_mode));
}

namespace {

bool writeText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes an id map in one write only, so a short write counts as failure.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// Returns why the private /mnt could not be made; "" when it was.
std::string enterPrivateMnt() {
    if (unshare(CLONE_NEWNS) != 0) {
        // Only a refusal for want of rights leads on to a user namespace; root, or any other
        // error, reports the failure.
        if (errno != EPERM || geteuid() == 0) return failed("unshare");
        // One's own user and group, mapped to themselves, with the right to mount.
        const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
        // The ids are read before this call, since afterwards they show as unmapped until the maps
        // are written. The kernel refuses a new user namespace to a process with more than one
        // thread.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare of a user namespace");
        // The kernel lets an unprivileged process write gid_map only after setgroups is denied.
        // User 1000 writes "1000 1000 1": one id, mapped to itself.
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
    // Only a /mnt mounted here is detached; after a failure it may still be the machine's own.
    if (made()) umount2("/mnt", MNT_DETACH);
}

Mount::Mount(const std::string& source, const std::string& target, const char* type, const std::string& options)
    : target_(target) {
    if (geteuid() != 0) {
        failure_ = "mounting needs root";
        return;
    }
    // A bind mount takes no type, so a null type selects MS_BIND.
    if (mount(source.c_str(), target.c_str(), type, type == nullptr ? MS_BIND : 0,
              options.empty() ? nullptr : options.c_str()) != 0) {
        failure_ = failed("mount");
        return;
    }
    mounted_ = true;
}

// mounted_ reads failure_, not the moved-from parameter, and so relies on failure_ being declared
// before it.
Mount::Mount(const std::string& target, std::string failure)
    : target_(target), failure_(std::move(failure)), mounted_(failure_.empty()) {}

Mount::~Mount() {
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
}

bool Mount::remountReadOnly() {
    // Together with MS_BIND, the remount changes this mount alone and not the file system under
    // it. On failure mounted_ stays true, so the mount is still detached.
    if (mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return true;
    failure_ = failed("remount");
    return false;
}

Tmpfs::Tmpfs(const std::string& target, const std::string& size) : Mount("tmpfs", target, "tmpfs", "size=" + size) {}

LoopMount::LoopMount(const std::string& image, const std::string& target, const std::string& options)
    : Mount(target, loopMount(image, target, options)) {}

Overlay::Overlay(const std::string& lower, const std::string& scratch, const std::string& target)
    : scratch_(scratch) {
    // scratch_ is declared before merged_, so the overlay is detached before the tmpfs that holds
    // its upper directory.
    if (!scratch_.mounted()) return;
    // An overlay needs its upper and work directories on one file system, here the tmpfs.
    mkdir((scratch + "/upper").c_str(), 0755);
    mkdir((scratch + "/work").c_str(), 0755);
    merged_.emplace("overlay", target, "overlay",
                    "lowerdir=" + lower + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work");
}

Squashfs::Squashfs(const std::string& source, const std::string& image, const std::string& target) {
    // Each early return leaves mount_ empty, which mounted() reports as false.
    if (geteuid() != 0 || std::system("command -v mksquashfs >/dev/null") != 0) return;
    if (!succeeds("mksquashfs '" + source + "' '" + image + "' -quiet -no-progress")) return;
    mount_.emplace(image, target, "ro");
}

}  // namespace dirtot::e2e

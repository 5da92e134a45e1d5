// Mounts that tests make for a run, each undone when the test ends, however it ends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/fixtures.hpp"

namespace dirtot::e2e {

// True when drive C: is the root file system, as the tests name their trees through it.
bool driveCIsRoot();

// Moves this process into a mount namespace of its own and makes /mnt there
// an empty directory, so that drive letters can be mapped without touching
// the machine's mounts; a user namespace stands in for root where that is
// allowed. The empty /mnt, and all mounted below it, goes at the end.
class PrivateMnt {
public:
    PrivateMnt();
    ~PrivateMnt();
    PrivateMnt(const PrivateMnt&) = delete;
    PrivateMnt& operator=(const PrivateMnt&) = delete;
    bool made() const { return failure_.empty(); }
    // Why it could not be made.
    const std::string& failure() const { return failure_; }

private:
    std::string failure_;
};

// The tests' FUSE file system (tests/support/testfs.c) of `mode` over
// `source`, mounted at `target` for as long as it lives, answering after
// `delay` microseconds in its delay mode; only as root, and where the tests
// were built with libfuse3.
class FuseMount {
public:
    FuseMount(const std::string& mode, const std::string& source, const std::string& target,
              const std::string& delay = "");
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    bool mounted() const { return mounted_; }
    // Ends the server at once, as a drive goes away: every request after fails.
    void killServer();
    // Why it is not mounted, for a test that skips itself.
    static std::string skipReason();

private:
    std::string target_;
    pid_t server_ = -1;
    bool mounted_ = false;
};

// An SSH server of the test's own on loopback (its own keys and
// configuration, in a directory of its own), and `source` mounted from it at
// `target` by sshfs without a cache, for as long as it lives; only as root,
// where sshd and sshfs are installed.
class SshfsMount {
public:
    SshfsMount(const std::string& source, const std::string& target);
    ~SshfsMount();
    SshfsMount(const SshfsMount&) = delete;
    SshfsMount& operator=(const SshfsMount&) = delete;
    bool mounted() const { return mounted_; }
    // Why it is not mounted, for a test that skips itself.
    const std::string& skipReason() const { return reason_; }
    // Ends the server and every session it serves at once, as a share whose server goes away.
    void stopServer();

private:
    TempDir state_;
    std::string target_;
    std::string reason_;
    pid_t server_ = -1;
    bool mounted_ = false;
};

// A mount made for one test and detached when it ends; only as root.
class Mount {
public:
    // Binds `source` on `target` when `type` is null, else mounts a file system of that type.
    Mount(const std::string& source, const std::string& target, const char* type,
          const std::string& options = "");
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    // Makes a bind mount read-only.
    bool remountReadOnly();
    bool mounted() const { return mounted_; }
    // Why it is not mounted, or could not be made read-only.
    const std::string& failure() const { return failure_; }

protected:
    // A mount of `target` that another way made, when `failure` is empty.
    Mount(const std::string& target, std::string failure);

private:
    std::string target_;
    std::string failure_;
    bool mounted_ = false;
};

// A tmpfs of `size` (as mount's size option takes it) at `target`.
class Tmpfs : public Mount {
public:
    explicit Tmpfs(const std::string& target, const std::string& size = "1m");
};

// The file system in the image file `image`, mounted through a loop device
// at `target` by mount(8), with `options` beside "loop".
class LoopMount : public Mount {
public:
    LoopMount(const std::string& image, const std::string& target, const std::string& options = "");
};

// An overlay of `lower` and an upper directory on a tmpfs at `scratch`,
// mounted at `target`. Its listing gives other inode numbers than its
// directories have once opened, as in every container.
class Overlay {
public:
    Overlay(const std::string& lower, const std::string& scratch, const std::string& target);
    bool mounted() const { return merged_ && merged_->mounted(); }

private:
    Tmpfs scratch_;
    std::optional<Mount> merged_;
};

// A squashfs image of `source`, made at `image` and mounted read-only at
// `target`, as the lower layer of a live system or a container image; only
// where mksquashfs is installed.
class Squashfs {
public:
    Squashfs(const std::string& source, const std::string& image, const std::string& target);
    bool mounted() const { return mount_ && mount_->mounted(); }

private:
    std::optional<LoopMount> mount_;
};

}  // namespace dirtot::e2e

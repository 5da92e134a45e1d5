// Mounts that tests make for a run, each undone when the test ends, however it ends.
#pragma once

#include <sys/types.h>

#include <string>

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

}  // namespace dirtot::e2e

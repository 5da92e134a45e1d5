// The list file where its directory stands in the way: full, read-only,
// write-protected, keeping its names, or holding a directory or a link in
// the list's place.
#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

// Runs the tool with something in the way of writing DIRTOT.LST and checks what is left in the
// current directory afterwards. Each test builds a tree, computes the expected report from it,
// prepares a fresh current directory with its obstacle, runs the tool there, and then compares
// exit status, screen output and directory contents. The report must reach the screen whole even
// where the list cannot be written; the failure message then follows it on standard output. The
// obstacle goes in after the earlier list, except for the tmpfs mount, which would hide a list
// written before it.
TEST(HostileListFile, FullOrReadOnlyDirectoryKeepsTheEarlierList) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree;
    makeLongTree(tree, 2, 200);
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    // The list has to be larger than the 64 KiB tmpfs below, or the full case would not fail. Each
    // of the 200 files gives a line with two 200-byte directory names in it, so the lines come to
    // more than 80,000 bytes against 65,536.
    ASSERT_GT(expected.lines.size(), 64u * 1024);
    struct Case {
        std::string reason;
        bool tmpfs;  // else a read-only bind mount of the directory on itself
    };
    const std::vector<Case> cases = {{"No space left on device", true},
                                     {"Read-only file system", false}};
    for (const Case& c : cases) {
        TempDir cwd;
        // Declared after cwd, so it is destroyed first: the mount is gone before the directory
        // under it is removed. A null type asks for a bind mount, here of the directory on itself.
        Mount mount(c.tmpfs ? "tmpfs" : cwd.path(), cwd.path(), c.tmpfs ? "tmpfs" : nullptr,
                    c.tmpfs ? "size=64k" : "");
        if (!mount.mounted()) GTEST_SKIP() << "cannot mount: " << mount.failure();
        // Written between the two mount steps: a file made before the tmpfs mount would be hidden
        // by it, and one made after the read-only remount would be refused.
        writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
        if (!c.tmpfs && !mount.remountReadOnly())
            GTEST_SKIP() << "cannot make read-only: " << mount.failure();
        const auto result = runTool({tree.drivePath(), "F"}, cwd.path());
        EXPECT_EQ(result.status, 1) << c.reason;
        const std::string message = "!! DIRTOT.LST を書き出せません: " + c.reason + "\n";
        EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected) + crlf(message)));
        EXPECT_EQ(result.err, "");
        expectEarlierList(cwd.path());
    }
}

TEST(HostileListFile, EarlierListIsRespected) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, elsewhere;
    makeLongTree(tree, 1, 20);
    // Lets the run made as nobody list and search the tree, whatever mode the directory was
    // created with.
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const std::string full = crlf(listHeader(args[0], args[1]) + expected.lines);
    // A list of 1 KiB or less would fit under the size limit, and the failing cases would succeed.
    ASSERT_GT(full.size(), 1024u);
    // Root may write anything, so the runs are made as nobody then, and the
    // directory and the earlier list belong to the user who runs the tool.
    std::vector<std::string> prefix;
    uid_t user = geteuid();
    if (user == 0) {
        prefix = asNobody;
        user = nobody;
    }
    // A limit of 1 KiB on the files the tool writes, which then fail with EFBIG.
    std::vector<std::string> limited = prefix;
    // The tool's command line is appended to this one, so bash sees it as $0 and $@, and exec
    // makes the tool's status the one reported. Ignoring XFSZ carries over the exec; without it
    // the signal would kill the tool instead of letting its write fail.
    limited.insert(limited.end(), {"bash", "-c", "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\""});
    // The mask can only be read by setting another, so it is put back at once. It is needed to
    // predict the mode of a brand-new list.
    const mode_t mask = umask(0);
    umask(mask);

    // The inode number tells these apart: replaced means a new file under the old name, while the
    // other three keep the earlier inode, with the whole new list, the old content, or a cut-off
    // new list in it.
    enum class Outcome { replaced, inPlace, kept, incomplete };
    struct Case {
        std::string what;
        mode_t directoryMode;
        mode_t listMode;  // 0: no earlier list
        bool sizeLimit;
        Outcome outcome;
        std::string reason;  // of the failure, if any
    };
    // Mode 0555 on the directory bars creating a file or renaming over one, which leaves writing
    // in place as the only way. With 0755 and a 0444 list a rename would be possible, yet the list
    // must still be kept: its own write protection counts.
    const std::vector<Case> cases = {
        {"write-protected list", 0755, 0444, false, Outcome::kept, "Permission denied"},
        {"write-protected list, no new file", 0555, 0444, false, Outcome::kept, "Permission denied"},
        {"list written in place", 0555, 0666, false, Outcome::inPlace, ""},
        {"list written in place, failing", 0555, 0606, true, Outcome::incomplete, "File too large"},
        {"replaced list keeps its bits", 0755, 0604, false, Outcome::replaced, ""},
        {"replaced list keeps other bits", 0755, 0660, false, Outcome::replaced, ""},
        {"replacing list fails", 0755, 0644, true, Outcome::kept, "File too large"},
        {"new list", 0755, 0, false, Outcome::replaced, ""},
    };
    for (const Case& c : cases) {
        TempDir cwd;
        const std::string list = cwd.path() + "/DIRTOT.LST";
        const std::string other = elsewhere.path() + "/other-name";
        // Frees the name used by the case before, since link fails on a name that exists. In the
        // first case there is nothing to remove, so the result is ignored.
        unlink(other.c_str());
        struct stat before{};
        if (c.listMode != 0) {
            writeFile(list, "earlier");
            ASSERT_EQ(chown(list.c_str(), user, user), 0);
            ASSERT_EQ(chmod(list.c_str(), c.listMode), 0);
            // The second name keeps the earlier inode alive after a replacement, so its number
            // cannot be reused for the new list and the comparison of inode numbers holds. It lies
            // outside cwd so as not to disturb the check of the names there.
            ASSERT_EQ(link(list.c_str(), other.c_str()), 0);
            ASSERT_EQ(stat(list.c_str(), &before), 0);
        }
        ASSERT_EQ(chown(cwd.path().c_str(), user, user), 0);
        // Comes after the list is set up, because 0555 would keep a user other than root from
        // creating it.
        ASSERT_EQ(chmod(cwd.path().c_str(), c.directoryMode), 0);

        const std::time_t started = std::time(nullptr);
        const auto result = runTool(args, cwd.path(), {"LANG=C.UTF-8"}, c.sizeLimit ? limited : prefix);
        const bool fails = !c.reason.empty();
        EXPECT_EQ(result.status, fails ? 1 : 0) << c.what;
        const std::string message = fails ? crlf("!! DIRTOT.LST を書き出せません: " + c.reason + "\n") : "";
        EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected) + message)) << c.what;
        EXPECT_EQ(result.err, "") << c.what;

        EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"}) << c.what;
        const std::string written = readFile(list);
        struct stat after{};
        ASSERT_EQ(stat(list.c_str(), &after), 0) << c.what;
        // A replaced list takes over the bits of the earlier one. Under a umask of 022, plain
        // creation with 0660 would give 0640, so the 0660 case shows that the bits are set
        // regardless of the mask; a new list gets 0666 less the mask, 0644 in that example.
        EXPECT_EQ(after.st_mode & 07777, c.listMode != 0 ? c.listMode : 0666 & ~mask) << c.what;
        switch (c.outcome) {
        case Outcome::kept:
            EXPECT_EQ(written, "earlier") << c.what;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
            break;
        case Outcome::replaced:
            EXPECT_TRUE(isListFile(written, started, args[0], args[1], expected)) << c.what;
            // A new file: other names of the earlier list keep what it held.
            if (c.listMode != 0) {
                EXPECT_NE(after.st_ino, before.st_ino) << c.what;
                EXPECT_EQ(readFile(other), "earlier") << c.what;
            }
            break;
        case Outcome::inPlace:
            EXPECT_TRUE(isListFile(written, started, args[0], args[1], expected)) << c.what;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
            break;
        case Outcome::incomplete: {
            // The earlier list is gone, and the new one holds what the limit let through.
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
            // One block of bash's ulimit -f, 1,024 bytes.
            EXPECT_EQ(written.size(), 1024u) << c.what;
            bool begun = false;
            // The second in which the tool stamped the list is not known, so each candidate since
            // the start is tried. What was written must be a prefix of the full list with one of
            // those stamps.
            for (const auto& stamp : stampsSince(started))
                begun |= ("\r\n" + stamp + full).starts_with(written);
            EXPECT_TRUE(begun) << c.what << ": " << written;
            break;
        }
        }
    }
}

// A directory that refuses new names, or refuses to let the temporary list
// replace the earlier one, for another reason than permission: the list is
// written in place where the earlier one may be written, and nothing else is
// left there.
TEST(HostileListFile, DirectoryThatKeepsItsNamesGetsTheListInPlace) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    if (geteuid() != 0) GTEST_SKIP() << "marking a directory immutable needs root";
    TempDir tree;
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
    makeLongTree(tree, 2, 50);
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const std::vector<std::string> args = {tree.drivePath(), "F"};
    // These are the words for EPERM, which inode flags cause, as opposed to the "Permission
    // denied" of mode bits.
    const std::string refused = "!! DIRTOT.LST を書き出せません: Operation not permitted\n";
    struct Case {
        std::string what;
        int flags;           // of the current directory
        bool earlier;        // a writable DIRTOT.LST of root's is there, mode 0666
        bool sticky;         // the directory is sticky and writable by all; the tool runs as nobody
        bool written;        // else the run ends with the refusal, status 1
    };
    // An immutable directory takes no new names but lets existing files be written. An append-only
    // one takes new names but never gives them up, so a temporary file created there could be
    // neither renamed nor removed. In a sticky one, nobody may create files but not replace
    // root's, whose mode 0666 still allows writing.
    const std::vector<Case> cases = {
        {"immutable, an earlier list", FS_IMMUTABLE_FL, true, false, true},
        {"immutable, no list", FS_IMMUTABLE_FL, false, false, false},
        {"append-only, an earlier list", FS_APPEND_FL, true, false, true},
        {"append-only, no list", FS_APPEND_FL, false, false, true},
        {"sticky, another user's list", 0, true, true, true},
    };
    for (const Case& c : cases) {
        TempDir cwd;
        if (c.earlier) {
            writeFile(cwd.path() + "/DIRTOT.LST", "earlier");
            ASSERT_EQ(chmod((cwd.path() + "/DIRTOT.LST").c_str(), 0666), 0);
        }
        if (c.sticky) {
            ASSERT_EQ(chmod(cwd.path().c_str(), 01777), 0);
        }
        // Set after the earlier list exists, as an immutable directory would refuse it, and
        // declared after cwd so that the flags are cleared before the directory is removed.
        const InodeFlags flags(cwd.path(), c.flags);
        // The sticky case asks for no flags, so it can run even on a file system that does not
        // support them.
        if (c.flags != 0 && !flags.set()) {
            GTEST_SKIP() << "the file system keeps no inode flags here";
        }
        const std::time_t before = std::time(nullptr);
        const auto result = runTool(args, cwd.path(), {"LANG=C.UTF-8"}, c.sticky ? asNobody : std::vector<std::string>{});
        EXPECT_EQ(result.err, "") << c.what;
        if (c.written) {
            EXPECT_EQ(result.status, 0) << c.what;
            EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected))) << c.what;
            expectListFile(cwd.path(), before, args, expected);
        } else {
            EXPECT_EQ(result.status, 1) << c.what;
            EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected) + crlf(refused))) << c.what;
            // The refused run must not leave even an empty list behind.
            EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{}) << c.what;
        }
    }
}

TEST(HostileListFile, DirectoryInItsPlaceStaysAsItWas) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd;
    makeFile(tree.path() + "/f", 10);
    ASSERT_EQ(mkdir((cwd.path() + "/DIRTOT.LST").c_str(), 0755), 0);
    // Content inside shows whether the directory was emptied or swapped for another on the way to
    // the failure.
    writeFile(cwd.path() + "/DIRTOT.LST/inside", "kept");
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const auto result = runTool({tree.drivePath(), "F"}, cwd.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, expectedScreen(expected) +
                              crlf("!! DIRTOT.LST を書き出せません: Is a directory\n"));
    EXPECT_EQ(directoryNames(cwd.path()), std::vector<std::string>{"DIRTOT.LST"});
    EXPECT_EQ(directoryNames(cwd.path() + "/DIRTOT.LST"), std::vector<std::string>{"inside"});
    EXPECT_EQ(readFile(cwd.path() + "/DIRTOT.LST/inside"), "kept");
}

TEST(HostileListFile, SymbolicLinkIsReplacedNotWrittenThrough) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir tree, cwd, shared;
    makeFile(tree.path() + "/f", 10);
    const std::string target = shared.path() + "/precious";
    writeFile(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), (cwd.path() + "/DIRTOT.LST").c_str()), 0);
    const auto expected = expectedReport(tree.path(), tree.drivePath(), everyLevel);
    const std::time_t before = std::time(nullptr);
    const auto result = runTool({tree.drivePath(), "F"}, cwd.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sameBytes(result.out, expectedScreen(expected)));
    struct stat st;
    // lstat looks at the name itself; stat would follow a link still in place and report the
    // regular file behind it.
    ASSERT_EQ(lstat((cwd.path() + "/DIRTOT.LST").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    expectListFile(cwd.path(), before, {tree.drivePath(), "F"}, expected);
    EXPECT_EQ(readFile(target), "precious");
    // Nor may a temporary file be left beside the link's target.
    EXPECT_EQ(directoryNames(shared.path()), std::vector<std::string>{"precious"});
}

}  // namespace
}  // namespace dirtot::e2e

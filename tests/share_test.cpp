// The tool on a real network share: a tree served by an SSH server of the
// test's own on loopback and mounted by sshfs without a cache, where every
// listing and every size is a request that the readers wait on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::e2e {
namespace {

// Nested directories, 634 files in all: sizes about the 4,096-byte cluster
// and larger, a directory of 600 files, a symbolic link and a Japanese name.
void makeShareTree(const std::string& root) {
    const int top = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::uint64_t size : {0u, 1u, 4095u, 4096u, 4097u, 65536u, 1000000u})
        makeFile(top, "s" + std::to_string(size), size, Fill::sparse);
    const int wide = makeDirectory(top, "wide");
    for (int k = 0; k < 600; ++k) makeFile(wide, "w" + std::to_string(k), static_cast<std::uint64_t>(k * 7 % 5000), Fill::sparse);
    close(wide);
    int deep = dup(top);
    for (int level = 0; level < 6; ++level) {
        const int next = makeDirectory(deep, "level" + std::to_string(level));
        for (int k = 0; k < 4; ++k)
            makeFile(next, "f" + std::to_string(k), static_cast<std::uint64_t>(level * 4096 + k), Fill::sparse);
        close(deep);
        deep = next;
    }
    close(deep);
    const int japanese = makeDirectory(top, "日本語のフォルダ");
    makeFile(japanese, "報告書.txt", 12345);
    makeFile(japanese, "空", 0);
    close(japanese);
    close(makeDirectory(top, "empty"));
    symlinkat("wide/w1", top, "link");
    close(top);
}

// The share's report is the tree's own, read directly, on every processor and on one.
TEST(Shares, SshfsReportsTheTreeItselfOnEveryProcessorAndOne) {
    if (!driveCIsRoot()) GTEST_SKIP() << "drive C: is /mnt/c here";
    TempDir source, target;
    makeShareTree(source.path());
    SshfsMount mount(source.path(), target.path());
    if (!mount.mounted()) GTEST_SKIP() << mount.skipReason();
    const std::string shown = target.drivePath();
    struct Case {
        std::string option;
        unsigned level;
    };
    for (const Case& c : std::vector<Case>{{"F", everyLevel}, {"1", 1}, {"0", 0}}) {
        const auto expected = expectedReport(source.path(), shown, c.level);
        ASSERT_EQ(expected.files, 634u);
        TempDir cwd, aloneCwd;
        const std::time_t before = std::time(nullptr);
        const auto every = runTool({shown, c.option}, cwd.path());
        const auto alone = runTool({shown, c.option}, aloneCwd.path(), {"LANG=C.UTF-8"}, oneProcessor());
        EXPECT_EQ(every.status, 0) << c.option;
        EXPECT_TRUE(sameBytes(every.out, c.level == 0 ? expectedSummary(shown, expected) : expectedScreen(expected)))
            << c.option;
        EXPECT_EQ(every.err, "") << c.option;
        EXPECT_EQ(alone.status, every.status) << c.option;
        EXPECT_TRUE(sameBytes(alone.out, every.out)) << c.option;
        EXPECT_EQ(alone.err, every.err) << c.option;
        for (const std::string& where : {cwd.path(), aloneCwd.path()}) {
            if (c.level != 0)
                expectListFile(where, before, {shown, c.option}, expected);
            else
                EXPECT_EQ(directoryNames(where), std::vector<std::string>{}) << c.option;
        }
    }
}

}  // namespace
}  // namespace dirtot::e2e

/*
 * Judges one finished run by its output bytes and by the working directory it left, taking the
 * file reading and the list format from the end-to-end support code.
 */
#include "support/checks.hpp"

#include "support/fixtures.hpp"

namespace dirtot::e2e {

::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    // With at = 200 the excerpts cover bytes 120 to 279; with at = 30 they start at 0. When one
    // text begins the other, at is the shorter length, so substr stays in range.
    const std::size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure()
           << actual.size() << " bytes instead of " << expected.size() << ", first difference at "
           << at << "\nactual:   ..." << actual.substr(from, 160) << "\nexpected: ..."
           << expected.substr(from, 160);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void expectListFile(const std::string& cwd, std::time_t before, const std::vector<std::string>& args,
                    const Expected& report) {
    // args must hold at least the base path.
    EXPECT_TRUE(isListFile(readFile(cwd + "/DIRTOT.LST"), before, args[0],
                           args.size() > 1 ? args[1] : "(null)", report))
        << "list file of " << args[0];
    EXPECT_EQ(directoryNames(cwd), std::vector<std::string>{"DIRTOT.LST"});
}

void expectEarlierList(const std::string& cwd, const std::string& earlier) {
    EXPECT_EQ(readFile(cwd + "/DIRTOT.LST"), earlier);
    EXPECT_EQ(directoryNames(cwd), std::vector<std::string>{"DIRTOT.LST"});
}

}  // namespace dirtot::e2e

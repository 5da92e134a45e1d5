/*
 * Builds the expected list text and checks failure messages whose middle, the system's reason, is
 * not fixed.
 */
#include "wine/wine_checks.hpp"

#include <gtest/gtest.h>

namespace dirtot::wine {

std::string listFile(const std::string& base, const std::string& option, const e2e::Expected& report) {
    return e2e::crlf(e2e::listHeader(base, option) + report.lines);
}

void expectReason(const std::string& message, const std::string& lead, const std::string& end) {
    // A mismatch returns from this helper only, so the calling test goes on; the lengths
    // subtracted below rely on both ends matching.
    ASSERT_TRUE(message.starts_with(lead) && message.ends_with(end)) << message;
    const std::string reason = message.substr(lead.size(), message.size() - lead.size() - end.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
}

}  // namespace dirtot::wine

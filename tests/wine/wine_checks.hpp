// Checks of the Windows build's runs that its end-to-end tests share.
#pragma once

#include <string>

#include "support/e2e.hpp"

namespace dirtot::wine {

// The end-to-end support that the Windows build's tests by concern name without its namespace.
using e2e::crlf;
using e2e::header;
using e2e::readFile;
using e2e::shiftJis;
using e2e::TempDir;
using e2e::writeFile;

// The list file the tool writes for `report` of `base` with `option`, after its stamp.
std::string listFile(const std::string& base, const std::string& option, const e2e::Expected& report);

// A message that ends in the system's reason for a failure, on one line.
void expectReason(const std::string& message, const std::string& lead, const std::string& end);

}  // namespace dirtot::wine

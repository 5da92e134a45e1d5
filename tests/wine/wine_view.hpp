// What a Windows program run by Wine sees of a Linux tree through drive Z:,
// which Wine maps to /, and the report the tool should write for it.
#pragma once

#include <string>

#include "support/e2e.hpp"

namespace dirtot::wine {

// The tree at a Linux path as a Windows path on drive Z:.
std::string zPath(const std::string& linuxPath);

// The report lines for the live tree at `root` (named `shown`) at `level`: the
// entries in the order Wine lists them, named in code page 932, sized as Wine
// sizes them, with the cluster size Wine gives drive Z:.
// Its emitted pieces are not modelled.
e2e::Expected expectedReport(const std::string& root, const std::string& shown, unsigned level);

}  // namespace dirtot::wine

// What a Windows program run by Wine sees of a Linux tree through drive Z:,
// which Wine maps to /, and the report the tool should write for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dirtot::wine {

// The tree at a Linux path as a Windows path on drive Z:.
std::string zPath(const std::string& linuxPath);

struct Expected {
    std::string lines;  // report lines and total line, line feeds unconverted
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t kilobytes = 0;
};

// The report lines for the live tree at `root` (named `shown`) at `level`: the
// entries in the order Wine lists them, named in code page 932, sized as Wine
// sizes them, with the cluster size Wine gives drive Z:.
Expected expectedReport(const std::string& root, const std::string& shown, unsigned level);

}  // namespace dirtot::wine

// What a Windows program run by Wine sees of a Linux tree through drive Z:,
// which Wine maps to /, the report the tool should write for it, and the run
// of the build under test.
#pragma once

#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace dirtot::wine {

// The environment of the Wine prefix and server that CTest's fixture has started, in `locale`.
std::vector<std::string> wineEnvironment(const std::string& locale = "ja_JP.UTF-8");

// Runs the build under test under its Wine loader; `before` (such as faketime)
// goes before Wine; `meanwhile` as e2e::runTool calls it, with the process
// that runs the build.
e2e::Result runWindows(const std::vector<std::string>& args, const std::string& cwd,
                       std::vector<std::string> env = wineEnvironment(),
                       std::vector<std::string> before = {},
                       const std::function<void(pid_t)>& meanwhile = {});

// The tree at a Linux path as a Windows path on drive Z:.
std::string zPath(const std::string& linuxPath);

// The report lines for the live tree at `root` (named `shown`) at `level`: the
// entries in the order Wine lists them, named in code page 932, sized as Wine
// sizes them, with the cluster size Wine gives drive Z:.
// Its emitted pieces are not modelled.
e2e::Expected expectedReport(const std::string& root, const std::string& shown, unsigned level);

}  // namespace dirtot::wine

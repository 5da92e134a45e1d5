// Runs the whole tool on the in-memory platform, as a process would.
#pragma once

#include <string>
#include <vector>

#include "platform/memory.hpp"
#include "run/run_state.hpp"

namespace dirtot::testing {

struct Outcome {
    int status = 0;
    std::string screen;
    std::optional<std::string> list;
};

// Runs `DIRTOT args...` and returns its exit status, screen and list file.
Outcome runTool(platform::MemoryPlatform& os, const std::vector<std::string>& args);

// A platform with drive C: of 4,096-byte clusters (512 × 8) and a fixed clock.
platform::MemoryPlatform driveC();

// A run state on `os` as start-up leaves it: texts loaded, ListBuffer reserved and empty.
RunState prepared(platform::MemoryPlatform& os);

// Text with every line feed written as CR LF, as the tool writes it.
std::string crlf(std::string_view text);

}  // namespace dirtot::testing

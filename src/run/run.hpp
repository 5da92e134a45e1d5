// The entry of the tool: the command line, the start-up checks and the run sequence.
#pragma once

#include "platform/platform.hpp"
#include "run/run_state.hpp"

namespace dirtot {

// Runs the whole tool on the command line and returns its exit status.
int runMain(int argumentCount, const char* const* arguments, platform::Platform& os);

// Writes the nine usage texts.
void printUsage(RunState& s);

}  // namespace dirtot

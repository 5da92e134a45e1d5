/*
 * Runs the tool inside the test process on a MemoryPlatform, and prepares the platform and run
 * state that tests start from.
 */
#include "support/harness.hpp"

#include "run/run.hpp"

namespace dirtot::testing {

Outcome runTool(platform::MemoryPlatform& os, const std::vector<std::string>& args) {
    std::vector<const char*> argv{"DIRTOT"};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    Outcome outcome;
    try {
        outcome.status = runMain(static_cast<int>(argv.size()), argv.data(), os);
    } catch (const platform::ProcessEnded& ended) {
        // An end from deep within the tool arrives as an exception that carries its status.
        outcome.status = ended.status;
    }
    // Collected after either ending, so output from before an early end is kept.
    outcome.screen = os.output;
    outcome.list = os.listFile;
    return outcome;
}

platform::MemoryPlatform driveC() {
    return platform::MemoryPlatform({{3, {512, 8}}}, {2013, 3, 31, 5, 4, 21});
}

RunState prepared(platform::MemoryPlatform& os) {
    RunState s;
    s.os = &os;
    s.texts = loadTexts(os);
    s.screenIsTerminal = os.terminal;
    s.listBuffer = os.reserveMemory(listCapacity + 1);
    // The same as driveC's clusters, 512 × 8.
    s.clusterBytes = 4096;
    return s;
}

std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

}  // namespace dirtot::testing

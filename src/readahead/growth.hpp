// When the read-ahead starts one more reader: a pure decision from what a
// reading thread used over one window of its calls to the file system.
#pragma once

#include <chrono>

#include "platform/reader.hpp"

namespace dirtot::readahead {

// How long a thread's calls to the file system take before it is told whether it mostly waits.
inline constexpr std::chrono::milliseconds paceWindow{10};

// Whether a thread whose calls to the file system took `reading` in all, over
// a window in which what it used went from `before` to `now`, mostly waited
// on the drive, so that one more reader would keep one more request in flight.
bool mostlyWaited(const platform::ThreadUse& before, const platform::ThreadUse& now,
                  std::chrono::steady_clock::duration reading);

}  // namespace dirtot::readahead

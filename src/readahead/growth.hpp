// When the read-ahead starts more readers: pure decisions from what a
// reading thread used over one window of its calls to the file system.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/reader.hpp"

namespace dirtot::readahead {

// How long a thread's calls to the file system take before it is told whether it mostly waits.
inline constexpr std::chrono::milliseconds paceWindow{10};

// Whether a thread whose calls to the file system took `reading` in all, over
// a window in which what it used went from `before` to `now`, mostly waited
// on the drive, so that more readers would keep more requests in flight.
bool mostlyWaited(const platform::ThreadUse& before, const platform::ThreadUse& now,
                  std::chrono::steady_clock::duration reading);

// Whether a thread that went from `before` to `now` gave the processor up
// often enough to have waited on the drive. One that did not cannot have,
// however long its calls took, so they need not be timed; where the system
// does not count switches, any thread may have.
bool mayHaveWaited(const platform::ThreadUse& before, const platform::ThreadUse& now);

// Whether such a thread, one that mostly waited, waited nearly all the time,
// as on a drive that answers each request after a delay, where readers
// started by the dozen do not slow each other.
bool nearlyAllWaited(const platform::ThreadUse& before, const platform::ThreadUse& now,
                     std::chrono::steady_clock::duration reading);

// Whether a process that used `used` of the processor over `elapsed` kept
// more than half of its `processors` busy, where it has more than one. Its
// readers may each mostly wait, yet spin against each other in the kernel, as
// on the locks a cold cache takes for every name looked up anew: more readers
// would add to the spinning, not to the requests in flight.
bool processorsTaken(std::chrono::nanoseconds used, std::chrono::steady_clock::duration elapsed,
                     unsigned processors);

// How many readers to start as a window of a reader ends with it mostly
// waiting: one, or, where it and the window before it waited nearly all the
// time (`nearlyAllTwice`), as many as `readers` (the threads reading now, the
// walk's among them), so that they double while they wait so; but no more
// than `most` threads in all, nor more than the `untaken` directories that
// wait and that no idle reader will take.
unsigned readersToStart(unsigned readers, unsigned most, std::size_t untaken, bool nearlyAllTwice);

}  // namespace dirtot::readahead

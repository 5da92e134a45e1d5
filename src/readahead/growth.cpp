#include "readahead/growth.hpp"

#include <algorithm>
#include <cstdint>

namespace dirtot::readahead {
namespace {

// How often a thread must block in a window to count as waiting on a drive:
// a slow drive blocks it at each request, a stall of the system once.
constexpr std::uint64_t leastBlocks = 3;

}  // namespace

// A thread whose calls to the file system took more than twice the
// processor time it used, and that gave the processor up a few times and
// more often than it was preempted, mostly waits on the drive: more readers
// would keep more requests in flight, not slow each other. On a warm disk, or
// on a machine busy with other work, it does not qualify.
bool mostlyWaited(const platform::ThreadUse& before, const platform::ThreadUse& now,
                  std::chrono::steady_clock::duration reading) {
    if ((now.processor - before.processor) * 2 >= reading || !mayHaveWaited(before, now)) return false;
    if (!now.switchesCounted) return true;
    return (now.preempted - before.preempted) * 2 < now.blocked - before.blocked;
}

bool mayHaveWaited(const platform::ThreadUse& before, const platform::ThreadUse& now) {
    return !now.switchesCounted || now.blocked - before.blocked >= leastBlocks;
}

// On a drive that answers each request after a millisecond, a reader uses
// the processor a fiftieth of the time its calls take; on a warm disk of a
// busy machine, whose threads wait for the processor and for each other in
// the kernel, it may use under half, but not under a quarter.
bool nearlyAllWaited(const platform::ThreadUse& before, const platform::ThreadUse& now,
                     std::chrono::steady_clock::duration reading) {
    return (now.processor - before.processor) * 4 < reading;
}

// On one processor no reader spins on a lock that another holds, so there
// only the readers' own windows tell.
bool processorsTaken(std::chrono::nanoseconds used, std::chrono::steady_clock::duration elapsed,
                     unsigned processors) {
    return processors > 1 && used * 2 > elapsed * processors;
}

// A run on a slow drive may be over in half a second; readers that grew by
// one at a time would reach what the drive takes only near its end. A window
// that only mostly waited, or one alone that waited nearly all the time, may
// be a busy machine, and every reader it started might see the same: doubled,
// it would start every reader allowed on a warm disk.
unsigned readersToStart(unsigned readers, unsigned most, std::size_t untaken, bool nearlyAllTwice) {
    if (readers >= most) return 0;
    const std::size_t room = std::min<std::size_t>(most - readers, untaken);
    const unsigned step = nearlyAllTwice ? std::max(readers, 1u) : 1u;
    return static_cast<unsigned>(std::min<std::size_t>(step, room));
}

}  // namespace dirtot::readahead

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
    if ((now.processor - before.processor) * 2 >= reading) return false;
    if (!now.switchesCounted) return true;
    const std::uint64_t blocked = now.blocked - before.blocked;
    return blocked >= leastBlocks && (now.preempted - before.preempted) * 2 < blocked;
}

// A run on a slow drive may be over in half a second; readers that grew by
// one at a time would reach what the drive takes only near its end.
unsigned readersToStart(unsigned readers, unsigned most, std::size_t untaken) {
    if (readers >= most) return 0;
    const std::size_t room = std::min<std::size_t>(most - readers, untaken);
    return static_cast<unsigned>(std::min<std::size_t>(std::max(readers, 1u), room));
}

}  // namespace dirtot::readahead

// What the Linux process may still have: descriptors, processors, and
// memory under a limit, from which the number of readers is worked out; and
// the processor time it and its threads have taken, from which they grow.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/posix/posix.hpp"

namespace dirtot::platform::posix {

namespace {

// A reader thread's stack where memory is limited: it holds a few frames,
// its buffers are on the heap.
constexpr std::size_t limitedStackBytes = 256 * 1024;

// What the walk itself may take beyond what it has taken so far, the read-ahead's budget among it.
constexpr std::size_t walkBytes = readAheadBudget + (4 << 20);

// The user and system time of `use`.
std::chrono::nanoseconds processorTime(const rusage& use) {
    const auto time = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return time(use.ru_utime) + time(use.ru_stime);
}

// The descriptor numbers freeDescriptors looks at, at most.
constexpr std::size_t countedDescriptors = 4096;

// The bytes of address space (field 0) or of data (field 5) the process uses, from /proc/self/statm.
std::size_t usedBytes(int field) {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long pages[6] = {};
    const int read = std::fscanf(statm, "%lu %lu %lu %lu %lu %lu", &pages[0], &pages[1], &pages[2], &pages[3],
                                 &pages[4], &pages[5]);
    std::fclose(statm);
    return read == 6 ? pages[field] * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

// glibc gives each thread that allocates a malloc arena of its own,
// which reserves 64 MiB of address space at once, and a stack as large as the
// process's (8 MiB by default). Under a limit on the address space or on data
// that would end a run that needs only a few MiB; there the readers share one
// arena and take small stacks, and only as many start as the room left holds.
std::size_t workersMemoryAllows(std::size_t wanted, std::size_t readerBytes) {
    std::size_t room = SIZE_MAX;
    const std::pair<int, int> limits[] = {{RLIMIT_AS, 0}, {RLIMIT_DATA, 5}};
    for (const auto& [resource, field] : limits) {
        rlimit limit;
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        const std::size_t used = usedBytes(field);
        room = std::min<std::size_t>(room, limit.rlim_cur > used ? limit.rlim_cur - used : 0);
    }
    if (room == SIZE_MAX || wanted == 0) return wanted;
    mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        if (pthread_attr_setstacksize(&attributes, limitedStackBytes) == 0) pthread_setattr_default_np(&attributes);
        pthread_attr_destroy(&attributes);
    }
    const std::size_t perReader = limitedStackBytes + readerBytes;
    return room > walkBytes ? std::min(wanted, (room - walkBytes) / perReader) : 0;
}

// One poll over the numbers below the limit tells which are free without
// touching what is open there, and needs no /proc, which a chroot or a
// container may lack; only numbers below the soft limit can still be opened.
// Counting stops at countedDescriptors numbers: openTree takes a quarter of
// the free ones, at most 256, and at least 32 where that many are free, so
// every count from 1024 up gives it the same. 1024 of the first 4096 numbers
// are free unless more than 3072 of them are open; only then does the count
// err, and low, which costs readers, never a descriptor the system lacks.
FreeDescriptors freeDescriptors() {
    // A limit that cannot be read is taken as none.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = RLIM_INFINITY;
    const std::size_t numbers =
        limit.rlim_cur == RLIM_INFINITY ? countedDescriptors
                                        : std::min<std::size_t>(countedDescriptors, limit.rlim_cur);
    std::vector<pollfd> fds(numbers);
    for (std::size_t n = 0; n < numbers; ++n) fds[n] = {static_cast<int>(n), 0, 0};
    FreeDescriptors counted;
    const auto note = [&counted](std::size_t n, bool free) {
        if (free)
            ++counted.free;
        else
            counted.highestOpen = n;
    };
    if (poll(fds.data(), numbers, 0) >= 0) {
        for (std::size_t n = 0; n < numbers; ++n) note(n, (fds[n].revents & POLLNVAL) != 0);
        return counted;
    }
    // The kernel may lack the memory poll needs; one call per number then tells the same.
    for (std::size_t n = 0; n < numbers; ++n) note(n, fcntl(static_cast<int>(n), F_GETFD) < 0 && errno == EBADF);
    return counted;
}

// The table of a process whose threads share it grows only once every
// thread has passed a quiescent point, so a reader that opens a descriptor
// past its end waits for all the others. Grown here, before any reader
// starts, it grows once and at once. Past the limit it grows as it is used.
void growDescriptorTable(int fd, std::size_t highest) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || (limit.rlim_cur != RLIM_INFINITY && highest >= limit.rlim_cur))
        return;
    if (highest > INT_MAX) return;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(highest));
    if (copy >= 0) close(copy);
}

unsigned processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

ThreadUse threadUse() {
    rusage use;
    if (getrusage(RUSAGE_THREAD, &use) != 0) return {};
    return {processorTime(use), static_cast<std::uint64_t>(use.ru_nvcsw), static_cast<std::uint64_t>(use.ru_nivcsw)};
}

std::chrono::nanoseconds processUse() {
    rusage use;
    if (getrusage(RUSAGE_SELF, &use) != 0) return {};
    return processorTime(use);
}

}  // namespace dirtot::platform::posix

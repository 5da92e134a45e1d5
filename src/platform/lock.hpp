// The lock of the state that reading threads share.
#pragma once

#include <mutex>

namespace dirtot::platform {

// Tells the processor that this thread spins on a lock: it then gives way to
// the other thread of its core, and leaves the lock's memory alone a moment.
inline void pauseWhileSpinning() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Takes `lock`, trying for a moment before sleeping: it is held only for a
// few steps at a time, and a thread put to sleep and woken costs far more.
inline std::unique_lock<std::mutex> acquire(std::mutex& lock) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (lock.try_lock()) return std::unique_lock(lock, std::adopt_lock);
        pauseWhileSpinning();
    }
    return std::unique_lock(lock);
}

}  // namespace dirtot::platform

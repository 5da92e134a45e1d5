// The lock of the state that reading threads share.
#pragma once

#include <mutex>

namespace dirtot::platform {

// Takes `lock`, trying for a moment before sleeping: it is held only for a
// few steps at a time, and a thread put to sleep and woken costs far more.
inline std::unique_lock<std::mutex> acquire(std::mutex& lock) {
    for (int attempt = 0; attempt < 1000; ++attempt)
        if (lock.try_lock()) return std::unique_lock(lock, std::adopt_lock);
    return std::unique_lock(lock);
}

}  // namespace dirtot::platform

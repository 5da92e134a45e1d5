// The bytes of entries read ahead and not yet handed to the walk, and the
// wait of readers ahead of the walk for room in them. Added to under the
// engine's lock; given back by the walk with or without it; the wait and its
// wakes under the lock, so that no wake is lost between a reader's check and
// its wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace dirtot::readahead {

class Budget {
public:
    explicit Budget(std::size_t bytes) : bytes_(bytes) {}

    // Under the lock: whether another directory may be started on.
    bool hasRoom() const { return held_.load() < bytes_; }
    // Under the lock: counts `bytes` of a batch published.
    void hold(std::size_t bytes) { held_ += bytes; }
    // Gives back `bytes` of batches handed to the walk; true when that frees
    // half of the budget, so that whoever it stopped must be woken. Any thread.
    bool giveBack(std::size_t bytes);
    // Under the lock: a reader ahead of the walk, between batches of a
    // directory the walk `wanted` or not, waits until readOn or `quit`.
    template <class Quit>
    void waitForRoom(std::unique_lock<std::mutex>& hold, const bool& wanted, Quit quit) {
        room_.wait(hold, [&] { return quit() || readOn(wanted); });
    }
    // Under the lock: wakes the readers waiting for room, as readOn may hold
    // for them now.
    void wake() { room_.notify_all(); }

private:
    // The condition a reader between batches waits for: room, or the walk wants its directory.
    bool readOn(bool wanted) const { return wanted || hasRoom(); }

    const std::size_t bytes_;
    std::atomic<std::size_t> held_ = 0;
    std::condition_variable room_;  // readers ahead of the walk: readOn
};

}  // namespace dirtot::readahead

// The worker threads that read beside the walk's own: those of the plan's
// start, started once a second directory waits, and more while readers
// mostly wait on the file system, up to the most allowed. Under the engine's
// lock, except where said.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dirtot::readahead {

class Workers {
public:
    // `starting` workers at the start, up to `most` in all, each running `body`.
    Workers(unsigned starting, unsigned most, std::function<void()> body);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    unsigned starting() const { return starting_; }
    unsigned most() const { return most_; }
    // Whether more may start than at the start; fixed, any thread.
    bool mayGrow() const { return most_ > starting_; }
    // Starts the workers of the start, once.
    void startAtStart();
    // Starts up to `count` more; how many started. A thread the system will
    // not give, or the memory for it, ends the starting of workers.
    unsigned add(unsigned count);
    // Whether no more may start: the most allowed run, or the system refused one.
    bool full() const { return refused_ || threads_.size() >= most_; }
    // How many started so far.
    std::size_t running() const { return threads_.size(); }
    // Whether any worker started so far; any thread, without the lock.
    bool anyStarted() const { return anyStarted_.load(std::memory_order_relaxed); }
    // How many wait for work.
    std::size_t idle() const { return idle_; }
    // A worker waits, counted idle, until `ready` holds; the notifier of each
    // change that may make it hold calls wakeOne or wakeAll.
    template <class Ready>
    void waitForWork(std::unique_lock<std::mutex>& hold, Ready ready) {
        ++idle_;
        assert(holds());
        work_.wait(hold, ready);
        --idle_;
        assert(holds());
    }
    // Wakes one idle worker; best with the lock let go, so that it does not at once wait for it.
    void wakeOne() { work_.notify_one(); }
    // Wakes every idle worker.
    void wakeAll() { work_.notify_all(); }
    // Once none may start any more and the lock is let go: waits until every worker has ended.
    void join();
    // Whether its invariant holds.
    bool holds() const { return threads_.size() <= most_ && idle_ <= threads_.size(); }

private:
    bool startOne();

    const unsigned starting_;
    const unsigned most_;
    const std::function<void()> body_;
    bool started_ = false;  // those of the start were started
    bool refused_ = false;  // a worker failed to start; none starts from then on
    // Invariant: at most most_ threads, and of them at most all idle. Only
    // grows until the walk ends, and is joined after.
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    // Set once a worker has started; read without the lock.
    std::atomic<bool> anyStarted_ = false;
    std::condition_variable work_;  // idle workers: the engine's reason to work
};

}  // namespace dirtot::readahead

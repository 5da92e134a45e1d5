// The threads of the tool's runs, as /proc shows them.
#pragma once

#include <atomic>
#include <thread>

namespace dirtot::e2e {

// While it lives, the most threads any one running process of the built tool
// that this process started had at once, as /proc shows them, looked at
// every millisecond.
class ThreadPeak {
public:
    ThreadPeak();
    ~ThreadPeak();
    ThreadPeak(const ThreadPeak&) = delete;
    ThreadPeak& operator=(const ThreadPeak&) = delete;
    // The peak so far; 0 when no process of the tool was seen.
    unsigned peak() const { return peak_.load(); }

private:
    std::atomic<unsigned> peak_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread watcher_;
};

}  // namespace dirtot::e2e

#include "readahead/workers.hpp"

#include <cassert>
#include <new>
#include <system_error>
#include <utility>

namespace dirtot::readahead {

Workers::Workers(unsigned starting, unsigned most, std::function<void()> body)
    : starting_(starting), most_(most < starting ? starting : most), body_(std::move(body)) {
    // Reserved now, so that starting a worker later moves no thread.
    threads_.reserve(most_);
}

void Workers::startAtStart() {
    if (started_ || starting_ == 0) return;
    started_ = true;
    while (threads_.size() < starting_ && startOne()) {
    }
    assert(holds());
}

unsigned Workers::add(unsigned count) {
    unsigned added = 0;
    while (added < count && !full() && startOne()) ++added;
    assert(holds());
    return added;
}

// A limit on threads holds for the rest of the run, and asking again for
// each directory that waits would only cost a failed call each time.
bool Workers::startOne() {
    if (refused_) return false;
    try {
        threads_.emplace_back(body_);
    } catch (const std::system_error&) {
        refused_ = true;
        return false;
    } catch (const std::bad_alloc&) {
        refused_ = true;
        return false;
    }
    anyStarted_.store(true, std::memory_order_relaxed);
    return true;
}

void Workers::join() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace dirtot::readahead

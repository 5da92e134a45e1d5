// The readers' side of the read-ahead: starting workers and adding more
// while readers wait on the drive (growth.hpp decides when), the pace each
// reader keeps, the sizing of a wide batch shared among them, and the
// reading of a directory whole.
#include "readahead/growth.hpp"
#include "readahead/readahead.hpp"

#include <algorithm>
#include <cassert>
#include <system_error>
#include <utility>

namespace dirtot::readahead {

namespace {

// What a handle holds beyond the node, whose size only its system knows: a
// name and a little more.
constexpr std::size_t handleBytes = 64;

// A batch with at least this many entries to size is shared with idle
// workers, in chunks of this many.
constexpr std::size_t sharedFrom = 256;
constexpr std::size_t sizingChunk = 64;


}  // namespace

void ReadAhead::startWorkers() {
    if (started_ || workerCount_ == 0) return;
    started_ = true;
    while (workers_.size() < workerCount_ && startWorker()) {
    }
}

// A thread the system will not give, or the memory for it, is one reader
// fewer, and ends the starting of readers: a limit on threads holds for the
// rest of the run, and asking again for each directory that waits would
// only cost a failed call each time.
bool ReadAhead::startWorker() {
    if (threadsRefused_) return false;
    try {
        workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        threadsRefused_ = true;
        return false;
    } catch (const std::bad_alloc&) {
        threadsRefused_ = true;
        return false;
    }
    anyWorker_.store(true, std::memory_order_relaxed);
    return true;
}

// Once quit no worker starts, so that stop joins every one.
void ReadAhead::addReader() {
    if (quit_ || threadsRefused_ || workers_.size() >= mostWorkers_) return;
    // Only the walk has read so far, and this is its thread.
    if (!waiting_.kept()) waiting_.keepFrom(*root_);
    if (waiting_.size() <= idle_) return;
    // Only a thread that started needs descriptors of its own. It cannot
    // read before it takes the lock this thread holds, so they are there in time.
    const bool beyondStart = workers_.size() >= workerCount_;
    if (startWorker() && beyondStart) reader_->readerAdded();
    assert(invariantsHold());
}

// A thread's waits for work, for room or for the walk are no calls to the
// file system, so they do not count; nor does its first window, which holds
// the costs of its start.
bool ReadAhead::mostlyWaits(Pace& pace) {
    if (mostWorkers_ == workerCount_ || pace.reading < paceWindow) return false;
    const ThreadUse use = reader_->threadUse();
    const bool waits = pace.measured && mostlyWaited(pace.use, use, pace.reading);
    pace.measured = true;
    pace.use = use;
    pace.reading = {};
    return waits;
}

Opening ReadAhead::open(Directory& d, Pace& pace) {
    if (mostWorkers_ == workerCount_) return reader_->open(*d.handle_, d.failure_);
    const auto start = std::chrono::steady_clock::now();
    if (!pace.begun) pace = {reader_->threadUse(), {}, true};
    const Opening opening = reader_->open(*d.handle_, d.failure_);
    pace.reading += std::chrono::steady_clock::now() - start;
    return opening;
}

bool ReadAhead::read(Directory& d, Batch& batch, Pace& pace) {
    // A directory read in one batch, as most are, is sized as it is listed;
    // a wide one from its second batch on may be sized apart, where workers may help.
    batch.sizeApart_ = mostWorkers_ > 0 && d.batchesRead_++ > 0;
    bool more;
    if (mostWorkers_ == workerCount_) {
        more = reader_->read(*d.handle_, batch);
    } else {
        const auto start = std::chrono::steady_clock::now();
        if (!pace.begun) pace = {reader_->threadUse(), {}, true};
        more = reader_->read(*d.handle_, batch);
        pace.reading += std::chrono::steady_clock::now() - start;
    }
    // Its waits for the workers that help are no waits on the file system.
    sizeBatch(d, batch);
    return more;
}

// A narrow batch, or one with no worker to help, is sized at once. A wide
// one is offered to idle workers in chunks; its reader sizes chunks too, and
// waits only for those in other hands. The batch and the task stay on its
// reader's stack until every chunk is sized, and its descriptor pinned.
void ReadAhead::sizeBatch(Directory& d, Batch& batch) {
    const std::size_t total = batch.unsized_.size();
    if (total == 0) return;
    std::vector<Unsized> unreadable;
    if (total < sharedFrom || (workerCount_ == 0 && !anyWorker_.load(std::memory_order_relaxed))) {
        reader_->size(*d.handle_, batch, 0, total, unreadable);
    } else {
        Sizing task{d, batch, 0, 0, 0, {}};
        auto hold = acquire(lock_);
        startWorkers();
        sizing_.push_back(&task);
        if (idle_ > 0) work_.notify_all();
        try {
            while (sizeChunk(hold, task)) {
            }
        } catch (...) {
            // Gone from the stack, it must be in no other hand.
            std::erase(sizing_, &task);
            task.next = total;
            sized_.wait(hold, [&] { return sizedWhole(task); });
            throw;
        }
        sized_.wait(hold, [&] { return sizedWhole(task); });
        // A chunk that ran out of memory in a worker's hand was never sized.
        if (task.done < total) throw std::bad_alloc();
        unreadable = std::move(task.unreadable);
    }
    if (unreadable.empty()) return;
    for (Unsized& u : unreadable) batch.failures_.push_back({batch.unsized_[u.index], std::move(u.reason)});
    std::sort(batch.failures_.begin(), batch.failures_.end(),
              [](const Batch::Failure& a, const Batch::Failure& b) { return a.entry < b.entry; });
}

bool ReadAhead::sizeChunk(std::unique_lock<std::mutex>& hold, Sizing& task) {
    const std::size_t total = task.batch.unsized_.size();
    if (task.next >= total) return false;
    const std::size_t first = task.next;
    const std::size_t last = std::min(total, first + sizingChunk);
    task.next = last;
    task.inHand += last - first;
    if (last == total) std::erase(sizing_, &task);
    hold.unlock();
    std::vector<Unsized> unreadable;
    try {
        reader_->size(*task.directory.handle_, task.batch, first, last, unreadable);
        hold.lock();
        for (Unsized& u : unreadable) task.unreadable.push_back(std::move(u));
    } catch (...) {
        if (!hold.owns_lock()) hold.lock();
        task.inHand -= last - first;
        sized_.notify_all();
        throw;
    }
    task.inHand -= last - first;
    task.done += last - first;
    assert(invariantsHold());
    if (sizedWhole(task)) sized_.notify_all();
    return true;
}

// A worker that runs out of memory ends, and the walk ends the run when it
// next takes the lock: the directory the worker had in hand can no longer be
// listed whole, and the walk cannot finish without it.
void ReadAhead::work() {
    try {
        takeAndRead();
    } catch (const std::bad_alloc&) {
        const auto hold = acquire(lock_);
        outOfMemory_ = true;
        if (walkWaits_) progress_.notify_one();
    }
}

void ReadAhead::takeAndRead() {
    Pace pace;
    // Swapped with toFree_, so that its storage passes from thread to thread
    // and neither side allocates it again at every turn.
    std::vector<std::unique_ptr<Directory>> freeing;
    auto hold = acquire(lock_);
    for (;;) {
        ++idle_;
        work_.wait(hold, [this] { return quit_ || workWaits(); });
        --idle_;
        if (quit_) return;
        // A reader waits for these; a waiting directory only may be needed.
        if (!sizing_.empty()) {
            sizeChunk(hold, *sizing_.front());
            continue;
        }
        Directory& d = waiting_.earliest();
        take(d);
        const bool wakeNext = idle_ > 0 && workWaits();
        freeing.swap(toFree_);
        hold.unlock();
        if (wakeNext) work_.notify_one();
        freeing.clear();
        hold = readWhole(d, false, pace);
    }
}

std::unique_lock<std::mutex> ReadAhead::readWhole(Directory& d, bool walking, Pace& pace) {
    const Opening opening = open(d, pace);
    if (opening != Opening::listing) {
        auto hold = acquire(lock_);
        d.stage_ = stageOf(opening);
        if (walkWaits_) progress_.notify_one();
        return hold;
    }
    for (;;) {
        Batch batch;
        const bool more = read(d, batch, pace);
        // Once it is marked read the walk may let it go at any moment.
        if (!more) reader_->finish(*d.handle_);
        makeNodes(d, batch);
        batch.budgeted_ = batch.names_.capacity() + batch.entries_.capacity() * sizeof(Batch::Entry) +
                          batch.unsized_.capacity() * sizeof(std::size_t) +
                          batch.subdirectories_.size() * (sizeof(Directory) + handleBytes);
        const bool waits = mostlyWaits(pace);
        // Most directories are read in one batch: its place among those
        // published is made here, so that no reader waits for an allocation.
        std::vector<Batch> publishing;
        if (!batch.empty()) publishing.push_back(std::move(batch));
        auto hold = acquire(lock_);
        if (waits) addReader();
        if (!publishing.empty()) {
            // Published first, so that the nodes made waiting are held where the walk finds them.
            if (d.published_.empty())
                d.published_.swap(publishing);
            else
                d.published_.push_back(std::move(publishing.front()));
            held_ += d.published_.back().budgeted_;
            addWaiting(d.published_.back());
        }
        d.stage_ = more ? Stage::reading : Stage::read;
        if (!more) d.readWhole_.store(true, std::memory_order_release);
        if (walkWaits_) progress_.notify_one();
        if (!more || quit_) return hold;
        // A reader ahead of the walk waits for room; one the walk waits for goes on.
        if (!walking) room_.wait(hold, [&] { return quit_ || mayReadOn(d); });
        if (quit_) return hold;
    }
}

}  // namespace dirtot::readahead

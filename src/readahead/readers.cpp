// The readers' side of the read-ahead: adding workers while readers wait on
// the drive (growth.hpp decides when, workers.hpp starts them), the pace each
// reader keeps, the sizing of a batch (sizing.hpp shares it), and the reading
// of a directory whole.
#include "readahead/growth.hpp"
#include "readahead/readahead.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace dirtot::readahead {

namespace {

// What a handle holds beyond the node, whose size only its system knows: a
// name and a little more.
constexpr std::size_t handleBytes = 64;

}  // namespace

// Once quit no worker starts, so that stop joins every one.
void ReadAhead::grow(const Pace& pace) {
    if (quit_ || workers_.full() || processorsTakenNow()) return;
    // Only the walk has read so far, and this is its thread.
    if (!waiting_.kept()) waiting_.keepFrom(*root_);
    const std::size_t untaken = waiting_.size() > workers_.idle() ? waiting_.size() - workers_.idle() : 0;
    const auto reading = static_cast<unsigned>(workers_.running()) + 1;
    const std::size_t before = workers_.running();
    const unsigned added = workers_.add(readersToStart(reading, workers_.most() + 1, untaken, pace.nearlyAllTwice));
    // Only a thread beyond those of the start needs descriptors of its own.
    // It cannot read before it takes the lock this thread holds, so they are
    // there in time. A lock the reader takes here is taken under the
    // engine's, the one order in which the two may ever be held together.
    for (std::size_t k = before; k < before + added; ++k)
        if (k >= workers_.starting()) reader_->readerAdded();
    assert(invariantsHold());
}

// Processor time is asked of the system for the whole process, so at most
// once a window, however many readers end theirs.
bool ReadAhead::processorsTakenNow() {
    const auto now = std::chrono::steady_clock::now();
    if (now - processPace_.begun < paceWindow) return processPace_.taken;
    const std::chrono::nanoseconds used = reader_->processUse();
    processPace_ = {used, now, processorsTaken(used - processPace_.used, now - processPace_.begun, processors_)};
    return processPace_.taken;
}

// A thread's waits for work, for room or for the walk are no calls to the
// file system, so they do not count; nor does its first window, which holds
// the costs of its start. An untimed window lasts as long by the clock, and
// only tells whether the next one may wait, and so is timed.
bool ReadAhead::mostlyWaits(Pace& pace) {
    if (!workers_.mayGrow()) return false;
    std::chrono::steady_clock::time_point now;
    if (pace.untimed) {
        now = std::chrono::steady_clock::now();
        if (now - pace.untimedSince < paceWindow) return false;
    } else if (pace.reading < paceWindow) {
        return false;
    }
    const ThreadUse use = reader_->threadUse();
    const bool waits = !pace.untimed && pace.measured && mostlyWaited(pace.use, use, pace.reading);
    const bool nearlyAll = waits && nearlyAllWaited(pace.use, use, pace.reading);
    pace.nearlyAllTwice = nearlyAll && pace.nearlyAll;
    pace.nearlyAll = nearlyAll;
    if (pace.measured) driveWaits_.store(nearlyAll, std::memory_order_relaxed);
    const bool untimed = !mayHaveWaited(pace.use, use);
    if (untimed) pace.untimedSince = pace.untimed ? now : std::chrono::steady_clock::now();
    pace.untimed = untimed;
    pace.measured = true;
    pace.use = use;
    pace.reading = {};
    return waits;
}

template <class Call>
auto ReadAhead::timed(Pace& pace, Call call) -> decltype(call()) {
    if (!workers_.mayGrow() || pace.untimed) return call();
    const auto start = std::chrono::steady_clock::now();
    if (!pace.begun) pace = {.use = reader_->threadUse(), .begun = true};
    struct Count {
        Pace& pace;
        const std::chrono::steady_clock::time_point start;
        ~Count() { pace.reading += std::chrono::steady_clock::now() - start; }
    } count{pace, start};
    return call();
}

Opening ReadAhead::open(Directory& d, Pace& pace) {
    return timed(pace, [&] { return reader_->open(*d.handle_, d.failure_); });
}

bool ReadAhead::read(Directory& d, Batch& batch, Pace& pace) {
    // A directory read in one batch, as most are, is sized as it is listed;
    // a wide one from its second batch on may be sized apart, where workers
    // may help, and while readers wait on the drive any batch may.
    batch.sizeApart_ = workers_.most() > 0 && (d.batchesRead_++ > 0 || driveWaits_.load(std::memory_order_relaxed));
    const bool more = timed(pace, [&] { return reader_->read(*d.handle_, batch); });
    sizeBatch(d, batch, pace);
    return more;
}

// A batch that sizingChunk keeps whole, or one with no worker to help, is
// sized at once by its reader. Another is offered to idle workers in chunks;
// its reader sizes chunks too, and waits only for those in other hands. The
// batch and the task stay on its reader's stack until every chunk is sized,
// and its descriptor pinned.
void ReadAhead::sizeBatch(Directory& d, Batch& batch, Pace& pace) {
    const std::size_t total = batch.unsized_.size();
    if (total == 0) return;
    std::vector<Unsized> unreadable;
    const bool helped = workers_.starting() > 0 || workers_.anyStarted();
    const bool driveWaits = driveWaits_.load(std::memory_order_relaxed);
    std::unique_lock<std::mutex> hold;
    // How many are idle is known only under the lock, and matters only while the drive is slow.
    if (helped && driveWaits && total > 1) hold = acquire(lock_);
    const std::size_t chunk = helped ? sizingChunk(total, hold.owns_lock() ? workers_.idle() : 0, driveWaits) : 0;
    if (chunk == 0) {
        if (hold.owns_lock()) hold.unlock();
        timed(pace, [&] { reader_->size(*d.handle_, batch, 0, total, unreadable); });
    } else {
        Sizing task(*d.handle_, batch, chunk);
        if (!hold.owns_lock()) hold = acquire(lock_);
        workers_.startAtStart();
        sizing_.offer(task);
        if (workers_.idle() > 0) workers_.wakeAll();
        try {
            while (sizing_.sizeChunk(hold, task, *reader_)) {
            }
        } catch (...) {
            // Gone from the stack, it must be in no other hand.
            sizing_.withdraw(hold, task);
            throw;
        }
        sizing_.waitSized(hold, task);
        // A chunk that ran out of memory in a worker's hand was never sized.
        if (task.done < total) throw std::bad_alloc();
        unreadable = std::move(task.unreadable);
    }
    if (unreadable.empty()) return;
    for (Unsized& u : unreadable) batch.failures_.push_back({batch.unsized_[u.index], std::move(u.reason)});
    std::sort(batch.failures_.begin(), batch.failures_.end(),
              [](const Batch::Failure& a, const Batch::Failure& b) { return a.entry < b.entry; });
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
    platform::releaseThreadBlocks();
}

void ReadAhead::takeAndRead() {
    reader_->readerStarts();
    Pace pace;
    // Swapped with the worker's own list, so that neither side allocates its
    // storage again at every turn.
    std::vector<std::unique_ptr<Directory>> freeing;
    std::vector<std::unique_ptr<Directory>> freeingOthers;
    auto hold = acquire(lock_);
    const unsigned me = workersNumbered_++;
    assert(me < toFree_.size());
    for (;;) {
        workers_.waitForWork(hold, [this] { return workWaits(); });
        if (quit_) return;
        // A reader waits for these; a waiting directory only may be needed.
        if (sizing_.offered()) {
            sizing_.sizeChunk(hold, sizing_.oldest(), *reader_);
            continue;
        }
        Directory& d = waiting_.earliest();
        take(d);
        d.worker_ = me;
        const bool wakeNext = workers_.idle() > 0 && workWaits();
        freeing.swap(toFree_[me]);
        freeingOthers.swap(toFreeByAny_);
        hold.unlock();
        if (wakeNext) workers_.wakeOne();
        freeing.clear();
        freeingOthers.clear();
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
        Batches publishing;
        if (!batch.empty()) publishing.push_back(std::move(batch));
        auto hold = acquire(lock_);
        if (waits) grow(pace);
        if (!publishing.empty()) {
            // Published first, so that the nodes made waiting are held where the walk finds them.
            if (d.published_.empty())
                d.published_.swap(publishing);
            else
                d.published_.push_back(std::move(publishing.front()));
            budget_.hold(d.published_.back().budgeted_);
            addWaiting(d.published_.back());
        }
        d.stage_ = more ? Stage::reading : Stage::read;
        if (!more) d.readWhole_.store(true, std::memory_order_release);
        if (walkWaits_) progress_.notify_one();
        if (!more || quit_) return hold;
        // A reader ahead of the walk waits for room; one the walk waits for goes on.
        if (!walking) budget_.waitForRoom(hold, d.wanted_, [this] { return quit_; });
        if (quit_) return hold;
    }
}

}  // namespace dirtot::readahead

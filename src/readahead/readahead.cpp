// The walk's side of the read-ahead: the batches, the order of directories,
// the walk's listings and what it reads itself, and the end of a walk.
#include "readahead/readahead.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace dirtot::readahead {

namespace {

// How long the walk waits for another reader before it makes its call.
constexpr std::chrono::milliseconds waitStep{100};

// The walk takes the lock to pass on the nodes it let go at the latest once
// it holds this many, so that they are freed as it goes.
constexpr std::size_t finishedPassed = 64;

// The most nodes held for the worker that read them. A worker that takes no
// directory for a while, as where the walk reads the rest itself, would
// otherwise hold all it ever read.
constexpr std::size_t heldForWorker = 64;

}  // namespace

Directory::Directory(Directory* parent, std::uint32_t index, std::unique_ptr<DirectoryHandle> handle)
    : parent_(parent), depth_(parent == nullptr ? 0 : parent->depth_ + 1), index_(index),
      handle_(std::move(handle)) {}

void* Directory::operator new([[maybe_unused]] std::size_t size) {
    assert(size == sizeof(Directory));
    return platform::SharedBlocks<Directory>::take();
}

void Directory::operator delete(void* node) noexcept { platform::SharedBlocks<Directory>::give(node); }

bool DepthFirst::operator()(const Directory* a, const Directory* b) const {
    const Directory* x = a;
    const Directory* y = b;
    while (x->depth_ > y->depth_) x = x->parent_;
    while (y->depth_ > x->depth_) y = y->parent_;
    // One lies on the other's path from the root: the shallower comes first.
    if (x == y) return a->depth_ < b->depth_;
    while (x->parent_ != y->parent_) {
        x = x->parent_;
        y = y->parent_;
    }
    return x->index_ < y->index_;
}

ReadAhead::ReadAhead(std::unique_ptr<DirectoryReader> reader, std::unique_ptr<DirectoryHandle> root,
                     const ReaderPlan& plan, std::size_t budget, std::size_t ownPartial,
                     std::function<void()> waiting)
    : reader_(std::move(reader)), processors_(plan.processors), ownPartialLimit_(ownPartial),
      whileWaiting_(std::move(waiting)), root_(std::make_unique<Directory>(nullptr, 0, std::move(root))),
      workers_(plan.starting, plan.most, [this] { work(); }), budget_(budget), toFree_(plan.most) {
    if (workers_.starting() > 0) waiting_.keep();
    if (workers_.mayGrow()) processPace_ = {reader_->processUse(), std::chrono::steady_clock::now(), false};
    // The system opened the root; the walk reads it itself.
    root_->stage_ = Stage::reading;
    root_->walk_.ownReading = true;
}

ReadAhead::~ReadAhead() {
    stop();
    dismantle();
}

Enumeration* ReadAhead::root() { return root_.get(); }

Enumeration* ReadAhead::openEntry(Enumeration& listing) {
    auto& parent = static_cast<Directory&>(listing);
    Batch::Entry* entry = parent.walk_.last;
    if (entry == nullptr || !entry->child) return nullptr;
    Directory& d = *entry->child;
    // Most directories a reader has read whole before the walk comes to
    // them; the lock, which every reader takes after each read, would make
    // the walk wait for them all. What it let go is passed on in turn.
    if (d.readWhole_.load(std::memory_order_acquire) && finished_.size() < finishedPassed) {
        handOver(d, true);
        return &d;
    }
    auto hold = acquire(lock_);
    passFinished();
    if (outOfMemory_) throw std::bad_alloc();
    if (d.stage_ == Stage::waiting) {
        take(d);
        d.walk_.readHere = true;
        hold.unlock();
        const Opening opening = open(d, walkPace_);
        hold.lock();
        d.stage_ = stageOf(opening);
        d.walk_.ownReading = opening == Opening::listing;
    }
    while (d.stage_ == Stage::opening) helpOrWait(d, hold);
    switch (d.stage_) {
    case Stage::refused:
        hold.unlock();
        // Counted as a file, of the size its entry was given.
        parent.walk_.failure = std::move(d.failure_);
        letGo(*entry);
        return nullptr;
    case Stage::otherMount:
        d.walk_.allReady = true;
        return &d;
    default:
        if (!d.walk_.ownReading) handOver(d, false);
        return &d;
    }
}

std::optional<std::string_view> ReadAhead::nextEntry(Enumeration& listing) {
    auto& d = static_cast<Directory&>(listing);
    Directory::Cursor& c = d.walk_;
    if (!c.failure.empty()) c.failure.clear();
    if (c.next >= c.current.entries_.size() && !refill(d)) {
        c.last = nullptr;
        c.failure = std::move(c.brokenOff);
        return std::nullopt;
    }
    std::vector<Batch::Failure>& failures = c.current.failures_;
    if (c.nextFailure < failures.size() && failures[c.nextFailure].entry == c.next)
        c.failure = std::move(failures[c.nextFailure++].reason);
    Batch::Entry& entry = c.current.entries_[c.next++];
    c.last = &entry;
    return std::string_view(c.current.names_).substr(entry.nameStart, entry.nameLength);
}

std::uint64_t ReadAhead::fileSize(Enumeration& listing) {
    const Batch::Entry* entry = static_cast<Directory&>(listing).walk_.last;
    return entry != nullptr ? entry->size : 0;
}

std::optional<std::string_view> ReadAhead::readFailure(Enumeration& listing) {
    const std::string& failure = static_cast<Directory&>(listing).walk_.failure;
    if (failure.empty()) return std::nullopt;
    return failure;
}

// Its node is held by the entry of its parent that the walk yielded last.
void ReadAhead::closeDirectory(Enumeration* listing) {
    auto* d = static_cast<Directory*>(listing);
    if (d == nullptr) return;
    if (d->parent_ == nullptr) {
        stop();
        return;
    }
    reader_->leave(*d->handle_);
    letGo(*d->parent_->walk_.last);
}

// While the walk runs, a node is let go here and nowhere else: when the walk
// is done with it, or at once when it refuses listing. No other thread knows
// it by then, and every subdirectory of it has been let go already. Memory
// is freed fastest by the thread that made it: one that frees another's
// takes that thread's arena lock, and both then wait on it at each
// allocation. So a node the walk read itself, whose batches it made, is freed
// here; one a worker read goes back to that worker.
void ReadAhead::letGo(Batch::Entry& entry) {
    if (!workers_.anyStarted() || entry.child->walk_.readHere)
        entry.child.reset();
    else
        finished_.push_back(std::move(entry.child));
}

void ReadAhead::passFinished() {
    for (auto& node : finished_) {
        auto& held = toFree_[node->worker_];
        (held.size() < heldForWorker ? held : toFreeByAny_).push_back(std::move(node));
    }
    finished_.clear();
}

void ReadAhead::stop() {
    {
        const auto hold = acquire(lock_);
        quit_ = true;
    }
    workers_.wakeAll();
    budget_.wake();
    progress_.notify_all();
    workers_.join();
}

Stage ReadAhead::stageOf(Opening opening) {
    switch (opening) {
    case Opening::listing:
        return Stage::reading;
    case Opening::otherMount:
        return Stage::otherMount;
    case Opening::exhausted:
        exhausted_ = true;
        return Stage::refused;
    case Opening::refused:
    case Opening::failed:
        break;
    }
    return Stage::refused;
}

bool ReadAhead::exhausted() {
    const auto hold = acquire(lock_);
    return exhausted_;
}

void ReadAhead::take(Directory& d) {
    waiting_.take(d);
    d.stage_ = Stage::opening;
    assert(invariantsHold());
}

bool ReadAhead::invariantsHold() const { return workers_.holds() && waiting_.holds() && sizing_.holds(); }

void ReadAhead::makeNodes(Directory& d, Batch& batch) {
    for (Batch::Subdirectory& sub : batch.subdirectories_) {
        sub.handle->parent_ = d.handle_.get();
        batch.entries_[sub.entry].child = std::make_unique<Directory>(&d, d.made_++, std::move(sub.handle));
    }
}

void ReadAhead::addWaiting(Batch& batch) {
    const std::size_t added = batch.subdirectories_.size();
    waiting_.add(batch);
    batch.subdirectories_.clear();
    if (waiting_.size() >= 2) workers_.startAtStart();
    assert(invariantsHold());
    // One idle worker is woken here; each that takes a directory wakes the
    // next while more wait, once it has let go of the lock. Woken under the
    // lock, every one would at once wait for it, and the thread that wakes
    // them would hold it the longer.
    if (added > 0 && workers_.idle() > 0) workers_.wakeOne();
}

void ReadAhead::readOwn(Directory& d, Batch& batch) {
    Directory::Cursor& c = d.walk_;
    const bool more = read(d, batch, walkPace_);
    if (!more) reader_->finish(*d.handle_);
    makeNodes(d, batch);
    const bool waits = mostlyWaits(walkPace_);
    if (!batch.subdirectories_.empty() || !more || waits) {
        const auto hold = acquire(lock_);
        addWaiting(batch);
        if (!more) d.stage_ = Stage::read;
        if (waits) grow(walkPace_);
    }
    if (!more) {
        c.ownReading = false;
        c.allReady = true;
        if (c.inPart) std::erase(ownPartial_, &d);
        c.inPart = false;
        return;
    }
    if (c.inPart) return;
    // Each directory read in part holds what its reader needs to go on, a
    // descriptor on some systems; past the limit the shallowest is read to its end.
    c.inPart = true;
    ownPartial_.push_back(&d);
    while (ownPartial_.size() > ownPartialLimit_) {
        Directory& shallowest = *ownPartial_.front();
        while (shallowest.walk_.ownReading) readOwn(shallowest, shallowest.walk_.ready.emplace_back());
    }
}

bool ReadAhead::refill(Directory& d) {
    Directory::Cursor& c = d.walk_;
    for (;;) {
        if (c.readyNext < c.ready.size()) {
            c.current = std::move(c.ready[c.readyNext++]);
            if (c.readyNext == c.ready.size()) {
                c.ready.clear();
                c.readyNext = 0;
            }
        } else if (c.ownReading) {
            // Read where it is walked: most directories are one batch, and
            // need no place among those ready.
            c.current = Batch();
            readOwn(d, c.current);
        } else {
            if (c.allReady) return false;
            auto hold = acquire(lock_);
            passFinished();
            if (outOfMemory_) throw std::bad_alloc();
            for (;;) {
                handOver(d, false);
                if (c.readyNext < c.ready.size() || c.allReady) break;
                helpOrWait(d, hold);
            }
            continue;
        }
        c.next = 0;
        c.nextFailure = 0;
        if (!c.current.brokenOff_.empty()) c.brokenOff = std::move(c.current.brokenOff_);
        if (!c.current.empty()) return true;
    }
}

// Another reader has `d` in hand: the walk reads what waits meanwhile, and
// waits only when nothing does.
void ReadAhead::helpOrWait(Directory& d, std::unique_lock<std::mutex>& hold) {
    if (outOfMemory_) throw std::bad_alloc();
    if (!d.wanted_) {
        d.wanted_ = true;
        // Its reader may wait for room in the budget, which it no longer
        // needs; idle workers have nothing to gain from being woken.
        budget_.wake();
    }
    if (!waiting_.empty()) {
        Directory& other = waiting_.earliest();
        take(other);
        other.walk_.readHere = true;
        hold.unlock();
        hold = readWhole(other, true, walkPace_);
    } else if (!whileWaiting_) {
        walkWaits_ = true;
        progress_.wait(hold);
        walkWaits_ = false;
    } else {
        // A slow directory must not hold up what the walk does meanwhile.
        walkWaits_ = true;
        const bool woken = progress_.wait_for(hold, waitStep) == std::cv_status::no_timeout;
        walkWaits_ = false;
        if (woken) return;
        hold.unlock();
        whileWaiting_();
        hold.lock();
    }
}

void ReadAhead::handOver(Directory& d, bool whole) {
    std::size_t bytes = 0;
    for (const Batch& batch : d.published_) bytes += batch.budgeted_;
    // The walk hands over only once it has taken every batch handed over
    // before, so the batches are taken whole and the walk allocates nothing for them.
    d.walk_.ready.swap(d.published_);
    d.walk_.allReady = whole || d.stage_ == Stage::read;
    giveBack(bytes, !whole);
}

// A reader checks the budget under the lock before it waits; so the wake is
// given under the lock, and none is lost between its check and its wait.
void ReadAhead::giveBack(std::size_t bytes, bool locked) {
    if (!budget_.giveBack(bytes)) return;
    std::unique_lock<std::mutex> hold;
    if (!locked) hold = acquire(lock_);
    workers_.wakeAll();
    budget_.wake();
}


void ReadAhead::dismantle() {
    waiting_.clear();
    // Those the walk was done with hold no node of their own.
    toFree_.clear();
    toFreeByAny_.clear();
    finished_.clear();
    // Every other node, each before its subdirectories; let go in the reverse
    // order, so that a handle never outlives its parent's.
    std::vector<std::unique_ptr<Directory>> nodes;
    nodes.push_back(std::move(root_));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Directory& d = *nodes[i];
        const auto collect = [&nodes](Batch& batch) {
            for (Batch::Entry& entry : batch.entries_)
                if (entry.child) nodes.push_back(std::move(entry.child));
        };
        for (Batch& batch : d.published_) collect(batch);
        for (std::size_t b = d.walk_.readyNext; b < d.walk_.ready.size(); ++b) collect(d.walk_.ready[b]);
        collect(d.walk_.current);
    }
    while (!nodes.empty()) nodes.pop_back();
}

}  // namespace dirtot::readahead

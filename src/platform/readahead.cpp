#include "platform/readahead.hpp"

#include <iterator>
#include <system_error>
#include <utility>

namespace dirtot::platform {

void Batch::addHidden(std::string_view name) {
    entries_.push_back({names_.size(), name.size(), 0, nullptr, false});
    names_.append(name);
}

void Batch::addFile(std::string_view name, std::uint64_t size) {
    entries_.push_back({names_.size(), name.size(), size, nullptr, false});
    names_.append(name);
}

void Batch::addDirectory(std::string_view name, std::unique_ptr<DirectoryHandle> handle,
                         std::uint64_t refusedSize) {
    entries_.push_back({names_.size(), name.size(), refusedSize, nullptr, true});
    names_.append(name);
    handles_.push_back(std::move(handle));
}

std::size_t Batch::bytes() const {
    return names_.size() + entries_.size() * sizeof(Entry) + handles_.size() * sizeof(Directory);
}

ReadAhead::ReadAhead(DirectoryReader& reader, unsigned workers, std::size_t budget)
    : reader_(reader), workerCount_(workers), budget_(budget) {}

ReadAhead::~ReadAhead() { stop(); }

Enumeration* ReadAhead::openRoot(std::unique_ptr<DirectoryHandle> handle) {
    const auto hold = acquire(lock_);
    auto& root = nodes_.emplace_back(std::make_unique<Directory>());
    root->handle_ = std::move(handle);
    root->self_ = std::prev(nodes_.end());
    root->opening_ = Opening::listing;
    return root.get();
}

Enumeration* ReadAhead::openEntry(Enumeration& listing) {
    auto& parent = static_cast<Directory&>(listing);
    Batch::Entry* entry = parent.last_;
    if (entry == nullptr || entry->child == nullptr) return nullptr;
    Directory& d = *entry->child;
    std::vector<std::unique_ptr<Directory>> gone;
    auto hold = acquire(lock_);
    gone = bury();
    const bool mine = d.stage_ == Directory::Stage::waiting;
    if (mine) take(d);
    // The walk is here now: nothing placed after this point precedes it any more.
    if (d.placed_) {
        order_.erase(d.place_);
        d.placed_ = false;
    }
    if (mine) {
        hold.unlock();
        hold = readWhole(d, true);
    }
    while (!d.opening_) helpOrWait(d, hold);
    switch (*d.opening_) {
    case Opening::refused: {
        // Counted as a file, of the size its entry was given.
        entry->child = nullptr;
        gone.push_back(forget(&d));
        return nullptr;
    }
    case Opening::otherMount:
        d.ended_ = true;
        return &d;
    case Opening::listing:
        break;
    }
    claim(d);
    return &d;
}

std::optional<std::string_view> ReadAhead::nextEntry(Enumeration& listing) {
    auto& d = static_cast<Directory&>(listing);
    if (d.ended_) return std::nullopt;
    if (d.next_ >= d.current_.entries_.size() && !refill(d)) {
        d.ended_ = true;
        d.last_ = nullptr;
        return std::nullopt;
    }
    Batch::Entry& entry = d.current_.entries_[d.next_++];
    d.last_ = &entry;
    return std::string_view(d.current_.names_).substr(entry.nameStart, entry.nameLength);
}

std::uint64_t ReadAhead::fileSize(Enumeration& listing) {
    const Batch::Entry* entry = static_cast<Directory&>(listing).last_;
    return entry != nullptr ? entry->size : 0;
}

// A directory the walk is done with is let go at its next step under the
// lock, or now when it is the root, so that closing costs no step of its own.
void ReadAhead::closeDirectory(Enumeration* listing) {
    if (listing == nullptr) return;
    auto* d = static_cast<Directory*>(listing);
    closed_.push_back(d);
    if (d->parent_ != nullptr) return;
    std::vector<std::unique_ptr<Directory>> gone;
    const auto hold = acquire(lock_);
    gone = bury();
}

bool ReadAhead::readWaiting(std::size_t position) {
    auto hold = acquire(lock_);
    if (waiting_.empty()) return false;
    Directory& d = **std::next(waiting_.begin(), static_cast<long>(position % waiting_.size()));
    take(d);
    hold.unlock();
    readWhole(d, true);
    return true;
}

void ReadAhead::stop() {
    {
        const auto hold = acquire(lock_);
        quit_ = true;
    }
    work_.notify_all();
    progress_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

void ReadAhead::startWorkers() {
    started_ = true;
    workers_.reserve(workerCount_);
    // A thread the system will not give is one reader fewer.
    try {
        for (unsigned i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
}

void ReadAhead::work() {
    auto hold = acquire(lock_);
    for (;;) {
        ++idle_;
        work_.wait(hold, [this] { return quit_ || (!waiting_.empty() && held_ < budget_); });
        --idle_;
        if (quit_) return;
        Directory& d = *waiting_.front();
        take(d);
        // Letting go of what the walk closed costs locks and frees of memory
        // from other threads, which would slow the one thread all others wait for.
        std::vector<std::unique_ptr<Directory>> gone = std::move(graveyard_);
        graveyard_.clear();
        hold.unlock();
        gone.clear();
        hold = readWhole(d, false);
    }
}

std::unique_lock<std::mutex> ReadAhead::readWhole(Directory& d, bool walking) {
    const Opening opening = d.opening_ ? *d.opening_ : reader_.open(d);
    if (opening != Opening::listing) {
        auto hold = acquire(lock_);
        d.opening_ = opening;
        d.stage_ = Directory::Stage::read;
        if (walkWaits_) progress_.notify_one();
        return hold;
    }
    for (;;) {
        Fresh fresh;
        const bool more = reader_.read(d, fresh.batch);
        // Once it is marked read the walk may close it at any moment.
        if (!more) reader_.finish(d);
        prepare(d, fresh);
        auto hold = acquire(lock_);
        d.opening_ = opening;
        if (!fresh.batch.empty()) publish(d, fresh);
        if (!more) d.stage_ = Directory::Stage::read;
        if (walkWaits_) progress_.notify_one();
        if (!more || quit_) return hold;
        // A reader ahead of the walk waits for room; one the walk waits for goes on.
        if (!walking) work_.wait(hold, [&] { return quit_ || held_ < budget_ || d.wanted_; });
        if (quit_) return hold;
    }
}

void ReadAhead::want(Directory& d) {
    if (d.wanted_) return;
    d.wanted_ = true;
    // Its reader may wait for room in the budget, which it no longer needs.
    work_.notify_all();
}

void ReadAhead::take(Directory& d) {
    if (d.isWaiting_) {
        waiting_.erase(d.waitingPlace_);
        d.isWaiting_ = false;
    }
    d.stage_ = Directory::Stage::reading;
    d.after_ = d.placed_ ? std::next(d.place_) : order_.begin();
}

// The nodes of its subdirectories are made outside the lock, in lists of
// their own that publish splices in.
void ReadAhead::prepare(Directory& d, Fresh& fresh) {
    std::size_t handle = 0;
    for (Batch::Entry& entry : fresh.batch.entries_) {
        if (!entry.directory) continue;
        auto& child = fresh.nodes.emplace_back(std::make_unique<Directory>());
        child->parent_ = &d;
        child->handle_ = std::move(fresh.batch.handles_[handle++]);
        child->self_ = std::prev(fresh.nodes.end());
        child->place_ = fresh.order.insert(fresh.order.end(), child.get());
        child->placed_ = true;
        child->waitingPlace_ = fresh.waiting.insert(fresh.waiting.end(), child.get());
        child->isWaiting_ = true;
        entry.child = child.get();
    }
    fresh.batch.handles_.clear();
}

// Its subdirectories follow what is known of its subtree so far and precede
// whatever came after it; among the waiting ones they go before the first
// that lies at or after that point.
void ReadAhead::publish(Directory& d, Fresh& fresh) {
    const std::size_t added = fresh.waiting.size();
    if (added != 0) {
        auto before = d.after_;
        while (before != order_.end() && !(*before)->isWaiting_) ++before;
        waiting_.splice(before == order_.end() ? waiting_.end() : (*before)->waitingPlace_, fresh.waiting);
        order_.splice(d.after_, fresh.order);
        nodes_.splice(nodes_.end(), fresh.nodes);
    }
    held_ += fresh.batch.bytes();
    d.batches_.push_back(std::move(fresh.batch));
    if (!started_ && workerCount_ > 0 && waiting_.size() >= 2) startWorkers();
    // Each idle worker woken has a directory to take.
    for (std::size_t woken = 0; woken < added && woken < idle_; ++woken) work_.notify_one();
}

// Batches handed over earlier are walked without taking the lock; a listing
// whose last batch has been handed over ends without it too.
bool ReadAhead::refill(Directory& d) {
    if (d.readyNext_ == d.ready_.size()) {
        if (d.complete_) return false;
        d.ready_.clear();
        d.readyNext_ = 0;
        std::vector<std::unique_ptr<Directory>> gone;
        auto hold = acquire(lock_);
        gone = bury();
        if (!lockedRefill(d, hold)) return false;
    }
    d.current_ = std::move(d.ready_[d.readyNext_++]);
    d.next_ = 0;
    return true;
}

void ReadAhead::claim(Directory& d) {
    if (d.batches_.empty() && d.stage_ != Directory::Stage::read) return;
    const bool above = held_ >= budget_ / 2;
    for (Batch& batch : d.batches_) {
        held_ -= batch.bytes();
        d.ready_.push_back(std::move(batch));
    }
    d.batches_.clear();
    d.complete_ = d.stage_ == Directory::Stage::read;
    if (above && held_ < budget_ / 2) work_.notify_all();
}

std::vector<std::unique_ptr<Directory>> ReadAhead::bury() {
    std::vector<std::unique_ptr<Directory>> gone;
    for (Directory* d : closed_) (workers_.empty() ? gone : graveyard_).push_back(forget(d));
    closed_.clear();
    return gone;
}

bool ReadAhead::lockedRefill(Directory& d, std::unique_lock<std::mutex>& hold) {
    for (;;) {
        claim(d);
        if (d.readyNext_ != d.ready_.size()) return true;
        if (d.stage_ == Directory::Stage::read) return false;
        if (d.stage_ == Directory::Stage::waiting) {
            take(d);
            hold.unlock();
            hold = readWhole(d, true);
            continue;
        }
        helpOrWait(d, hold);
    }
}

// A reader has `d` in hand: the walk reads what waits meanwhile, and waits
// only when nothing does.
void ReadAhead::helpOrWait(Directory& d, std::unique_lock<std::mutex>& hold) {
    want(d);
    if (!waiting_.empty()) {
        Directory& other = *waiting_.front();
        take(other);
        hold.unlock();
        hold = readWhole(other, true);
    } else {
        walkWaits_ = true;
        progress_.wait(hold);
        walkWaits_ = false;
    }
}

std::unique_ptr<Directory> ReadAhead::forget(Directory* d) {
    auto gone = std::move(*d->self_);
    nodes_.erase(d->self_);
    return gone;
}

}  // namespace dirtot::platform

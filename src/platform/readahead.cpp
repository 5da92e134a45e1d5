#include "platform/readahead.hpp"

#include <iterator>
#include <system_error>

namespace dirtot::platform {

void Batch::addHidden(std::string_view name) {
    entries_.push_back({names_.size(), name.size(), 0, nullptr, false});
    names_.append(name);
}

void Batch::addFile(std::string_view name, std::uint64_t size) {
    entries_.push_back({names_.size(), name.size(), size, nullptr, false});
    names_.append(name);
}

void Batch::addDirectory(std::string_view name, std::unique_ptr<DirectoryHandle> handle) {
    entries_.push_back({names_.size(), name.size(), 0, nullptr, true});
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
    const std::lock_guard hold(lock_);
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
    std::unique_lock hold(lock_);
    const bool mine = d.stage_ == Directory::Stage::waiting;
    if (mine) take(d);
    // The walk is here now: nothing placed after this point precedes it any more.
    if (d.placed_) {
        order_.erase(d.place_);
        d.placed_ = false;
    }
    if (mine) {
        hold.unlock();
        readWhole(d, true);
        hold.lock();
    }
    while (!d.opening_) {
        d.wanted_ = true;
        if (!waiting_.empty()) {
            Directory& other = *waiting_.front();
            take(other);
            hold.unlock();
            readWhole(other, true);
            hold.lock();
        } else {
            progress_.wait(hold);
        }
    }
    switch (*d.opening_) {
    case Opening::refused:
        // Counted as a file; a directory entry has no bytes of its own.
        entry->child = nullptr;
        forget(&d);
        return nullptr;
    case Opening::otherMount:
        d.ended_ = true;
        return &d;
    case Opening::listing:
        break;
    }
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

void ReadAhead::closeDirectory(Enumeration* listing) {
    if (listing == nullptr) return;
    const std::lock_guard hold(lock_);
    forget(static_cast<Directory*>(listing));
}

bool ReadAhead::readWaiting(std::size_t position) {
    std::unique_lock hold(lock_);
    if (waiting_.empty()) return false;
    Directory& d = **std::next(waiting_.begin(), static_cast<long>(position % waiting_.size()));
    take(d);
    hold.unlock();
    readWhole(d, true);
    return true;
}

void ReadAhead::stop() {
    {
        const std::lock_guard hold(lock_);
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
    std::unique_lock hold(lock_);
    for (;;) {
        work_.wait(hold, [this] { return quit_ || (!waiting_.empty() && held_ < budget_); });
        if (quit_) return;
        Directory& d = *waiting_.front();
        take(d);
        hold.unlock();
        readWhole(d, false);
        hold.lock();
    }
}

void ReadAhead::readWhole(Directory& d, bool walking) {
    const Opening opening = d.opening_ ? *d.opening_ : reader_.open(d);
    std::unique_lock hold(lock_);
    d.opening_ = opening;
    if (opening != Opening::listing) {
        d.stage_ = Directory::Stage::read;
        progress_.notify_all();
        return;
    }
    for (;;) {
        hold.unlock();
        Batch batch;
        const bool more = reader_.read(d, batch);
        // Once it is marked read the walk may close it at any moment.
        if (!more) reader_.finish(d);
        hold.lock();
        if (!batch.empty()) publish(d, std::move(batch));
        if (!more) d.stage_ = Directory::Stage::read;
        progress_.notify_all();
        if (!more || quit_) return;
        // A reader ahead of the walk waits for room; one the walk waits for goes on.
        if (!walking) work_.wait(hold, [&] { return quit_ || held_ < budget_ || d.wanted_; });
        if (quit_) return;
    }
}

void ReadAhead::take(Directory& d) {
    if (d.isWaiting_) {
        waiting_.erase(d.waitingPlace_);
        d.isWaiting_ = false;
    }
    d.stage_ = Directory::Stage::reading;
    d.after_ = d.placed_ ? std::next(d.place_) : order_.begin();
}

void ReadAhead::publish(Directory& d, Batch&& batch) {
    place(d, batch);
    held_ += batch.bytes();
    d.batches_.push_back(std::move(batch));
}

// Its subdirectories follow what is known of its subtree so far and precede
// whatever came after it; among the waiting ones they go before the first
// that lies at or after that point.
void ReadAhead::place(Directory& d, Batch& batch) {
    if (batch.handles_.empty()) return;
    auto before = d.after_;
    while (before != order_.end() && !(*before)->isWaiting_) ++before;
    const auto waitingBefore = before == order_.end() ? waiting_.end() : (*before)->waitingPlace_;
    std::size_t handle = 0;
    for (Batch::Entry& entry : batch.entries_) {
        if (!entry.directory) continue;
        auto& child = nodes_.emplace_back(std::make_unique<Directory>());
        child->parent_ = &d;
        child->handle_ = std::move(batch.handles_[handle++]);
        child->self_ = std::prev(nodes_.end());
        child->place_ = order_.insert(d.after_, child.get());
        child->placed_ = true;
        child->waitingPlace_ = waiting_.insert(waitingBefore, child.get());
        child->isWaiting_ = true;
        entry.child = child.get();
    }
    batch.handles_.clear();
    if (!started_ && workerCount_ > 0 && waiting_.size() >= 2) startWorkers();
    work_.notify_all();
}

bool ReadAhead::refill(Directory& d) {
    std::unique_lock hold(lock_);
    for (;;) {
        if (!d.batches_.empty()) {
            held_ -= d.batches_.front().bytes();
            d.current_ = std::move(d.batches_.front());
            d.batches_.pop_front();
            d.next_ = 0;
            work_.notify_all();
            return true;
        }
        if (d.stage_ == Directory::Stage::read) return false;
        if (d.stage_ == Directory::Stage::waiting) {
            take(d);
            hold.unlock();
            readWhole(d, true);
            hold.lock();
            continue;
        }
        // A reader has it in hand: the walk reads what waits meanwhile, and
        // waits only when nothing does.
        d.wanted_ = true;
        work_.notify_all();
        if (!waiting_.empty()) {
            Directory& other = *waiting_.front();
            take(other);
            hold.unlock();
            readWhole(other, true);
            hold.lock();
        } else {
            progress_.wait(hold);
        }
    }
}

void ReadAhead::forget(Directory* d) { nodes_.erase(d->self_); }

}  // namespace dirtot::platform

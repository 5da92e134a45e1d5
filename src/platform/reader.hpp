// What each system supplies to read a tree: a DirectoryReader that opens a
// directory relative to its parent and reads its entries in batches. The
// read-ahead (src/readahead/) is the one user of it, on the walk's thread and
// on worker threads alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocks.hpp"

namespace dirtot::readahead {
class Directory;
class ReadAhead;
class WaitingSet;
}  // namespace dirtot::readahead

namespace dirtot::platform {

// What a system keeps to reach one directory of the tree. Each reader
// derives its own; the read-ahead links it to its parent's.
class DirectoryHandle {
public:
    virtual ~DirectoryHandle() = default;
    // The handle of the directory that listed this one; null for the root.
    DirectoryHandle* parent() const { return parent_; }

private:
    friend class readahead::ReadAhead;
    DirectoryHandle* parent_ = nullptr;
};

// Entries of one directory in the order the system gave them.
class Batch {
public:
    Batch();
    ~Batch();
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) noexcept;

    // Whether the walk passes over a name without sizing or entering it: an empty one, or one that begins with a dot.
    static bool skipped(std::string_view name) { return name.empty() || name.front() == '.'; }

    // A name the walk passes over; the reader neither sizes nor opens it.
    void addSkipped(std::string_view name);
    // A file, or anything else the walk counts as one, of `size` bytes.
    void addFile(std::string_view name, std::uint64_t size);
    // A file, or anything else the walk counts as one, whose size could not be read for `reason`: counted as 0 bytes, and reported.
    void addUnreadable(std::string_view name, std::string reason);
    // Whether the reader may give the sizes of files later, through
    // DirectoryReader::size, so that several threads share the sizing of a
    // wide directory; otherwise it sizes them as it lists them.
    bool sizesApart() const { return sizeApart_; }
    // A file whose size the reader gives later through DirectoryReader::size.
    void addUnsized(std::string_view name);
    // How many entries wait for their size.
    std::size_t unsizedCount() const { return unsized_.size(); }
    // The name of the `k`th entry that waits for its size.
    std::string_view unsizedName(std::size_t k) const;
    // Gives the `k`th entry that waits for its size its size; each entry from one thread only.
    void setSize(std::size_t k, std::uint64_t size);
    // The listing broke off for `reason` after the entries added so far; it is
    // the last batch, and the walk reports the directory as read in part.
    void breakOff(std::string reason);
    // A subdirectory, with what the reader needs to open it later, and the size it counts with should it refuse listing.
    void addDirectory(std::string_view name, std::unique_ptr<DirectoryHandle> handle, std::uint64_t refusedSize);
    // Makes room for about `entries` entries and `nameBytes` bytes of names, so that adding them does not grow it step by step.
    void reserve(std::size_t entries, std::size_t nameBytes);
    // Whether it holds no entry at all.
    bool empty() const { return entries_.empty(); }

private:
    friend class readahead::ReadAhead;
    friend class readahead::Directory;
    friend class readahead::WaitingSet;
    struct Entry {
        std::size_t nameStart = 0;
        std::size_t nameLength = 0;
        std::uint64_t size = 0;
        // A subdirectory's node, held here until the walk is done with it.
        std::unique_ptr<readahead::Directory> child;
    };
    // Made on the reader's thread and let go on the walk's or a worker's; their memory is shared by all (blocks.hpp).
    SharedString names_;
    std::vector<Entry, SharedAllocator<Entry>> entries_;
    // The subdirectories' entries and handles as the reader gave them, in
    // order, until they become nodes; let go on another thread too.
    struct Subdirectory {
        std::size_t entry;
        std::unique_ptr<DirectoryHandle> handle;
    };
    std::vector<Subdirectory, SharedAllocator<Subdirectory>> subdirectories_;
    // Why entries could not be read, in the order of the entries.
    struct Failure {
        std::size_t entry;
        std::string reason;
    };
    std::vector<Failure> failures_;
    std::string brokenOff_;  // why the listing ended here, if it broke off
    // The entries that wait for their size, in order.
    std::vector<std::size_t> unsized_;
    bool sizeApart_ = false;
    // Bytes counted against the read-ahead's budget while it waits for the walk.
    std::size_t budgeted_ = 0;
};

// How opening a directory ended: listed; refused (no permission, or gone or
// replaced since its parent was read), so the walk counts it as a file;
// another mount, listed as empty; failed for another reason, such as an I/O
// error, counted as a file and reported; or not opened for want of a resource
// the system ran out of, which leaves the report incomplete.
enum class Opening { listing, refused, otherMount, failed, exhausted };

// What a thread has used of the processor so far, and how often it gave the
// processor up: blocked, as on a request to a drive, or preempted.
struct ThreadUse {
    std::chrono::nanoseconds processor{0};
    std::uint64_t blocked = 0;
    std::uint64_t preempted = 0;
    bool switchesCounted = true;  // false where the system does not count them
};

// An entry that waits for its size, by its place among them, whose size
// could not be read for a reason other than a refusal.
struct Unsized {
    std::size_t index;
    std::string reason;
};

// How one system opens and reads directories. Calls for different directories
// come from several threads at once; one directory is read by one thread at a
// time, from open to finish.
class DirectoryReader {
public:
    virtual ~DirectoryReader() = default;
    // Opens the directory of `handle` (the root is open already) relative to its parent; `reason` says why when it failed.
    virtual Opening open(DirectoryHandle& handle, std::string& reason) = 0;
    // Appends the next entries of the open directory to `batch`; false once its listing has ended.
    virtual bool read(DirectoryHandle& handle, Batch& batch) = 0;
    // Sizes the entries of `batch` that wait for their size from `first` to
    // before `last`, while the directory is being read; one whose size cannot
    // be had is sized 0 and, unless it refused or vanished, added to
    // `unreadable`. Threads may size different entries of one batch at once.
    virtual void size(DirectoryHandle& handle, Batch& batch, std::size_t first, std::size_t last,
                      std::vector<Unsized>& unreadable) = 0;
    // The listing has ended; what its subdirectories need to be opened stays in the handle.
    virtual void finish(DirectoryHandle& handle) = 0;
    // The walk is done with the directory and goes on in its parent; its handle goes next.
    virtual void leave(DirectoryHandle& handle) = 0;
    // What the calling thread has used so far.
    virtual ThreadUse threadUse() = 0;
    // The processor time the whole process, every thread of it, has used so far.
    virtual std::chrono::nanoseconds processUse() = 0;
    // The read-ahead's plan, before anything is read: `starting` threads read
    // beside the walk's own from the start. Returns how many directories the
    // walk may read in part at once, each holding what the reader needs to go on.
    virtual std::size_t planned(unsigned starting) = 0;
    // One more thread reads from now on, beyond those the plan started with; called under the read-ahead's lock.
    virtual void readerAdded() = 0;
    // Called once on each thread that reads beside the walk, as it starts, before it reads.
    virtual void readerStarts() = 0;

    // Why the drive of the tree stopped answering, once a reader found that it did; nothing while it answers. Any thread.
    std::optional<std::string_view> driveLost() const {
        if (lossState_.load(std::memory_order_acquire) != written) return std::nullopt;
        return lossReason_;
    }

protected:
    // Notes that the drive stopped answering, for `reason`; the first note stands. Any thread.
    void noteDriveLost(std::string reason);

private:
    // The reason is written once, by the thread that moves the state from
    // none to writing, and read only after the state says written; so no
    // reader of it waits for a lock, and the walk may ask after every entry.
    enum : int { none, writing, written };
    std::atomic<int> lossState_ = none;
    std::string lossReason_;
};

// Bytes of entries read ahead and not yet handed to the walk beyond which no
// reader starts on another directory; readers stopped by it start again once
// half of it is free, so that they are not woken for every batch walked.
inline constexpr std::size_t readAheadBudget = 1 << 20;

// What a system knows of the threads that may read a tree, from which the
// read-ahead plans how many do.
struct ReaderRoom {
    unsigned processors = 1;  // the processors the process may run on
    // The most threads beside the walk's own that the system's resources
    // (descriptors, memory) leave room for, and of them, those that may start
    // before any is known to be needed.
    unsigned workersAllowed = 0;
    unsigned workersAtStart = 0;
    // The readers the user asked for (DIRTOT_READERS), the walk's own among them; nothing when unset.
    std::optional<unsigned> readersSet;
};

// What a system gives for one walk: its reader, the root's handle with the
// root open, what it knows of the threads that may read it, the
// read-ahead's budget, and the system's wording for an opening that ended
// exhausted.
struct Tree {
    std::unique_ptr<DirectoryReader> reader;
    std::unique_ptr<DirectoryHandle> root;
    ReaderRoom room;
    std::size_t budget = readAheadBudget;
    std::string exhaustedReason;
};

}  // namespace dirtot::platform

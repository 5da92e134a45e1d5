// Listings read ahead of the walk by worker threads and served to it in its
// own order, each exactly as reading the directory at that moment gives it.
// The walk stays one thread that meets every listing where a serial walk
// would; only the reading of a directory differs between systems, and a
// DirectoryReader gives it. Readers take the earliest waiting directory in
// depth-first order, so the read-ahead is a window just ahead of the walk;
// what they hold is bounded by a byte budget.
//
// The walk this serves neither sizes nor enters a name that is empty or
// begins with a dot, and opens every other directory it meets, in order: such
// names are listed without being looked at, and every other directory is
// read ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace dirtot::platform {

// Bytes of entries read ahead and not yet handed to the walk beyond which no
// reader starts on another directory; readers stopped by it start again once
// half of it is free, so that they are not woken for every batch walked.
inline constexpr std::size_t readAheadBudget = 1 << 20;

// Takes `lock`, trying for a moment before sleeping: it is held only for a
// few steps at a time, and a thread put to sleep and woken costs far more.
inline std::unique_lock<std::mutex> acquire(std::mutex& lock) {
    for (int attempt = 0; attempt < 1000; ++attempt)
        if (lock.try_lock()) return std::unique_lock(lock, std::adopt_lock);
    return std::unique_lock(lock);
}

// What a system keeps to reach one directory again. Each reader derives its own.
class DirectoryHandle {
public:
    virtual ~DirectoryHandle() = default;
};

class Directory;

// Entries of one directory in the order the system gave them.
class Batch {
public:
    // A name the walk will not look at: empty, or beginning with a dot.
    void addHidden(std::string_view name);
    // A file, or anything else the walk counts as one, of `size` bytes.
    void addFile(std::string_view name, std::uint64_t size);
    // A subdirectory, with what the reader needs to open it later, and the
    // size it counts with as a file should it refuse listing.
    void addDirectory(std::string_view name, std::unique_ptr<DirectoryHandle> handle,
                      std::uint64_t refusedSize);
    bool empty() const { return entries_.empty(); }

private:
    friend class ReadAhead;
    friend class Directory;
    struct Entry {
        std::size_t nameStart = 0;
        std::size_t nameLength = 0;
        std::uint64_t size = 0;
        Directory* child = nullptr;  // a subdirectory's, until the walk has opened it
        bool directory = false;
    };
    std::string names_;
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<DirectoryHandle>> handles_;  // of the subdirectories, in order
    std::size_t bytes() const;
};

// How opening a directory ended.
enum class Opening { listing, refused, otherMount };

// How one system opens and reads directories. Calls for different directories
// come from several threads at once; one directory is read by one thread at a time.
class DirectoryReader {
public:
    virtual ~DirectoryReader() = default;
    // Opens `directory` (the root is open already) relative to its parent.
    virtual Opening open(Directory& directory) = 0;
    // Appends the next entries of the open directory to `batch`; false once its listing has ended.
    virtual bool read(Directory& directory, Batch& batch) = 0;
    // The listing of `directory` is read; what its subdirectories need stays in its handle.
    virtual void finish(Directory& directory) = 0;
};

// One directory of the tree as the read-ahead knows it, and the walk's listing of it.
class Directory final : public Enumeration {
public:
    Directory* parent() const { return parent_; }
    DirectoryHandle& handle() const { return *handle_; }

private:
    friend class ReadAhead;
    enum class Stage { waiting, reading, read };

    Directory* parent_ = nullptr;
    std::unique_ptr<DirectoryHandle> handle_;
    std::list<std::unique_ptr<Directory>>::iterator self_;

    // Shared, under the engine's lock.
    Stage stage_ = Stage::waiting;
    std::optional<Opening> opening_;
    bool wanted_ = false;  // the walk waits for it
    std::deque<Batch> batches_;
    // Its place among the directories the walk has not opened yet, in
    // depth-first order, and the place before which its subdirectories go.
    std::list<Directory*>::iterator place_;
    std::list<Directory*>::iterator after_;
    bool placed_ = false;
    std::list<Directory*>::iterator waitingPlace_;
    bool isWaiting_ = false;

    // The walk's own, read and written by its thread only.
    Batch current_;
    std::vector<Batch> ready_;  // handed over; those from readyNext_ on not yet walked
    std::size_t readyNext_ = 0;
    bool complete_ = false;  // every batch has been handed over
    std::size_t next_ = 0;
    Batch::Entry* last_ = nullptr;
    bool ended_ = false;
};

class ReadAhead {
public:
    // At most `workers` threads beside the walk's own, started when a second
    // directory waits; at most `budget` bytes of entries read and not yet walked.
    ReadAhead(DirectoryReader& reader, unsigned workers, std::size_t budget);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The walk's listing of the root, already opened by the system with `handle`.
    Enumeration* openRoot(std::unique_ptr<DirectoryHandle> handle);
    // As Platform::openEntry, nextEntry, fileSize and closeDirectory.
    Enumeration* openEntry(Enumeration& parent);
    std::optional<std::string_view> nextEntry(Enumeration& listing);
    std::uint64_t fileSize(Enumeration& listing);
    void closeDirectory(Enumeration* listing);

    // Reads, on the calling thread, the waiting directory at `position` (taken
    // modulo their number) in depth-first order; false when none waits.
    bool readWaiting(std::size_t position);
    // Stops every worker and waits until each has ended; nothing is read after.
    void stop();

private:
    // Under the lock: starts the workers, once.
    void startWorkers();
    // A worker: takes the earliest waiting directory and reads it whole, until told to quit.
    void work();
    // Reads `d` whole on the calling thread, and returns holding the lock;
    // the walk's thread never waits for the budget.
    std::unique_lock<std::mutex> readWhole(Directory& d, bool walking);
    // Under the lock: marks `d` as the one the walk waits for.
    void want(Directory& d);
    // Under the lock: makes `d` the one a reader holds.
    void take(Directory& d);
    // A batch just read and the nodes of the subdirectories in it.
    struct Fresh {
        Batch batch;
        std::list<std::unique_ptr<Directory>> nodes;
        std::list<Directory*> order;
        std::list<Directory*> waiting;
    };
    // Makes, outside the lock, the nodes of the subdirectories in a batch just read.
    void prepare(Directory& d, Fresh& fresh);
    // Under the lock: hands the batch to the walk and its subdirectories to the readers.
    void publish(Directory& d, Fresh& fresh);
    // Under the lock: takes out a directory the walk is done with, to be let go outside it.
    std::unique_ptr<Directory> forget(Directory* d);
    // Gives the walk the next batch of `d`, reading or waiting for it; false at its end.
    bool refill(Directory& d);
    // Under the lock: refill's part that reads or waits until `d` has a batch for the walk.
    bool lockedRefill(Directory& d, std::unique_lock<std::mutex>& hold);
    // Under the lock: one step of waiting for `d`, which a reader has in hand.
    void helpOrWait(Directory& d, std::unique_lock<std::mutex>& hold);
    // Under the lock: hands the walk every batch of `d` read so far.
    void claim(Directory& d);
    // Under the lock: takes out the directories the walk has closed; those
    // that no worker will let go are returned, to be let go outside it.
    std::vector<std::unique_ptr<Directory>> bury();

    DirectoryReader& reader_;
    const unsigned workerCount_;
    const std::size_t budget_;

    std::mutex lock_;
    std::condition_variable work_;      // workers: a directory waits, the budget has room, or quit
    std::condition_variable progress_;  // the walk: what it waits for has come
    std::list<std::unique_ptr<Directory>> nodes_;
    std::list<Directory*> order_;    // not yet opened by the walk, depth first
    std::list<Directory*> waiting_;  // not yet taken by a reader, depth first
    std::size_t held_ = 0;           // bytes of batches not yet walked
    bool quit_ = false;
    bool started_ = false;
    bool walkWaits_ = false;
    std::size_t idle_ = 0;  // workers waiting for a directory
    std::vector<std::thread> workers_;
    // Closed by the walk, let go by the next worker to take a directory.
    std::vector<std::unique_ptr<Directory>> graveyard_;
    // The walk's own: closed, not yet taken out.
    std::vector<Directory*> closed_;
};

}  // namespace dirtot::platform

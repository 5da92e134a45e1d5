// The walk's listings, read by a DirectoryReader on the walk's own thread
// and, with more than one reader, ahead of the walk on worker threads. The
// walk stays one thread that meets every listing where a serial walk would,
// each exactly as reading the directory at that moment gives it. Readers take
// the earliest waiting directory in depth-first order, so the read-ahead is a
// window just ahead of the walk; what they hold is bounded by a byte budget.
//
// The walk this serves neither sizes nor enters a name that Batch::skipped
// names (Listings::skipped is the same rule), and opens every other directory it meets, in order: each
// subdirectory's node is made waiting and taken out of waiting by the walk
// at the latest when the walk reaches it.
//
// Its parts each own their state, all under the engine's one lock: the
// waiting directories (waiting.hpp), the budget (budget.hpp), the workers
// (workers.hpp) and the batches sized by several hands (sizing.hpp). When
// readers grow (growth.hpp) and how many may start (plan.hpp) are pure
// decisions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocks.hpp"
#include "platform/lock.hpp"
#include "platform/reader.hpp"
#include "readahead/budget.hpp"
#include "readahead/listings.hpp"
#include "readahead/plan.hpp"
#include "readahead/sizing.hpp"
#include "readahead/waiting.hpp"
#include "readahead/workers.hpp"

namespace dirtot::readahead {

using platform::Batch;
using platform::DirectoryHandle;
using platform::DirectoryReader;
using platform::Opening;
using platform::ThreadUse;
using platform::Unsized;
using platform::acquire;

// A directory's batches, published on a reader's thread and let go on the
// walk's or another reader's; their memory is shared by all (blocks.hpp).
using Batches = std::vector<Batch, platform::SharedAllocator<Batch>>;

// How far a directory has come. A directory is waiting until a reader or the
// walk takes it; opening until its first batch or the end of its opening is
// known; then reading until its last batch, or refused or another mount.
enum class Stage { waiting, opening, reading, read, refused, otherMount };

// One directory of the tree, and the walk's listing of it.
class Directory final : public Enumeration {
public:
    Directory(Directory* parent, std::uint32_t index, std::unique_ptr<DirectoryHandle> handle);
    // Nodes are made on one thread and let go on another; their memory is shared by all (blocks.hpp).
    static void* operator new(std::size_t size);
    static void operator delete(void* node) noexcept;

private:
    friend class ReadAhead;
    friend class WaitingSet;
    friend struct DepthFirst;

    // Fixed when it is made.
    Directory* const parent_;
    const std::uint32_t depth_;  // the root's is 0
    const std::uint32_t index_;  // its place among its parent's subdirectories
    const std::unique_ptr<DirectoryHandle> handle_;

    // Under the engine's lock.
    Stage stage_ = Stage::waiting;
    // Set under the lock with the stage read, after its last batch is
    // published: no reader touches it from then on, so the walk takes its
    // batches without the lock.
    std::atomic<bool> readWhole_ = false;
    bool wanted_ = false;  // the walk waits for it
    Batches published_;    // read, not yet handed to the walk

    // The thread that reads it: the subdirectories it has made nodes of, and the batches it has read.
    std::uint32_t made_ = 0;
    std::uint32_t batchesRead_ = 0;
    // The worker that took it, set under the lock; the walk reads it when it lets the node go.
    unsigned worker_ = 0;
    // Why opening it failed, set by the thread that opens it; the walk reads
    // it once it sees the stage refused.
    std::string failure_;

    // The walk's own, read and written by its thread only.
    struct Cursor {
        Batches ready;             // handed over; those from readyNext on not yet walked
        std::size_t readyNext = 0;
        Batch current;             // the batch being walked
        std::size_t next = 0;      // the entry of `current` to yield next
        Batch::Entry* last = nullptr;  // the entry yielded last
        bool ownReading = false;   // the walk reads it itself, batch by batch, as it needs them
        bool inPart = false;       // it reads it itself and has read only part of it
        bool allReady = false;     // no batch is still to come
        bool readHere = false;     // the walk's thread read it, and so made what its batches hold
        std::size_t nextFailure = 0;  // the failure of `current` still to meet
        // Why the entry yielded last could not be read, or, once the listing
        // has ended, why it broke off; empty when neither.
        std::string failure;
        std::string brokenOff;  // why the listing broke off, met in its last batch
    } walk_;
};

// Orders directories as a depth-first walk meets them: by the path of child
// indices from the root, compared one index at a time.
struct DepthFirst {
    bool operator()(const Directory* a, const Directory* b) const;
};

// One thread's reading since its window began: what it had used then, and
// how long its calls to the file system have taken since; or, where its last
// window showed that it could not have waited on the drive, when the window
// began, its calls untimed, as reading the clock twice a call costs a warm
// walk more than any other step of its own.
struct Pace {
    ThreadUse use;
    std::chrono::steady_clock::duration reading{0};
    bool untimed = false;  // its calls are not timed
    std::chrono::steady_clock::time_point untimedSince{};  // when an untimed window began
    bool begun = false;     // `use` is set
    bool measured = false;  // its first window, which holds the thread's start, has ended
    bool nearlyAll = false;  // its last window ended with it waiting nearly all the time
    bool nearlyAllTwice = false;  // and the one before it too
};

class ReadAhead {
public:
    // Reads the tree of `root` with `reader`; the plan's starting threads
    // beside the walk's own, started when a second directory waits, and more
    // up to its most while readers mostly wait on the file system and the
    // process leaves its processors room; at most `budget`
    // bytes of entries read ahead and not yet walked; while the walk reads more
    // than `ownPartial` directories of its own only in part, the shallowest of
    // them is read to its end; while the walk waits for a directory another
    // reader has in hand, it calls `waiting`, when set, about every tenth of a second.
    ReadAhead(std::unique_ptr<DirectoryReader> reader, std::unique_ptr<DirectoryHandle> root,
              const ReaderPlan& plan, std::size_t budget, std::size_t ownPartial,
              std::function<void()> waiting);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The walk's listing of the root.
    Enumeration* root();
    // As Platform::openEntry, nextEntry, fileSize, readFailure and closeDirectory; closing the root stops every worker.
    Enumeration* openEntry(Enumeration& parent);
    std::optional<std::string_view> nextEntry(Enumeration& listing);
    std::uint64_t fileSize(Enumeration& listing);
    std::optional<std::string_view> readFailure(Enumeration& listing);
    void closeDirectory(Enumeration* listing);
    // Stops every worker and waits until each has ended; nothing is read after.
    void stop();
    // Whether some directory could not be opened for want of a resource the system ran out of.
    bool exhausted();

private:
    // Under the lock: the stage that an opening ends in; an exhausted one is refused and noted.
    Stage stageOf(Opening opening);
    // Under the lock: takes `d` out of waiting for the calling thread to read.
    void take(Directory& d);
    // Makes nodes of the subdirectories in a batch of `d` just read, outside the lock.
    void makeNodes(Directory& d, Batch& batch);
    // Under the lock: makes the batch's subdirectories waiting, and wakes or starts readers for them.
    void addWaiting(Batch& batch);
    // A worker thread: reads as takeAndRead does until told to quit, or until memory runs out.
    void work();
    // Takes the earliest waiting directory and reads it whole, again and again, until told to quit.
    void takeAndRead();
    // Under the lock: once a window of the reader of `pace` ended with it mostly waiting, starts the readers growth.hpp decides.
    void grow(const Pace& pace);
    // Under the lock: whether the process kept more than half of its
    // processors busy over its last window, as growth.hpp tells; measured
    // once a window has passed, the last answer kept until then.
    bool processorsTakenNow();
    // Whether the window of `pace` has ended with the thread mostly waiting on
    // the file system; each ended window starts the next, and whether it
    // waited nearly all the time is noted in `pace` and in driveWaits_.
    bool mostlyWaits(Pace& pace);
    // Makes `call`, calls to the file system, counting their time in `pace` where readers may grow.
    template <class Call>
    auto timed(Pace& pace, Call call) -> decltype(call());
    // The reader's open and read of `d`, their time counted in `pace`; the batch read is sized.
    Opening open(Directory& d, Pace& pace);
    bool read(Directory& d, Batch& batch, Pace& pace);
    // Sizes the entries of a batch of `d` just read that wait for their size,
    // sharing it with idle workers as sizingChunk decides; outside the lock.
    // Sized alone, its sizing counts in `pace`; shared, it counts nowhere, as
    // the reader's chunks hold its waits for the lock and other readers are
    // idle, so that more would not help.
    void sizeBatch(Directory& d, Batch& batch, Pace& pace);
    // Reads `d` whole on the calling thread, handing each batch over as it is
    // read, and returns holding the lock; the walk's thread never waits for the budget.
    std::unique_lock<std::mutex> readWhole(Directory& d, bool walking, Pace& pace);
    // The walk reads the next batch of a directory it reads itself into
    // `batch`, which holds it where the walk finds it before any of its nodes is made waiting.
    void readOwn(Directory& d, Batch& batch);
    // Gives the walk the next batch of `d`; false at its end.
    bool refill(Directory& d);
    // Under the lock: one step of waiting for `d`, which another reader has in hand.
    void helpOrWait(Directory& d, std::unique_lock<std::mutex>& hold);
    // Hands the walk every batch of `d` published so far: under the lock, or
    // without it once `d` is read whole.
    void handOver(Directory& d, bool whole);
    // Gives `bytes` of batches handed over back to the budget, and wakes the
    // readers it stopped once half of it is free; `locked` when the lock is held.
    void giveBack(std::size_t bytes, bool locked);
    // Lets go of the node of a subdirectory the walk is done with.
    void letGo(Batch::Entry& entry);
    // Under the lock: passes the nodes the walk let go to the workers to free.
    void passFinished();
    // Lets go of every node without deep recursion, after the workers have ended.
    void dismantle();
    // The condition an idle worker waits for, used by it and by whoever wakes
    // it; under the lock: quit, a chunk to size, or a directory to read and
    // room in the budget.
    bool workWaits() const { return quit_ || sizing_.offered() || (!waiting_.empty() && budget_.hasRoom()); }
    // Under the lock: whether the invariants of the parts under the lock
    // hold, as far as they can be told in a few steps; asserted after each
    // change of their state, so checked in debug and sanitizer builds.
    bool invariantsHold() const;

    const std::unique_ptr<DirectoryReader> reader_;
    const unsigned processors_;
    const std::size_t ownPartialLimit_;
    // Called on the walk's thread, outside the lock, while it waits.
    const std::function<void()> whileWaiting_;
    std::unique_ptr<Directory> root_;

    // The engine's lock, which guards every part below but the walk's own.
    // A thread that holds it may take a lock of the system's reader (through
    // readerAdded), never the other way round: a reader's calls made without
    // this lock never take it.
    std::mutex lock_;
    Workers workers_;
    Budget budget_;
    SharedSizing sizing_;
    WaitingSet waiting_;
    // Under the lock: the processor time the process had used when its last
    // window began, and whether that window's processors were taken.
    struct ProcessPace {
        std::chrono::nanoseconds used{0};
        std::chrono::steady_clock::time_point begun;
        bool taken = false;
    } processPace_;
    std::condition_variable progress_;  // the walk: what it waits for has come
    bool quit_ = false;
    bool walkWaits_ = false;
    bool exhausted_ = false;  // some opening ended exhausted
    bool outOfMemory_ = false;  // a worker ran out of memory; the walk ends the run
    // Whether the window of a reader that ended last found it waiting nearly
    // all the time on the drive; any thread, without the lock, as it only
    // decides how batches are sized.
    std::atomic<bool> driveWaits_ = false;
    // Under the lock: nodes the walk let go, for the worker that read each
    // to free, one list a worker; and those of a worker whose list is full,
    // for the next worker that takes a directory.
    std::vector<std::vector<std::unique_ptr<Directory>>> toFree_;
    std::vector<std::unique_ptr<Directory>> toFreeByAny_;
    unsigned workersNumbered_ = 0;  // under the lock: the number the next worker to start takes

    // The walk's own: the directories it reads itself that have more to read, shallowest first.
    std::deque<Directory*> ownPartial_;
    // The walk's own: nodes it let go since it last held the lock.
    std::vector<std::unique_ptr<Directory>> finished_;
    // The walk's own: how its reading goes.
    Pace walkPace_;
};

}  // namespace dirtot::readahead

// The sizing of a batch shared among readers: its reader and idle workers
// each take the next chunk of its entries until none is left, and its reader
// goes on once every chunk is sized. Everything here is under the engine's
// lock; a chunk is sized with the lock let go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/reader.hpp"

namespace dirtot::readahead {

// How many entries of a batch of `entries` to size go to each hand, or 0
// when its reader sizes them alone. A wide batch is shared whenever workers
// may help; while readers mostly wait on the drive (`driveWaits`), any batch
// of more than one entry is, in chunks that give each of the `idle` workers
// and its reader some.
std::size_t sizingChunk(std::size_t entries, std::size_t idle, bool driveWaits);

// One batch being sized by several hands. It lives on its reader's stack,
// with the batch, until every chunk is sized.
struct Sizing {
    Sizing(platform::DirectoryHandle& of, platform::Batch& entries, std::size_t perHand);

    platform::DirectoryHandle& handle;
    platform::Batch& batch;
    const std::size_t total;  // entries to size
    const std::size_t chunk;
    std::size_t next = 0;    // the first entry no thread has taken
    std::size_t inHand = 0;  // entries taken and not yet sized
    std::size_t done = 0;    // entries sized
    std::vector<platform::Unsized> unreadable;
};

class SharedSizing {
public:
    // Whether some sizing has a chunk no thread has taken: an idle worker's
    // reason to wake.
    bool offered() const { return !open_.empty(); }
    // Offers the chunks of `task` to other hands.
    void offer(Sizing& task);
    // The oldest sizing offered; only when offered().
    Sizing& oldest() const { return *open_.front(); }
    // Sizes the next chunk of `task` with `reader`, the lock let go
    // meanwhile; false when every chunk is taken. Holds the lock again when
    // it returns or throws.
    bool sizeChunk(std::unique_lock<std::mutex>& hold, Sizing& task, platform::DirectoryReader& reader);
    // Its reader: takes every chunk of `task` no hand has taken, and waits
    // until no chunk of it is in another hand; after a throw, so that the
    // task leaves the stack in no other hand.
    void withdraw(std::unique_lock<std::mutex>& hold, Sizing& task);
    // Its reader: waits until no chunk of `task` is in another hand.
    void waitSized(std::unique_lock<std::mutex>& hold, Sizing& task);
    // Whether its invariant holds.
    bool holds() const;

private:
    // The condition the reader of a shared batch waits for, and that the
    // hand that sizes its last chunk wakes it for.
    static bool sizedWhole(const Sizing& task) { return task.inHand == 0; }

    // Invariant: of each sizing here, the entries sized and those in hand are
    // among those taken, and some entry is left to take; a sizing with none
    // left to take is not here.
    std::deque<Sizing*> open_;
    std::condition_variable sized_;  // readers of shared batches: sizedWhole
};

}  // namespace dirtot::readahead

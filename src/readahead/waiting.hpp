// The directories no reader has taken yet, for readers to take the earliest
// in the order a depth-first walk meets them, so that the read-ahead is a
// window just ahead of the walk. Guarded by the engine's lock.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/reader.hpp"

namespace dirtot::readahead {

class Directory;

class WaitingSet {
public:
    // Whether it is kept. While no worker runs, only the walk takes a
    // directory, when it reaches it: a set of them would cost the walk alone
    // for nothing, so it is kept from the start only where workers run from
    // the start, and otherwise from the first worker on.
    bool kept() const { return kept_; }
    // Keeps it from now on, with nothing in it yet.
    void keep() { kept_ = true; }
    // Keeps it from now on, holding every directory below `root` read so far
    // that waits; on the walk's thread, before any worker runs.
    void keepFrom(Directory& root);
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    // The earliest waiting directory; not when empty.
    Directory& earliest() const { return *order_.back(); }
    // Takes `d`, which waits, out of it.
    void take(Directory& d);
    // Adds the subdirectories of a batch just read, each of them waiting.
    void add(platform::Batch& batch);
    // Whether its invariant holds, as told at its ends, where nearly every
    // change is made, so that a check costs a few steps however many wait.
    bool holds() const;
    // Forgets every directory, as the tree is let go.
    void clear() { order_.clear(); }

private:
    // Invariant: once kept, every directory whose stage is waiting, and no
    // other; until then no directory. Latest in depth-first order first:
    // readers take the earliest, from its end, and a directory's
    // subdirectories go in a few places from there, so that the engine's
    // lock is held for a few steps over one block of memory.
    std::vector<Directory*> order_;
    bool kept_ = false;
};

}  // namespace dirtot::readahead

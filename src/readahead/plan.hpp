// How many threads read a tree: the one place where the processors, the
// room the system's resources leave and the user's setting meet.
#pragma once

#include "platform/reader.hpp"

namespace dirtot::readahead {

// At most this many threads read from the start, the walk's own among them;
// more start only while readers mostly wait on the file system.
inline constexpr unsigned startingReaders = 16;

// Threads beside the walk's own: those that read from the start, and the
// most that may read while readers mostly wait on the file system.
struct ReaderPlan {
    unsigned starting = 0;
    unsigned most = 0;
    unsigned processors = 1;  // the processors they run on, at least one
};

// The plan for a tree whose system gives `room`. A reader count the user set
// is kept as far as the room allows, from the start, and grows no further;
// otherwise one reader starts per processor, at most startingReaders, and
// more may start up to what the room allows.
ReaderPlan planReaders(const platform::ReaderRoom& room);

}  // namespace dirtot::readahead

// The walk's listings: the one way the walk reads a tree, the same on every
// system. The read-ahead (readahead.hpp) serves them over the DirectoryReader
// of the tree the platform opens. Each call throws std::bad_alloc when memory
// ran out, on the walk's thread or a reader's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/reader.hpp"

namespace dirtot::readahead {

// One open directory listing, as the walk holds it.
class Enumeration {
public:
    virtual ~Enumeration() = default;
};

class ReadAhead;

class Listings {
public:
    Listings();
    ~Listings();
    Listings(Listings&&) noexcept;
    Listings& operator=(Listings&&) noexcept;

    // Whether the walk passes over a name without counting or entering it; the readers follow the same rule.
    static bool skipped(std::string_view name) { return platform::Batch::skipped(name); }

    // Opens a path as typed (drive letter, colon, rest) on `os` for listing; null when it is not a listable directory.
    Enumeration* openDirectory(platform::Platform& os, const std::string& path);
    // Opens the entry that `parent` yielded last for listing; null when the walk must count it as a file.
    Enumeration* openEntry(Enumeration& parent);
    // Yields the next name of the listing, valid until the next nextEntry or closeDirectory on it (the walk names a file after openEntry); nothing at the end.
    std::optional<std::string_view> nextEntry(Enumeration& listing);
    // Size in bytes of the entry that `listing` yielded last; 0 when it cannot be read.
    std::uint64_t fileSize(Enumeration& listing);
    // Why the entry that `listing` yielded last could not be read, or, once the listing has ended, why it broke off; nothing when neither, or when it refused listing or vanished.
    std::optional<std::string_view> readFailure(Enumeration& listing);
    // Ends a listing and releases what it holds; closing the root ends every reader.
    void closeDirectory(Enumeration* listing);
    // Has the walk's thread call `waiting` about every tenth of a second while it waits for a directory another reader has in hand; set before openDirectory.
    void whileWaiting(std::function<void()> waiting) { waiting_ = std::move(waiting); }
    // While the root is open: why the drive of the tree stopped answering, once a reader found that it did, so that the walk must end at once; nothing while it answers.
    // The walk asks after every entry, so this is one load where the drive answers.
    std::optional<std::string_view> driveLost() const {
        if (reader_ == nullptr) return std::nullopt;
        return reader_->driveLost();
    }
    // Once the root is closed: why some directory could not be opened, so that the walk is incomplete; nothing when none.
    std::optional<std::string> walkFailure() const { return walkFailure_; }
    // Ends every reader and lets go of every listing, as before the process ends early.
    void end();

private:
    std::unique_ptr<ReadAhead> engine_;
    // The reader the engine owns, while it reads.
    const platform::DirectoryReader* reader_ = nullptr;
    std::function<void()> waiting_;
    std::string exhaustedReason_;
    std::optional<std::string> walkFailure_;
};

}  // namespace dirtot::readahead

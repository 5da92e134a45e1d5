/*
 * Serves directory listings to the walk by passing each request to one ReadAhead object, held in
 * listings_. openDirectory creates it, so opening entries, reading and sizing are valid only after
 * that has succeeded. Closing the root or ending the process destroys it.
 */
#include <cstdlib>

#include "platform/platform.hpp"
#include "platform/readahead.hpp"

namespace dirtot::platform {

Platform::Platform() = default;
Platform::Platform(Platform&&) noexcept = default;
Platform::~Platform() = default;

Enumeration* Platform::openDirectory(const std::string& path) {
    std::optional<Tree> tree = openTree(path);
    if (!tree) return nullptr;
    // The reader counts include the calling thread: readers 4 and mostReaders 8 give 3 workers and
    // at most 7. A mostReaders no greater than readers leaves the limit at the starting number.
    const unsigned workers = tree->readers > 1 ? tree->readers - 1 : 0;
    const unsigned mostWorkers = tree->mostReaders > tree->readers ? tree->mostReaders - 1 : workers;
    exhaustedReason_ = tree->exhaustedReason;
    walkFailure_.reset();
    listings_ = std::make_unique<ReadAhead>(std::move(tree->reader), std::move(tree->root), workers, mostWorkers,
                                            tree->budget, tree->ownPartial, waiting_);
    return listings_->root();
}

Enumeration* Platform::openEntry(Enumeration& parent) { return listings_->openEntry(parent); }

std::optional<std::string_view> Platform::nextEntry(Enumeration& listing) {
    return listings_->nextEntry(listing);
}

std::uint64_t Platform::fileSize(Enumeration& listing) { return listings_->fileSize(listing); }

std::optional<std::string_view> Platform::readFailure(Enumeration& listing) {
    return listings_->readFailure(listing);
}

std::optional<std::string_view> Platform::driveLost() const {
    if (!listings_) return std::nullopt;
    return listings_->driveLost();
}

void Platform::closeDirectory(Enumeration* listing) {
    if (listing == nullptr) return;
    listings_->closeDirectory(listing);

    // The walk is over: every reader has ended, and what they held goes now.
    if (listing != listings_->root()) return;
    // Asked before the reset, because the answer goes with listings_; walkFailure_ outlives it.
    if (listings_->exhausted()) walkFailure_ = exhaustedReason_;
    listings_.reset();
}

void Platform::endProcess(int status) {
    // Done first, since exitProcess does not come back here.
    listings_.reset();
    exitProcess(status);
    // A call through the interface does not carry its promise not to return.
    std::abort();
}

}  // namespace dirtot::platform

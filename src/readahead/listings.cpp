/*
 * Builds one engine for each tree opened and passes the walk's calls on to it. Opening a path
 * creates the engine; closing the root, or end, destroys it. The calls in between use the engine
 * without a check, so they need an open root.
 */
#include "readahead/listings.hpp"

#include "readahead/plan.hpp"
#include "readahead/readahead.hpp"

namespace dirtot::readahead {

// Defaulted here because deleting the engine needs ReadAhead complete, which the header only
// declares.
Listings::Listings() = default;
Listings::~Listings() = default;
Listings::Listings(Listings&&) noexcept = default;
Listings& Listings::operator=(Listings&&) noexcept = default;

Enumeration* Listings::openDirectory(platform::Platform& os, const std::string& path) {
    std::optional<platform::Tree> tree = os.openTree(path);
    if (!tree) return nullptr;
    const ReaderPlan plan = planReaders(tree->room);
    const std::size_t ownPartial = tree->reader->planned(plan.starting);
    exhaustedReason_ = tree->exhaustedReason;
    // Taken before the reader moves into the engine, which then owns it; cleared wherever the
    // engine is reset.
    reader_ = tree->reader.get();
    walkFailure_.reset();
    engine_ = std::make_unique<ReadAhead>(std::move(tree->reader), std::move(tree->root), plan, tree->budget, ownPartial, waiting_);
    return engine_->root();
}

Enumeration* Listings::openEntry(Enumeration& parent) { return engine_->openEntry(parent); }

std::optional<std::string_view> Listings::nextEntry(Enumeration& listing) { return engine_->nextEntry(listing); }

std::uint64_t Listings::fileSize(Enumeration& listing) { return engine_->fileSize(listing); }

std::optional<std::string_view> Listings::readFailure(Enumeration& listing) {
    return engine_->readFailure(listing);
}

void Listings::closeDirectory(Enumeration* listing) {
    if (listing == nullptr) return;
    engine_->closeDirectory(listing);

    // The walk is over: every reader has ended, and what they held goes now.
    if (listing != engine_->root()) return;
    // Asked before the reset, since the flag goes with the engine.
    if (engine_->exhausted()) walkFailure_ = exhaustedReason_;
    reader_ = nullptr;
    engine_.reset();
}

void Listings::end() {
    reader_ = nullptr;
    engine_.reset();
}

}  // namespace dirtot::readahead

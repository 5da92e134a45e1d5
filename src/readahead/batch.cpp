// The batches a system's reader fills and the walk takes, and what every
// reader shares; made and freed here, where the nodes they hold are known.
#include <utility>

#include "readahead/readahead.hpp"

namespace dirtot::platform {

void DirectoryReader::noteDriveLost(std::string reason) {
    int expected = none;
    if (!lossState_.compare_exchange_strong(expected, writing, std::memory_order_relaxed)) return;
    lossReason_ = std::move(reason);
    lossState_.store(written, std::memory_order_release);
}

Batch::Batch() = default;
Batch::~Batch() = default;
Batch::Batch(Batch&&) noexcept = default;
Batch& Batch::operator=(Batch&&) noexcept = default;

void Batch::reserve(std::size_t entries, std::size_t nameBytes) {
    entries_.reserve(entries);
    if (sizeApart_) unsized_.reserve(entries);
    names_.reserve(nameBytes);
}

void Batch::addSkipped(std::string_view name) {
    entries_.push_back({names_.size(), name.size(), 0, nullptr});
    names_.append(name);
}

void Batch::addFile(std::string_view name, std::uint64_t size) {
    if (skipped(name)) return addSkipped(name);
    entries_.push_back({names_.size(), name.size(), size, nullptr});
    names_.append(name);
}

void Batch::addUnreadable(std::string_view name, std::string reason) {
    if (skipped(name)) return addSkipped(name);
    failures_.push_back({entries_.size(), std::move(reason)});
    entries_.push_back({names_.size(), name.size(), 0, nullptr});
    names_.append(name);
}

void Batch::breakOff(std::string reason) { brokenOff_ = std::move(reason); }

void Batch::addUnsized(std::string_view name) {
    if (skipped(name)) return addSkipped(name);
    unsized_.push_back(entries_.size());
    entries_.push_back({names_.size(), name.size(), 0, nullptr});
    names_.append(name);
}

std::string_view Batch::unsizedName(std::size_t k) const {
    const Entry& entry = entries_[unsized_[k]];
    return std::string_view(names_).substr(entry.nameStart, entry.nameLength);
}

void Batch::setSize(std::size_t k, std::uint64_t size) { entries_[unsized_[k]].size = size; }

void Batch::addDirectory(std::string_view name, std::unique_ptr<DirectoryHandle> handle,
                         std::uint64_t refusedSize) {
    // A node the walk would never open would wait for ever.
    if (skipped(name)) return addSkipped(name);
    // Grown one step at a time, a few subdirectories would cost as many allocations.
    if (subdirectories_.empty()) subdirectories_.reserve(8);
    subdirectories_.push_back({entries_.size(), std::move(handle)});
    entries_.push_back({names_.size(), name.size(), refusedSize, nullptr});
    names_.append(name);
}

}  // namespace dirtot::platform

#include "readahead/waiting.hpp"

#include <algorithm>

#include "readahead/readahead.hpp"

namespace dirtot::readahead {
namespace {

// The order of the set: readers take the earliest from its end.
bool latestFirst(const Directory* a, const Directory* b) { return DepthFirst{}(b, a); }

}  // namespace

void WaitingSet::keepFrom(Directory& root) {
    kept_ = true;
    std::vector<Directory*> nodes{&root};
    while (!nodes.empty()) {
        Directory& d = *nodes.back();
        nodes.pop_back();
        const auto collect = [&](Batch& batch) {
            for (Batch::Entry& entry : batch.entries_) {
                if (!entry.child) continue;
                if (entry.child->stage_ == Stage::waiting) order_.push_back(entry.child.get());
                nodes.push_back(entry.child.get());
            }
        };
        for (Batch& batch : d.published_) collect(batch);
        for (std::size_t b = d.walk_.readyNext; b < d.walk_.ready.size(); ++b) collect(d.walk_.ready[b]);
        collect(d.walk_.current);
    }
    std::sort(order_.begin(), order_.end(), latestFirst);
}

void WaitingSet::take(Directory& d) {
    if (!kept_) return;
    // Readers take the earliest, and so does the walk, nearly always.
    if (!order_.empty() && order_.back() == &d) {
        order_.pop_back();
        return;
    }
    const auto at = std::lower_bound(order_.begin(), order_.end(), &d, latestFirst);
    if (at != order_.end() && *at == &d) order_.erase(at);
}

void WaitingSet::add(Batch& batch) {
    const std::size_t added = batch.subdirectories_.size();
    if (!kept_ || added == 0) return;
    // Subdirectories just made have none of their own yet, so they follow
    // each other in depth-first order, and go in together, before those
    // waiting that are earlier than the first of them.
    const Directory* first = batch.entries_[batch.subdirectories_.front().entry].child.get();
    const auto later = [first](const Directory* x) { return !DepthFirst{}(x, first); };
    // Nearly always a step or two from the end; a search where not.
    auto at = order_.end();
    for (int step = 0; step < 4 && at != order_.begin() && !later(*(at - 1)); ++step) --at;
    if (at != order_.begin() && !later(*(at - 1))) at = std::partition_point(order_.begin(), at, later);
    at = order_.insert(at, added, nullptr);
    for (std::size_t k = added; k > 0; --k) *at++ = batch.entries_[batch.subdirectories_[k - 1].entry].child.get();
}

bool WaitingSet::holds() const {
    if (!kept_) return order_.empty();
    constexpr std::size_t told = 8;
    const std::size_t n = order_.size();
    for (std::size_t k = 0; k < n; k = k + 1 == told && n > 2 * told ? n - told : k + 1) {
        if (order_[k]->stage_ != Stage::waiting) return false;
        if (k + 1 < n && !latestFirst(order_[k], order_[k + 1])) return false;
    }
    return true;
}

}  // namespace dirtot::readahead

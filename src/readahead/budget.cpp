#include "readahead/budget.hpp"

namespace dirtot::readahead {

// Readers stopped by the budget start again once half of it is free, so that
// they are not woken for every batch walked.
bool Budget::giveBack(std::size_t bytes) {
    const std::size_t before = held_.fetch_sub(bytes);
    return before >= bytes_ / 2 && before - bytes < bytes_ / 2;
}

}  // namespace dirtot::readahead

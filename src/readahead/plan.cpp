/*
 * Turns a tree's limits into counts of threads beside the walk's own, hence each subtraction of
 * one.
 */
#include "readahead/plan.hpp"

#include <algorithm>

namespace dirtot::readahead {

ReaderPlan planReaders(const platform::ReaderRoom& room) {
    if (room.readersSet) {
        // A setting of 8 gives 7 workers, or 5 where only 5 are allowed; 0 and 1 give none.
        const unsigned set = std::min(*room.readersSet > 0 ? *room.readersSet - 1 : 0, room.workersAllowed);
        return {set, set};
    }
    const unsigned beside = room.processors > 0 ? room.processors - 1 : 0;
    const unsigned starting = std::min({beside, startingReaders - 1, room.workersAllowed, room.workersAtStart});
    return {starting, std::max(starting, room.workersAllowed)};
}

}  // namespace dirtot::readahead

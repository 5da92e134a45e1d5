/*
 * Turns the room a system gives into counts of workers, which leave out the walk's own thread,
 * hence the subtractions of one.
 */
#include "readahead/plan.hpp"

#include <algorithm>

namespace dirtot::readahead {

ReaderPlan planReaders(const platform::ReaderRoom& room) {
    const unsigned processors = std::max(room.processors, 1u);
    if (room.readersSet) {
        // With 4 workers allowed, 8 gives 4; 0 and 1 give none.
        const unsigned set = std::min(*room.readersSet > 0 ? *room.readersSet - 1 : 0, room.workersAllowed);
        return {set, set, processors};
    }
    const unsigned starting = std::min({processors - 1, startingReaders - 1, room.workersAllowed, room.workersAtStart});
    return {starting, std::max(starting, room.workersAllowed), processors};
}

}  // namespace dirtot::readahead

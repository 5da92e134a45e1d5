/*
 * Pins down, with tables of made-up measurements, the arithmetic that decides how many readers a
 * walk starts with and when it gets more. Most of the tests judge a window of time: how much of it
 * went on processor time, how often the thread blocked or was preempted, and how busy the whole
 * process kept the processors. The last two turn counts into numbers of readers, within a ceiling,
 * the directories waiting and the room there is. Nothing is timed or started here and the tests
 * share no state, so each row stands alone and the exact limits can be checked from both sides.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "readahead/growth.hpp"
#include "readahead/plan.hpp"

namespace dirtot {
namespace {

using namespace std::chrono_literals;

TEST(Growth, MoreReadersOnlyWhileReadsMostlyWaitOnTheDrive) {
    // Rows fill the fields by position. Within `now` the order is processor time, times blocked,
    // times preempted, and whether the system counts such switches at all; with the last one
    // false, the two zeros before it mean unknown, not none.
    struct Case {
        const char* what;
        platform::ThreadUse now;  // from a start of nothing used
        std::chrono::milliseconds reading;
        bool waited;
    };
    // To have waited, a window must pass every test that applies: processor time under half the
    // reading, at least three blocks, and preemptions under half the blocks. With 20 blocks, 9
    // preemptions pass and 10 do not.
    const std::vector<Case> cases = {
        {"a drive that answers slowly: little processor time, many blocks", {2ms, 20, 1, true}, 10ms, true},
        {"a warm disk: the processor busy the whole time", {10ms, 20, 1, true}, 10ms, false},
        {"processor time of exactly half the reading is not less", {5ms, 20, 1, true}, 10ms, false},
        {"just under half", {std::chrono::nanoseconds(4'999'999), 20, 1, true}, 10ms, true},
        {"a stall of the system blocks it once or twice", {1ms, 2, 0, true}, 10ms, false},
        {"three blocks are enough", {1ms, 3, 1, true}, 10ms, true},
        {"preempted as often as half its blocks: a busy machine", {1ms, 20, 10, true}, 10ms, false},
        {"preempted just under half as often", {1ms, 20, 9, true}, 10ms, true},
        {"a system that counts no switches decides by the time alone", {1ms, 0, 0, false}, 10ms, true},
        {"and keeps a busy processor out", {9ms, 0, 0, false}, 10ms, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readahead::mostlyWaited({}, c.now, c.reading), c.waited) << c.what;
    // Only what was used within the window counts.
    const platform::ThreadUse before{100ms, 1000, 500, true};
    // The differences are 2 ms, 20 blocks and 1 preemption, which pass for 10 ms of reading.
    // Measured from nothing, the same reading has 102 ms of processor time and fails.
    const platform::ThreadUse now{102ms, 1020, 501, true};
    EXPECT_TRUE(readahead::mostlyWaited(before, now, 10ms));
    EXPECT_FALSE(readahead::mostlyWaited({}, now, 10ms));
}

// A window that could not have waited leaves the next one untimed: one in
// which the thread hardly gave the processor up, however long its calls took.
TEST(Growth, OnlyAThreadThatBlockedMayHaveWaited) {
    struct Case {
        const char* what;
        platform::ThreadUse now;  // from a start of nothing used
        bool mayHave;
    };
    // Processor time stays at 10 ms throughout, so the blocks alone decide, from three upwards.
    // Thirty preemptions do not make up for having no block.
    const std::vector<Case> cases = {
        {"a warm walk gives the processor up to no one", {10ms, 0, 0, true}, false},
        {"preempted on a busy machine, never blocked", {10ms, 0, 30, true}, false},
        {"a stall of the system blocks it once or twice", {10ms, 2, 0, true}, false},
        {"three blocks may be a drive", {10ms, 3, 0, true}, true},
        {"a system that counts no switches may always have", {10ms, 0, 0, false}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(readahead::mayHaveWaited({}, c.now), c.mayHave) << c.what;
    // Only the blocks within the window count.
    EXPECT_FALSE(readahead::mayHaveWaited({1ms, 1000, 0, true}, {2ms, 1002, 0, true}));
}

// A stricter limit than that of a window that mostly waited: processor time under a quarter of the
// calls' time, so 2.5 ms of 10 ms is already too much.
TEST(Growth, NearlyAllTheTimeOnADelayedDriveNotOnABusyMachine) {
    struct Case {
        const char* what;
        std::chrono::nanoseconds processor;  // used over a window of 10 ms of calls
        bool nearlyAll;
    };
    const std::vector<Case> cases = {
        {"a drive of a millisecond per request: a fiftieth", 200us, true},
        {"its slowest windows: a sixth", std::chrono::microseconds(1'600), true},
        {"just under a quarter", std::chrono::nanoseconds(2'499'999), true},
        {"a quarter is not under it", std::chrono::microseconds(2'500), false},
        {"a warm disk of a busy machine: a third to a half", std::chrono::microseconds(3'100), false},
    };
    // Blocks and preemptions are held at 20 and 1, which pass the looser check above, so that only
    // the processor time can change the answer.
    for (const Case& c : cases)
        EXPECT_EQ(readahead::nearlyAllWaited({}, {c.processor, 20, 1, true}, 10ms), c.nearlyAll) << c.what;
}

TEST(Growth, ProcessorsAreTakenOnceTheProcessKeepsOverHalfOfThemBusy) {
    struct Case {
        const char* what;
        std::chrono::milliseconds used;  // by the whole process over 10 ms
        unsigned processors;
        bool taken;
    };
    // The limit is half the window times the processors: for fifteen over 10 ms, half of 150 ms,
    // so 75 ms is not over it and 76 ms is. One processor is a case apart: 10 ms is over its half
    // of 5 ms, and still the answer is no.
    const std::vector<Case> cases = {
        {"readers that wait on a slow drive use little", 5ms, 15, false},
        {"spinning against each other on a cold cache: ten of fifteen", 100ms, 15, true},
        {"exactly half is not over it", 75ms, 15, false},
        {"just over half", 76ms, 15, true},
        {"two processors, over one busy", 11ms, 2, true},
        {"two processors, one busy", 10ms, 2, false},
        {"one processor, busy the whole time: no other to spin against", 10ms, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readahead::processorsTaken(c.used, 10ms, c.processors), c.taken) << c.what;
}

TEST(Growth, ReadersThatWaitNearlyAllTheTimeDoubleUpToTheMostAndTheDirectoriesWaiting) {
    // `readers` and `most` count the walk itself, so a walk alone is 1 and not 0, unlike the
    // plan's numbers further down, which leave it out.
    struct Case {
        const char* what;
        unsigned readers, most;
        std::size_t untaken;
        bool nearlyAllTwice;  // it and the window before waited nearly all the time
        unsigned started;
    };
    // The step is one reader, or as many as are running after two such windows, cut to what the
    // ceiling leaves and to the directories untaken: 40 readers would add 40, but 64 leaves 24.
    // The row with 65 guards the unsigned subtraction, where 64 - 65 would wrap to a huge count.
    const std::vector<Case> cases = {
        {"a window that mostly waited, or one alone nearly all the time: one more", 8, 64, 100, false, 1},
        {"the walk alone waits nearly all the time: one more", 1, 64, 100, true, 1},
        {"two: two more", 2, 64, 100, true, 2},
        {"fifteen: fifteen more", 15, 64, 100, true, 15},
        {"no more than the most allowed in all", 40, 64, 100, true, 24},
        {"one short of the most", 63, 64, 100, true, 1},
        {"at the most, none", 64, 64, 100, true, 0},
        {"at the most after a window that mostly waited, none", 64, 64, 100, false, 0},
        {"past the most, as no count can be, none", 65, 64, 100, true, 0},
        {"no more than directories wait untaken", 8, 64, 3, true, 3},
        {"none when every waiting one has an idle reader", 8, 64, 0, true, 0},
        {"nor after a window that mostly waited", 8, 64, 0, false, 0},
        {"a ceiling of one: the walk alone", 1, 1, 100, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readahead::readersToStart(c.readers, c.most, c.untaken, c.nearlyAllTwice), c.started) << c.what;
}

TEST(Plan, ReadersFromProcessorsRoomAndSetting) {
    struct Case {
        const char* what;
        platform::ReaderRoom room;
        unsigned starting, most;  // workers beside the walk
    };
    // Without a setting, the start is the processors, at most sixteen, less one for the walk,
    // within the third number of the room; the most is the second number. A setting of 10 gives 9
    // workers for both, held to the second number only, so it starts 9 even where the third is 1.
    const std::vector<Case> cases = {
        {"one per processor, and up to the room while they wait", {4, 63, 63, {}}, 3, 63},
        {"at most sixteen from the start", {64, 63, 63, {}}, 15, 63},
        {"one processor: the walk alone, more while it waits", {1, 63, 63, {}}, 0, 63},
        {"no room at all", {8, 0, 0, {}}, 0, 0},
        {"room for few: no more start than it holds", {8, 2, 2, {}}, 2, 2},
        {"room for more later than at the start", {8, 30, 1, {}}, 1, 30},
        {"the setting, from the start and no more", {2, 63, 1, 10}, 9, 9},
        {"the setting within the room", {2, 5, 1, 64}, 5, 5},
        {"a setting of one: the walk alone", {16, 63, 63, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        const readahead::ReaderPlan plan = readahead::planReaders(c.room);
        EXPECT_EQ(plan.starting, c.starting) << c.what;
        EXPECT_EQ(plan.most, c.most) << c.what;
    }
}

}  // namespace
}  // namespace dirtot

// An in-memory platform for tests: a tree with a chosen entry order, chosen
// drives and clock, captured output and list file, and failures on demand.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/reader.hpp"

namespace dirtot::platform {

// What endProcess throws, so that a test sees the status of a run that ends early.
struct ProcessEnded {
    int status;
};

struct Node {
    std::string name;
    bool directory = false;
    bool listable = true;  // false: a directory that refuses listing
    std::uint64_t size = 0;
    std::vector<Node> children;  // in the order the listing yields them
    // Set, the reason reading it fails with: a file's size; opening a
    // directory that is not listable; or, for one that is, its listing after
    // its children.
    std::string failure;
    // Reading it, or sizing it where files are sized apart, throws std::bad_alloc, as when memory runs out.
    bool memoryRunsOut = false;
    // Opening it, where it is not listable, or reading its listing to the
    // end finds that the drive stopped answering, for the reason `failure`:
    // the opening is a refusal, the listing breaks off.
    bool driveGoes = false;
};

// A file of `size` bytes.
Node file(std::string name, std::uint64_t size);
// A directory holding `children` in that order.
Node directory(std::string name, std::vector<Node> children);

// How the in-memory platform reads the tree.
struct ReadAheadPlan {
    unsigned workers = 0;  // threads beside the walk's own from the start
    std::size_t budget = readAheadBudget;
    std::size_t batchEntries = 2;  // entries each read of a directory gives
    std::size_t ownPartial = 1;    // directories the walk may read in part at once
    // Each read of batch `batch` (from 0) of the directory at `path`, when a
    // worker makes it, waits until the directory at `until` has been opened:
    // so a test forces an order of completion. The walk's own reads never wait.
    struct Hold {
        std::string path;
        std::size_t batch = 0;
        std::string until;
    };
    std::vector<Hold> holds;
    // Threads beside the walk's own while readers mostly wait; at most `workers` when fewer.
    unsigned mostWorkers = 0;
    // Each read, and the sizing of each file sized apart, takes this long: the thread sleeps, as on a drive that
    // answers slowly, or, where the delay uses the processor, it keeps the
    // processor busy, as the kernel does on a warm disk.
    std::chrono::microseconds readDelay{0};
    bool delayUsesProcessor = false;
    // The process keeps every processor busy, whatever each reader does, as
    // readers that spin against each other in the kernel do.
    bool processorsTaken = false;
    // Files are listed first and sized apart, as Linux does, so that a wide
    // batch may be sized by several threads.
    bool sizesApart = false;
    // Set, only the reads of the directories at these paths take `readDelay`.
    std::set<std::string> delayOnly = {};
    // Every read of a directory not in `delayOnly` keeps the processor busy
    // this long, without blocking, as the kernel does on a warm disk.
    std::chrono::microseconds busyElsewhere{0};
};

// A lock that a platform moved before its run gets anew; nothing holds it then.
struct RecordLock : std::mutex {
    RecordLock() = default;
    RecordLock(RecordLock&&) noexcept {}
};

class MemoryPlatform final : public Platform {
public:
    MemoryPlatform() = default;
    // A platform with these drives and this clock.
    MemoryPlatform(std::map<std::uint8_t, DriveGeometry> drives, UtcTime clock);
    // Directories that openDirectory finds, by the path exactly as the walk passes it.
    std::map<std::string, Node> roots;
    std::map<std::uint8_t, DriveGeometry> drives;
    UtcTime clock;
    bool terminal = false;
    bool memoryFails = false;
    // Converts the tool's texts; left empty, they pass as Shift_JIS.
    std::string (*convert)(std::string_view) = nullptr;

    // Set to make that step fail with the reason given.
    std::optional<std::string> outputFailure;
    std::optional<std::string> createFailure;
    std::optional<std::string> writeFailure;
    std::optional<std::string> commitFailure;

    std::string output;       // standard output as written
    std::vector<std::string> outputWrites;
    std::string errors;       // standard error as written
    // Both, in the order written, as one terminal shows them.
    std::string screen;
    // Standard error's terminal width; nothing when it is no terminal.
    std::optional<std::uint32_t> errorColumns;
    TextForm form = TextForm::shiftJis;
    // The steady clock: each reading gives `steady`, then moves it on by `steadyStep`.
    std::uint64_t steady = 0;
    std::uint64_t steadyStep = 0;
    // Every progress write, with the columns a signal would then blank.
    struct ProgressWrite {
        std::string bytes;
        std::uint32_t shown = 0;
    };
    std::vector<ProgressWrite> progressWrites;
    std::optional<std::string> listFile;  // DIRTOT.LST once committed
    std::size_t reservedBytes = 0;
    // How the tree is read; the walk reads alone, one entry at a time, unless set.
    std::optional<ReadAheadPlan> readAhead;

    // What the readers did, under `record`: every directory opened and every
    // entry sized, by its path below the root ("" for the root, "a/b" below
    // it), in the order they happened; the handles not yet let go; and each
    // hold that was let go only because its directory was never opened, and
    // how many holds a worker met at all.
    RecordLock record;
    std::vector<std::string> opened;
    std::vector<std::string> sized;
    int openListings = 0;
    std::vector<std::string> holdsNeverMet;
    std::size_t holdsMet = 0;
    std::set<std::thread::id> readingThreads;  // every thread that read a batch
    // Of every batch whose files were listed apart, by the path of its
    // directory and its place there ("a/b#2"), the threads that sized them.
    std::map<std::string, std::set<std::thread::id>> sizedBy;

    std::optional<DriveGeometry> queryDriveGeometry(std::uint8_t drive) override;
    UtcTime currentUtcTime() override;
    bool writeOutput(std::string_view bytes, std::string& reason) override;
    bool outputIsTerminal() override;
    void writeError(std::string_view bytes) override;
    std::optional<std::uint32_t> errorTerminalColumns() override;
    void writeProgress(std::string_view bytes, std::uint32_t shown) override;
    std::uint64_t steadyMilliseconds() override;
    TextForm textForm() override;
    ListFile* createListFile(std::string& reason) override;
    bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason) override;
    bool commitListFile(ListFile* file, std::string& reason) override;
    void discardListFile(ListFile* file) override;
    std::string localText(std::string_view shiftJis) override;
    char* reserveMemory(std::size_t bytes) override;
    void releaseMemory(char* block) override;

protected:
    std::optional<Tree> openTree(const std::string& path) override;
    [[noreturn]] void exitProcess(int status) override;

private:
    // Memory stays owned here, so a run that ends early leaks nothing.
    std::vector<std::unique_ptr<char[]>> blocks_;
};

}  // namespace dirtot::platform

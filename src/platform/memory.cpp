/*
 * Serves a tree of Node values, drives, a clock and output streams from plain members, and logs
 * what the readers do with the tree. openTree pairs one reader with a handle for the root; each
 * read then takes a few children of a handle's node and makes further handles for the directories
 * among them. Handles point into `roots`, so that tree must stay unchanged while they live.
 * Reading threads share the logs, which are touched under `record`, while the plan adds delays and
 * forced orders of completion. The output and list file calls either fail with a preset reason or
 * append to strings.
 */
#include "platform/memory.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

namespace dirtot::platform {

namespace {

// Holds the text on its own until commitListFile moves it into `listFile`, so an uncommitted list
// never shows there.
class MemoryListFile final : public ListFile {
public:
    std::string text;
};

// The requests on which the calling thread slept: one answered at once, as
// from a warm cache, gives the processor up to no one.
thread_local std::uint64_t blocks = 0;

// A directory of the tree as the reader reaches it, and how far it is read.
class MemoryHandle final : public DirectoryHandle {
public:
    // A handle counts from the moment its parent's listing yields it, not from its opening, so
    // `openListings` also includes directories nobody has opened yet.
    MemoryHandle(MemoryPlatform& platform, const Node* d, std::string where)
        : os(platform), directory(d), path(std::move(where)) {
        const std::lock_guard hold(os.record);
        ++os.openListings;
    }
    ~MemoryHandle() override {
        const std::lock_guard hold(os.record);
        --os.openListings;
    }
    MemoryPlatform& os;
    const Node* directory;
    const std::string path;
    std::size_t next = 0;
    // Raised once per read after the holds are checked: during that check it is the batch's number
    // from 0, afterwards its number from 1.
    std::size_t batches = 0;
    // The files of the batch read last that wait for their size.
    std::vector<const Node*> unsized;
};

// The root's path is empty, so its child "a" becomes "a" and not "/a"; holds, `delayOnly` and the
// logs use the same form.
std::string below(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "/" + name;
}

class MemoryReader final : public DirectoryReader {
public:
    // Whichever thread constructs the reader counts as the walk's own and is exempt from holds, so
    // openTree has to be called on that thread.
    MemoryReader(MemoryPlatform& os, ReadAheadPlan plan)
        : os_(os), plan_(std::move(plan)), walk_(std::this_thread::get_id()) {}

    Opening open(DirectoryHandle& handle, std::string& reason) override {
        auto& h = static_cast<MemoryHandle&>(handle);
        {
            // Logged before the outcome is known, so a directory that refuses or fails also
            // releases the holds waiting for it. The lock is let go before the waiters are woken,
            // since they need it to look.
            const std::lock_guard hold(os_.record);
            os_.opened.push_back(h.path);
        }
        opened_.notify_all();
        if (h.directory->listable) return Opening::listing;
        if (h.directory->driveGoes) noteDriveLost(h.directory->failure);
        // A lost drive counts as a refusal even though it has a reason; `reason` is left untouched
        // then.
        if (h.directory->failure.empty() || h.directory->driveGoes) return Opening::refused;
        reason = h.directory->failure;
        return Opening::failed;
    }

    bool read(DirectoryHandle& handle, Batch& batch) override {
        auto& h = static_cast<MemoryHandle&>(handle);
        if (std::this_thread::get_id() != walk_) waitForHolds(h);
        if (h.directory->memoryRunsOut) throw std::bad_alloc();
        {
            const std::lock_guard hold(os_.record);
            os_.readingThreads.insert(std::this_thread::get_id());
        }
        // Taken without `record` held, so that several readers can be delayed at the same time
        // instead of one after another.
        takeDelay(h);
        ++h.batches;
        // Positions given to size() count within the latest batch, so a batch must be sized before
        // the same directory is read again.
        h.unsized.clear();
        const auto& children = h.directory->children;
        // Skipped entries use up the batch as well. With batchEntries 2, five children come as 2,
        // 2 and 1; four come as 2 and 2, and the second read already reports the end, so no empty
        // batch follows. An empty directory gives one empty batch.
        for (std::size_t n = 0; n < plan_.batchEntries && h.next < children.size(); ++n) {
            const Node& entry = children[h.next++];
            if (Batch::skipped(entry.name)) {
                batch.addSkipped(entry.name);
            } else if (entry.directory) {
                batch.addDirectory(entry.name, std::make_unique<MemoryHandle>(os_, &entry, below(h.path, entry.name)),
                                   entry.size);
            } else {
                {
                    // Logged when listed, even if the size is fetched later, so `sized` keeps the
                    // order of listing whichever thread does the sizing.
                    const std::lock_guard hold(os_.record);
                    os_.sized.push_back(below(h.path, entry.name));
                }
                // Both the plan and the batch must agree to this. The entry's failure or lack of
                // memory then comes to light in size() instead of here.
                if (plan_.sizesApart && batch.sizesApart()) {
                    batch.addUnsized(entry.name);
                    h.unsized.push_back(&entry);
                } else if (entry.memoryRunsOut) {
                    throw std::bad_alloc();
                } else if (entry.failure.empty()) {
                    batch.addFile(entry.name, entry.size);
                } else {
                    batch.addUnreadable(entry.name, entry.failure);
                }
            }
        }
        // A directory's own failure waits until its last child has been given, so the entries
        // before it still reach the batch.
        if (h.next < children.size()) return true;
        if (h.directory->driveGoes) noteDriveLost(h.directory->failure);
        if (!h.directory->failure.empty()) batch.breakOff(h.directory->failure);
        return false;
    }

    void size(DirectoryHandle& handle, Batch& batch, std::size_t first, std::size_t last,
              std::vector<Unsized>& unreadable) override {
        const auto& h = static_cast<const MemoryHandle&>(handle);
        {
            const std::lock_guard hold(os_.record);
            // read() has already raised `batches`, so the first batch of "a" is logged as "a#1".
            // Threads sharing a batch add themselves to the same set.
            os_.sizedBy[h.path + "#" + std::to_string(h.batches)].insert(std::this_thread::get_id());
        }
        // Covers `first` up to but not including `last`. Each file here costs a delay of its own,
        // whereas files sized during the listing share the single delay of their read.
        for (std::size_t k = first; k < last; ++k) {
            const Node& entry = *h.unsized[k];
            takeDelay(h);
            if (entry.memoryRunsOut) throw std::bad_alloc();
            if (entry.failure.empty())
                batch.setSize(k, entry.size);
            else
                unreadable.push_back({k, entry.failure});
        }
    }
    void finish(DirectoryHandle&) override {}
    void leave(DirectoryHandle&) override {}
    std::size_t planned(unsigned) override { return plan_.ownPartial; }
    void readerAdded() override {}
    void readerStarts() override {}

    // Each read that sleeps blocks the thread once; it uses the processor
    // all the time, unless its reads sleep.
    ThreadUse threadUse() override {
        if (plan_.readDelay.count() > 0 && !plan_.delayUsesProcessor) return {std::chrono::nanoseconds{0}, blocks, 0};
        return {std::chrono::steady_clock::now().time_since_epoch(), blocks, 0};
    }

    std::chrono::nanoseconds processUse() override {
        if (!plan_.processorsTaken) return {};
        // Elapsed time multiplied by the processors openTree reports: with 3 workers, 10 ms on the
        // clock count as 40 ms of processor time.
        return std::chrono::steady_clock::now().time_since_epoch() * (plan_.workers + 1);
    }

private:
    static void keepBusy(std::chrono::microseconds delay) {
        for (const auto end = std::chrono::steady_clock::now() + delay; std::chrono::steady_clock::now() < end;) {
        }
    }

    // The delay of one request to the drive for the directory of `h`.
    void takeDelay(const MemoryHandle& h) const {
        // `busyElsewhere` applies only when `delayOnly` names some path; with an empty set, each
        // request takes `readDelay`.
        if (!plan_.delayOnly.empty() && !plan_.delayOnly.contains(h.path)) {
            keepBusy(plan_.busyElsewhere);
        } else if (plan_.delayUsesProcessor) {
            keepBusy(plan_.readDelay);
        } else if (plan_.readDelay.count() > 0) {
            std::this_thread::sleep_for(plan_.readDelay);
            ++blocks;
        }
    }

    // A hold that cannot be met, as when its directory is never opened, is let
    // go after a while and noted, so that a test fails instead of hanging.
    void waitForHolds(const MemoryHandle& h) {
        for (const ReadAheadPlan::Hold& hold : plan_.holds) {
            if (hold.path != h.path || hold.batch != h.batches) continue;
            std::unique_lock lock(os_.record);
            // Checked under `record` before the first sleep, so an opening that came earlier meets
            // the hold at once. `opened` is never shortened here, so a hold once met stays met.
            const auto met = [&] {
                return std::find(os_.opened.begin(), os_.opened.end(), hold.until) != os_.opened.end();
            };
            // Counted before the wait, so holds that later time out are included. Several holds on
            // one batch are waited for in turn, each with its own ten seconds.
            ++os_.holdsMet;
            if (!opened_.wait_for(lock, std::chrono::seconds(10), met))
                os_.holdsNeverMet.push_back(hold.path + " until " + hold.until);
        }
    }

    MemoryPlatform& os_;
    const ReadAheadPlan plan_;
    const std::thread::id walk_;
    // The plain condition variable accepts only a lock on std::mutex itself; `record` is a type
    // derived from it.
    std::condition_variable_any opened_;
};

}  // namespace

Node file(std::string name, std::uint64_t size) {
    // The values go by position, so they must follow the order in which Node declares its fields;
    // `driveGoes` keeps its default.
    return Node{std::move(name), false, true, size, {}, {}, false};
}

Node directory(std::string name, std::vector<Node> children) {
    return Node{std::move(name), true, true, 0, std::move(children), {}, false};
}

MemoryPlatform::MemoryPlatform(std::map<std::uint8_t, DriveGeometry> driveTable, UtcTime time)
    : drives(std::move(driveTable)), clock(time) {}

// Drive 0 gets no special treatment: the current drive is found only if the table has an entry
// under 0.
std::optional<DriveGeometry> MemoryPlatform::queryDriveGeometry(std::uint8_t drive) {
    const auto found = drives.find(drive);
    if (found == drives.end()) return std::nullopt;
    return found->second;
}

std::optional<Tree> MemoryPlatform::openTree(const std::string& path) {
    const auto found = roots.find(path);
    if (found == roots.end() || !found->second.directory || !found->second.listable) return std::nullopt;
    const ReadAheadPlan plan = readAhead.value_or(
        ReadAheadPlan{.workers = 0, .budget = readAheadBudget, .batchEntries = 1, .ownPartial = 1, .holds = {}});
    {
        const std::lock_guard hold(record);
        // The root is handed over already open, so it is logged here; a hold until "" is therefore
        // met from the start.
        opened.push_back("");
    }
    Tree tree;
    tree.reader = std::make_unique<MemoryReader>(*this, plan);
    tree.root = std::make_unique<MemoryHandle>(*this, &found->second, "");
    tree.room.processors = plan.workers + 1;
    // Never below the starting number: workers 2 with mostWorkers 0 allows 2, while workers 1 with
    // mostWorkers 4 starts with 1 and may grow to 4.
    tree.room.workersAllowed = std::max(plan.workers, plan.mostWorkers);
    tree.room.workersAtStart = plan.workers;
    tree.budget = plan.budget;
    return tree;
}

UtcTime MemoryPlatform::currentUtcTime() { return clock; }

bool MemoryPlatform::writeOutput(std::string_view bytes, std::string& reason) {
    // Tested before anything is kept, so a failed write leaves no trace in `output`,
    // `outputWrites` or `screen`.
    if (outputFailure) {
        reason = *outputFailure;
        return false;
    }
    output.append(bytes);
    outputWrites.emplace_back(bytes);
    screen.append(bytes);
    return true;
}

bool MemoryPlatform::outputIsTerminal() { return terminal; }

void MemoryPlatform::writeError(std::string_view bytes) {
    errors.append(bytes);
    screen.append(bytes);
}

std::optional<std::uint32_t> MemoryPlatform::errorTerminalColumns() { return errorColumns; }

void MemoryPlatform::writeProgress(std::string_view bytes, std::uint32_t shown) {
    errors.append(bytes);
    screen.append(bytes);
    progressWrites.push_back({std::string(bytes), shown});
}

std::uint64_t MemoryPlatform::steadyMilliseconds() {
    const std::uint64_t now = steady;
    steady += steadyStep;
    return now;
}

TextForm MemoryPlatform::textForm() { return form; }

ListFile* MemoryPlatform::createListFile(std::string& reason) {
    if (createFailure) {
        reason = *createFailure;
        return nullptr;
    }
    // The caller owns this until it passes it to commitListFile or discardListFile, and must pass
    // it to just one of them.
    return new MemoryListFile;
}

bool MemoryPlatform::writeListFile(ListFile& file, std::string_view bytes, std::string& reason) {
    if (writeFailure) {
        reason = *writeFailure;
        return false;
    }
    static_cast<MemoryListFile&>(file).text.append(bytes);
    return true;
}

bool MemoryPlatform::commitListFile(ListFile* file, std::string& reason) {
    // Takes ownership before the failure test, so the file is freed on both paths; on failure
    // `listFile` keeps what it held before.
    const std::unique_ptr<ListFile> owned(file);
    if (commitFailure) {
        reason = *commitFailure;
        return false;
    }
    listFile = std::move(static_cast<MemoryListFile*>(file)->text);
    return true;
}

void MemoryPlatform::discardListFile(ListFile* file) { delete file; }

std::string MemoryPlatform::localText(std::string_view shiftJis) {
    return convert != nullptr ? convert(shiftJis) : std::string(shiftJis);
}

char* MemoryPlatform::reserveMemory(std::size_t bytes) {
    if (memoryFails) return nullptr;
    // Holds the size of the latest successful request, not a sum. The block's bytes are left
    // uninitialised.
    reservedBytes = bytes;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    return blocks_.back().get();
}

void MemoryPlatform::releaseMemory(char* block) {
    // A null or unknown pointer matches no held block, so nothing happens.
    std::erase_if(blocks_, [block](const auto& held) { return held.get() == block; });
}

// Throwing unwinds the caller's stack, so destructors run and the test goes on; the abort in
// endProcess is not reached.
void MemoryPlatform::exitProcess(int status) { throw ProcessEnded{status}; }

}  // namespace dirtot::platform

#include "readahead/sizing.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace dirtot::readahead {
namespace {

// A batch with at least this many entries to size is shared with idle
// workers, in chunks of this many.
constexpr std::size_t sharedFrom = 256;
constexpr std::size_t wideChunk = 64;

}  // namespace

// On a drive that answers each request after a delay, a directory of ten
// files sized by one hand takes ten round trips while other readers idle.
std::size_t sizingChunk(std::size_t entries, std::size_t idle, bool driveWaits) {
    if (entries >= sharedFrom) return wideChunk;
    if (!driveWaits || entries < 2 || idle == 0) return 0;
    const std::size_t hands = idle + 1;
    return std::min(wideChunk, (entries + hands - 1) / hands);
}

Sizing::Sizing(platform::DirectoryHandle& of, platform::Batch& entries, std::size_t perHand)
    : handle(of), batch(entries), total(entries.unsizedCount()), chunk(perHand) {}

void SharedSizing::offer(Sizing& task) {
    open_.push_back(&task);
    assert(holds());
}

bool SharedSizing::sizeChunk(std::unique_lock<std::mutex>& hold, Sizing& task, platform::DirectoryReader& reader) {
    if (task.next >= task.total) return false;
    const std::size_t first = task.next;
    const std::size_t last = std::min(task.total, first + task.chunk);
    task.next = last;
    task.inHand += last - first;
    if (last == task.total) std::erase(open_, &task);
    assert(holds());
    hold.unlock();
    std::vector<platform::Unsized> unreadable;
    try {
        reader.size(task.handle, task.batch, first, last, unreadable);
        hold.lock();
        for (platform::Unsized& u : unreadable) task.unreadable.push_back(std::move(u));
    } catch (...) {
        if (!hold.owns_lock()) hold.lock();
        task.inHand -= last - first;
        assert(holds());
        sized_.notify_all();
        throw;
    }
    task.inHand -= last - first;
    task.done += last - first;
    assert(holds());
    if (sizedWhole(task)) sized_.notify_all();
    return true;
}

void SharedSizing::withdraw(std::unique_lock<std::mutex>& hold, Sizing& task) {
    std::erase(open_, &task);
    task.next = task.total;
    assert(holds());
    waitSized(hold, task);
}

void SharedSizing::waitSized(std::unique_lock<std::mutex>& hold, Sizing& task) {
    sized_.wait(hold, [&] { return sizedWhole(task); });
}

bool SharedSizing::holds() const {
    return std::all_of(open_.begin(), open_.end(), [](const Sizing* task) {
        return task->done + task->inHand <= task->next && task->next < task->total;
    });
}

}  // namespace dirtot::readahead

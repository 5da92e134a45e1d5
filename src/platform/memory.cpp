#include "platform/memory.hpp"

#include <algorithm>
#include <memory>

namespace dirtot::platform {

namespace {

class MemoryListing final : public Enumeration {
public:
    explicit MemoryListing(const Node* d) : directory(d) {}
    const Node* directory;
    std::size_t next = 0;
    const Node* current = nullptr;
};

class MemoryListFile final : public ListFile {
public:
    std::string text;
};

// A directory of the tree as the read-ahead reaches it, and how far it is read.
class MemoryHandle final : public DirectoryHandle {
public:
    explicit MemoryHandle(const Node* d) : directory(d) {}
    const Node* directory;
    std::size_t next = 0;
};

class MemoryReader final : public DirectoryReader {
public:
    explicit MemoryReader(std::size_t batchEntries) : batchEntries_(batchEntries) {}

    Opening open(Directory& d) override {
        return static_cast<MemoryHandle&>(d.handle()).directory->listable ? Opening::listing
                                                                          : Opening::refused;
    }

    bool read(Directory& d, Batch& batch) override {
        auto& handle = static_cast<MemoryHandle&>(d.handle());
        const auto& children = handle.directory->children;
        for (std::size_t n = 0; n < batchEntries_ && handle.next < children.size(); ++n) {
            const Node& entry = children[handle.next++];
            if (entry.name.empty() || entry.name.front() == '.')
                batch.addHidden(entry.name);
            else if (entry.directory)
                batch.addDirectory(entry.name, std::make_unique<MemoryHandle>(&entry), entry.size);
            else
                batch.addFile(entry.name, entry.size);
        }
        return handle.next < children.size();
    }

    void finish(Directory&) override {}

private:
    const std::size_t batchEntries_;
};

}  // namespace

Node file(std::string name, std::uint64_t size) {
    return Node{std::move(name), false, true, size, {}};
}

Node directory(std::string name, std::vector<Node> children) {
    return Node{std::move(name), true, true, 0, std::move(children)};
}

std::optional<DriveGeometry> MemoryPlatform::queryDriveGeometry(std::uint8_t drive) {
    const auto found = drives.find(drive);
    if (found == drives.end()) return std::nullopt;
    return found->second;
}

Enumeration* MemoryPlatform::openDirectory(const std::string& path) {
    const auto found = roots.find(path);
    if (found == roots.end() || !found->second.directory || !found->second.listable) return nullptr;
    if (!readAhead) return track(std::make_unique<MemoryListing>(&found->second));
    reader_ = std::make_unique<MemoryReader>(readAhead->batchEntries);
    engine_ = std::make_unique<ReadAhead>(*reader_, readAhead->workers, readAhead->budget);
    step_ = 0;
    ++openListings;
    root_ = engine_->openRoot(std::make_unique<MemoryHandle>(&found->second));
    return root_;
}

Enumeration* MemoryPlatform::openEntry(Enumeration& parent) {
    if (engine_) {
        complete();
        Enumeration* sub = engine_->openEntry(parent);
        if (sub != nullptr) ++openListings;
        return sub;
    }
    const Node* entry = static_cast<MemoryListing&>(parent).current;
    if (entry == nullptr || !entry->directory || !entry->listable) return nullptr;
    return track(std::make_unique<MemoryListing>(entry));
}

std::optional<std::string_view> MemoryPlatform::nextEntry(Enumeration& e) {
    if (engine_) {
        complete();
        return engine_->nextEntry(e);
    }
    auto& listing = static_cast<MemoryListing&>(e);
    if (listing.next >= listing.directory->children.size()) return std::nullopt;
    listing.current = &listing.directory->children[listing.next++];
    return listing.current->name;
}

std::uint64_t MemoryPlatform::fileSize(Enumeration& e) {
    if (engine_) return engine_->fileSize(e);
    const Node* current = static_cast<MemoryListing&>(e).current;
    return current != nullptr ? current->size : 0;
}

void MemoryPlatform::closeDirectory(Enumeration* listing) {
    if (listing == nullptr) return;
    --openListings;
    if (engine_) {
        engine_->closeDirectory(listing);
        if (listing == root_) endReadAhead();
        return;
    }
    std::erase_if(live_, [listing](const auto& held) { return held.get() == listing; });
}

void MemoryPlatform::complete() {
    if (step_ >= readAhead->completions.size()) return;
    const std::size_t position = readAhead->completions[step_++];
    if (position != 0) engine_->readWaiting(position - 1);
}

void MemoryPlatform::endReadAhead() {
    if (engine_) engine_->stop();
    root_ = nullptr;
}

Enumeration* MemoryPlatform::track(std::unique_ptr<Enumeration> listing) {
    ++openListings;
    live_.push_back(std::move(listing));
    return live_.back().get();
}

UtcTime MemoryPlatform::currentUtcTime() { return clock; }

bool MemoryPlatform::writeOutput(std::string_view bytes, std::string& reason) {
    if (outputFailure) {
        reason = *outputFailure;
        return false;
    }
    output.append(bytes);
    outputWrites.emplace_back(bytes);
    return true;
}

bool MemoryPlatform::outputIsTerminal() { return terminal; }

void MemoryPlatform::writeError(std::string_view bytes) { errors.append(bytes); }

ListFile* MemoryPlatform::createListFile(std::string& reason) {
    if (createFailure) {
        reason = *createFailure;
        return nullptr;
    }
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
    reservedBytes = bytes;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    return blocks_.back().get();
}

void MemoryPlatform::releaseMemory(char* block) {
    std::erase_if(blocks_, [block](const auto& held) { return held.get() == block; });
}

void MemoryPlatform::endProcess(int status) {
    endReadAhead();
    throw ProcessEnded{status};
}

}  // namespace dirtot::platform

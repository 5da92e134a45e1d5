// An in-memory platform for tests: a tree with a chosen entry order, chosen
// drives and clock, captured output and list file, and failures on demand.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/readahead.hpp"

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
};

// A file of `size` bytes.
Node file(std::string name, std::uint64_t size);
// A directory holding `children` in that order.
Node directory(std::string name, std::vector<Node> children);

// How the in-memory platform reads ahead of the walk, when it does.
struct ReadAheadPlan {
    unsigned workers = 0;  // threads beside the walk's own
    std::size_t budget = readAheadBudget;
    std::size_t batchEntries = 2;  // entries each read of a directory gives
    // Before each call of the walk into a listing, the next of these, when
    // not 0, has the waiting directory at that position (from 1, in
    // depth-first order, taken modulo their number) read at once.
    std::vector<std::size_t> completions;
};

class MemoryPlatform final : public Platform {
public:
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
    std::optional<std::string> listFile;  // DIRTOT.LST once committed
    int openListings = 0;     // listings opened and not yet closed
    std::size_t reservedBytes = 0;
    // Set to have the listings read ahead, as on a system with several processors.
    std::optional<ReadAheadPlan> readAhead;

    std::optional<DriveGeometry> queryDriveGeometry(std::uint8_t drive) override;
    Enumeration* openDirectory(const std::string& path) override;
    Enumeration* openEntry(Enumeration& parent) override;
    std::optional<std::string_view> nextEntry(Enumeration& listing) override;
    std::uint64_t fileSize(Enumeration& listing) override;
    void closeDirectory(Enumeration* listing) override;
    UtcTime currentUtcTime() override;
    bool writeOutput(std::string_view bytes, std::string& reason) override;
    bool outputIsTerminal() override;
    void writeError(std::string_view bytes) override;
    ListFile* createListFile(std::string& reason) override;
    bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason) override;
    bool commitListFile(ListFile* file, std::string& reason) override;
    void discardListFile(ListFile* file) override;
    std::string localText(std::string_view shiftJis) override;
    char* reserveMemory(std::size_t bytes) override;
    void releaseMemory(char* block) override;
    [[noreturn]] void endProcess(int status) override;

private:
    // Listings and memory stay owned here, so a run that ends early leaks nothing.
    std::vector<std::unique_ptr<Enumeration>> live_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    Enumeration* track(std::unique_ptr<Enumeration> listing);

    // The read-ahead of the current walk, and where its plan of completions stands.
    std::unique_ptr<DirectoryReader> reader_;
    std::unique_ptr<ReadAhead> engine_;
    Enumeration* root_ = nullptr;
    std::size_t step_ = 0;
    void complete();
    void endReadAhead();
};

}  // namespace dirtot::platform

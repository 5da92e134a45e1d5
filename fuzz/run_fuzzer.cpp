// Runs the whole tool on the in-memory platform with a command line, a drive
// and a tree decoded from the fuzzer's bytes, and stops at the first outcome
// that no run may have: a crash, an exit status outside 0, 1 and -1 or other
// than the checks and the tree call for, a list file on any run but a listing
// that succeeded, a list file that does not repeat the screen, a grand
// total other than the sum of the sizes of the files the walk should count,
// or, when the listings are read ahead, any byte or status other than those
// of the same run without read-ahead.
//
// Input layout, each field read from where the last one ended (bytes past the
// end read as 0):
//   shape     bits 0-1: arguments after the program name (0 to 3)
//             bit 2: PATH of raw bytes instead of letter, ':' and the rest
//             bit 3: the tree registered under some other path
//             bit 4: the geometry given to a drive of its own byte
//             bit 5: a geometry of two raw 32-bit numbers instead of a common one
//             bits 6-7: the root: 0 or 1 a directory, 2 one that refuses listing, 3 a file
//   PATH      [letter] text
//   option    text, and one more ignored argument (text) when there are three
//   geometry  index into the common ones, or two little-endian 32-bit numbers
//   drive     byte (bit 4 only);  other path  text (bit 3 only)
//   tree      the root's entries: a list
//   ahead     a byte: 0 the walk reads every listing itself, one entry at a
//             time; otherwise bits 0-1 give the entries of one read less 1,
//             bit 2 a budget of one byte, bits 3-4 the worker threads that
//             read ahead, and bit 5 that the walk reads every directory of its
//             own to its end before it reads another
// A number is a byte below 0xF8 as it is, or 0xF8 + k followed by k + 1 bytes,
// little-endian, so 2^64 - 1 is 0xFF and eight 0xFF. A text is a length
// (number) and that many bytes. A list is a count byte and that many entries;
// an entry is a kind byte and a name (text), then by kind (low two bits):
// 0 a file with its size (number); 1 a directory with its entries (list);
// 2 a directory that refuses listing, with its size; 3 a chain: a number n,
// then n directories of that name one inside the other, the deepest holding a
// list. A file or a directory that refuses listing whose kind byte has bit 2
// set is followed by a number of copies more of it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory.hpp"
#include "run/run.hpp"
#include "run/texts.hpp"

namespace {

using dirtot::platform::DriveGeometry;
using dirtot::platform::MemoryPlatform;
using dirtot::platform::Node;
__extension__ typedef unsigned __int128 Wide;

// Far deeper than the 30 levels the usage text names, and small enough that
// one run takes a few milliseconds at most.
constexpr std::size_t maxDepth = 400;
constexpr std::size_t maxNodes = 4096;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    std::string text() {
        const std::uint64_t length = number();
        std::string bytes(length < size_ - at_ ? length : size_ - at_, '\0');
        for (char& c : bytes) c = static_cast<char>(byte());
        return bytes;
    }

    std::uint64_t number() {
        const std::uint8_t lead = byte();
        if (lead < 0xF8) return lead;
        std::uint64_t value = 0;
        for (int i = 0; i <= lead - 0xF8; ++i) value |= std::uint64_t{byte()} << (8 * i);
        return value;
    }

    std::uint32_t word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= std::uint32_t{byte()} << (8 * i);
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

class TreeDecoder {
public:
    explicit TreeDecoder(Reader& in) : in_(in) {}

    std::vector<Node> list(std::size_t depth) {
        std::vector<Node> entries;
        for (std::uint8_t count = in_.byte(); count > 0 && nodes_ < maxNodes; --count) {
            ++nodes_;
            const std::uint8_t shape = in_.byte();
            const std::uint8_t kind = shape & 3;
            Node node;
            node.name = in_.text();
            if (kind == 0 || kind == 2) {
                node.directory = kind == 2;
                node.listable = kind != 2;
                node.size = in_.number();
                std::uint64_t copies = (shape & 4) != 0 ? in_.number() : 0;
                if (copies > maxNodes - nodes_) copies = maxNodes - nodes_;
                nodes_ += copies;
                entries.insert(entries.end(), copies, node);
            } else {
                node.directory = true;
                std::size_t links = kind == 3 ? in_.number() : 0;
                if (links > maxDepth - depth) links = maxDepth - depth;
                if (links > maxNodes - nodes_) links = maxNodes - nodes_;
                nodes_ += links;
                if (depth + links < maxDepth) node.children = list(depth + links + 1);
                for (; links > 0; --links) {
                    Node outer;
                    outer.name = node.name;
                    outer.directory = true;
                    outer.children.push_back(std::move(node));
                    node = std::move(outer);
                }
            }
            entries.push_back(std::move(node));
        }
        return entries;
    }

private:
    Reader& in_;
    std::size_t nodes_ = 0;
};

// A C string ends at its first zero byte, as every argument the tool can get does.
std::string argument(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

struct Sums {
    Wide files = 0;
    Wide bytes = 0;
    Wide clusters = 0;
};

// What the walk must count: every entry that cannot be listed is a file of
// its size; names that begin with '.' (and empty names, which name nothing)
// are neither counted nor entered.
void count(const Node& listing, std::uint32_t clusterBytes, Sums& sums) {
    for (const Node& entry : listing.children) {
        if (entry.name.empty() || entry.name[0] == '.') continue;
        if (entry.directory && entry.listable) {
            count(entry, clusterBytes, sums);
            continue;
        }
        sums.files += 1;
        sums.bytes += entry.size;
        sums.clusters += entry.size == 0 ? 0 : (entry.size - 1) / clusterBytes + 1;
    }
}

std::string decimal(Wide value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

std::string grouped(Wide value) {
    std::string digits = decimal(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string column(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The over-capacity message, its length of the ListBuffer and a line end close the output.
bool endsWithCapacityMessage(const std::string& output, const std::string& message) {
    const std::size_t at = output.rfind(message);
    if (at == std::string::npos) return false;
    const std::string rest = output.substr(at + message.size());
    return rest.size() > 2 && endsWith(rest, "\r\n") &&
           rest.find_first_not_of("0123456789") == rest.size() - 2;
}

// The option table as the tool's documents state it, kept apart from the
// code so that a fault there shows: a digit is its own level, A or a is level
// 10, F or f lists every level; no other first byte is an option.
constexpr std::uint32_t everyLevel = UINT32_MAX;
constexpr std::pair<char, std::uint32_t> optionTable[] = {
    {'0', 0}, {'1', 1}, {'2', 2}, {'3', 3}, {'4', 4}, {'5', 5}, {'6', 6}, {'7', 7},
    {'8', 8}, {'9', 9}, {'A', 10}, {'a', 10}, {'F', everyLevel}, {'f', everyLevel},
};

std::optional<std::uint32_t> levelOf(char option) {
    for (const auto& [byte, level] : optionTable)
        if (byte == option) return level;
    return std::nullopt;
}

// The drive number of a PATH's first byte, by ranges of bytes: the byte less
// 64, and 32 less again when that is above 30 as an unsigned 32-bit number,
// of which the low 8 bits are passed on. So 'A' to 'Z' and 'a' to 'z' are
// drives 1 to 26, '@' and '`' the current drive 0.
struct DriveRange {
    unsigned char first, last;
    std::uint8_t firstDrive;
};
constexpr DriveRange driveTable[] = {
    {0x00, 0x3F, 0xA0},  // below '@' the subtraction wraps: 160 to 223
    {0x40, 0x5E, 0},     // '@', 'A' to 'Z' and four more: 0 to 30
    {0x5F, 0x5F, 0xFF},  // 31 is above 30, and 31 - 32 wraps to 255
    {0x60, 0xFF, 0},     // '`', 'a' to 'z' and the rest: 0 to 159
};

std::uint8_t driveOf(char letter) {
    const auto byte = static_cast<unsigned char>(letter);
    for (const DriveRange& range : driveTable)
        if (byte >= range.first && byte <= range.last)
            return static_cast<std::uint8_t>(range.firstDrive + (byte - range.first));
    std::abort();
}

constexpr DriveGeometry commonGeometries[] = {
    {512, 8}, {512, 1}, {4096, 1}, {1, 1}, {512, 128}, {0x80000000u, 1}, {65536, 65536}, {0, 8},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::uint8_t shape = in.byte();
    const int given = shape & 3;

    std::string path;
    if ((shape & 4) == 0) {
        path.push_back(static_cast<char>(in.byte()));
        path.push_back(':');
    }
    path += in.text();
    std::vector<std::string> args{"DIRTOT", path};
    if (given >= 2) args.push_back(in.text());
    if (given >= 3) args.push_back(in.text());
    args.resize(static_cast<std::size_t>(given) + 1);

    MemoryPlatform os;
    os.clock = {2013, 3, 31, 5, 4, 21};
    DriveGeometry geometry;
    if ((shape & 32) != 0) {
        geometry.bytesPerSector = in.word();
        geometry.sectorsPerCluster = in.word();
    } else {
        geometry = commonGeometries[in.byte() % std::size(commonGeometries)];
    }
    const std::string typed = argument(path);
    const std::uint8_t drive = (shape & 16) != 0 ? in.byte() : driveOf(typed.empty() ? '\0' : typed[0]);
    os.drives[drive] = geometry;

    // The walk opens the root by the path as typed, a bare drive with "\" added.
    const std::string root = typed.size() == 2 ? typed + "\\" : typed;
    const std::string key = (shape & 8) != 0 ? in.text() : root;
    Node& tree = os.roots[key];
    tree.directory = (shape >> 6) != 3;
    tree.listable = (shape >> 6) != 2;
    TreeDecoder decoder(in);
    tree.children = decoder.list(1);
    MemoryPlatform alone;
    if (const std::uint8_t ahead = in.byte(); ahead != 0) {
        dirtot::platform::ReadAheadPlan plan;
        plan.batchEntries = (ahead & 3u) + 1;
        if ((ahead & 4) != 0) plan.budget = 1;
        plan.workers = (ahead >> 3) & 3u;
        if ((ahead & 32) != 0) plan.ownPartial = 0;
        os.readAhead = plan;
        alone.clock = os.clock;
        alone.drives = os.drives;
        alone.roots = os.roots;
    }

    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    int status = 0;
    bool endedEarly = false;
    try {
        status = dirtot::runMain(static_cast<int>(argv.size()), argv.data(), os);
    } catch (const dirtot::platform::ProcessEnded& ended) {
        status = ended.status;
        endedEarly = true;
    }

    if (os.readAhead) {
        int aloneStatus = 0;
        try {
            aloneStatus = dirtot::runMain(static_cast<int>(argv.size()), argv.data(), alone);
        } catch (const dirtot::platform::ProcessEnded& ended) {
            aloneStatus = ended.status;
        }
        require(status == aloneStatus, "read-ahead: the status of the walk that reads alone");
        require(os.output == alone.output, "read-ahead: the screen of the walk that reads alone");
        require(os.listFile == alone.listFile, "read-ahead: the list file of the walk that reads alone");
    }

    require(status == 0 || status == 1 || status == -1, "exit status in the table");
    require(os.errors.empty(), "nothing on standard error while standard output works");
    require(endedEarly || os.openListings == 0, "every listing closed");

    // The outcome the start-up checks and the walk must give.
    const dirtot::Texts texts = dirtot::loadTexts(os);
    const std::uint64_t clusterBytes = std::uint64_t{geometry.bytesPerSector} * geometry.sectorsPerCluster;
    const std::optional<std::string> option =
        given >= 2 ? std::optional<std::string>(argument(args[2])) : std::nullopt;
    const std::optional<std::uint32_t> level = option ? levelOf((*option)[0]) : 1;
    Sums sums;
    int expected = 0;
    if (given == 0) {
        expected = 0;
    } else if (typed.size() >= 800 || typed.size() < 2 || typed[1] != ':' ||
               drive != driveOf(typed[0]) || clusterBytes == 0 || clusterBytes > UINT32_MAX) {
        expected = -1;
    } else if (!level) {
        expected = 1;
    } else {
        if (key == root && tree.directory && tree.listable)
            count(tree, static_cast<std::uint32_t>(clusterBytes), sums);
        expected = sums.files == 0 ? 1 : 0;
    }

    // A report too large for the ListBuffer ends the run with its own message
    // and status, whatever the walk would have counted: the lines of
    // directories alone can fill it in a tree without a file.
    const bool walked = given != 0 && expected != -1 && level.has_value();
    const bool overCapacity = endedEarly && status == 1 && walked &&
                              endsWithCapacityMessage(os.output, texts.overCapacity);
    require(endedEarly == overCapacity, "only a full ListBuffer ends the run early");
    require(overCapacity || status == expected, "exit status of the run");
    const bool listing = given != 0 && expected == 0 && *level != 0 && !overCapacity;
    require(os.listFile.has_value() == listing, "a list file exactly when a listing succeeds");
    if (overCapacity || expected != 0 || given == 0) return 0;

    const std::string kilo = grouped(sums.clusters * clusterBytes / 1000);
    if (*level == 0) {
        const std::string paragraph =
            crlf(texts.summaryRoot + root + texts.summaryCount + grouped(sums.files) +
                 texts.summaryBytes + grouped(sums.bytes) + texts.summaryBytesEnd +
                 texts.summaryKilo + kilo + texts.summaryKiloEnd);
        require(endsWith(os.output, paragraph), "summary states the sum of the sizes");
        return 0;
    }
    const std::string totalLine = crlf("\n" + column(grouped(sums.bytes), 17) + "#(" + column(kilo, 14) +
                                       "k) " + root + " [" + decimal(sums.files) +
                                       (sums.files > 1 ? " files]\n" : " file]\n"));
    require(endsWith(os.output, totalLine), "total line states the sum of the sizes");
    // The list file is its stamp and the arguments, then the screen from its heading on.
    const std::string screenHeader = crlf("\n" + texts.heading + "\n");
    const std::string listHeader =
        crlf("\n 13/03/31 14:04:21" + texts.listHeaderBase + typed + texts.listHeaderOption +
             (option ? *option : texts.noOption) + "\n\n");
    require(os.output.compare(0, screenHeader.size(), screenHeader) == 0 &&
                *os.listFile == listHeader + os.output.substr(2),
            "list file repeats the screen report");
    return 0;
}

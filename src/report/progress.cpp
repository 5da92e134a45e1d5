// The progress line: while a long walk runs, standard error on a terminal
// shows how far it has come. It is drawn only at the start of an empty line
// and erased before anything else reaches the terminal, so that the screen
// ends as it would without it.
#include <algorithm>
#include <vector>

#include "report/report.hpp"

namespace dirtot {
namespace {

// A walk shorter than this shows no line at all.
constexpr std::uint64_t firstDrawAfter = 1000;
// The line is drawn at most this often, in milliseconds.
constexpr std::uint64_t redrawEvery = 200;
// What stands for the middle of a path too long for the line.
constexpr std::string_view elision = "...";
// The columns at the end of the terminal's line the progress line leaves
// free: the last, as a console that wraps on writing it would move the
// cursor to the next line, out of reach of the erasure; and two for the
// terminal's echo of the interrupt or stop key (^C, ^Z) that may follow it,
// for the same reason.
constexpr std::uint32_t freeColumns = 3;

// A path is shown only when at least this many columns are left for it.
constexpr std::uint32_t leastPathColumns = 8;

// One character of a path as the line shows it: its bytes, or '?' in place
// of a byte that would move the cursor or that the console could not show.
struct Shown {
    std::size_t start = 0;
    std::size_t length = 0;
    std::uint32_t columns = 1;
    bool replaced = false;
};

bool isShiftJisLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

bool isShiftJisTrail(unsigned char c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }

// The East Asian wide and full-width ranges, which a terminal shows in two columns.
bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Marks that combine with the character before them and take no column of their own.
bool isCombining(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0x3099 && c <= 0x309A) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F);
}

// The UTF-8 character at `at`: its length and code point; length 0 when the bytes there are no valid one.
std::size_t utf8Character(std::string_view text, std::size_t at, char32_t& code) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t least = 0;
    if (c < 0x80) {
        code = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1F;
        least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0F;
        least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// The characters of `text`, each with the columns it takes.
std::vector<Shown> characters(std::string_view text, platform::TextForm form) {
    std::vector<Shown> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        Shown shown{at, 1, 1, false};
        if (c < 0x20 || c == 0x7F) {
            shown.replaced = true;
        } else if (form == platform::TextForm::shiftJis) {
            if (isShiftJisLead(c) && at + 1 < text.size() && isShiftJisTrail(static_cast<unsigned char>(text[at + 1]))) {
                shown.length = 2;
                shown.columns = 2;
            } else if (c >= 0x80 && !(c >= 0xA1 && c <= 0xDF)) {
                shown.replaced = true;
            }
        } else if (c >= 0x80) {
            char32_t code = 0;
            const std::size_t length = utf8Character(text, at, code);
            if (length == 0) {
                shown.replaced = true;
            } else if (code <= 0x9F) {
                shown.length = length;
                shown.replaced = true;
            } else {
                shown.length = length;
                if (isCombining(code) && !out.empty() && !out.back().replaced) {
                    out.back().length += length;
                    at += length;
                    continue;
                }
                shown.columns = isWide(code) ? 2 : 1;
            }
        }
        out.push_back(shown);
        at += shown.length;
    }
    return out;
}

std::uint32_t columnsOf(const std::vector<Shown>& shown, std::size_t first, std::size_t last) {
    std::uint32_t columns = 0;
    for (std::size_t k = first; k < last; ++k) columns += shown[k].columns;
    return columns;
}

void appendShown(std::string& out, std::string_view text, const std::vector<Shown>& shown, std::size_t first,
                 std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
        if (shown[k].replaced)
            out.push_back('?');
        else
            out.append(text.substr(shown[k].start, shown[k].length));
    }
}

// The line fitProgress gives, and in `width` the columns it takes.
std::string fit(std::string_view counts, std::string_view path, std::uint32_t columns, platform::TextForm form,
                std::uint32_t& width) {
    const std::vector<Shown> countShown = characters(counts, form);
    const std::uint32_t countColumns = columnsOf(countShown, 0, countShown.size());
    if (countColumns > columns) return {};
    std::string line;
    appendShown(line, counts, countShown, 0, countShown.size());
    const std::uint32_t room = columns - countColumns;
    const std::vector<Shown> shown = characters(path, form);
    const std::uint32_t pathColumns = columnsOf(shown, 0, shown.size());
    if (pathColumns <= room) {
        appendShown(line, path, shown, 0, shown.size());
        width = countColumns + pathColumns;
        return line;
    }
    if (room < leastPathColumns) {
        // Without a path the counts end in the spaces that led to it.
        const std::size_t end = line.find_last_not_of(' ') + 1;
        width = countColumns - static_cast<std::uint32_t>(line.size() - end);
        line.erase(end);
        return line;
    }
    // The end of a path names the directory itself, so it keeps the odd column.
    const auto kept = static_cast<std::uint32_t>(room - elision.size());
    const std::uint32_t headRoom = kept / 2;
    const std::uint32_t tailRoom = kept - headRoom;
    std::size_t head = 0;
    for (std::uint32_t used = 0; head < shown.size() && used + shown[head].columns <= headRoom; ++head)
        used += shown[head].columns;
    std::size_t tail = shown.size();
    for (std::uint32_t used = 0; tail > head && used + shown[tail - 1].columns <= tailRoom; --tail)
        used += shown[tail - 1].columns;
    appendShown(line, path, shown, 0, head);
    line.append(elision);
    appendShown(line, path, shown, tail, shown.size());
    width = countColumns + columnsOf(shown, 0, head) + static_cast<std::uint32_t>(elision.size()) +
            columnsOf(shown, tail, shown.size());
    return line;
}

// The directory the walk is in: the deepest one listed.
std::string_view walkedDirectory(const RunState& s) {
    if (s.depth == 0 || s.depth >= s.levels.size()) return {};
    return std::string_view(s.workPath).substr(0, s.levels[s.depth].pathLength);
}

void draw(RunState& s, std::uint32_t terminalColumns) {
    const std::string counts = std::string(numberText(formatField(s.totalFiles, false))) + s.texts.progressFiles +
                               std::string(numberText(formatField(s.totalBytes, false))) + s.texts.progressBytes;
    std::uint32_t columns = 0;
    const std::string line = fit(counts, walkedDirectory(s), terminalColumns - freeColumns, s.os->textForm(), columns);
    if (line.empty()) return;
    std::string bytes = "\r" + line;
    // Whatever of a longer line drawn before is still on the terminal is blanked.
    if (columns < s.progress.shown) bytes.append(s.progress.shown - columns, ' ');
    s.progress.shown = std::max(s.progress.shown, columns);
    s.os->writeProgress(bytes, s.progress.shown);
}

}  // namespace

std::string fitProgress(std::string_view counts, std::string_view path, std::uint32_t columns,
                        platform::TextForm form) {
    std::uint32_t width = 0;
    return fit(counts, path, columns, form, width);
}

void startProgress(RunState& s) {
    if (!s.os->errorTerminalColumns()) return;
    s.progress.on = true;
    s.progress.started = s.os->steadyMilliseconds();
    s.progress.drawn = s.progress.started;
    s.listings.whileWaiting([&s] { tickProgress(s); });
}

void tickProgress(RunState& s) {
    s.progress.entries = 0;
    if (!s.progress.on) return;
    const std::uint64_t now = s.os->steadyMilliseconds();
    if (now - s.progress.started < firstDrawAfter) return;
    if (now - s.progress.drawn < redrawEvery) return;
    // A report line the terminal shows only in part would be overwritten.
    if (s.screenIsTerminal && s.screenLineOpen) return;
    const auto columns = s.os->errorTerminalColumns();
    if (!columns || *columns <= freeColumns) return;
    s.progress.drawn = now;
    draw(s, *columns);
}

void eraseProgress(RunState& s) {
    if (s.progress.shown == 0) return;
    std::string bytes = "\r";
    bytes.append(s.progress.shown, ' ').append("\r");
    s.progress.shown = 0;
    s.os->writeProgress(bytes, 0);
}

void endProgress(RunState& s) {
    eraseProgress(s);
    s.progress.on = false;
    s.listings.whileWaiting({});
}

}  // namespace dirtot

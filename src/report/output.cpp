#include <cstdlib>
#include <cstring>

#include "report/report.hpp"

namespace dirtot {
namespace {

// A file or pipe is written in blocks of about this size; a terminal gets each
// line as soon as it is complete.
constexpr std::size_t screenBlock = 64 * 1024;

// The progress line goes first, even when nothing is gathered, so that
// every ending leaves the terminal as the report alone would.
void flushScreen(RunState& s) {
    eraseProgress(s);
    if (s.screenBuffer.empty()) return;
    // After the first failure nothing more is tried: the run goes on for the
    // list file, and the failure is reported once at the end.
    if (!s.screenFailed && !s.os->writeOutput(s.screenBuffer, s.screenFailure))
        s.screenFailed = true;
    s.screenBuffer.clear();
}

}  // namespace

void appendCrLf(std::string& out, std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            out.append(text.substr(start));
            break;
        }
        out.append(text.substr(start, end - start)).append("\r\n");
        start = end + 1;
    }
}

void writeScreen(RunState& s, std::string_view text) {
    appendCrLf(s.screenBuffer, text);
    if (!text.empty()) s.screenLineOpen = text.back() != '\n';
    if (s.screenBuffer.size() >= screenBlock ||
        (s.screenIsTerminal && text.find('\n') != std::string_view::npos))
        flushScreen(s);
}

void emit(RunState& s, std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text.append(part);
    writeScreen(s, text);
    appendToList(s, text);
}

void appendToList(RunState& s, std::string_view text) {
    if (text.size() > listCapacity - s.listLength) {
        writeScreen(s, s.texts.overCapacity + std::to_string(s.listLength) + "\n");
        endRun(s, 1);
    }
    std::memcpy(s.listBuffer + s.listLength, text.data(), text.size());
    s.listLength += static_cast<std::uint32_t>(text.size());
}

void reportUnreadable(RunState& s, std::string_view path, std::string_view reason) {
    s.readFailed = true;
    std::string line = s.texts.readError;
    line.append(": ").append(path).append(": ").append(reason).append("\r\n");
    eraseProgress(s);
    s.os->writeError(line);
}

int finishRun(RunState& s, int status) {
    flushScreen(s);
    if (!s.screenFailed) return status;
    // Standard error gets CR LF as well, so that a log of the run keeps one line end.
    s.os->writeError(s.texts.outputError + ": " + s.screenFailure + "\r\n");
    return status == 0 ? 1 : status;
}

void endRun(RunState& s, int status) {
    s.listings.end();
    s.os->endProcess(finishRun(s, status));
}

}  // namespace dirtot

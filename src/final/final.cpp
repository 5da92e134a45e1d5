#include "final/final.hpp"

#include <chrono>
#include <cstdio>

#include "report/report.hpp"
#include "walk/walk.hpp"

namespace dirtot {
namespace {

// The list file is written in slices so that its CR LF form never needs a
// second copy of the whole report.
constexpr std::size_t listSlice = 64 * 1024;

bool writeList(RunState& s, platform::ListFile& file, std::string& reason) {
    std::string chunk = "\r\n" + japanTimeStamp(s.os->currentUtcTime());
    const std::string_view report(s.listBuffer, s.listLength);
    for (std::size_t at = 0; at < report.size(); at += listSlice) {
        appendCrLf(chunk, report.substr(at, listSlice));
        if (!s.os->writeListFile(file, chunk, reason)) return false;
        chunk.clear();
    }
    return chunk.empty() || s.os->writeListFile(file, chunk, reason);
}

// Puts the thousands commas into a plain digit string.
std::string grouped(std::string_view digits) {
    std::string text;
    const std::size_t lead = digits.size() % 3;
    text.append(digits.substr(0, lead));
    for (std::size_t at = lead; at < digits.size(); at += 3) {
        if (!text.empty()) text.push_back(',');
        text.append(digits.substr(at, 3));
    }
    return text;
}

}  // namespace

std::string japanTimeStamp(const platform::UtcTime& utc) {
    using namespace std::chrono;
    const sys_days date = year{utc.year} / utc.month / utc.day;
    const sys_seconds japan = date + hours{utc.hour + 9} + minutes{utc.minute} + seconds{utc.second};
    const sys_days japanDate = floor<days>(japan);
    const year_month_day ymd{japanDate};
    const hh_mm_ss time{japan - japanDate};
    char text[64];
    std::snprintf(text, sizeof text, " %02d/%02u/%02u %02d:%02d:%02d",
                  static_cast<int>(ymd.year()) - 2000, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

int completeListing(RunState& s) {
    emit(s, {"\n", formatField(s.totalBytes, false), "#"});
    const std::string kilo = formatField(kiloAmount(s.totalClusters, s.clusterBytes), false);
    emit(s, {"(", kiloField(kilo), "k) ", levelPath(s, 0), " [", std::to_string(s.totalFiles),
             " file", s.totalFiles > 1 ? "s]\n" : "]\n"});

    // The list file is written whole under a temporary name and only then put
    // in place, so an earlier DIRTOT.LST is replaced by a complete one or not
    // at all; only where the directory takes no new file is it written in place.
    std::string reason;
    platform::ListFile* file = s.os->createListFile(reason);
    bool written = file != nullptr;
    if (written && !writeList(s, *file, reason)) {
        s.os->discardListFile(file);
        written = false;
    } else if (written) {
        written = s.os->commitListFile(file, reason);
    }
    if (written) return 0;
    writeScreen(s, s.texts.listFileError + ": " + reason + "\n");
    return 1;
}

int printSummary(RunState& s) {
    const std::string count = grouped(renderDigits(s.totalFiles));
    const std::string bytes = formatField(s.totalBytes, false);
    emit(s, {s.texts.summaryRoot, levelPath(s, 0), s.texts.summaryCount, count,
             s.texts.summaryBytes, numberText(bytes), s.texts.summaryBytesEnd});
    const std::string kilo = formatField(kiloAmount(s.totalClusters, s.clusterBytes), false);
    emit(s, {s.texts.summaryKilo, numberText(kilo), s.texts.summaryKiloEnd});
    return 0;
}

}  // namespace dirtot

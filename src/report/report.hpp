// The report text: amounts rendered into the fixed number columns, and every
// piece of the report written to the screen and kept for the list file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "report/amount.hpp"
#include "run/run_state.hpp"

namespace dirtot {

// The decimal digits of the amount, from which the columns and the summary's count are built.
std::string renderDigits(const Amount& amount);
// The 17-column NumberField: the amount right-aligned with commas, filled with ' ' or with '.' when dotFill; a wider number widens it to the left so that no digit is lost.
std::string formatField(const Amount& amount, bool dotFill);
// The KiloField: the last 14 columns of a space-filled NumberField, widened to show every digit.
std::string_view kiloField(std::string_view field);
// A space-filled NumberField without its leading spaces, for the summary's running text.
std::string_view numberText(std::string_view field);
// The kilobytes (of 1000 bytes) that `clusters` clusters of clusterBytes each occupy, rounded down.
Amount kiloAmount(const Amount& clusters, std::uint32_t clusterBytes);

// Writes one report piece, the parts joined, to the screen and appends it to the ListBuffer.
void emit(RunState& s, std::initializer_list<std::string_view> parts);
// Appends text to the ListBuffer, or ends the run when it would pass its capacity.
void appendToList(RunState& s, std::string_view text);

// Writes text to the screen only, line feeds as CR LF.
void writeScreen(RunState& s, std::string_view text);
// Appends text to `out` with every line feed written as CR LF.
void appendCrLf(std::string& out, std::string_view text);
// Says on standard error that `path` could not be read, and why; the run goes on and ends with status 1.
void reportUnreadable(RunState& s, std::string_view path, std::string_view reason);
// The walk reads the progress line's clock once in this many entries.
inline constexpr std::uint32_t progressEntries = 256;
// Starts the progress line's clock when standard error is a terminal; the line appears once the walk has run about a second.
void startProgress(RunState& s);
// Draws the progress line anew when its time has come: the walk calls it every progressEntries entries, at each directory it enters, and while it waits.
void tickProgress(RunState& s);
// Erases the progress line, if one is shown, so that what comes next starts a clean line.
void eraseProgress(RunState& s);
// Erases the progress line and draws no more: the walk is over.
void endProgress(RunState& s);
// The progress text in at most `columns` columns of a console showing `form`: the counts, then the path shortened in its middle, a character never cut; empty when the counts do not fit.
std::string fitProgress(std::string_view counts, std::string_view path, std::uint32_t columns,
                        platform::TextForm form);
// Writes out what the screen has gathered and returns the exit status, 1 when standard output failed.
int finishRun(RunState& s, int status);
// Finishes the run and ends the process with its status.
[[noreturn]] void endRun(RunState& s, int status);

}  // namespace dirtot

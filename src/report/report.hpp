// The report text: amounts rendered into the fixed number columns, and every
// piece of the report written to the screen and kept for the list file.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "run/run_state.hpp"

namespace dirtot {

// Writes the decimal digits of s.amount into s.lineBuffer and returns how many there are.
std::size_t renderDigits(RunState& s);
// Renders s.amount right-aligned with commas into the 17-column NumberField, filled with ' ' or with '.' when dotFill; wider numbers widen it to the left.
void formatField(RunState& s, bool dotFill);
// The KiloField: the last 14 columns of a space-filled NumberField, widened to show every digit.
std::string_view kiloField(const RunState& s);
// A space-filled NumberField without its leading spaces.
std::string_view numberText(const RunState& s);
// Sets s.amount to the kilobytes (of 1000 bytes) that `clusters` clusters occupy, rounded down.
void setKiloAmount(RunState& s, const Amount& clusters);

// Writes one report piece, the parts joined, to the screen and appends it to the ListBuffer.
void emit(RunState& s, std::initializer_list<std::string_view> parts);
// Appends s.lineBuffer to the ListBuffer, or ends the run when it would pass its capacity.
void appendToList(RunState& s);

// Writes text to the screen only, line feeds as CR LF.
void writeScreen(RunState& s, std::string_view text);
// Appends text to `out` with every line feed written as CR LF.
void appendCrLf(std::string& out, std::string_view text);
// Writes out what the screen has gathered and returns the exit status, 1 when standard output failed.
int finishRun(RunState& s, int status);
// Finishes the run and ends the process with its status.
[[noreturn]] void endRun(RunState& s, int status);

}  // namespace dirtot

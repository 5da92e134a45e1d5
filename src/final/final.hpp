// The end of a run that found files: the total line with the list file, or the
// summary paragraph.
#pragma once

#include <string>

#include "platform/platform.hpp"
#include "run/run_state.hpp"

namespace dirtot {

// Writes the total line and the list file DIRTOT.LST; returns the exit status (0, or 1 when the list file cannot be written).
int completeListing(RunState& s);
// Writes the two-line summary paragraph; returns the exit status 0.
int printSummary(RunState& s);
// The list file's time stamp, " yy/mm/dd hh:mm:ss", in Japan time (UTC + 9 hours).
std::string japanTimeStamp(const platform::UtcTime& utc);

}  // namespace dirtot

// The walk of the tree: every directory depth first, every file counted, and
// the file and directory lines within the display level.
#pragma once

#include <string_view>

#include "run/run_state.hpp"

namespace dirtot {

// Lists the root, opened from s.workPath at depth 0, and every directory below it depth first.
void walkDirectory(RunState& s);
// Sizes and counts the file the deepest listing yielded last, at s.workPath, and writes its line when within the display level.
void accountFile(RunState& s);
// The path of the directory listed at depth k + 1.
std::string_view levelPath(const RunState& s, std::size_t k);

}  // namespace dirtot

// The walk of the tree: every directory depth first, every file counted, and
// the file and directory lines within the display level.
#pragma once

#include <string_view>

#include "run/run_state.hpp"

namespace dirtot {

// Lists the root, opened from s.workPath at depth 0, and every directory below it depth first.
void walkDirectory(RunState& s);
// Sizes and counts the file `name` the deepest listing yielded last, writes its line when within the display level, and reports it when it could not be read.
void accountFile(RunState& s, std::string_view name);
// The path of the directory listed at depth k + 1.
std::string_view levelPath(const RunState& s, std::size_t k);

}  // namespace dirtot

// How many threads read the tree, as the user may set it.
#pragma once

#include <optional>

namespace dirtot::platform {

// The most threads that read at once on any system, the walk's own among them.
inline constexpr unsigned readerCeiling = 64;

// The readers DIRTOT_READERS asks for: a decimal number from 1 on, at most
// readerCeiling; nothing when it is unset, empty, 0, negative or not a
// number, where the tool chooses as it does without it.
std::optional<unsigned> readersSetting(const char* value);

}  // namespace dirtot::platform

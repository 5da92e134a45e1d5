#include "platform/readers.hpp"

#include <algorithm>

namespace dirtot::platform {

std::optional<unsigned> readersSetting(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    unsigned long long number = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        // Beyond the ceiling every number means the same, however long.
        number = std::min<unsigned long long>(number * 10 + static_cast<unsigned>(*c - '0'), readerCeiling);
    }
    if (number == 0) return std::nullopt;
    return static_cast<unsigned>(number);
}

}  // namespace dirtot::platform

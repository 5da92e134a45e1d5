// Standard error as a terminal: its width, and a progress line drawn only
// while the process has the terminal to itself.
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/posix/posix.hpp"

namespace dirtot::platform::posix {

std::optional<std::uint32_t> errorTerminalColumns() {
    if (isatty(2) != 1) return std::nullopt;
    winsize size{};
    // A terminal that does not say its width is taken to be the classic 80.
    if (ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}

void writeProgress(std::string_view bytes, std::uint32_t shown) {
    catchSignals();
    std::string ignored;
    if (shown == 0) {
        // Nothing to erase where the line was not drawn or a signal blanked it.
        if (progressShownNow() == 0) return;
        writeAll(2, bytes, ignored);
        progressShown(0);
        return;
    }
    // A run in the background, as after the stop key and bg, leaves the
    // terminal to the jobs in the foreground.
    if (tcgetpgrp(2) != getpgrp()) return;
    // Set before the line is drawn, so that a signal in between blanks a
    // line that may be there, never misses one.
    progressShown(shown);
    writeAll(2, bytes, ignored);
}

}  // namespace dirtot::platform::posix

// Standard error as a terminal: its width, and a progress line that a signal
// ending the process leaves blank rather than in the middle of the screen.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/posix/posix.hpp"

namespace dirtot::platform::posix {
namespace {

// The columns the progress line takes now, read by the signal handler.
std::atomic<std::uint32_t> shownColumns{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Blanks written by the handler, filled before it is set.
char spaces[64];

// The signals that end the process while the user watches it: the interrupt
// and quit keys, a closed terminal, and kill's default.
constexpr int endingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Only calls that are safe in a signal handler: write and raise.
void blankAndEnd(int signal) {
    std::uint32_t columns = shownColumns.exchange(0);
    if (columns > 0) {
        [[maybe_unused]] ssize_t ignored = write(2, "\r", 1);
        while (columns > 0) {
            const std::uint32_t n = columns < sizeof spaces ? columns : sizeof spaces;
            if (write(2, spaces, n) <= 0) break;
            columns -= n;
        }
        ignored = write(2, "\r", 1);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Signals the user or a script chose to ignore stay ignored.
void catchEndingSignals() {
    std::memset(spaces, ' ', sizeof spaces);
    for (const int signal : endingSignals) {
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
        struct sigaction blank {};
        blank.sa_handler = blankAndEnd;
        sigemptyset(&blank.sa_mask);
        for (const int other : endingSignals) sigaddset(&blank.sa_mask, other);
        sigaction(signal, &blank, nullptr);
    }
}

}  // namespace

std::optional<std::uint32_t> errorTerminalColumns() {
    if (isatty(2) != 1) return std::nullopt;
    winsize size{};
    // A terminal that does not say its width is taken to be the classic 80.
    if (ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}

void writeProgress(std::string_view bytes, std::uint32_t shown) {
    static const bool caught = (catchEndingSignals(), true);
    (void)caught;
    // Set before a line is drawn and after one is erased, so that a signal
    // between the two blanks a line that may be there, never misses one.
    if (shown > 0) shownColumns.store(shown);
    std::string ignored;
    writeAll(2, bytes, ignored);
    if (shown == 0) shownColumns.store(0);
}

}  // namespace dirtot::platform::posix

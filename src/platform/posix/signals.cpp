// The signals that end or stop the process while it writes to a terminal or
// has a temporary list file: what they find is put right before they take
// effect, with only calls that are safe in a signal handler.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/posix/posix.hpp"

namespace dirtot::platform::posix {
namespace {

// The columns the progress line takes now, read by the handlers.
std::atomic<std::uint32_t> shownColumns{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The temporary list file a signal that ends the process removes. The name
// is written only while those signals are held back, and read by their
// handler only once `listNamed` says it is whole.
char listName[64];
std::atomic<bool> listNamed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Blanks written by the handlers, filled before they are set.
char spaces[64];

// The signals that end the process while the user watches it or a list is
// written: the interrupt and quit keys, a closed terminal, and kill's default.
constexpr int endingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Blanks the line and the terminal's echo of the key that sent the signal,
// which the line leaves two columns for.
void blankProgress() {
    std::uint32_t columns = shownColumns.exchange(0);
    if (columns == 0) return;
    columns += 2;
    [[maybe_unused]] ssize_t ignored = write(2, "\r", 1);
    while (columns > 0) {
        const std::uint32_t n = columns < sizeof spaces ? columns : sizeof spaces;
        if (write(2, spaces, n) <= 0) break;
        columns -= n;
    }
    ignored = write(2, "\r", 1);
}

void endQuietly(int signal) {
    blankProgress();
    if (listNamed.load()) unlink(listName);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void catchStop();

// The stop key leaves no line behind while the process is stopped; once it
// goes on, the walk draws the line again at its next turn. With the stop
// back at its default and let through, raising it stops the process here.
void stopQuietly(int) {
    const int saved = errno;
    blankProgress();
    std::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    std::raise(SIGTSTP);
    catchStop();
    errno = saved;
}

// Catches `signal` with `handler`, unless the user or a script chose to ignore it.
void catchUnlessIgnored(int signal, void (*handler)(int), int flags) {
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) return;
    struct sigaction caught {};
    caught.sa_handler = handler;
    caught.sa_flags = flags;
    sigemptyset(&caught.sa_mask);
    for (const int other : endingSignals) sigaddset(&caught.sa_mask, other);
    sigaction(signal, &caught, nullptr);
}

void catchStop() { catchUnlessIgnored(SIGTSTP, stopQuietly, SA_RESTART); }

}  // namespace

void catchSignals() {
    static const bool caught = [] {
        std::memset(spaces, ' ', sizeof spaces);
        for (const int signal : endingSignals) catchUnlessIgnored(signal, endQuietly, SA_RESTART);
        catchStop();
        return true;
    }();
    (void)caught;
}

void progressShown(std::uint32_t columns) { shownColumns.store(columns); }

std::uint32_t progressShownNow() { return shownColumns.load(); }

EndingSignalsHeld::EndingSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : endingSignals) sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, &before_);
}

EndingSignalsHeld::~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void removeOnEnding(const std::string& name) {
    listNamed.store(false);
    if (name.empty() || name.size() >= sizeof listName) return;
    std::memcpy(listName, name.c_str(), name.size() + 1);
    listNamed.store(true);
}

}  // namespace dirtot::platform::posix

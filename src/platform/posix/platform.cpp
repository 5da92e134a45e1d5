// The services on Linux, each taken from the file of its concern.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/posix/posix.hpp"

namespace dirtot::platform {

namespace posix {

// Readers call it from their own threads, so it takes no shared buffer.
std::string errorText(int error) {
    char text[256];
    return strerror_r(error, text, sizeof text);
}

bool writeAll(int fd, std::string_view bytes, std::string& reason) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reason = errorText(n < 0 ? errno : EIO);
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace posix

namespace {

class PosixPlatform final : public Platform {
public:
    PosixPlatform() {
        // A reader of standard output that stops early, as head does, must
        // not end the run without its list file: the broken pipe fails the
        // write like any other failure, which is reported at the end.
        std::signal(SIGPIPE, SIG_IGN);
        // A standard descriptor that was closed would be taken by the first
        // file opened, and the report would land in it. Hold each such slot
        // with /dev/null; standard output still counts as failed.
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
            if (fd == 1) outputClosed_ = true;
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }

    std::optional<DriveGeometry> queryDriveGeometry(std::uint8_t drive) override {
        return posix::driveGeometry(drive);
    }

    UtcTime currentUtcTime() override {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        return {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec};
    }

    bool writeOutput(std::string_view bytes, std::string& reason) override {
        if (outputClosed_) {
            reason = posix::errorText(EBADF);
            return false;
        }
        return posix::writeAll(1, bytes, reason);
    }

    bool outputIsTerminal() override { return !outputClosed_ && isatty(1) == 1; }

    void writeError(std::string_view bytes) override {
        std::string ignored;
        posix::writeAll(2, bytes, ignored);
    }

    std::optional<std::uint32_t> errorTerminalColumns() override { return posix::errorTerminalColumns(); }

    void writeProgress(std::string_view bytes, std::uint32_t shown) override { posix::writeProgress(bytes, shown); }

    std::uint64_t steadyMilliseconds() override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
    }

    TextForm textForm() override { return posix::utf8Locale() ? TextForm::utf8 : TextForm::shiftJis; }

    ListFile* createListFile(std::string& reason) override { return posix::createListFile(reason); }

    bool writeListFile(ListFile& file, std::string_view bytes, std::string& reason) override {
        return posix::writeListFile(file, bytes, reason);
    }

    bool commitListFile(ListFile* file, std::string& reason) override {
        return posix::commitListFile(file, reason);
    }

    void discardListFile(ListFile* file) override { posix::discardListFile(file); }

    std::string localText(std::string_view shiftJis) override {
        return posix::utf8Locale() ? posix::shiftJisToUtf8(shiftJis) : std::string(shiftJis);
    }

    char* reserveMemory(std::size_t bytes) override { return static_cast<char*>(std::malloc(bytes)); }

    void releaseMemory(char* block) override { std::free(block); }

protected:
    std::optional<Tree> openTree(const std::string& path) override { return posix::openTree(path); }

    [[noreturn]] void exitProcess(int status) override { std::exit(status); }

private:
    bool outputClosed_ = false;
};

}  // namespace

Platform& systemPlatform() {
    static PosixPlatform platform;
    return platform;
}

}  // namespace dirtot::platform

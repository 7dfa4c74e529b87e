/*
 * Opens the log with plain POSIX calls and hands back a closure that keeps writing until the whole
 * line is out or a write fails.
 */
#include "core/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace orv {

namespace {
struct Fd {
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { ::close(fd); }
    int fd;
};
} // namespace

LineWriter openLogFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    // Copies of the returned std::function share one Fd, so the descriptor is closed when the last
    // copy goes.
    auto f = std::make_shared<Fd>(fd);
    return [f](std::string_view line) {
        while (!line.empty()) {
            ssize_t n = ::write(f->fd, line.data(), line.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            line.remove_prefix(static_cast<std::size_t>(n));
        }
    };
}

} // namespace orv

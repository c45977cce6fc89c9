/*
 * Holds standard-error output while the interface owns the terminal. begin points fd 2 at a pipe
 * whose reader thread splits what arrives into lines and keeps the newest 1,000. release points fd
 * 2 back, waits for the reader and prints what was kept; the two calls may alternate.
 */
#include "tui/held_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::tui {

namespace {

/// Whether fd 2 is the same terminal device as fd 1.
bool stderr_is_the_terminal() {
    struct stat out {
    }, err{};
    if (::isatty(STDERR_FILENO) == 0) return false;
    if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
    // The streams count as the same terminal when both are on the same character device; when
    // stderr is elsewhere, such as a file, nothing is held.
    return S_ISCHR(err.st_mode) && out.st_rdev == err.st_rdev;
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void HeldLog::keep(std::string line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    if (lines_.size() > kHeldLogLines) lines_.pop_front();
}

void HeldLog::begin() {
    if (saved_stderr_ >= 0 || !stderr_is_the_terminal()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The saved copy gets a descriptor of 3 or more, so it never takes the place of 0, 1 or 2, and
    // is close-on-exec so children do not inherit it.
    saved_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_stderr_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        if (saved_stderr_ >= 0) ::close(saved_stderr_);
        saved_stderr_ = -1;
        return;
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
        std::string partial;
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            partial.append(buf, static_cast<std::size_t>(n));
            for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
                keep(partial.substr(0, nl + 1));
                partial.erase(0, nl + 1);
            }
        }
        // A last line without a line feed is kept with one added.
        if (!partial.empty()) keep(partial + "\n");
        ::close(fd);
    });
}

void HeldLog::release() {
    if (saved_stderr_ < 0) return;
    // Putting the terminal back on fd 2 closes the pipe's last write end: the reader sees its end.
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    saved_stderr_ = -1;
    if (reader_.joinable()) reader_.join();
    std::deque<std::string> lines;
    {
        const std::lock_guard lock(mutex_);
        // Swapped out under the lock and written after it.
        lines.swap(lines_);
    }
    for (const auto& l : lines) write_all(STDERR_FILENO, l);
}

}  // namespace velmora::tui

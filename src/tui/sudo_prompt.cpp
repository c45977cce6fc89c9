/*
 * Decides how an elevated run is authenticated. It first tries a silent `sudo -n true`, and only
 * if that fails asks for a password typed at the terminal with echo off. The password is returned
 * in a Secret inside ElevationMode; nothing here starts the elevated child.
 */
#include "tui/sudo_prompt.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

extern char** environ;

namespace velmora::tui {

namespace {

// All three standard streams go to /dev/null, so sudo can neither prompt nor print. A failed
// spawn, for example when sudo is not on PATH, counts as needing a password; only a normal exit
// with status 0 passes.
bool sudo_needs_no_password() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    char sudo[] = "sudo", n[] = "-n", cmd[] = "true";
    char* argv[] = {sudo, n, cmd, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "sudo", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads one byte at a time until a newline, a CR or end of input, and does not keep the
// terminator. An empty line gives an empty Secret. An error is returned only when input ends or
// fails before any byte was read; text read before end of input is kept.
Result<Secret> read_hidden_line() {
    termios saved{};
    // When standard input is not a terminal, tcgetattr fails and the line is read without changing
    // any mode.
    const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        // TCSAFLUSH also throws away unread input, so anything typed before the prompt is lost.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string text;
    bool ended = false;
    int err = 0;
    while (true) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) {
            ended = true;
            break;
        }
        if (c == '\n' || c == '\r') break;
        text.push_back(c);
    }
    if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // Prints the newline that the hidden Enter did not echo.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    Secret secret(std::move(text));
    if (ended && secret.text().empty()) {
        const std::string cause =
            err != 0 ? std::error_code(err, std::generic_category()).message() : "end of input";
        return std::unexpected(ErrorReport(cause).context("Failed to read sudo password"));
    }
    return secret;
}

}  // namespace

Result<ElevationMode> prompt_sudo_password() {
    if (sudo_needs_no_password()) return ElevationMode::no_password();
    std::fputs("sudo password (elevated profiling run): ", stdout);
    std::fflush(stdout);
    auto secret = read_hidden_line();
    if (!secret) return std::unexpected(std::move(secret.error()));
    return ElevationMode::with_password(std::move(*secret));
}

}  // namespace velmora::tui

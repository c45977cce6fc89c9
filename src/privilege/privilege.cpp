/*
 * Implements the privilege helpers. They log the process's real and effective ids and its
 * real-time priority limit, probe sudo, read a password from the terminal without echo, and give
 * the output tree to a named or detected owner. apply_output_owner chains the rest:
 * resolve_output_owner parses the owner text (lookup_user for a name, number_problem for
 * "uid:gid"), detect_owner fills in when none is given, and reassign_output_ownership calls
 * chown_tree, which recurses through chown_entries by directory descriptor. Failures are
 * ErrorReports built from errno values, with context added as they return.
 */
#include "privilege/privilege.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"

// The process environment, handed to posix_spawnp so that sudo sees the same variables as this
// process.
extern char** environ;

namespace velmora::privilege {
namespace {

namespace fs = std::filesystem;

// Log targets of the context records and of the ownership record.
constexpr const char* kPrivilegeTarget = "velmora_profiler::privilege";
constexpr const char* kOwnershipTarget = "velmora_profiler::ownership";

// Wraps a raw errno value in the generic category so from_io can show its system message.
std::error_code errno_code(int err) { return {err, std::generic_category()}; }
ErrorReport io_error(int err) { return ErrorReport::from_io(errno_code(err)); }

// Elevated means running as root or with an effective user or group id that differs from the real
// one; a sudo run (uid 0) counts, a plain user with matching ids does not.
bool process_elevated() {
    return ::getuid() != ::geteuid() || ::getuid() == 0 || ::getgid() != ::getegid();
}

// Why an owner number did not parse.
std::optional<std::string> number_problem(std::string_view text) {
    // Only a failure under the 32-bit bound leads to a reason; a text that parses without that
    // bound but fails with it is reported as too large.
    if (parse_unsigned_decimal(text, std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
    if (text.empty() || text == "+") return "cannot parse a number from an empty text";
    if (parse_unsigned_decimal(text)) return "number too large for a 32-bit id";
    // Failing text made only of digits after an optional '+' is taken as too large, and any other
    // character gives the invalid-digit reason, e.g. "12a" gives invalid digit.
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    bool all_digits = !digits.empty();
    for (const char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    return all_digits ? "number too large for a 32-bit id" : "invalid digit in number";
}

// Fails only with the errors shown; a name found in the password database yields its uid and
// primary gid.
Result<Owner> lookup_user(const std::string& name) {
    // A zero byte would cut the C string short and look up a different name, so it is refused
    // before the call.
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(ErrorReport("user name contains a zero byte").context("invalid output-owner username"));
    }
    // The buffer starts at 1024 bytes and doubles on ERANGE up to 1048576, eleven tries; ERANGE at
    // the largest size is returned as the error.
    for (std::size_t size = 1024; size <= (std::size_t{1} << 20); size *= 2) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) continue;
        if (rc != 0) return std::unexpected(io_error(rc).context("getpwnam_r failed for user '" + name + "'"));
        // A zero return with no entry means the name does not exist, reported as an unknown user
        // rather than an I/O error.
        if (found == nullptr) return std::unexpected(ErrorReport("unknown user '" + name + "' for output-owner"));
        return Owner{found->pw_uid, found->pw_gid};
    }
    return std::unexpected(io_error(ERANGE).context("getpwnam_r failed for user '" + name + "'"));
}

// The owner of the nearest of `dir` and its ancestors that root does not own.
std::optional<Owner> detect_owner(const fs::path& dir) {
    // A directory that cannot be stat'ed, such as a missing one, yields no owner.
    struct stat st{};
    if (::fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // Detection applies only to an elevated process; otherwise none is returned and
    // apply_output_owner leaves the tree alone.
    if (!process_elevated()) return std::nullopt;
    fs::path p = dir;
    // Walks upward and takes the first entry not owned by root. With run and out owned by root and
    // /home/u by uid 1000, the result is 1000 with that directory's group. Entries that cannot be
    // stat'ed are skipped. An empty parent (relative path) or a parent equal to itself ends the
    // walk with none.
    while (true) {
        if (::fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != 0) {
            return Owner{st.st_uid, st.st_gid};
        }
        fs::path parent = p.parent_path();
        if (parent.empty() || parent == p) return std::nullopt;
        p = std::move(parent);
    }
}

// Changes the owner of every entry of the open directory `dir_fd` (shown as `dir_path`) and walks
// its subdirectories, each opened relative to its parent without following links.
Result<void> chown_entries(int dir_fd, const fs::path& dir_path, std::uint32_t uid, std::uint32_t gid) {
    // The listing gets a duplicate because closedir closes the descriptor it owns, while dir_fd
    // must stay open for the fstatat, fchownat and openat calls below and for the caller's closer.
    const int list_fd = ::dup(dir_fd);
    if (list_fd < 0) return std::unexpected(io_error(errno));
    DIR* listing = ::fdopendir(list_fd);
    if (listing == nullptr) {
        const int err = errno;
        ::close(list_fd);
        return std::unexpected(io_error(err));
    }
    // Closes the listing, and with it the duplicate descriptor, on every return path.
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{listing};

    while (true) {
        // errno is cleared before each readdir so that a null return can tell the end of the
        // listing (errno still 0) from a read error.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(io_error(errno));
            return {};
        }
        const std::string_view name = entry->d_name;
        // Skipping the self and parent entries keeps the walk inside the tree and free of loops.
        if (name == "." || name == "..") continue;
        const fs::path path = dir_path / name;
        struct stat st{};
        // Entries are examined relative to dir_fd without following links, so a symbolic link
        // counts as a non-directory and only the link itself changes owner.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(io_error(errno).context("cannot stat " + path.string() + " for chown"));
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::fchownat(dir_fd, entry->d_name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
                return std::unexpected(io_error(errno).context("chown failed for " + path.string()));
            }
            continue;
        }
        // O_NOFOLLOW: a directory swapped for a link since the stat is refused, not entered.
        const int child = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return std::unexpected(io_error(errno));
        struct FdCloser {
            int fd;
            ~FdCloser() { ::close(fd); }
        } child_closer{child};
        // A directory changes owner before its contents are listed, which gives the pre-order the
        // header promises.
        if (::fchown(child, uid, gid) != 0) {
            return std::unexpected(io_error(errno).context("chown failed for " + path.string()));
        }
        // The first error ends the whole walk; entries changed before it keep their new owner.
        if (auto r = chown_entries(child, path, uid, gid); !r) return r;
    }
}

}  // namespace

// via_sudo only checks that SUDO_UID or SUDO_USER has a value, and elevated uses the same test as
// process_elevated.
void log_privilege_context() {
    const uid_t uid = ::getuid(), euid = ::geteuid();
    const gid_t gid = ::getgid(), egid = ::getegid();
    const bool via_sudo = env_text("SUDO_UID").has_value() || env_text("SUDO_USER").has_value();
    const bool elevated = gid != egid || uid != euid || uid == 0;
    VELMORA_WARN(kPrivilegeTarget, "Process privilege context at profiling start")
        .field("uid", std::uint32_t{uid})
        .field("euid", std::uint32_t{euid})
        .field("gid", std::uint32_t{gid})
        .field("egid", std::uint32_t{egid})
        .field("identity_elevated", elevated)
        .field("via_sudo", via_sudo);
    // An unreadable limit only skips the second record, so the function never fails.
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0) return;
    // RLIM_INFINITY is the largest value, as the field shows an unlimited limit.
    VELMORA_WARN(kPrivilegeTarget, "RLIMIT_RTPRIO (real-time priority ceiling for this process)")
        .field("rtprio_soft", static_cast<std::uint64_t>(limit.rlim_cur))
        .field("rtprio_hard", static_cast<std::uint64_t>(limit.rlim_max));
}

// "sudo -n true" never prompts; a zero exit means sudo can run without a password, so none is
// returned and no prompt is shown.
Result<std::optional<std::string>> prompt_sudo_password() {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // All three standard streams of the probe go to the null device, so sudo can neither read
    // input nor print over the terminal.
    for (const int fd : {0, 1, 2}) {
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    char sudo[] = "sudo", n[] = "-n", t[] = "true";
    char* argv[] = {sudo, n, t, nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH for sudo; a spawn failure, a non-zero exit or a signal all fall
    // through to the prompt.
    const int spawned = ::posix_spawnp(&pid, "sudo", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        int status = 0;
        // waitpid is retried when a signal interrupts it, so the status belongs to the finished
        // child.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::optional<std::string>{};
    }

    const auto fail = [](int err) {
        return std::unexpected(io_error(err).context("Failed to read sudo password"));
    };
    // /dev/tty is the controlling terminal whatever the standard streams point to; without one the
    // open fails and that errno is returned as the read failure.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return fail(errno);
    struct TtyCloser {
        int fd;
        ~TtyCloser() { ::close(fd); }
    } closer{tty};
    static constexpr std::string_view kPrompt = "sudo password (elevated profiling run):";
    if (::write(tty, kPrompt.data(), kPrompt.size()) < 0) return fail(errno);
    // The saved settings are restored after the read loop, so echo returns on every path once the
    // change has taken effect.
    termios saved{};
    if (::tcgetattr(tty, &saved) != 0) return fail(errno);
    termios quiet = saved;
    // Echo is off, but ECHONL still echoes the newline, so the cursor moves to a new line after
    // the hidden input.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also discards input typed before the prompt, so earlier keystrokes cannot become
    // part of the password.
    if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) return fail(errno);
    std::string password;
    int read_error = 0;
    bool ended = false;
    // Reads one byte at a time so nothing past the end of the line is consumed; a newline or
    // carriage return ends the password without being stored.
    while (!ended) {
        char c = 0;
        const ssize_t got = ::read(tty, &c, 1);
        if (got < 0) {
            if (errno == EINTR) {
                read_error = EINTR;  // interrupted input cancels the prompt
                break;
            }
            read_error = errno;
            break;
        }
        // End of input with nothing typed is reported as EIO; with bytes already typed they are
        // returned as the password.
        if (got == 0) {
            read_error = password.empty() ? EIO : 0;
            break;
        }
        if (c == '\n' || c == '\r') {
            ended = true;
        } else {
            password.push_back(c);
        }
    }
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    // Any read error fails only after the terminal settings have been restored above.
    if (read_error != 0) return fail(read_error);
    return std::optional<std::string>(std::move(password));
}

// Surrounding whitespace is trimmed first, so a blank text gives none. Without a colon the text is
// a user name. With one, the parts around the first colon must each be a decimal id up to
// 4294967295: " 1000:1000 " gives {1000, 1000}, while "1000:" fails as an invalid gid with the
// empty-text reason.
Result<std::optional<Owner>> resolve_output_owner(const std::optional<std::string>& owner_text) {
    const std::string_view trimmed = owner_text ? trim_unicode_whitespace(*owner_text) : std::string_view{};
    if (trimmed.empty()) return std::optional<Owner>{};
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) {
        auto found = lookup_user(std::string(trimmed));
        if (!found) return std::unexpected(std::move(found).error());
        return std::optional<Owner>{*found};
    }
    // A copy of the trimmed text, used in both error messages.
    const std::string whole(trimmed);
    const std::string_view uid_text = trimmed.substr(0, colon), gid_text = trimmed.substr(colon + 1);
    if (auto problem = number_problem(uid_text)) {
        return std::unexpected(ErrorReport(*problem).context("invalid uid in output-owner '" + whole + "'"));
    }
    if (auto problem = number_problem(gid_text)) {
        return std::unexpected(ErrorReport(*problem).context("invalid gid in output-owner '" + whole + "'"));
    }
    // number_problem returned none only after a successful parse under the 32-bit bound, so both
    // dereferences hold a value and the casts keep it unchanged.
    return std::optional<Owner>{Owner{static_cast<std::uint32_t>(*parse_unsigned_decimal(uid_text)),
                                      static_cast<std::uint32_t>(*parse_unsigned_decimal(gid_text))}};
}

// Resolution errors pass through unchanged; without an explicit owner detection is tried, and when
// that finds none too the tree is left as it is and success returned.
Result<void> apply_output_owner(const fs::path& output_dir, const std::optional<std::string>& owner_text) {
    auto owner = resolve_output_owner(owner_text);
    if (!owner) return std::unexpected(std::move(owner).error());
    if (!*owner) *owner = detect_owner(output_dir);
    if (!*owner) return {};
    return reassign_output_ownership(output_dir, **owner);
}

Result<void> reassign_output_ownership(const fs::path& dir, Owner owner) {
    const uid_t euid = ::geteuid();
    // A non-root process whose effective uid equals the target uid returns at once, without
    // walking or logging, even when the target gid differs.
    if (euid != 0 && euid == owner.uid) return {};
    // The tree error keeps its chain and gains the reassign context, e.g. "Failed to reassign
    // ownership of /out to 1000:1000".
    if (auto r = chown_tree(dir, owner.uid, owner.gid); !r) {
        return std::unexpected(std::move(r).error().context("Failed to reassign ownership of " + dir.string() + " to " +
                                                            std::to_string(owner.uid) + ":" + std::to_string(owner.gid)));
    }
    VELMORA_WARN(kOwnershipTarget, "Reassigned output directory ownership after elevated run")
        .field("uid", owner.uid)
        .field("gid", owner.gid)
        .field("path", dir.string());
    return {};
}

Result<void> chown_tree(const fs::path& path, std::uint32_t uid, std::uint32_t gid) {
    // The native string is checked for an embedded zero byte, since the system calls below take C
    // strings.
    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(ErrorReport("path contains a zero byte").context("invalid path for chown: " + text));
    }
    struct stat st{};
    // The top path is examined without following links: a link at the top has only its own owner
    // changed and nothing is walked.
    if (::fstatat(AT_FDCWD, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(io_error(errno).context("cannot stat " + text + " for chown"));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::fchownat(AT_FDCWD, text.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(io_error(errno).context("chown failed for " + text));
        }
        return {};
    }
    // O_NOFOLLOW refuses a directory replaced by a link since the stat; that failure returns the
    // bare errno.
    const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    if (::fchown(fd, uid, gid) != 0) return std::unexpected(io_error(errno).context("chown failed for " + text));
    // The top directory's descriptor stays open for the whole walk and closes when closer leaves
    // scope.
    return chown_entries(fd, path, uid, gid);
}

}  // namespace velmora::privilege

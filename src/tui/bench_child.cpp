/*
 * Runs one profiling child to its end and turns its standard error into App messages.
 * `run_bench_child` prepares the output directory (elevated runs only), finds the program, opens
 * the pipes, spawns the child with `spawn_child`, writes a sudo password when asked, and then
 * blocks reading stderr through `ChildStreamReader`. `feed` cuts the bytes into lines, "PROF:"
 * lines become pipeline events, and other lines are checked for sudo refusals or kept as recent
 * diagnostics. After end of stream the child is reaped, and `ChildExited` is always the last
 * message. `ThreadSpawner` runs each child on its own detached thread.
 */
#include "tui/bench_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "tui/widgets/utf8.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"

// The process environment, copied by `child_environment` and then changed for the child.
extern char** environ;

namespace velmora::tui {

namespace vp = vision_pipeline;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "velmora_profiler::tui::app";
// Bytes per read; a line may span several reads, and `feed` joins them.
constexpr std::size_t kReadBuffer = 8192;

// Combines the lambdas in `handle_event_line` into one visitor for `std::visit`.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Turns an errno value into its message through the generic category, without reading the global
// errno.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

/// A pipe whose ends close on exec (the child gets its copies through dup2).
struct Pipe {
    // -1 marks a closed end; `close_fd` and the destructor skip negative descriptors.
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        // O_CLOEXEC keeps the parent's ends out of the child; the copies that dup2 makes on fds 0
        // and 2 lose the flag, so only those survive exec.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0], write = fds[1];
        return true;
    }
    // Resets to -1 so that the destructor does not close an end again after `run_bench_child` has
    // closed it early.
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

// Drops every inherited VELMORA_LOG entry (12 is the length of the prefix) and appends exactly
// one; e.g. a parent with VELMORA_LOG=debug and no `log_filter` gives the child
// VELMORA_LOG=velmora_profiler=warn.
std::vector<std::string> child_environment(const std::optional<std::string>& log_filter) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VELMORA_LOG=", 12) != 0) env.emplace_back(*e);
    }
    env.push_back("VELMORA_LOG=" + log_filter.value_or("velmora_profiler=warn"));
    return env;
}

// The pointers reference the strings' own buffers, so `texts` must outlive them and stay
// unchanged; the trailing null ends argv or envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// `error` holds posix_spawnp's return value, an errno number; the call does not report through
// errno.
struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

/// Starts the child with stdin from `stdin_fd` (or /dev/null), stdout on /dev/null and stderr
/// on `stderr_fd`; signals the interface ignores or blocks are reset for it.
Spawned spawn_child(std::vector<std::string> args, std::vector<std::string> env, int stdin_fd,
                    int stderr_fd) {
    // File actions run in the child in this order before exec; stdin and stderr come first, and
    // stdout is discarded because the parent reads only stderr.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Empty mask plus default dispositions for these four signals; the flags set below are needed,
    // or the spawn attributes ignore both sets.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto argv = pointers(args);
    auto envp = pointers(env);
    Spawned out;
    // posix_spawnp searches PATH when argv[0] has no slash; `args` and `env` stay alive here until
    // the call returns.
    out.error = ::posix_spawnp(&out.pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return out;
}

/// Writes the password and a line feed; an error text on failure.
std::optional<std::string> write_password(int fd, const Secret& password) {
    // The line feed ends the line read on the child's stdin; the local copy is wiped with
    // explicit_bzero after the loop, on success and on failure.
    std::string bytes = password.text() + "\n";
    std::size_t done = 0;
    std::optional<std::string> failure;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Short writes continue from `done`; an interrupted write is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero-byte write counts as a failure so the loop cannot spin forever.
            failure = n < 0 ? errno_text(errno) : std::string("no bytes written");
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::explicit_bzero(bytes.data(), bytes.size());
    return failure;
}

// Resolves the running executable through /proc/self/exe; none when the link cannot be read.
std::optional<std::string> own_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p.string();
}

// Returns the raw wait status, or -1 when waitpid fails for a reason other than EINTR;
// `report_exit` checks for -1.
int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

/// Reads the child's stderr into `reader` until end of stream or a read error.
void read_stream(int fd, ChildStreamReader& reader, const EventSender& sender) {
    char buf[kReadBuffer];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A read error counts as terminal, so `run_bench_child` does not add the
            // missing-result error on top of this one.
            reader.mark_terminal_event();
            sender->send({TuiEvent::Error{"Failed to read child stderr: " + errno_text(errno)}});
            return;
        }
        // End of stream arrives only once every write end is closed, which is why
        // `run_bench_child` closes its own copy before reading.
        if (n == 0) break;
        reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    // Reached only on end of stream; after a read error the unterminated last line is dropped.
    reader.finish();
}

// Silent on a clean exit; a normal non-zero exit is logged with its code, while a signal death or
// a failed wait (-1) is logged without one.
void report_exit(int status) {
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (status >= 0 && WIFEXITED(status)) {
        VELMORA_WARN(kLogTarget, "bench-internal child exited with non-zero status")
            .field("code", static_cast<std::int64_t>(WEXITSTATUS(status)));
    } else {
        VELMORA_WARN(kLogTarget, "bench-internal child exited with non-zero status");
    }
}

/// The steps before the child exists; an error text when one fails.
std::optional<std::string> prepare(const BenchRun& run, const std::string& output) {
    // Unelevated runs skip this step; for elevated runs the directory is created beforehand, and
    // an existing directory leaves `ec` clear.
    if (run.mode.kind == ElevationMode::Kind::None) return std::nullopt;
    std::error_code ec;
    fs::create_directories(output, ec);
    if (!ec) return std::nullopt;
    return "Failed to prepare output directory for elevated run: Failed to create output directory: " +
           output + ": " + ec.message();
}

}  // namespace

// Copies every byte except escape sequences; e.g. "\x1b[31mred\x1b[0m" gives "red". The loop's ++i
// after `i = j` also skips the CSI final byte, the OSC BEL or the ST's second byte, and the second
// byte of a two-byte escape.
std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out.push_back(text[i]);
            continue;
        }
        // A lone ESC at the very end is dropped.
        if (i + 1 >= text.size()) break;
        const char kind = text[i + 1];
        std::size_t j = i + 2;
        if (kind == '[') {
            while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
        } else if (kind == ']') {
            while (j < text.size() && text[j] != '\x07' && !(text[j] == '\x1b' && j + 1 < text.size())) ++j;
            if (j < text.size() && text[j] == '\x1b') ++j;
        } else {
            // Two-byte escape: ESC and the next byte are skipped.
            j = i + 1;
        }
        i = j;
    }
    return out;
}

// Keeps at most kMaxChildLine bytes of a line in `partial_`. When a line overflows, `skipping_` is
// set, the cut line is handled once, and the rest up to its line feed is discarded.
void ChildStreamReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        if (!skipping_) {
            // Cannot underflow: `partial_` never grows past kMaxChildLine.
            const std::size_t room = kMaxChildLine - partial_.size();
            partial_.append(piece.substr(0, room));
            if (piece.size() > room) skipping_ = true;
        }
        if (nl == std::string_view::npos) {
            // A line at the limit is handled now; what follows until its end is dropped.
            if (skipping_ && !partial_.empty()) handle_line(std::exchange(partial_, std::string()));
            return;
        }
        // When `skipping_` is set and `partial_` is empty, the cut line was already handled, so
        // nothing is sent twice.
        if (!skipping_ || !partial_.empty()) handle_line(partial_);
        partial_.clear();
        skipping_ = false;
        bytes.remove_prefix(nl + 1);
    }
}

// Handles only an unterminated last line; a cut line that was already handled leaves `partial_`
// empty.
void ChildStreamReader::finish() {
    if (!partial_.empty()) handle_line(std::exchange(partial_, std::string()));
}

void ChildStreamReader::handle_line(std::string_view line) {
    // Strips a CR left by CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string repaired;
    if (!is_valid_utf8(line)) {
        // Decoded lossily: one odd byte must not end the run.
        repaired = utf8_lossy(line);
        // `repaired` owns the bytes `line` now views, so it must stay alive to the end of the
        // method.
        line = repaired;
    }
    // Drops the five-byte "PROF:" prefix; the rest is parsed as one JSON event.
    if (line.size() >= 5 && line.starts_with("PROF:")) {
        handle_event_line(line.substr(5));
    } else {
        handle_diagnostic(line);
    }
}

void ChildStreamReader::handle_event_line(std::string_view json) {
    auto event = vp::parse_pipeline_event(json);
    // Unparseable event lines are dropped and are not kept among the recent lines.
    if (!event) return;
    std::visit(
        Overloaded{
            [&](vp::PipelineTopology& t) {
                // Remembered so that each later `FrameCompleted` carries it; frames before a
                // topology event carry none.
                expected_frames_ = t.expected_frames;
                sender_->send({TuiEvent::PipelineConfig{t.capture_depth, t.pipeline_slots, t.preprocess_depth,
                                                        t.postprocess_depth, t.mask_depth}});
            },
            [&](vp::FrameMeasurement& m) {
                sender_->send({TuiEvent::FrameCompleted{std::move(m), expected_frames_}});
            },
            [&](vp::SystemSample& s) { sender_->send({TuiEvent::SystemSample{std::move(s)}}); },
            [&](vp::PipelineEvent::Setup&) {},
            [&](vp::PipelineEvent::Warning& w) {
                VELMORA_WARN(kLogTarget, "Pipeline warning").field("message", w.message);
                sender_->send({TuiEvent::PipelineWarning{std::move(w.message)}});
            },
            [&](vp::PipelineEvent::Error& e) {
                // Error and RunCompletion are the only events that mark the run as terminal; Setup
                // is ignored.
                terminal_seen_ = true;
                sender_->send({TuiEvent::Error{std::move(e.message)}});
            },
            [&](vp::PipelineEvent::Finalizing&) { sender_->send({TuiEvent::Finalizing{}}); },
            [&](vp::RunCompletion& c) {
                terminal_seen_ = true;
                sender_->send({TuiEvent::ProfilingFinished{std::move(c)}});
            },
        },
        event->payload);
}

void ChildStreamReader::handle_diagnostic(std::string_view line) {
    const std::string_view trimmed = trim_unicode_whitespace(line);
    // A match marks the run terminal each time, but only the first sends an Error; later sudo
    // lines fall through and are kept as diagnostics.
    if (trimmed.starts_with("sudo:") || line.find("a password is required") != std::string_view::npos ||
        line.find("sorry, try again") != std::string_view::npos) {
        terminal_seen_ = true;
        // sudo explains a refusal over several lines; the first is the run's error.
        if (!sudo_failed_) {
            sudo_failed_ = true;
            sender_->send({TuiEvent::Error{"Elevated run failed: " + std::string(line)}});
            return;
        }
    }
    // Blank lines are not kept.
    if (trimmed.empty()) return;
    // Keeps the last kRecentLines lines with ANSI escapes removed, dropping the oldest.
    recent_.push_back(strip_ansi(line));
    if (recent_.size() > kRecentLines) recent_.pop_front();
}

std::string ChildStreamReader::missing_result_text() const {
    std::string text =
        "Child process exited without producing a result (no complete or error event received)";
    // With no diagnostics kept, the text has no "Last stderr" tail.
    if (recent_.empty()) return text;
    text += ". Last stderr:";
    for (const auto& l : recent_) text += "\n" + l;
    return text;
}

void run_bench_child(BenchRun run, const EventSender& sender, const BenchChildOptions& options) {
    // Every early failure sends its Error and then ChildExited, so the App always sees the end.
    const auto fail = [&](std::string text) {
        sender->send({TuiEvent::Error{std::move(text)}});
        sender->send({TuiEvent::ChildExited{}});
    };
    const std::string output = run.request.output.value_or("./results");
    if (auto failure = prepare(run, output)) return fail(std::move(*failure));
    // An explicitly configured program takes priority over the running executable.
    const auto exe = options.program ? options.program : own_executable();
    if (!exe) return fail("Cannot find current executable: " + errno_text(errno));
    auto args = build_bench_args(*exe, run.request, run.session_id, run.mode.kind, options.uid, options.gid);
    if (run.mode.kind == ElevationMode::Kind::None) {
        VELMORA_WARN(kLogTarget, "Spawning bench-internal child without elevation").field("output", output);
    } else {
        VELMORA_WARN(kLogTarget, "Spawning bench-internal child under sudo")
            .field("output", output)
            .field("sudo_password_prompt", run.mode.kind == ElevationMode::Kind::Password);
    }
    // The destructors close any end still open on every return path.
    Pipe err, in;
    const bool password = run.mode.kind == ElevationMode::Kind::Password;
    // The stdin pipe is opened only when a password has to be written.
    if (!err.open() || (password && !in.open()))
        return fail("Failed to spawn bench process: " + errno_text(errno));
    const Spawned child = spawn_child(std::move(args), child_environment(options.log_filter),
                                      password ? in.read : -1, err.write);
    // The parent's copy of the stderr write end must close here, or `read_stream` never sees end
    // of stream; the stdin read end belongs only to the child.
    Pipe::close_fd(err.write);
    Pipe::close_fd(in.read);
    if (child.error != 0) return fail("Failed to spawn bench process: " + errno_text(child.error));
    if (password) {
        // The password is cleared from `run` even when the write fails; on failure the child is
        // killed and reaped before the error is sent.
        auto failure = write_password(in.write, run.mode.password);
        Pipe::close_fd(in.write);
        run.mode.password.clear();
        if (failure) {
            ::kill(child.pid, SIGKILL);
            (void)wait_child(child.pid);
            return fail("Failed to authenticate sudo for profiling run: Failed to write sudo password: " +
                        *failure);
        }
    }
    ChildStreamReader reader(sender);
    // Blocks this thread until the child closes stderr; reading before waiting keeps the child
    // from stalling on a full pipe.
    read_stream(err.read, reader, sender);
    Pipe::close_fd(err.read);
    if (!reader.terminal_event_seen()) sender->send({TuiEvent::Error{reader.missing_result_text()}});
    // Reaps the child only after its stderr has ended.
    report_exit(wait_child(child.pid));
    sender->send({TuiEvent::ChildExited{}});
}

void ThreadSpawner::spawn_bench_child(BenchRun run, EventSender sender) {
    // The thread gets its own copy of the options and takes ownership of the run and sender; it is
    // detached, so nothing joins it.
    std::thread([run = std::move(run), sender = std::move(sender), options = options_]() mutable {
        run_bench_child(std::move(run), sender, options);
    }).detach();
}

}  // namespace velmora::tui

#pragma once

// The task of one profiling run: the bench-internal child (under sudo when elevated), its
// standard error read line by line, "PROF:" lines turned into messages.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tui/app.hpp"
#include "tui/events.hpp"

namespace velmora::tui {

/// Lines longer than this are cut; the rest of such a line is skipped.
inline constexpr std::size_t kMaxChildLine = 1 << 20;
/// Non-blank diagnostic lines kept for the missing-result error.
inline constexpr std::size_t kRecentLines = 8;

/// Turns the child's standard error into messages: events from "PROF:" lines, sudo failures and
/// the last diagnostic lines from the others.
class ChildStreamReader {
  public:
    explicit ChildStreamReader(EventSender sender) : sender_(std::move(sender)) {}

    /// Feeds bytes as read; complete lines are handled at once.
    void feed(std::string_view bytes);
    /// End of stream: handles an unterminated last line.
    void finish();
    void handle_line(std::string_view line);

    bool terminal_event_seen() const { return terminal_seen_; }
    void mark_terminal_event() { terminal_seen_ = true; }
    const std::deque<std::string>& recent_lines() const { return recent_; }
    /// The missing-result error text with the recent lines.
    std::string missing_result_text() const;

  private:
    void handle_event_line(std::string_view json);
    void handle_diagnostic(std::string_view line);

    EventSender sender_;
    std::string partial_;
    bool skipping_ = false;
    std::optional<std::uint64_t> expected_frames_;
    bool terminal_seen_ = false;
    bool sudo_failed_ = false;
    std::deque<std::string> recent_;
};

/// `text` without ANSI escape sequences (CSI, OSC and two-byte escapes).
std::string strip_ansi(std::string_view text);

struct BenchChildOptions {
    /// The program to run; none: the running executable.
    std::optional<std::string> program;
    uid_t uid = 0;
    gid_t gid = 0;
    /// This process's log filter, passed on; none: "velmora_profiler=warn".
    std::optional<std::string> log_filter;
};

/// Runs one child to its end. Every outcome reaches the App as messages, the last always
/// `ChildExited`.
void run_bench_child(BenchRun run, const EventSender& sender, const BenchChildOptions& options);

/// The spawner of the real program: each run on a detached thread.
class ThreadSpawner final : public TaskSpawner {
  public:
    explicit ThreadSpawner(BenchChildOptions options) : options_(std::move(options)) {}
    void spawn_bench_child(BenchRun run, EventSender sender) override;

  private:
    BenchChildOptions options_;
};

}  // namespace velmora::tui

#pragma once

// Stopping a profiling run from outside. SIGINT, SIGTERM and SIGHUP are blocked in every thread and
// taken by one watcher thread: the first asks the run to stop (no new frames; frames in flight
// finish and every output is completed), a second ends the process at once. SIGPIPE is ignored, so
// a closed standard error shows up as a failed write instead of killing the run.

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::app {

/// Why a run was asked to stop, shared by whoever can ask (the signal watcher, the event writer)
/// and the session's stop flag.
class RunStop {
  public:
    RunStop() : cancel_(std::make_shared<std::atomic<bool>>(false)) {}

    /// The session's stop flag: once set, frame readers report the end of the stream.
    const std::shared_ptr<std::atomic<bool>>& cancel_flag() const noexcept { return cancel_; }
    /// Sets the stop flag for `signo` (SIGPIPE for a closed event stream). Only the first request
    /// counts; returns whether this was it.
    bool request(int signo) noexcept;
    /// The signal of the first request, 0 when none came.
    int signal() const noexcept { return signal_.load(std::memory_order_acquire); }

  private:
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::atomic<int> signal_{0};
};

/// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE", or "signal N".
std::string_view signal_name(int signo) noexcept;

/// "Received {signal}: stopping the run; frames in flight finish (a second signal ends it at once)",
/// the warning of a first signal (logged, and sent as the run's "warning" event).
std::string stop_warning(int signo);

/// The exit status of a run stopped by `signo`: 128 + `signo`, as a shell reports a process the
/// signal ended (130, 143, 129; 141 for a closed event stream).
constexpr int stopped_exit_status(int signo) noexcept { return 128 + signo; }

/// The watcher of one profiling run. Construct it on the first thread before any other thread
/// exists: threads started later inherit the blocked signals. A signal that was ignored when the
/// program started (a background job's SIGINT) stays ignored.
class StopSignals {
  public:
    /// `on_stop` runs on the watcher thread after the first signal set the stop request and logged
    /// WARN `stop_warning`.
    StopSignals(std::shared_ptr<RunStop> stop, std::function<void(int signo)> on_stop);
    /// Stops the watcher and restores the calling thread's signal mask and SIGPIPE disposition.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    void watch();

    std::shared_ptr<RunStop> stop_;
    std::function<void(int)> on_stop_;
    sigset_t previous_mask_{};
    struct sigaction previous_pipe_ {};
    std::atomic<bool> closing_{false};
    std::thread watcher_;
};

}  // namespace velmora::app

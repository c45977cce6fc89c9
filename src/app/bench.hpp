#pragma once

// The headless benchmark that the terminal interface starts as a child process: one profiling
// session on its own thread, every event written to standard error as a "PROF:" line.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/stop_signals.hpp"
#include "cli/options.hpp"
#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::app {

/// The run's event stream on standard error, shared by its writers. After the first failed write
/// (the reader has gone) it writes nothing more, logs WARN "Event stream closed ({error}): no
/// further events; stopping the run" and asks the run to stop as SIGPIPE would.
class ProfStream {
  public:
    explicit ProfStream(std::shared_ptr<RunStop> stop) : stop_(std::move(stop)) {}
    /// Every event but "setup" as one "PROF:<json>" line, written whole.
    void emit(const vision_pipeline::PipelineEvent& event);
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  private:
    std::shared_ptr<RunStop> stop_;
    std::atomic<bool> closed_{false};
};

/// The first event callback of a `bench-internal` run: the events into the run's stream, so lines
/// from different threads never mix.
class ProfEventCallback final : public vision_pipeline::EventCallback {
  public:
    explicit ProfEventCallback(std::shared_ptr<ProfStream> stream) : stream_(std::move(stream)) {}
    void emit(vision_pipeline::PipelineEvent event) override;

  private:
    std::shared_ptr<ProfStream> stream_;
};

/// The run configuration of `bench-internal`: its options as given (the configuration file does not
/// apply); without `--images`, `--op-profiling` also switches layer profiling on.
vision_pipeline::SessionConfig bench_session_config(const cli::BenchInternalArgs& args);

/// How a started benchmark ended.
struct BenchOutcome {
    /// Why the run failed: the session's error ("Validation pipeline failed: ..."), the fatal error
    /// that ended its pipeline, or a panic of its thread. Absent when the run completed.
    std::optional<ErrorReport> failure;
    /// Whether `failure` is already in profiler.log (the session logs a fatal pipeline error).
    bool failure_logged = false;
};

/// Runs the session on the thread "profiler-bench-pipeline" (8 MiB stack) and waits for it; the
/// session stops reading frames once `stop` is requested. A run that fails or whose thread dies
/// reports one "error" event (the session reports a fatal pipeline error itself); the only error
/// returned is "Failed to spawn pipeline thread: {}".
Result<BenchOutcome> spawn_bench_pipeline(const cli::BenchInternalArgs& args,
                                          const std::shared_ptr<ProfStream>& stream,
                                          const std::shared_ptr<RunStop>& stop);

}  // namespace velmora::app

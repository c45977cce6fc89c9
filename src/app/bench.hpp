#pragma once

// The headless benchmark that the terminal interface starts as a child process: one profiling
// session on its own thread, every event written to standard error as a "PROF:" line.

#include "cli/options.hpp"
#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::app {

/// The first event callback of a `bench-internal` run: every event but "setup" as one
/// "PROF:<json>" line on standard error, written whole so lines from different threads never mix.
class ProfEventCallback final : public vision_pipeline::EventCallback {
public:
    void emit(vision_pipeline::PipelineEvent event) override;
};

/// The run configuration of `bench-internal`: its options as given (the configuration file does not
/// apply); without `--images`, `--op-profiling` also switches layer profiling on.
vision_pipeline::SessionConfig bench_session_config(const cli::BenchInternalArgs& args);

/// Runs the session on the thread "profiler-bench-pipeline" (8 MiB stack) and waits for it. A run
/// that fails or whose thread dies reports one "error" event; the only error returned is
/// "Failed to spawn pipeline thread: {}".
Result<void> spawn_bench_pipeline(const cli::BenchInternalArgs& args);

}  // namespace velmora::app

#pragma once

// The process-wide logging set-ups of the program's commands: the full set of a profiling run
// (console, profiler.log and the two trace layers writing trace.pftrace), the console alone, and the
// terminal interface's console that shows errors only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/common/log.hpp"

namespace velmora::vision_pipeline::trace {
class PftraceWriter;
}

namespace velmora::logging {

/// The handle that closes a run's trace. It shares the trace writer with the trace layers; after
/// `close` the layers stop writing (later events still reach the console and profiler.log).
/// Dropping the guard closes it.
class TraceGuard {
public:
    explicit TraceGuard(std::shared_ptr<vision_pipeline::trace::PftraceWriter> writer);
    TraceGuard(TraceGuard&&) noexcept;
    TraceGuard& operator=(TraceGuard&&) noexcept;
    ~TraceGuard();

    /// Flushes the trace and marks it closed; a later call does nothing and succeeds. A failed
    /// flush prints "WARNING: Failed to close pftrace: ..." on standard error. Fails with
    /// "Failed to write trace file: {path}" (the system error as cause) when the flush failed or
    /// a write failed during the run: the file does not hold the whole run.
    Result<void> close();
    /// Whether the trace has been closed.
    bool closed() const noexcept;

private:
    std::shared_ptr<vision_pipeline::trace::PftraceWriter> writer_;
    bool closing_done_ = false;
};

/// The two trace layers (span layer first, then the timeline layer) around one shared
/// trace.pftrace writer, and the guard that closes it.
struct TraceOutput {
    std::vector<std::shared_ptr<log::Layer>> layers;
    TraceGuard guard;
};

/// Creates `dir` with its missing parents (0777 before the umask) and `dir`/"trace.pftrace"
/// (truncated, 0666). Fails with "Failed to create trace output directory: {dir}" or
/// "Failed to create trace file: {path}", the I/O error as cause.
Result<TraceOutput> open_trace_output(const std::filesystem::path& dir);

/// The full set-up of a profiling run: the trace layers, the console on standard error (the
/// `VELMORA_LOG` directives when set and valid, else the level of the `-v` count; colour unless
/// `NO_COLOR` is non-empty) and `dir`/"profiler.log" (truncated, warnings and errors only, one write
/// per line), installed as the process-wide default. Fails with the trace errors (nothing
/// installed), "Failed to create log file: {path}" or "Failed to install global tracing subscriber
/// (already installed?)"; on those two the trace is closed first. On success logs INFO
/// "pftrace capture started" {dir}.
Result<TraceGuard> init_logging(const std::filesystem::path& dir, std::uint8_t verbosity);

/// The log target of the run's closing error: it reaches profiler.log and the trace but not the
/// console, where the program's "Error: " line carries it.
inline constexpr std::string_view kRunErrorTarget = "velmora_profiler::exit";

/// Records the error that ends a run as one ERROR line of profiler.log (the chain joined by ": ").
void log_run_error(const ErrorReport& error);

/// Whether every record of profiler.log was written whole since `init_logging`; else
/// "Failed to write log file: {path}" with the system error as cause. Succeeds without run logging.
Result<void> log_file_status();

/// The console layer alone at the level of `verbosity` (or `VELMORA_LOG`); an installation
/// failure is ignored.
void init_console_logging(std::uint8_t verbosity);

/// The terminal interface's console: as `init_console_logging`, but "error" unless `VELMORA_LOG`
/// says otherwise.
void init_tui_logging();

}  // namespace velmora::logging

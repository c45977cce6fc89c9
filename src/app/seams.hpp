#pragma once

// The services the program's commands call in other parts of the program and the pipeline library,
// each behind one function so that the command code does not change when a service's home does.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/options.hpp"
#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::app::seams {

/// The directory of a validation session under the cache root (the id reduced to one safe name).
Result<std::filesystem::path> validation_cache_dir(std::string_view session_id);

/// Runs one profiling session on the calling thread with the given event callbacks; once `cancel`
/// is set no new frame is read (frames in flight finish).
std::expected<vision_pipeline::RunResult, vision_pipeline::Error> start_session(
    vision_pipeline::SessionConfig config, std::vector<std::unique_ptr<vision_pipeline::EventCallback>> callbacks,
    std::shared_ptr<std::atomic<bool>> cancel);

/// Closes a run's trace: explicitly with `close`, or when dropped.
class TraceHandle {
public:
    TraceHandle() = default;
    explicit TraceHandle(std::function<Result<void>()> close) : close_(std::move(close)) {}
    TraceHandle(TraceHandle&&) noexcept = default;
    TraceHandle& operator=(TraceHandle&&) noexcept = default;
    ~TraceHandle() { (void)close(); }
    /// Flushes the trace; fails when the file does not hold the whole run. A later call succeeds.
    Result<void> close() {
        if (!close_) return {};
        return std::exchange(close_, nullptr)();
    }

private:
    std::function<Result<void>()> close_;
};

/// The full logging of a profiling run (console, profiler.log, trace.pftrace in `dir`).
Result<TraceHandle> init_logging(const std::filesystem::path& dir, std::uint8_t verbosity);
/// Whether profiler.log holds every record of the run ("Failed to write log file: {path}").
Result<void> log_file_status();
/// The error that ends a run, as one ERROR line of profiler.log (not repeated on the console).
void log_run_error(const ErrorReport& error);
/// The console alone, for the subcommands that do not profile.
void init_console_logging(std::uint8_t verbosity);
/// The terminal interface's console (errors only unless the log filter says otherwise).
void init_tui_logging();

/// Logs the identity and scheduling limits the run starts with.
void log_privilege_context();
/// Checks an explicit owner text (parses it, looks the user up) before the run writes
/// anything; absent or blank passes.
Result<void> check_output_owner(const std::optional<std::string>& owner);
/// Gives the output tree to `owner` (or to the invoking user after an elevated run).
Result<void> apply_output_owner(const std::filesystem::path& dir, const std::optional<std::string>& owner);

/// The handlers of `report` and `system-info`.
Result<void> run_report(const cli::ReportArgs& args);
Result<void> run_system_info(const cli::SystemInfoArgs& args);

}  // namespace velmora::app::seams

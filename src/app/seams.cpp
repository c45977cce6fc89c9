#include "app/seams.hpp"

namespace velmora::app::seams {

namespace {
ErrorReport unavailable(std::string_view what) { return ErrorReport(std::string(what) + " is not available in this build"); }
}  // namespace

Result<std::filesystem::path> validation_cache_dir(std::string_view) {
    return std::unexpected(unavailable("the cache directory"));
}

std::expected<vision_pipeline::RunResult, vision_pipeline::Error> start_session(
    vision_pipeline::SessionConfig, std::vector<std::unique_ptr<vision_pipeline::EventCallback>>) {
    return std::unexpected(
        vision_pipeline::Error(vision_pipeline::ErrorKind::Internal, "the profiling session is not available in this build"));
}

Result<TraceHandle> init_logging(const std::filesystem::path&, std::uint8_t) { return TraceHandle{}; }
void init_console_logging(std::uint8_t) {}
void init_tui_logging() {}
void log_privilege_context() {}
Result<void> apply_output_owner(const std::filesystem::path&, const std::optional<std::string>&) { return {}; }

Result<void> run_report(const cli::ReportArgs&) { return std::unexpected(unavailable("`report`")); }
Result<void> run_system_info(const cli::SystemInfoArgs&) { return std::unexpected(unavailable("`system-info`")); }

}  // namespace velmora::app::seams

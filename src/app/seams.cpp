/*
 * Each function forwards one service that the commands use to the cache, logging, privilege,
 * report or pipeline session code, and adapts result types only where they differ. start_session
 * turns the session's general error into the pipeline's error type. init_logging moves the logging
 * guard into shared ownership so that the returned handle's close callback can live in a
 * std::function. check_output_owner discards the resolved owner and keeps only success or the
 * error.
 */
#include "app/seams.hpp"

#include "cache/cache.hpp"
#include "logging/logging.hpp"
#include "privilege/privilege.hpp"
#include "report/report_command.hpp"
#include "velmora/vision-pipeline/session/session.hpp"

namespace velmora::app::seams {

Result<std::filesystem::path> validation_cache_dir(std::string_view session_id) {
    return cache::validation_cache_dir(session_id);
}

std::expected<vision_pipeline::RunResult, vision_pipeline::Error> start_session(
    vision_pipeline::SessionConfig config, std::vector<std::unique_ptr<vision_pipeline::EventCallback>> callbacks,
    std::shared_ptr<std::atomic<bool>> cancel) {
    namespace vp = vision_pipeline;
    // The plain session with a stop flag: no configuration pre-checks, so a missing model still
    // fails as the session reports it ("Failed to load model").
    auto run = vp::build_session(std::move(config), std::make_unique<vp::EventFanOut>(std::move(callbacks)), {}, {},
                                 std::move(cancel));
    // The session reports failure as a general error, and from_general converts it into the
    // pipeline Error that this function's return type requires.
    if (!run) return std::unexpected(vp::Error::from_general(std::move(run).error()));
    return std::move(*run);
}

Result<TraceHandle> init_logging(const std::filesystem::path& dir, std::uint8_t verbosity) {
    auto guard = logging::init_logging(dir, verbosity);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // std::function needs a copyable callable, so the guard sits behind a shared pointer and the
    // lambda copies only that pointer; the guard lives as long as the handle keeps its callback.
    auto shared = std::make_shared<logging::TraceGuard>(std::move(*guard));
    return TraceHandle([shared] { return shared->close(); });
}

Result<void> log_file_status() { return logging::log_file_status(); }
void log_run_error(const ErrorReport& error) { logging::log_run_error(error); }

void init_console_logging(std::uint8_t verbosity) { logging::init_console_logging(verbosity); }
void init_tui_logging() { logging::init_tui_logging(); }
void log_privilege_context() { privilege::log_privilege_context(); }

Result<void> check_output_owner(const std::optional<std::string>& owner) {
    auto resolved = privilege::resolve_output_owner(owner);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    return {};
}

Result<void> apply_output_owner(const std::filesystem::path& dir, const std::optional<std::string>& owner) {
    return privilege::apply_output_owner(dir, owner);
}

Result<void> run_report(const cli::ReportArgs& args) {
    // json is tested before yaml, so if both flags are set the report is JSON; with neither flag
    // it is text.
    const auto format = args.json ? report::ReportFormat::Json
                        : args.yaml ? report::ReportFormat::Yaml
                                    : report::ReportFormat::Text;
    return report::run_report(args.trace_file, format);
}

Result<void> run_system_info(const cli::SystemInfoArgs& args) {
    (void)report::run_system_info(args.model, args.provider);
    return {};
}

}  // namespace velmora::app::seams

#include "app/run_command.hpp"

#include <cstdio>
#include <variant>

#include <unistd.h>

#include "app/bench.hpp"
#include "cli/checks.hpp"
#include "config/profiler_config.hpp"

namespace velmora::app {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

ErrorReport unavailable(std::string_view what) {
    return ErrorReport(std::string(what) + " is not available in this build");
}

/// Flushes both standard streams and ends the process at once, without running destructors.
[[noreturn]] void hard_exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

/// The checks that run before any download or model loading.
Result<void> check_validate(const cli::ValidateArgs& args) {
    if (auto message = cli::check_ground_truth_requirement(args)) return std::unexpected(ErrorReport(*message));
    if (auto warning = cli::ground_truth_ignored_warning(args)) std::fprintf(stderr, "Warning: %s\n", warning->c_str());
    if (!args.predictions && !args.reprocess) {
        if (auto ok = cli::check_model_source(args.session_id.has_value(), args.training_session.has_value(),
                                              args.model);
            !ok) {
            return ok;
        }
    }
    if (auto size = cli::parse_max_image_size(args); !size) return std::unexpected(std::move(size.error()));
    return {};
}

}  // namespace

Result<void> run_command(cli::Cli cli) {
    auto config = config::load_profiler_config(cli.config);
    if (!config) return std::unexpected(std::move(config.error()));
    if (!cli.command) return std::unexpected(unavailable("The terminal interface"));
    return std::visit(
        Overloaded{
            [&](const cli::ValidateArgs& args) -> Result<void> {
                if (auto ok = check_validate(args); !ok) return ok;
                return std::unexpected(unavailable("The Studio validation workflow"));
            },
            [](const cli::LoginArgs&) -> Result<void> { return std::unexpected(unavailable("`login`")); },
            [](const cli::ReportArgs&) -> Result<void> { return std::unexpected(unavailable("`report`")); },
            [](const cli::PublishArgs&) -> Result<void> { return std::unexpected(unavailable("`publish`")); },
            [](const cli::DispatchArgs&) -> Result<void> { return std::unexpected(unavailable("`dispatch`")); },
            [](const cli::SystemInfoArgs&) -> Result<void> { return std::unexpected(unavailable("`system-info`")); },
            [](const cli::BenchInternalArgs& args) -> Result<void> {
                // The configuration file is not consulted: the options are the whole run.
                if (auto ran = spawn_bench_pipeline(args); !ran) return ran;
                hard_exit(0);
            },
        },
        *cli.command);
}

}  // namespace velmora::app

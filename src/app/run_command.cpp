#include "app/run_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include "app/bench.hpp"
#include "app/run_prep.hpp"
#include "app/seams.hpp"
#include "app/stop_signals.hpp"
#include "config/profiler_config.hpp"
#include "studio/revalidate.hpp"
#include "studio/run_driver.hpp"
#include "tui/event_loop.hpp"
#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::app {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

ErrorReport unavailable(std::string_view what) { return ErrorReport(std::string(what) + " is not available in this build"); }

/// Flushes both standard streams and ends the process at once, without running destructors.
[[noreturn]] void hard_exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

/// The outputs of a profiling run that were not written whole: the trace, then profiler.log. The
/// trace's loss is also recorded in profiler.log.
std::vector<ErrorReport> incomplete_outputs(Result<void> trace_closed) {
    std::vector<ErrorReport> lost;
    if (!trace_closed) {
        seams::log_run_error(trace_closed.error());
        lost.push_back(std::move(trace_closed.error()));
    }
    if (auto log = seams::log_file_status(); !log) lost.push_back(std::move(log.error()));
    return lost;
}

/// Prints each error that ends a profiling run as the program's "Error: " text and gives the exit
/// status: 1 when an output is incomplete; else 128 + the signal of a stop request (the run's
/// outputs are complete); else 1 when the run failed; else the ownership step's code.
int profiling_exit_status(const std::optional<ErrorReport>& failure, const std::vector<ErrorReport>& lost,
                          int stop_signal, std::uint8_t ownership_code) {
    if (failure) std::fprintf(stderr, "%s\n", failure->format_for_exit().c_str());
    for (const auto& e : lost) std::fprintf(stderr, "%s\n", e.format_for_exit().c_str());
    if (!lost.empty()) return 1;
    if (stop_signal != 0) return stopped_exit_status(stop_signal);
    if (failure) return 1;
    return ownership_code;
}

Result<void> run_validate(const cli::ValidateArgs& args, const config::ProfilerConfig& config) {
    const auto output_dir = prepare_output_dir(args, config, args.session_id);
    const auto owner = args.profile.output_owner;
    if (auto known = seams::check_output_owner(owner); !known) return known;
    // Before the logging opens this run's trace file, which would truncate an input trace there.
    if (auto input = studio::check_trace_is_not_output(args, output_dir); !input) return input;
    auto trace = seams::init_logging(output_dir, args.verbose);
    if (!trace) return std::unexpected(std::move(trace.error()));
    seams::log_privilege_context();
    if (auto work = studio::prepare_studio_run(args, config, output_dir); !work) {
        // The entry prints the "Error: " line; profiler.log keeps the same error.
        seams::log_run_error(work.error());
        for (const auto& e : incomplete_outputs(trace->close())) {
            std::fprintf(stderr, "%s\n", e.format_for_exit().c_str());
        }
        return std::unexpected(std::move(work).error());
    }
    std::fputs("Finalizing trace file...\n", stdout);
    auto lost = incomplete_outputs(trace->close());
    hard_exit(profiling_exit_status(std::nullopt, lost, 0, restore_output_ownership(output_dir, owner)));
}

Result<void> run_bench(const cli::BenchInternalArgs& args) {
    // The configuration file is not consulted: the options are the whole run.
    const auto& output_dir = args.profile.output;
    if (auto known = seams::check_output_owner(args.profile.output_owner); !known) return known;
    auto stop = std::make_shared<RunStop>();
    auto stream = std::make_shared<ProfStream>(stop);
    // Before any other thread exists: every thread of the run leaves the stop signals to the watcher.
    StopSignals signals(stop, [stream](int signo) {
        stream->emit({vision_pipeline::PipelineEvent::Warning{stop_warning(signo)}});
    });
    auto trace = seams::init_logging(output_dir, 0);
    if (!trace) return std::unexpected(std::move(trace.error()));
    seams::log_privilege_context();
    auto ran = spawn_bench_pipeline(args, stream, stop);
    if (!ran) {
        (void)trace->close();
        return std::unexpected(std::move(ran.error()));
    }
    if (ran->failure && !ran->failure_logged) seams::log_run_error(*ran->failure);
    // The files a failed run left are handed back too; the status reports the failure (the
    // parent also sees it as the run's error event).
    const auto code = restore_output_ownership(output_dir, args.profile.output_owner);
    auto lost = incomplete_outputs(trace->close());
    hard_exit(profiling_exit_status(ran->failure, lost, stop->signal(), code));
}

}  // namespace

std::uint8_t restore_output_ownership(const std::filesystem::path& output_dir,
                                      const std::optional<std::string>& output_owner) {
    auto applied = seams::apply_output_owner(output_dir, output_owner);
    if (applied) return 0;
    const std::string chain = applied.error().format_chain();
    VELMORA_ERROR("velmora_profiler", "Failed to reassign output ownership").field("error", chain);
    std::fprintf(stderr, "error: failed to reassign output ownership: %s\n", chain.c_str());
    return 1;
}

Result<void> run_command(cli::Cli cli) {
    auto config = config::load_profiler_config(cli.config);
    if (!config) return std::unexpected(std::move(config.error()));
    if (!cli.command) {
        seams::init_tui_logging();
        // The interface's tasks are detached threads: the process ends at once after the loop.
        auto ran = tui::run_tui({cli.model ? std::optional(cli.model->string()) : std::nullopt, cli.session_id,
                                 cli.batch_size});
        if (!ran) std::fprintf(stderr, "%s\n", ran.error().format_for_exit().c_str());
        hard_exit(ran ? 0 : 1);
    }
    return std::visit(
        Overloaded{
            [&](const cli::ValidateArgs& args) { return run_validate(args, *config); },
            [](const cli::LoginArgs&) -> Result<void> {
                seams::init_console_logging(0);
                return std::unexpected(unavailable("`login`"));
            },
            [](const cli::ReportArgs& args) {
                seams::init_console_logging(0);
                return seams::run_report(args);
            },
            [](const cli::PublishArgs&) -> Result<void> {
                seams::init_console_logging(0);
                return std::unexpected(unavailable("`publish`"));
            },
            [](const cli::DispatchArgs&) -> Result<void> {
                seams::init_console_logging(0);
                return std::unexpected(unavailable("`dispatch`"));
            },
            [](const cli::SystemInfoArgs& args) {
                seams::init_console_logging(0);
                return seams::run_system_info(args);
            },
            [](const cli::BenchInternalArgs& args) { return run_bench(args); },
        },
        *cli.command);
}

}  // namespace velmora::app

/*
 * Re-runs validation on existing predictions without running the model. The steps are: resolve the
 * optional Studio session, the ground truth, the predictions and the trace, each from a flag or a
 * session download. Timing windows, hints and concurrency are then read from the trace. After that
 * come validation, writing the metrics files, and publishing charts and metrics when a session is
 * present. Each step fails fast with a context message, and the session's analysis stage moves
 * through 0 and 50 percent along the way.
 */
#include "studio/revalidate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "studio/ground_truth.hpp"
#include "studio/progress.hpp"
#include "studio/publish.hpp"
#include "studio/stages.hpp"
#include "studio/studio_client.hpp"
#include "validation/metrics_file.hpp"
#include "velmora/client/ids.hpp"
#include "velmora/client/sessions.hpp"
#include "velmora/client/transfers.hpp"
#include "velmora/common/log.hpp"
#include "velmora/metrics/occupancy.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/timing.hpp"
#include "velmora/validator/validate.hpp"

namespace velmora::studio {

// The trace is moved into the run first; windows, hints and concurrency are then derived from
// `run.trace`. Concurrency is only set when the trace yields a report.
Result<MeasuredRun> read_measured_run(const std::filesystem::path& path) {
    auto trace = with_context(metrics::read_perfetto_trace(path), "Parsing trace for measured analysis timing");
    if (!trace) return std::unexpected(std::move(trace).error());
    MeasuredRun run{std::move(*trace), {}, {}, std::nullopt};
    run.windows = metrics::as_intervals(metrics::coarse_stage_totals(run.trace));
    run.hints = metrics::stage_parallelism_hints(run.trace);
    if (auto stages = metrics::concurrency_report_from_trace(run.trace)) {
        run.concurrency = metrics::ConcurrencyReport{std::move(*stages)};
    }
    return run;
}

namespace {

namespace fs = std::filesystem;


// `equivalent` fails when either file is missing, which is the usual case for a trace this run has
// not written yet. The fallback compares weakly canonical absolute paths, so "out/./trace.pftrace"
// and "out/trace.pftrace" match.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    const auto ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
    if (ec) return false;
    const auto cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return !ec && ca == cb;
}

}  // namespace

// Must run before the output directory is written. Without `--trace` there is nothing to check.
Result<void> check_trace_is_not_output(const cli::ValidateArgs& args, const fs::path& output_dir) {
    if (!args.trace || !same_file(*args.trace, output_dir / "trace.pftrace")) return {};
    return std::unexpected(ErrorReport(
        "--trace " + args.trace->string() +
        " is the trace this run writes into its output directory and would be overwritten before it is "
        "read: copy it elsewhere, or pass another --output directory"));
}

namespace {

constexpr const char* kNoWindowsWarning =
    "no execution windows available \u2014 pipeline throughput is a configured guess, not measured";

/// The Studio side of a re-validation with `--session-id`.
struct SessionSide {
    client::Client client;
    client::ValidationSession session;
    std::string id_text;
};

// With no `--session-id`, this returns an empty optional, not an error; the caller then runs
// purely locally.
Result<std::optional<SessionSide>> session_side(const cli::ValidateArgs& args) {
    if (!args.session_id) return std::optional<SessionSide>{};
    auto client = studio_client_from_env();
    if (!client) return std::unexpected(std::move(client).error());
    auto id = client::ValidationSessionID::parse(*args.session_id);
    if (!id) {
        return std::unexpected(
            ErrorReport(id.error().display()).context("Invalid validation session ID format (expected v-{hex})"));
    }
    auto session = client::validation_session(*client, *id);
    if (!session) {
        return std::unexpected(
            ErrorReport(session.error().display()).context("Failed to fetch validation session from Studio"));
    }
    // `id_text` is the parsed id printed back, used in messages and in the details URL.
    return std::optional<SessionSide>(SessionSide{std::move(*client), std::move(*session), id->to_string()});
}

// With a session, a local `--ground-truth` is required. Otherwise `local_ground_truth` applies its
// own checks and messages.
Result<fs::path> ground_truth_of(const cli::ValidateArgs& args, const std::optional<SessionSide>& side) {
    if (side && !args.ground_truth) {
        return std::unexpected(ErrorReport("Fetching ground truth from Studio is not available in this build"));
    }
    return local_ground_truth(args);
}

// An explicit `--predictions` wins even when a session is given; the download is only used without
// one.
Result<fs::path> predictions_of(const cli::ValidateArgs& args, const std::optional<SessionSide>& side,
                                const fs::path& output_dir) {
    if (args.predictions) return *args.predictions;
    if (!side) return std::unexpected(ErrorReport("reprocess needs either --predictions <file> or --session-id <id>"));
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) return std::unexpected(ErrorReport(ec.message()).context("creating predictions download dir: " + output_dir.string()));
    const auto path = output_dir / "predictions.parquet";
    // The download takes its final name only once complete, so a file already there survives a failure.
    auto got = client::download_session_file(side->client, side->session.id, "predictions.parquet", path, std::nullopt);
    if (!got) {
        return std::unexpected(ErrorReport(got.error().display())
                                   .context("Failed to download predictions.parquet for session " + side->id_text +
                                            " \u2014 a validation session with no predictions cannot be reprocessed"));
    }
    return path;
}

/// Failures that say the service cannot be reached or refuses this client, as opposed to a session
/// that has no trace.
bool connectivity_or_auth(const client::ClientError& error) {
    static constexpr std::string_view kKinds[] = {"HttpError",    "MaxRetriesExceeded", "EmptyToken",
                                                  "InvalidToken", "TokenExpired",       "Unauthorized",
                                                  "PermissionDenied", "InsecureUrl"};
    if (std::ranges::find(kKinds, error.name()) != std::end(kKinds)) return true;
    const auto* rpc = error.get_if<client::ClientError::RpcError>();
    return rpc != nullptr && (rpc->code == 401 || rpc->code == 403);
}

// A given `--trace` only has to exist. With a session, the trace is downloaded; reachability or
// auth failures abort, while other failures warn and continue without trace timing. With neither,
// there is no trace.
Result<std::optional<fs::path>> trace_of(const cli::ValidateArgs& args, const std::optional<SessionSide>& side,
                                         const fs::path& output_dir) {
    std::error_code ec;
    if (args.trace) {
        if (!fs::exists(*args.trace, ec)) return std::unexpected(ErrorReport("--trace file not found: " + args.trace->string()));
        return std::optional<fs::path>(*args.trace);
    }
    if (!side) return std::optional<fs::path>{};
    fs::create_directories(output_dir, ec);
    if (ec) return std::unexpected(ErrorReport(ec.message()).context("creating trace download dir: " + output_dir.string()));
    // Named apart from trace.pftrace, the file `check_trace_is_not_output` treats as this run's
    // own output.
    const auto path = output_dir / "session-trace.pftrace";
    auto got = client::download_session_file(side->client, side->session.id, "trace.pftrace", path, std::nullopt);
    if (got) return std::optional<fs::path>(path);
    if (connectivity_or_auth(got.error())) {
        return std::unexpected(ErrorReport(got.error().display())
                                   .context("Failed to download trace.pftrace from Studio (connectivity or auth failure)"));
    }
    VELMORA_WARN("velmora_profiler::studio",
                 "trace.pftrace unavailable for this session ({}); degrading to assumed_linear timing (no "
                 "trace/system charts). Metrics are unaffected.",
                 got.error().display());
    return std::optional<fs::path>{};
}

// No trace passes through as no measured run; a trace that fails to parse is an error.
Result<std::optional<MeasuredRun>> measured_run_at(const std::optional<fs::path>& trace) {
    if (!trace) return std::optional<MeasuredRun>{};
    auto run = read_measured_run(*trace);
    if (!run) return std::unexpected(std::move(run).error());
    return std::optional<MeasuredRun>(std::move(*run));
}

// Charts are sent before metrics, and either failure stops publishing. After metrics succeed, a
// failure to build the client for the details link only warns, and success is still returned.
Result<void> publish_to_session(const SessionSide& side, const fs::path& predictions, const fs::path& output_dir,
                                const validator::ValidationSummary& summary, const MeasuredRun* measured,
                                const metrics::MetricsPayload& payload) {
    if (auto charts = publish_charts(predictions, output_dir, summary, measured != nullptr ? &measured->trace : nullptr,
                                     side.client, &side.session);
        !charts) {
        return charts;
    }
    if (auto sent = publish_validation_metrics(side.session, payload); !sent) return sent;
    std::printf("Validation metrics published to Studio session %s\n", side.id_text.c_str());
    auto link_client = studio_client_from_env();
    if (!link_client) {
        std::fprintf(stderr, "Warning: failed to build Studio details link: %s\n",
                     link_client.error().format_chain().c_str());
        return {};
    }
    // The link is clickable only when standard output is a terminal.
    const auto url = terminal_hyperlink(validation_details_url(link_client->url(), side.id_text));
    std::printf("View details: %s\n", url.c_str());
    std::fflush(stdout);
    return {};
}

}  // namespace

Result<void> revalidate_predictions(const cli::ValidateArgs& args, const fs::path& output_dir) {
    std::error_code ec;
    // Checked before any Studio call, so a bad local path fails without network traffic.
    if (args.predictions && !fs::exists(*args.predictions, ec)) {
        return std::unexpected(ErrorReport("--predictions file not found: " + args.predictions->string()));
    }
    auto side = session_side(args);
    if (!side) return std::unexpected(std::move(side).error());
    // The validation group comes from the session's parameters, else "val".
    const std::string group = *side ? val_group_param((*side)->session.params) : "val";
    const client::ValidationSession* session = *side ? &(*side)->session : nullptr;
    // The timed span covers only resolving the ground truth; it is reported as the fetch time in
    // the metrics figures.
    const auto fetch_start = std::chrono::steady_clock::now();
    auto gt_path = ground_truth_of(args, *side);
    if (!gt_path) return std::unexpected(std::move(gt_path).error());
    const auto fetch_gt = std::chrono::steady_clock::now() - fetch_start;
    auto predictions = predictions_of(args, *side, output_dir);
    if (!predictions) return std::unexpected(std::move(predictions).error());
    auto trace = trace_of(args, *side, output_dir);
    if (!trace) return std::unexpected(std::move(trace).error());
    auto measured = measured_run_at(*trace);
    if (!measured) return std::unexpected(std::move(measured).error());
    metrics::StageTimingInputs timing;
    // Windows are passed only when the trace produced some, while hints are passed whenever a
    // trace was read. With no windows, the warning below fires.
    if (*measured && !(*measured)->windows.empty()) timing.windows = &(*measured)->windows;
    if (*measured) timing.hints = &(*measured)->hints;
    if (timing.windows == nullptr) VELMORA_WARN("velmora_profiler::pipeline", "{}", kNoWindowsWarning);
    mark_analysis_running("Evaluating predictions", session, 0);
    auto summary = mark_analysis_failed(
        with_context(validator::validate_predictions(*predictions, *gt_path, group,
                                                     validator::default_validation_options(), timing),
                     "Validation failed"),
        session);
    if (!summary) return std::unexpected(std::move(summary).error());
    mark_analysis_running("Publishing metrics", session, 50);
    const validation::ValidationTiming figures{std::chrono::duration_cast<std::chrono::nanoseconds>(fetch_gt),
                                               summary->elapsed, true};
    // Null when no trace was read, which drops concurrency and trace data from the metrics files.
    const MeasuredRun* run = *measured ? &**measured : nullptr;
    auto written = mark_analysis_failed(
        validation::write_validation_metrics(*summary, {}, figures, run != nullptr ? run->concurrency : std::nullopt,
                                             run != nullptr ? &run->trace : nullptr, output_dir),
        session);
    if (!written) return std::unexpected(std::move(written).error());
    // Local files are written in every case; a run without a session or with `--no-publish` ends
    // here.
    if (!*side || args.no_publish) return {};
    return publish_to_session(**side, *predictions, output_dir, *summary, run, written->payload);
}

}  // namespace velmora::studio

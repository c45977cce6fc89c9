/*
 * Publishes a run's results to Studio. Charts are built from the predictions' stage timings, the
 * validation summary and an optional trace, written as files under the output directory, then
 * uploaded. Metrics are converted from the payload's JSON into a parameter object and sent by RPC
 * with retries. The analysis stage is then marked complete, or error if sending failed.
 */
#include "studio/publish.hpp"

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "studio/stages.hpp"
#include "studio/studio_client.hpp"
#include "validation/tables.hpp"
#include "velmora/client/call.hpp"
#include "velmora/client/transfers.hpp"
#include "velmora/metrics/charts/chart_set.hpp"

namespace velmora::studio {

namespace {

namespace fs = std::filesystem;

// nlohmann's `dump` throws for strings that are not valid UTF-8; that case is reported with the
// chart's name.
Result<void> write_chart(const fs::path& path, const metrics::charts::ChartFile& chart) {
    std::string text;
    try {
        text = chart.chart.dump();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(ErrorReport("serializing chart " + chart.file_name));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check makes flush failures show in the stream state; the stream gives no
    // errno, so a generic I/O error text is used.
    out.close();
    if (!out) {
        return std::unexpected(ErrorReport(std::make_error_code(std::errc::io_error).message())
                                   .context("writing chart: " + path.string()));
    }
    return {};
}

// The payload's JSON is converted with "$" as the root path; the RPC takes a key/value map, so any
// other root type is rejected.
Result<client::ParameterMap> metrics_object(const metrics::MetricsPayload& payload) {
    auto converted = json_value_to_parameter(payload.to_json(), "$");
    if (!converted) return std::unexpected(std::move(converted).error());
    auto* object = std::get_if<client::Parameter::Object>(&converted->value);
    if (object == nullptr) {
        return std::unexpected(ErrorReport("metrics payload root must be an object, got " + client::debug(*converted)));
    }
    return std::move(*object);
}

Result<void> send_metrics(const client::ValidationSession& session, const metrics::MetricsPayload& payload) {
    auto client = studio_client_from_env();
    if (!client) return std::unexpected(std::move(client).error());
    auto object = metrics_object(payload);
    if (!object) return std::unexpected(std::move(object).error());
    client::ValidationMetricsParams params{std::nullopt, session.id, std::move(*object)};
    // The response is typed as a string, and only success or failure is used.
    auto sent = client::rpc_with_retry<std::string, client::ValidationMetricsParams>(
        *client, *client->api_http(), "validate.session.metrics", std::move(params));
    if (!sent) return std::unexpected(ErrorReport(sent.error().display()).context("Failed to publish validation metrics"));
    return {};
}

}  // namespace

Result<void> publish_charts(const fs::path& predictions, const fs::path& output_dir,
                            const validator::ValidationSummary& summary, const metrics::ParsedTrace* trace,
                            const client::Client& client, const client::ValidationSession* session) {
    auto rows = validation::load_predictions_frame(predictions);
    if (!rows) return std::unexpected(std::move(rows).error());
    std::optional<std::vector<metrics::charts::StageTimingSeries>> series;
    // An empty predictions frame passes no series at all rather than an empty one.
    if (!rows->empty()) series = std::move(*rows);
    const auto charts = metrics::charts::build_charts(summary.results, &summary.stage_timing, series, trace);
    const auto dir = output_dir / "charts";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ErrorReport(ec.message()).context("creating charts directory: " + dir.string()));
    // All charts are written before any upload, so a write failure leaves nothing uploaded; the
    // first failure ends the loop.
    for (const auto& chart : charts) {
        if (auto written = write_chart(dir / chart.file_name, chart); !written) return written;
    }
    // Without a session the charts stay local only.
    if (session == nullptr) return {};
    for (const auto& chart : charts) {
        // One upload per chart; a failure stops the rest, and charts already uploaded stay on the
        // session.
        auto sent = client::upload_session_file(client, session->id, std::nullopt,
                                                {{chart.file_name, dir / chart.file_name}}, std::nullopt);
        if (!sent) {
            return std::unexpected(
                ErrorReport(sent.error().display()).context("uploading chart " + chart.file_name + " to Studio"));
        }
    }
    return {};
}

Result<void> publish_validation_metrics(const client::ValidationSession& session,
                                        const metrics::MetricsPayload& payload) {
    auto sent = send_metrics(session, payload);
    if (!sent) {
        (void)set_session_stage(session, "analysis", "error", sent.error().format_chain(), 0);
        return sent;
    }
    // The metrics are already stored at this point, so failing to mark completion only prints a
    // warning.
    if (auto done = set_session_stage(session, "analysis", "complete", "Analysis complete", 100); !done) {
        std::fprintf(stderr, "Warning: failed to mark analysis stage complete: %s\n",
                     done.error().format_chain().c_str());
    }
    return {};
}

}  // namespace velmora::studio

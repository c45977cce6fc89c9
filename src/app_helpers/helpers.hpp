#pragma once

// Small routines the command handlers share: the context messages they wrap failures with, the
// publish command's status lines, charts link and input loaders, the automatic choice of a model
// artifact, and two selection helpers. None keeps state.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/common/error.hpp"
#include "velmora/metrics/charts/builders.hpp"

namespace velmora::app_helpers {

// ---- Context wrappers: a success passes through, a failure gets the message over its cause. ----

#define VELMORA_APP_CONTEXT_1(fn, prefix)                                                     \
    template <class T, class E>                                                              \
    Result<T> fn(std::expected<T, E>&& result, std::string_view arg) {                       \
        return with_context_lazy(std::move(result), [&] { return std::string(prefix).append(arg); }); \
    }

/// "serializing chart {chart}" (publish).
VELMORA_APP_CONTEXT_1(serializing_chart, "serializing chart ")
/// "creating charts directory: {dir}" (publish).
VELMORA_APP_CONTEXT_1(creating_charts_dir, "creating charts directory: ")
/// "writing chart: {path}" (publish).
VELMORA_APP_CONTEXT_1(writing_chart, "writing chart: ")
/// "Reading trace: {path}" (report).
VELMORA_APP_CONTEXT_1(reading_trace, "Reading trace: ")
/// "Parsing this run's trace for measured timing: {path}" (validate publishing).
VELMORA_APP_CONTEXT_1(parsing_run_trace, "Parsing this run's trace for measured timing: ")
/// "Failed to load ground-truth file: {path}" (any kind of underlying error).
VELMORA_APP_CONTEXT_1(loading_ground_truth, "Failed to load ground-truth file: ")
/// "Failed to download artifact: {name}".
VELMORA_APP_CONTEXT_1(downloading_artifact, "Failed to download artifact: ")
/// "creating trace download dir: {dir}".
VELMORA_APP_CONTEXT_1(creating_trace_download_dir, "creating trace download dir: ")
/// "creating predictions download dir: {dir}".
VELMORA_APP_CONTEXT_1(creating_predictions_download_dir, "creating predictions download dir: ")
#undef VELMORA_APP_CONTEXT_1

/// "uploading chart {chart} to Studio" (publish).
template <class T, class E>
Result<T> uploading_chart(std::expected<T, E>&& result, std::string_view chart) {
    return with_context_lazy(std::move(result), [&] { return "uploading chart " + std::string(chart) + " to Studio"; });
}

/// "Failed to finalize annotations file: {temporary} -> {final}".
template <class T, class E>
Result<T> finalizing_annotations(std::expected<T, E>&& result, std::string_view temporary, std::string_view final_path) {
    return with_context_lazy(std::move(result), [&] {
        return "Failed to finalize annotations file: " + std::string(temporary) + " -> " + std::string(final_path);
    });
}

/// "Ground truth {path} has no 'size' column and no 'name' column to derive it from".
template <class T, class E>
Result<T> ground_truth_without_sizes(std::expected<T, E>&& result, std::string_view path) {
    return with_context_lazy(std::move(result), [&] {
        return "Ground truth " + std::string(path) + " has no 'size' column and no 'name' column to derive it from";
    });
}

// ---- Publish helpers ----

/// The service's default API address and its web address (settings of this program).
inline constexpr std::string_view kDefaultStudioApiUrl = "https://api.studio.velmora.ai";
inline constexpr std::string_view kDefaultStudioWebUrl = "https://studio.velmora.ai";

/// "{server}/public/validation/{session}/details?mode=charts", the web address in place of a server
/// URL that is exactly the default API address; any other URL is used verbatim.
std::string session_page_url(std::string_view server_url, std::string_view session_id);

/// "session-uploaded {session} {charts_url}".
std::string session_uploaded_line(std::string_view session_id, std::string_view charts_url);
/// "session-published {session} {charts_url}".
std::string session_published_line(std::string_view session_id, std::string_view charts_url);

/// The metrics document at `path` as JSON (objects keep their key order). Fails with
/// "reading metrics payload: {path}" or "parsing metrics JSON: {path}".
Result<nlohmann::ordered_json> read_metrics_document(const std::filesystem::path& path);

/// One chart file: its file name and document, the record the chart builders return.
using ChartFile = metrics::charts::ChartFile;

/// The chart at `path`. Fails with "chart path has no UTF-8 file name: {path}",
/// "reading chart: {path}" or "parsing chart JSON: {path}".
Result<ChartFile> load_chart_file(const std::filesystem::path& path);

/// The "*.json" files of `dir` (extension exactly "json"), sorted by name, each loaded; the first
/// that fails ends the call. Fails with "reading charts directory: {dir}" when the directory cannot
/// be listed; unreadable entries are skipped.
Result<std::vector<ChartFile>> list_chart_files(const std::filesystem::path& dir);

// ---- Model artifact choice ----

/// Among `artifacts`, the first ending in ".onnx", else ".tflite", else ".dvm", else the first of
/// the list (case-sensitive suffixes); none for an empty list.
std::optional<std::string> select_model_artifact(std::span<const std::string> artifacts);
/// Prints "Auto-selected artifact: {name}" and a line feed on standard output.
void announce_selected_artifact(std::string_view name);

// ---- Selection helpers ----

/// A copy of the first entry whose first text contains "neutron_delegate".
std::optional<std::array<std::string, 3>> find_neutron_delegate_entry(std::span<const std::array<std::string, 3>> entries);

/// The present values at `row`, one per column that has one, in column order. `row` lies inside
/// every column.
template <class T>
std::vector<T> values_at_row(std::span<const std::vector<std::optional<T>>> columns, std::size_t row) {
    std::vector<T> out;
    out.reserve(columns.size());
    for (const auto& column : columns) {
        if (column[row].has_value()) out.push_back(*column[row]);
    }
    return out;
}

}  // namespace velmora::app_helpers

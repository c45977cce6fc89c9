#pragma once

// Console reports of a trace and of a metrics payload: the trace report of the `report` command
// and the payload behind its JSON and YAML forms, the worker-concurrency table, and the metrics
// summary shown after a Studio validation.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/metrics/concurrency.hpp"
#include "velmora/metrics/payload.hpp"
#include "velmora/metrics/pftrace.hpp"

namespace velmora::report {

/// 71 "=" and 71 "-".
inline constexpr std::string_view kHeavyRule = "=======================================================================";
inline constexpr std::string_view kLightRule = "-----------------------------------------------------------------------";
static_assert(kHeavyRule.size() == 71 && kLightRule.size() == 71);

/// `value` rounded to `decimals` places, ties to even, never with an exponent.
std::string fixed(double value, int decimals);

/// A latency cell of a duration in microseconds: cut to whole microseconds (negative and NaN give
/// 0), then "1.50s" above 999,999 µs, "12.3ms" above 999 µs, else "850µs".
std::string duration_cell(double microseconds);

/// The "Pipeline Worker Concurrency" table: an empty line, the title, a light rule, the header and
/// one row per entry.
std::string format_worker_concurrency_table(const std::vector<metrics::StageConcurrencyReport>& stages);

/// The payload of a trace: its "system" section and its "timing" section (the trace statistics and
/// the concurrency report), each absent when the trace has nothing for it.
metrics::MetricsPayload build_report_from_trace(const metrics::ParsedTrace& trace);

/// The trace report text (every line ended).
std::string print_trace_report(const std::filesystem::path& trace_path, const metrics::ParsedTrace& trace,
                               const metrics::MetricsPayload& payload);

/// The metrics summary of a payload's JSON value; missing members print "n/a" or are left out.
std::string print_metrics_summary(const nlohmann::ordered_json& payload);

/// Appends the title and the four accuracy lines of one payload section.
void format_map_summary(std::string& out, std::string_view title, const nlohmann::ordered_json& section);

}  // namespace velmora::report

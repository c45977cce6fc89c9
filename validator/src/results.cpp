/*
 * Turns a validation summary, the run's system samples and measured durations into the metrics
 * payload. build_validation_results takes the accuracy sections from the evaluation results, then
 * the system section, then the timing section. The system section comes from four helpers, each
 * reducing the samples to one series per source and summarising it through add_source. Every
 * statistic and time is rounded to four decimals. A source or section with no data is left absent
 * rather than present and empty.
 */
#include "velmora/validator/results.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/metrics/sections.hpp"
#include "velmora/metrics/stats.hpp"

namespace velmora::validator {

namespace {

using metrics::OrderedMap;
using metrics::SourceStats;
using Series = std::vector<double>;

constexpr double kBytesToMebibytes = 9.5367431640625e-7;  // 2^-20

// Every statistic and time in the document passes through this, so all of them carry the precision
// that metrics::round_decimals gives for four places.
double round4(double x) { return metrics::round_decimals(x, 4); }

// Splits off the whole seconds so the large part converts exactly and only the remainder is
// divided. For example, 2'500'000'000 ns gives 2 + 500'000'000 / 1e9 = 2.5. A negative duration
// keeps its sign in both parts because duration_cast truncates toward zero.
double seconds(std::chrono::nanoseconds d) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// Adds the statistics of a series under `source`; an empty series adds nothing.
void add_source(OrderedMap<SourceStats>& map, std::string source, std::string_view unit,
                const Series& series) {
    const auto stats = metrics::summary_stats(series);
    if (!stats) return;
    // A source name already present is overwritten. The fixed names here and the keys of a
    // std::map never repeat within one section.
    map.insert_or_replace(std::move(source),
                          SourceStats{std::string(unit), stats->count, round4(stats->mean),
                                      round4(stats->p95), round4(stats->max), round4(stats->min)});
}

// Lets build_system_section leave out a section whose every series was empty.
std::optional<OrderedMap<SourceStats>> non_empty(OrderedMap<SourceStats> map) {
    if (map.entries.empty()) return std::nullopt;
    return map;
}

OrderedMap<SourceStats> cpu_sources(std::span<const SystemSample> samples) {
    Series system, process;
    for (const SystemSample& s : samples) {
        // A sample without per-core readings adds nothing to SYS, but APP still gets one value per
        // sample, so the two counts can differ. Cores {0.5, 0.25} give 0.75 * 100 / 2 = 37.5.
        if (!s.cpu_utilization.empty()) {
            double sum = 0.0;
            for (const float core : s.cpu_utilization) sum += static_cast<double>(core);
            system.push_back(sum * 100.0 / static_cast<double>(s.cpu_utilization.size()));
        }
        // The process share is scaled by 100 in the same way, so 0.4 becomes 40.
        process.push_back(static_cast<double>(s.process_cpu_pct) * 100.0);
    }
    OrderedMap<SourceStats> map;
    add_source(map, "SYS", "%", system);
    add_source(map, "APP", "%", process);
    return map;
}

OrderedMap<SourceStats> memory_sources(std::span<const SystemSample> samples) {
    Series system, process;
    for (const SystemSample& s : samples) {
        // Every sample adds to both series. For example, 1'048'576 bytes becomes 1.0.
        system.push_back(static_cast<double>(s.memory_used_bytes) * kBytesToMebibytes);
        process.push_back(static_cast<double>(s.process_rss_bytes) * kBytesToMebibytes);
    }
    OrderedMap<SourceStats> map;
    add_source(map, "SYS", "MB", system);
    add_source(map, "APP", "MB", process);
    return map;
}

OrderedMap<SourceStats> power_sources(std::span<const SystemSample> samples) {
    std::map<std::string, Series> rails;  // ascending byte order of the label
    for (const SystemSample& s : samples) {
        // Rails are grouped by label across samples. A rail absent from some samples simply has a
        // shorter series.
        for (const auto& rail : s.power.rails) rails[rail.label].push_back(static_cast<double>(rail.watts));
    }
    OrderedMap<SourceStats> map;
    for (const auto& [label, series] : rails) add_source(map, label, "W", series);
    return map;
}

// The hottest zone whose name begins with `prefix` (case-sensitive), in degrees Celsius.
std::optional<double> hottest_zone(const SystemSample& sample, std::string_view prefix) {
    std::optional<std::int32_t> hottest;
    for (const auto& zone : sample.temperatures) {
        // value_or seeds the comparison with the zone's own reading, so the first matching zone
        // becomes the hottest and later ones can only raise it.
        if (zone.zone.starts_with(prefix)) hottest = std::max(hottest.value_or(zone.temp_mc), zone.temp_mc);
    }
    if (!hottest) return std::nullopt;
    // Readings are in milli-degrees. For example, 45500 becomes 45.5.
    return static_cast<double>(*hottest) / 1000.0;
}

OrderedMap<SourceStats> temperature_sources(std::span<const SystemSample> samples) {
    Series cpu, gpu;
    for (const SystemSample& s : samples) {
        // A sample with no matching zone is skipped for that series, so the CPU and GPU counts can
        // differ.
        if (const auto t = hottest_zone(s, "cpu")) cpu.push_back(*t);
        if (const auto t = hottest_zone(s, "gpu")) gpu.push_back(*t);
    }
    OrderedMap<SourceStats> map;
    add_source(map, "CPU max", "°C", cpu);
    add_source(map, "GPU max", "°C", gpu);
    return map;
}

}  // namespace

std::optional<metrics::SystemMetrics> build_system_section(std::span<const SystemSample> samples) {
    if (samples.empty()) return std::nullopt;
    metrics::SystemMetrics system{non_empty(cpu_sources(samples)), non_empty(memory_sources(samples)),
                                  non_empty(power_sources(samples)), non_empty(temperature_sources(samples))};
    if (!system.cpu && !system.mem && !system.power && !system.temp) return std::nullopt;
    return system;
}

metrics::RuntimeTiming build_runtime_timing(std::chrono::nanoseconds fetch_gt,
                                            std::chrono::nanoseconds evaluate,
                                            std::chrono::nanoseconds publish) {
    // The total is computed from the unrounded durations, so it can differ in the last decimal
    // from the sum of the three rounded parts.
    return metrics::RuntimeTiming{round4(seconds(fetch_gt)), round4(seconds(evaluate)),
                                  round4(seconds(publish)), round4(seconds(fetch_gt + evaluate + publish))};
}

metrics::MetricsPayload build_validation_results(
    const ValidationSummary& summary, std::span<const SystemSample> samples,
    std::chrono::nanoseconds fetch_gt, std::chrono::nanoseconds evaluate, bool runtime,
    const std::optional<metrics::ConcurrencyReport>& concurrency) {
    // Taken before any section is built, so the publish time covers all of this call's own work.
    const auto start = std::chrono::steady_clock::now();
    metrics::MetricsPayload payload = metrics::build_accuracy_sections(summary.results);
    // The count is only set when the accuracy sections produced a deployment part.
    if (payload.deployment) payload.deployment->unknown_label_count = summary.unresolved_categories;
    payload.system = build_system_section(samples);
    metrics::TimingMetrics timing;
    timing.inline_timing = metrics::build_inline_timing(summary.stage_timing);
    if (runtime) {
        // Clamped so a steady-clock reading never yields a negative publish time.
        const auto publish = std::max(
            std::chrono::nanoseconds{0},
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
        timing.runtime = build_runtime_timing(fetch_gt, evaluate, publish);
    }
    timing.concurrency = concurrency;
    payload.timing = std::move(timing);
    return payload;
}

}  // namespace velmora::validator

#pragma once

// The metrics document of a run (`MetricsPayload`): accuracy, deployment, tiled-inference, system
// telemetry and timing sections, each optional, and its three encodings (JSON value, indented
// JSON text, YAML). Maps keep insertion order; absent parts are left out, key included.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/common/error.hpp"
#include "velmora/metrics/coco/summarize.hpp"
#include "velmora/metrics/concurrency.hpp"

namespace velmora::metrics {

/// An insertion-ordered map of text keys; inserting an existing key replaces its value in place.
template <class T>
struct OrderedMap {
    std::vector<std::pair<std::string, T>> entries;

    void insert_or_replace(std::string key, T value) {
        for (auto& [k, v] : entries) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        entries.emplace_back(std::move(key), std::move(value));
    }
    const T* find(std::string_view key) const {
        for (const auto& [k, v] : entries) {
            if (k == key) return &v;
        }
        return nullptr;
    }
    bool empty() const noexcept { return entries.empty(); }
    std::size_t size() const noexcept { return entries.size(); }
};

struct ClassApMetrics {
    double AP = 0, AP50 = 0, AP75 = 0, AR100 = 0;
};

struct AccuracySection {
    CocoSummary summary;
    std::optional<OrderedMap<ClassApMetrics>> per_class;
};

/// The nine deployment figures; the first key is "ground_truths" in the totals, "gt" per class.
struct DeploymentFigures {
    std::uint64_t gt = 0, tp = 0, cfp = 0, lfp = 0, fn = 0;
    double precision = 0, recall = 0, f1 = 0, accuracy = 0;
};

struct ThresholdMetrics {
    DeploymentFigures totals;
    OrderedMap<DeploymentFigures> per_class;
};

struct DeploymentMetrics {
    double tp_iou = 0;
    std::uint64_t image_count = 0;
    std::uint64_t crowd_ignored = 0;
    OrderedMap<ThresholdMetrics> score_thresholds;
    std::optional<std::uint64_t> unknown_label_count;
};

/// The figures of a summary over values: "count", "mean", ... "total" (`DistributionStats`), or
/// with `ms` the millisecond keys "mean_ms" ... "total_ms" (`DurationStats`).
struct StatsFigures {
    std::uint64_t count = 0;
    double mean = 0, median = 0, p95 = 0, p99 = 0, min = 0, max = 0, total = 0;
};

struct SahiMetrics {
    std::uint64_t image_count = 0;
    double overlap = 0;
    StatsFigures tiles_per_image;  // DistributionStats
    StatsFigures e2e_ms;           // DurationStats from here on
    StatsFigures merge_ms;
    StatsFigures avg_tile_preprocess_ms;
    StatsFigures avg_tile_inference_ms;
    StatsFigures avg_tile_postprocess_ms;
};

struct SourceStats {
    std::string unit;
    std::uint64_t count = 0;
    double mean = 0, p95 = 0, peak = 0, min = 0;
};

struct SystemMetrics {
    std::optional<OrderedMap<SourceStats>> cpu;
    std::optional<OrderedMap<SourceStats>> mem;
    std::optional<OrderedMap<SourceStats>> power;
    std::optional<OrderedMap<SourceStats>> temp;
};

struct LatencySummary {
    double mean = 0, median = 0, p50 = 0, p95 = 0, p99 = 0, min = 0, max = 0;
};

struct StageThroughput {
    std::uint64_t parallelism = 0;
    double mean_ms = 0;
    double throughput_fps = 0;
    bool is_bottleneck = false;
    bool compute_bound = false;  // written only when true
    std::optional<double> utilization;
    double effective_parallelism = 0;
    std::string basis;
};

struct ThroughputReport {
    std::optional<std::string> bottleneck_stage;
    std::optional<double> bottleneck_fps;
    bool capture_bound = false;
    std::optional<std::string> compute_bottleneck_stage;
    std::optional<double> compute_bottleneck_fps;
    OrderedMap<StageThroughput> stages;
    std::vector<std::string> warnings;  // left out when empty
};

struct InlineTiming {
    std::uint64_t image_count = 0;
    OrderedMap<StatsFigures> stages;  // DurationStats
    std::optional<LatencySummary> latency_summary;
    std::optional<double> realized_fps_scalar;
    std::optional<ThroughputReport> throughput;
};

struct RuntimeTiming {
    double fetch_gt_s = 0, evaluate_s = 0, publish_s = 0, total_s = 0;
};

struct TraceFps {
    double mean = 0, median = 0, p95 = 0, min = 0, max = 0;
};

struct TopOp {
    std::string name;
    std::uint64_t count = 0;
    double mean_ms = 0;
    double total_ms = 0;
};

struct TraceTiming {
    std::uint64_t frame_count = 0;
    std::optional<TraceFps> fps;
    OrderedMap<StatsFigures> stages;  // DurationStats, always written
    std::vector<TopOp> top_ops;       // left out when empty
};

struct TimingMetrics {
    std::optional<InlineTiming> inline_timing;  // key "inline"
    std::optional<RuntimeTiming> runtime;
    std::optional<ConcurrencyReport> concurrency;
    std::optional<TraceTiming> trace;
};

struct MetricsPayload {
    std::optional<AccuracySection> detection;
    std::optional<AccuracySection> segmentation;
    std::optional<DeploymentMetrics> deployment;
    std::optional<SahiMetrics> sahi;
    std::optional<SystemMetrics> system;
    std::optional<TimingMetrics> timing;

    /// The document tree (non-finite floats kept), the common source of the three encodings.
    nlohmann::ordered_json to_document() const;
    /// The JSON value: insertion-ordered objects, null for non-finite floats. Cannot fail.
    nlohmann::ordered_json to_json() const;
    /// Indented JSON text (two spaces a level), no line end after the last "}". A writer failure is
    /// "serializing metrics JSON" with the cause attached.
    Result<std::string> to_pretty_json() const;
    /// Block YAML text, ending with a line end; "serializing metrics YAML" on a writer failure.
    Result<std::string> to_yaml() const;
};

}  // namespace velmora::metrics

/*
 * Turns parsed traces and evaluation results into rounded report sections. System series keys are
 * classified into category, source and unit, grouped per category, and ordered by a fixed source
 * rank and then by name. Trace timing is reduced to FPS, per-stage durations and the twenty
 * costliest backend ops. The remaining builders copy timing, SAHI, COCO accuracy and deployment
 * results field by field, rounding each ratio or duration through round_decimals. Ordering keys
 * for doubles come from total_order_key, so NaN and signed zero sort deterministically.
 */
#include "velmora/metrics/sections.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

namespace velmora::metrics {

namespace {

// Maps a double's bits to an integer that sorts in IEEE total order. For negative values the XOR
// flips every bit except the sign, reversing their order, so -NaN < -inf < -0 < +0 < +inf < +NaN.
std::int64_t total_order_key(double v) noexcept {
    auto bits = std::bit_cast<std::int64_t>(v);
    bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    return bits;
}

// Only ASCII a-z change; every other byte, including UTF-8 sequences, passes through unchanged.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The count is kept unchanged, and every other statistic is rounded to the given number of
// decimals.
StatsFigures figures(const SummaryStats& s, int decimals) {
    return StatsFigures{s.count,
                        round_decimals(s.mean, decimals),
                        round_decimals(s.median, decimals),
                        round_decimals(s.p95, decimals),
                        round_decimals(s.p99, decimals),
                        round_decimals(s.min, decimals),
                        round_decimals(s.max, decimals),
                        round_decimals(s.sum, decimals)};
}

struct GroupEntry {
    std::string source;
    unsigned rank;
    SourceStats stats;
};

// Moves the category's entries out of the map and erases the category, so each category can be
// taken only once. Entries are inserted ordered by source rank and then by source name, and a
// missing category gives nullopt.
std::optional<OrderedMap<SourceStats>> take_source_group(std::map<std::string, std::vector<GroupEntry>>& groups,
                                                         const std::string& category) {
    const auto it = groups.find(category);
    if (it == groups.end()) return std::nullopt;
    std::vector<GroupEntry> group = std::move(it->second);
    groups.erase(it);
    std::stable_sort(group.begin(), group.end(), [](const GroupEntry& a, const GroupEntry& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.source < b.source;
    });
    OrderedMap<SourceStats> out;
    for (GroupEntry& e : group) out.insert_or_replace(std::move(e.source), std::move(e.stats));
    return out;
}

// Counts are copied unchanged, and the four ratios are rounded to six decimals.
DeploymentFigures deployment_figures(const DeploymentClassStats& s) {
    return DeploymentFigures{s.gt,
                             s.tp,
                             s.cfp,
                             s.lfp,
                             s.fn,
                             round_decimals(s.precision, 6),
                             round_decimals(s.recall, 6),
                             round_decimals(s.f1, 6),
                             round_decimals(s.accuracy, 6)};
}

}  // namespace

// NaN and infinities pass through unchanged. Otherwise std::round on the scaled value rounds
// halves away from zero: 1.23456 with 3 decimals scales to 1234.56, rounds to 1235 and returns
// 1.235.
double round_decimals(double x, int decimals) {
    if (!std::isfinite(x)) return x;
    const double scale = std::pow(10.0, decimals);
    return std::round(x * scale) / scale;
}

// Exact keys from the table win. Otherwise the unit comes from the suffix, the power. and temp.
// prefixes get their own naming, and any other key becomes a category from its base name, with
// source APP for an app_ prefix and SYS otherwise. For example, power.rail.soc_w gives power and
// SOC, app_mem_mb gives mem, APP and MB, and gpu_pct gives gpu, SYS and %.
SystemKeyClass classify_system_key(std::string_view key) {
    struct Exact {
        std::string_view key, category, source, unit;
    };
    static constexpr Exact kExact[] = {
        {"mem_mb", "mem", "SYS", "MB"},         {"rss_mb", "mem", "APP", "MB"},
        {"cpu_pct", "cpu", "SYS", "%"},         {"app_cpu_pct", "cpu", "APP", "%"},
        {"power.cpu_w", "power", "CPU", "W"},   {"power.gpu_w", "power", "GPU", "W"},
        {"power.ane_w", "power", "ANE", "W"},   {"power.dram_w", "power", "DRAM", "W"},
        {"temp.cpu_max_mc", "temp", "CPU max", "°C"}, {"temp.gpu_max_mc", "temp", "GPU max", "°C"},
    };
    for (const Exact& e : kExact) {
        if (e.key == key) return {std::string(e.category), std::string(e.source), std::string(e.unit), true};
    }
    std::string_view unit;
    std::size_t suffix = 0;
    if (key.ends_with("_w")) {
        unit = "W";
        suffix = 2;
    } else if (key.size() > 3 && key.ends_with("_pct")) {
        unit = "%";
        suffix = 4;
    } else if (key.size() >= 3 && key.ends_with("_mb")) {
        unit = "MB";
        suffix = 3;
    } else if (key.size() >= 3 && key.ends_with("_mc")) {
        unit = "°C";
        suffix = 3;
    }
    // Power keys always report watts; an optional _w suffix and rail. prefix are stripped, and the
    // rest is upper-cased as the source.
    if (key.size() >= 6 && key.starts_with("power.")) {
        std::string_view rest = key.substr(6);
        if (rest.size() >= 2 && key.ends_with("_w")) rest.remove_suffix(2);
        if (rest.size() >= 5 && rest.starts_with("rail.")) rest.remove_prefix(5);
        return {"power", upper_ascii(rest), "W", true};
    }
    if (key.size() >= 5 && key.starts_with("temp.")) {
        const std::string_view rest = key.substr(5);
        // Only temp keys ending in _max_mc are kept, named by the upper-cased prefix plus the word
        // max. Other temp keys return keep = false with the raw remainder.
        if (rest.size() >= 7 && rest.ends_with("_max_mc")) {
            return {"temp", upper_ascii(rest.substr(0, rest.size() - 7)) + " max", "°C", true};
        }
        return {"temp", std::string(rest), "°C", false};
    }
    // suffix is 0 when no unit suffix matched, so base is then the whole key and the unit is
    // empty.
    const std::string_view base = key.substr(0, key.size() - suffix);
    if (base.size() >= 4 && base.starts_with("app_")) {
        const std::string_view cat = base.substr(4);
        // An app_ prefix with nothing after it falls back to the cpu category.
        return {cat.empty() ? "cpu" : std::string(cat), "APP", std::string(unit), true};
    }
    return {base.empty() ? "system" : std::string(base), "SYS", std::string(unit), true};
}

// Unlisted sources rank 9, after every listed one, and take_source_group then orders them by name.
unsigned power_source_rank(std::string_view source) noexcept {
    static constexpr std::string_view kOrder[] = {"SYS", "APP", "CPU", "GPU", "ANE", "NPU", "DRAM", "CPU max", "GPU max"};
    for (unsigned i = 0; i < std::size(kOrder); ++i) {
        if (kOrder[i] == source) return i;
    }
    return 9;
}

std::optional<SystemMetrics> build_system_metrics(const ParsedTrace& trace) {
    std::map<std::string, std::vector<GroupEntry>> groups;
    for (const auto& [name, samples] : trace.system_series) {
        SystemKeyClass c = classify_system_key(name);
        // Only kept series in the cpu, mem, power and temp categories are reported; the rest are
        // skipped before any statistics are computed.
        if (!c.keep || (c.category != "cpu" && c.category != "mem" && c.category != "power" && c.category != "temp")) {
            continue;
        }
        std::vector<double> values;
        values.reserve(samples.size());
        for (const auto& [ts, v] : samples) values.push_back(v);
        const auto stats = summary_stats(values);
        // Series for which summary_stats gives no result are dropped.
        if (!stats) continue;
        const unsigned rank = power_source_rank(c.source);
        // Stats are rounded to four decimals and passed in the order unit, count, mean, p95, max,
        // min.
        groups[c.category].push_back(GroupEntry{std::move(c.source), rank,
                                                SourceStats{std::move(c.unit), stats->count, round_decimals(stats->mean, 4),
                                                            round_decimals(stats->p95, 4), round_decimals(stats->max, 4),
                                                            round_decimals(stats->min, 4)}});
    }
    SystemMetrics out;
    out.cpu = take_source_group(groups, "cpu");
    out.mem = take_source_group(groups, "mem");
    out.power = take_source_group(groups, "power");
    out.temp = take_source_group(groups, "temp");
    // Returns nullopt when none of the four categories produced a series.
    if (!out.cpu && !out.mem && !out.power && !out.temp) return std::nullopt;
    return out;
}

std::optional<TraceTiming> build_timing_metrics(const ParsedTrace& trace) {
    TraceTiming t;
    const auto& frames = trace.frame_e2e;
    t.frame_count = frames.size();
    // FPS figures are filled only when fps_series returns a series, and they are rounded to three
    // decimals.
    if (const auto counts = fps_series(frames)) {
        const auto s = summary_stats(*counts);
        t.fps = TraceFps{round_decimals(s->mean, 3), round_decimals(s->median, 3), round_decimals(s->p95, 3),
                         round_decimals(s->min, 3), round_decimals(s->max, 3)};
    }

    std::vector<NamedInterval> slices;
    slices.reserve(trace.stage_slices.size());
    for (const StageSlice& s : trace.stage_slices) slices.push_back({s.name, s.start_ns, s.end_ns});
    std::map<std::string, std::vector<double>> durations;
    // Durations are in milliseconds, and an interval whose end precedes its start counts as 0. The
    // std::map keeps stage names sorted, which sets their insertion order into t.stages.
    for (const NamedInterval& s : trim_stage_slices(slices)) {
        durations[s.name].push_back(s.end_ns >= s.start_ns ? static_cast<double>(s.end_ns - s.start_ns) / 1'000'000.0 : 0.0);
    }
    for (const auto& [name, values] : durations) {
        if (const auto s = summary_stats(values)) t.stages.insert_or_replace(name, figures(*s, 4));
    }

    struct OpTotal {
        std::uint64_t count = 0;
        // A 128-bit sum means many large nanosecond durations cannot overflow before the
        // conversion to double.
        unsigned __int128 sum = 0;
    };
    // Keys are views of names inside trace.backend_ops, which outlive this map.
    std::unordered_map<std::string_view, OpTotal> totals;
    for (const BackendOpSlice& op : trace.backend_ops) {
        OpTotal& o = totals[op.name];
        ++o.count;
        o.sum += op.duration_ns;
    }
    // Mean and total are converted from nanoseconds to milliseconds and rounded to four decimals.
    // The count is at least 1 for every entry, so the mean's division is defined.
    for (const auto& [name, o] : totals) {
        const double sum = static_cast<double>(o.sum);
        t.top_ops.push_back(TopOp{std::string(name), o.count,
                                  round_decimals(sum / static_cast<double>(o.count) / 1'000'000.0, 4),
                                  round_decimals(sum / 1'000'000.0, 4)});
    }
    // Sorts by largest total first, compared through total_order_key, with ties on total broken by
    // name. Op names are unique keys, so the final order does not depend on hash-map iteration.
    std::sort(t.top_ops.begin(), t.top_ops.end(), [](const TopOp& a, const TopOp& b) {
        const auto ka = total_order_key(a.total_ms);
        const auto kb = total_order_key(b.total_ms);
        return ka != kb ? ka > kb : a.name < b.name;
    });
    if (t.top_ops.size() > 20) t.top_ops.resize(20);

    // Returns nullopt only when there are no frames, no stages and no ops.
    if (frames.empty() && t.stages.empty() && t.top_ops.empty()) return std::nullopt;
    return t;
}

InlineTiming build_inline_timing(const StageTimingSummary& summary) {
    InlineTiming t;
    if (summary.latency_summary) {
        const SummaryStats& l = *summary.latency_summary;
        const double median = round_decimals(l.median, 4);
        // The rounded median fills both the second and the third fields.
        t.latency_summary = LatencySummary{round_decimals(l.mean, 4), median, median, round_decimals(l.p95, 4),
                                           round_decimals(l.p99, 4), round_decimals(l.min, 4), round_decimals(l.max, 4)};
    }
    if (summary.realized_fps) t.realized_fps_scalar = round_decimals(*summary.realized_fps, 3);
    // Throughput rows are built only when the summary has stages; fps values use three decimals,
    // and times and utilisation use four.
    if (!summary.stages.empty()) {
        ThroughputReport r;
        if (summary.bottleneck_fps) r.bottleneck_fps = round_decimals(*summary.bottleneck_fps, 3);
        if (summary.compute_bottleneck_fps) r.compute_bottleneck_fps = round_decimals(*summary.compute_bottleneck_fps, 3);
        r.bottleneck_stage = summary.bottleneck_stage;
        r.compute_bottleneck_stage = summary.compute_bottleneck_stage;
        r.capture_bound = summary.capture_bound;
        r.warnings = summary.warnings;
        for (const StageThroughputRow& row : summary.stages) {
            StageThroughput s;
            s.parallelism = row.parallelism;
            s.mean_ms = round_decimals(row.mean_ms, 4);
            s.throughput_fps = round_decimals(row.throughput_fps, 3);
            s.is_bottleneck = row.is_bottleneck;
            s.compute_bound = row.compute_bound;
            if (row.utilization) s.utilization = round_decimals(*row.utilization, 4);
            s.effective_parallelism = round_decimals(row.effective_parallelism, 3);
            s.basis = std::string(parallelism_basis_name(row.basis));
            r.stages.insert_or_replace(row.name, s);
        }
        t.throughput = std::move(r);
    }
    for (const auto& [name, stats] : summary.stage_latency) t.stages.insert_or_replace(name, figures(stats, 4));
    // image_count takes the summary's frame count.
    t.image_count = summary.frame_count;
    return t;
}

SahiMetrics build_sahi_metrics(const FrameTimingSummary& s) {
    SahiMetrics m;
    m.tiles_per_image = figures(s.tiles_per_image, 4);
    m.e2e_ms = figures(s.e2e_ms, 4);
    m.merge_ms = figures(s.merge_ms, 4);
    m.avg_tile_preprocess_ms = figures(s.avg_tile_preprocess_ms, 4);
    m.avg_tile_inference_ms = figures(s.avg_tile_inference_ms, 4);
    m.avg_tile_postprocess_ms = figures(s.avg_tile_postprocess_ms, 4);
    m.image_count = s.image_count;
    // overlap is converted to double before it is rounded to six decimals.
    m.overlap = round_decimals(static_cast<double>(s.overlap), 6);
    return m;
}

// All twelve summary figures are rounded to six decimals. Per-class rows are added only when
// requested and present, in the order of results.per_class.
AccuracySection build_accuracy_section(const CocoResults& results, bool with_per_class) {
    AccuracySection a;
    const CocoSummary& s = results.summary;
    a.summary = CocoSummary{round_decimals(s.AP, 6),  round_decimals(s.AP50, 6),  round_decimals(s.AP75, 6),
                            round_decimals(s.APs, 6), round_decimals(s.APm, 6),   round_decimals(s.APl, 6),
                            round_decimals(s.AR1, 6), round_decimals(s.AR10, 6),  round_decimals(s.AR100, 6),
                            round_decimals(s.ARs, 6), round_decimals(s.ARm, 6),   round_decimals(s.ARl, 6)};
    if (with_per_class && !results.per_class.empty()) {
        OrderedMap<ClassApMetrics> per_class;
        for (const auto& [name, m] : results.per_class) {
            per_class.insert_or_replace(name, ClassApMetrics{round_decimals(m.AP, 6), round_decimals(m.AP50, 6),
                                                             round_decimals(m.AP75, 6), round_decimals(m.AR100, 6)});
        }
        a.per_class = std::move(per_class);
    }
    return a;
}

DeploymentMetrics build_deployment_metrics(const DeploymentAnalysis& analysis, std::span<const std::string> class_names) {
    std::vector<const DeploymentReport*> reports;
    for (const DeploymentReport& r : analysis.reports) reports.push_back(&r);
    // A stable sort by threshold in total order, so reports with equal thresholds keep their input
    // order.
    std::stable_sort(reports.begin(), reports.end(), [](const DeploymentReport* a, const DeploymentReport* b) {
        return total_order_key(a->score_threshold) < total_order_key(b->score_threshold);
    });
    DeploymentMetrics d;
    for (const DeploymentReport* r : reports) {
        char key[64];
        // Each threshold is keyed by its value printed with two decimals, so 0.5 gives 0.50.
        // Thresholds that print to the same text share one key in insert_or_replace.
        std::snprintf(key, sizeof key, "%.2f", r->score_threshold);
        ThresholdMetrics t;
        t.totals = deployment_figures(r->totals);
        for (std::size_t i = 0; i < r->per_class.size(); ++i) {
            const DeploymentClassStats& c = r->per_class[i];
            // Classes whose five counts are all zero are left out. A class name is looked up by
            // index, falling back to the index as text when class_names is shorter.
            if (c.gt == 0 && c.tp == 0 && c.cfp == 0 && c.lfp == 0 && c.fn == 0) continue;
            t.per_class.insert_or_replace(i < class_names.size() ? class_names[i] : std::to_string(i),
                                          deployment_figures(c));
        }
        d.score_thresholds.insert_or_replace(key, std::move(t));
    }
    d.tp_iou = analysis.tp_iou;
    d.image_count = analysis.image_count;
    d.crowd_ignored = analysis.crowd_ignored;
    return d;
}

MetricsPayload build_accuracy_sections(const EvalResults& results) {
    MetricsPayload p;
    if (results.deployment) {
        std::vector<std::string> names;
        names.reserve(results.detection.per_class.size());
        // Class names follow the iteration order of the detection per_class entries and are
        // matched to deployment rows by index.
        for (const auto& [name, m] : results.detection.per_class) names.push_back(name);
        p.deployment = build_deployment_metrics(*results.deployment, names);
    }
    // Detection per-class rows are included only when there is no segmentation result, while
    // segmentation always requests them.
    p.detection = build_accuracy_section(results.detection, !results.segmentation.has_value());
    if (results.segmentation) p.segmentation = build_accuracy_section(*results.segmentation, true);
    if (results.sahi) p.sahi = build_sahi_metrics(*results.sahi);
    return p;
}

}  // namespace velmora::metrics

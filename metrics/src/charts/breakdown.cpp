/*
 * Builds the timing breakdown charts from a parsed trace. These are per-stage concurrency against
 * the configured depth, mean durations of inference sub-phases and of postprocess steps, an
 * H2D/compute/D2H distribution, and the costliest backend ops. Stage slices are grouped by name
 * into interval lists, and each report stage takes its intervals from the first of its alias names
 * that has any. Inference instead prefers per-frame windows, and postprocess merges decode and
 * mask slices when masks were materialised. Lanes are measured with trim_stage_slices and
 * overlap_stats_by_stage. Each chart is optional, and breakdown_charts keeps only those produced.
 */
#include "velmora/metrics/charts/breakdown.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "velmora/metrics/timing.hpp"

namespace velmora::metrics::charts {

namespace {

using Interval = std::pair<std::uint64_t, std::uint64_t>;
using IntervalMap = std::map<std::string, std::vector<Interval>, std::less<>>;

// One bar group of the concurrency chart: measured peak and mean lanes in flight, the busy
// fraction, and the configured depth to compare them against.
struct StageLanes {
    std::string stage;
    std::uint64_t peak = 0;
    double mean = 0.0;
    double busy_frac = 0.0;
    std::uint32_t depth = 1;
};

// Slice names that make up the inference round trip. All of them share the in-flight cap as their
// configured depth.
bool is_inference_span(std::string_view name) {
    return name == "infer_submit" || name == "infer_wait" || name == "inference" ||
           name == "copy_from_device";
}

// Every stage slice keyed by its name, in trace order. The transparent comparator lets lookups
// take a string_view without building a string.
IntervalMap slice_map(const ParsedTrace& trace) {
    IntervalMap out;
    for (const StageSlice& s : trace.stage_slices) out[s.name].emplace_back(s.start_ns, s.end_ns);
    return out;
}

// Per frame id (ascending), the earliest start and latest end of its inference spans.
std::vector<Interval> frame_windows(const ParsedTrace& trace) {
    std::map<std::uint64_t, Interval> windows;
    for (const StageSlice& s : trace.stage_slices) {
        // Slices that carry no frame id, or whose name is not an inference span, are ignored.
        if (!s.frame_id || !is_inference_span(s.name)) continue;
        const auto [it, added] = windows.try_emplace(*s.frame_id, s.start_ns, s.end_ns);
        if (!added) {
            it->second.first = std::min(it->second.first, s.start_ns);
            it->second.second = std::max(it->second.second, s.end_ns);
        }
    }
    std::vector<Interval> out;
    for (const auto& [id, w] : windows) out.push_back(w);
    return out;
}

// Treats an absent name and an empty list alike, returning null for both.
const std::vector<Interval>* list_of(const IntervalMap& map, std::string_view name) {
    const auto it = map.find(name);
    return it == map.end() || it->second.empty() ? nullptr : &it->second;
}

// A configured count of 0 reads as one lane, and a value above the 32-bit range is clamped to it.
std::uint32_t at_least_one(std::uint64_t v) {
    return v == 0 ? 1U : static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}

// Maps an alias to the trace field that holds its configured depth. Any name not listed here, such
// as "decode", "resize" or "nms", gets 1.
std::uint32_t configured_depth(const ParsedTrace& t, std::string_view name) {
    if (name == "capture" || name == "image_decode") return at_least_one(t.capture_depth);
    if (name == "preprocess") return at_least_one(t.preprocess_depth);
    if (is_inference_span(name)) return at_least_one(t.inflight_cap);
    if (name == "model_decode") return at_least_one(t.decoder_count);
    if (name == "postprocess" || name == "materialize_masks" || name == "mask_encode") {
        return at_least_one(t.postprocess_depth);
    }
    return 1;
}

void append(std::vector<Interval>& to, const std::vector<Interval>* from) {
    if (from != nullptr) to.insert(to.end(), from->begin(), from->end());
}

struct StageIntervals {
    std::vector<Interval> intervals;
    std::uint32_t depth = 1;
};

// Per-frame windows are preferred, giving one interval per frame across its inference spans.
// Without frame ids, the submit, wait and copy slices are pooled, and plain "inference" slices are
// used only when none of those exist. In every case the depth is the in-flight cap.
StageIntervals inference_intervals(const ParsedTrace& trace, const IntervalMap& map) {
    StageIntervals s{frame_windows(trace), at_least_one(trace.inflight_cap)};
    if (!s.intervals.empty()) return s;
    for (std::string_view key : {"infer_submit", "infer_wait", "copy_from_device"})
        append(s.intervals, list_of(map, key));
    if (s.intervals.empty()) append(s.intervals, list_of(map, "inference"));
    return s;
}

StageIntervals stage_intervals(const ParsedTrace& trace, const IntervalMap& map, std::string_view stage,
                               std::span<const std::string_view> aliases) {
    if (stage == "inference") return inference_intervals(trace, map);
    // When masks were materialised, postprocess covers both model decoding and mask
    // materialisation, and its depth is their two configured counts added. The sum is taken in 64
    // bits before at_least_one clamps it.
    if (stage == "postprocess" && list_of(map, "materialize_masks") != nullptr) {
        StageIntervals s;
        append(s.intervals, list_of(map, "model_decode"));
        append(s.intervals, list_of(map, "materialize_masks"));
        s.depth = at_least_one(std::uint64_t{trace.postprocess_depth} + trace.decoder_count);
        return s;
    }
    // Otherwise the first alias with slices decides on its own; later aliases are not merged in.
    // An empty result makes stage_lanes skip the stage.
    for (std::string_view alias : aliases) {
        if (const auto* list = list_of(map, alias)) return {*list, configured_depth(trace, alias)};
    }
    return {};
}

// Needs a non-empty interval list. Every interval gets the single name "s", so the stats map has
// exactly one entry, which begin() reads. Trimming drops the first and last five only from groups
// of 20 or more, so at least one interval remains.
StageLanes lanes_of(std::string_view stage, const StageIntervals& s) {
    std::vector<NamedInterval> named;
    named.reserve(s.intervals.size());
    for (const auto& [start, end] : s.intervals) named.push_back({"s", start, end});
    const auto stats = overlap_stats_by_stage(trim_stage_slices(named));
    const OverlapStats& o = stats.begin()->second;
    return {std::string(stage), o.peak, o.mean_busy, o.busy_frac, s.depth};
}

std::vector<StageLanes> stage_lanes(const ParsedTrace& trace) {
    struct Stage {
        std::string_view name;
        std::vector<std::string_view> aliases;
    };
    // Report order of the concurrency chart. Each stage lists its slice names in order of
    // preference; inference's list is empty because inference_intervals chooses its own.
    static const std::array<Stage, 7> kStages = {{
        {"capture", {"capture", "image_decode", "decode"}},
        {"preprocess", {"preprocess", "resize"}},
        {"inference", {}},
        {"model_decode", {"model_decode"}},
        {"postprocess", {"postprocess", "nms"}},
        {"materialize_masks", {"materialize_masks"}},
        {"mask_encode", {"mask_encode"}},
    }};
    const IntervalMap map = slice_map(trace);
    std::vector<StageLanes> out;
    for (const Stage& st : kStages) {
        const StageIntervals s = stage_intervals(trace, map, st.name, st.aliases);
        if (!s.intervals.empty()) out.push_back(lanes_of(st.name, s));
    }
    return out;
}

std::optional<Json> concurrency_chart(const ParsedTrace& trace) {
    const std::vector<StageLanes> lanes = stage_lanes(trace);
    // Returns no chart when no stage has any slices.
    if (lanes.empty()) return std::nullopt;
    std::vector<std::string> categories;
    std::vector<BarSeries> series = {{"Realized peak", {}, std::nullopt},
                                     {"Realized mean", {}, std::nullopt},
                                     {"Configured depth (p_s)", {}, std::nullopt}};
    Json busy = Json::array();
    for (const StageLanes& l : lanes) {
        categories.push_back(l.stage);
        series[0].data.push_back(static_cast<double>(l.peak));
        series[1].data.push_back(round3(l.mean));
        series[2].data.push_back(static_cast<double>(l.depth));
        const double b = round3(l.busy_frac);
        // Busy fractions travel in an extra "_busy_frac" array with one entry per category, in the
        // same order. A non-finite value, such as NaN, is written as JSON null.
        busy.push_back(std::isfinite(b) ? Json(b) : Json(nullptr));
    }
    BarOptions o;
    o.subtitle =
        "Per-stage lanes in flight (peak / mean) against the configured depth p_s; inference lanes measure "
        "frames in "
        "flight over the full submit→result round trip";
    o.x_title = "Stage";
    o.y_title = "lanes";
    o.y_min = 0.0;
    Json chart = apex_bar("Concurrency — realized lanes vs configured depth", categories, series, o);
    chart["_busy_frac"] = std::move(busy);
    return chart;
}

bool has_durations(const DurationMap& map, std::string_view name) {
    const auto it = map.find(name);
    return it != map.end() && !it->second.empty();
}

std::optional<Json> inference_breakdown_chart(const DurationMap& phases) {
    static constexpr std::string_view kWrappers[] = {
        "Vx Delegate", "NeutronDelegate", "HailoNet::infer", "engine.execute_v2", "invoke", "roundtrip"};
    static constexpr std::string_view kCandidates[] = {
        "input_copy",      "output_copy",       "dma_in",          "dma_out",
        "pcie_input",      "pcie_output",       "VStream::write",  "VStream::read",
        "invoke",          "engine.execute_v2", "HailoNet::infer", "Vx Delegate",
        "NeutronDelegate", "cuda_stream_sync",  "roundtrip",       "cache_outputs"};
    std::vector<std::string_view> present;
    // Wrappers are collected in kWrappers order, and that order, not the candidate order, decides
    // which wrapper is kept. With "invoke" and "roundtrip" both present, "invoke" stays and
    // "roundtrip" is dropped.
    for (std::string_view w : kWrappers) {
        if (has_durations(phases, w)) present.push_back(w);
    }
    std::vector<std::string_view> names;
    for (std::string_view c : kCandidates) {
        // Of several engine wrappers only the first present one stays: the others enclose it.
        const bool dropped =
            present.size() >= 2 && std::find(present.begin() + 1, present.end(), c) != present.end();
        if (!dropped) names.push_back(c);
    }
    // Candidates without durations are skipped by phase_means_chart, which returns nothing when
    // none remain.
    return phase_means_chart(names, phases, "Inference breakdown (ms)");
}

std::optional<Json> inference_phase_chart(const DurationMap& phases) {
    struct Phase {
        std::string_view label;
        std::array<std::string_view, 6> aliases;
    };
    // Each phase takes the first of its aliases that has durations. The empty strings only pad the
    // fixed-size alias arrays and never match.
    static constexpr Phase kPhases[] = {
        {"H2D", {"h2d", "input_copy", "bind", "dma_in", "pcie_input", ""}},
        {"Compute", {"compute", "infer", "invoke", "run", "npu", ""}},
        {"D2H", {"d2h", "output_copy", "cache_outputs", "extract", "dma_out", "pcie_output"}},
    };
    std::vector<std::string> labels, matched;
    std::vector<SummaryStats> stats;
    for (const Phase& p : kPhases) {
        for (std::string_view alias : p.aliases) {
            if (alias.empty() || !has_durations(phases, alias)) continue;
            labels.emplace_back(p.label);
            matched.emplace_back(alias);
            // The optional always holds a value here: has_durations ensured a non-empty list, and
            // summary_stats is absent only for empty input.
            stats.push_back(*summary_stats(phases.find(alias)->second));
            break;
        }
    }
    const auto at = [&](std::string_view label) { return std::find(labels.begin(), labels.end(), label); };
    const auto compute = at("Compute");
    // Returns no chart unless a Compute phase was found under a name other than the generic "run"
    // and at least one copy phase (H2D or D2H) exists beside it.
    if (compute == labels.end() || matched[compute - labels.begin()] == "run") return std::nullopt;
    if (at("H2D") == labels.end() && at("D2H") == labels.end()) return std::nullopt;
    std::string subtitle = "Per-phase device timing distribution · phases: ";
    // The subtitle names the alias matched for each phase, e.g. "... phases: H2D=input_copy ·
    // Compute=invoke".
    for (std::size_t i = 0; i < labels.size(); ++i)
        subtitle += (i > 0 ? " · " : "") + labels[i] + "=" + matched[i];
    return summary_stats_bar("Inference breakdown — H2D / compute / D2H (ms)", subtitle, labels, stats, "ms");
}

std::optional<Json> postprocess_chart(const ParsedTrace& trace) {
    static constexpr std::string_view kNames[] = {"Decoder::decode_proto",
                                                  "decode_proto",
                                                  "score_filter",
                                                  "top_k",
                                                  "nms",
                                                  "box_dequant",
                                                  "extract_proto",
                                                  "materialize_masks",
                                                  "mask_i8_fastpath",
                                                  "per_scale_decode",
                                                  "level"};
    DurationMap map;
    for (const StageSlice& s : trace.stage_slices) {
        if (std::find(std::begin(kNames), std::end(kNames), s.name) == std::end(kNames)) continue;
        // Durations are converted from ns to ms, and a slice ending before it starts counts as 0
        // ms.
        map[s.name].push_back(
            s.end_ns >= s.start_ns ? static_cast<double>(s.end_ns - s.start_ns) / 1'000'000.0 : 0.0);
    }
    // The fast path runs inside mask materialisation; showing both would count it twice.
    const bool drop_fastpath =
        has_durations(map, "materialize_masks") && has_durations(map, "mask_i8_fastpath");
    std::vector<std::string_view> names;
    // Bars follow kNames order, not trace order.
    for (std::string_view n : kNames) {
        if (!(drop_fastpath && n == "mask_i8_fastpath")) names.push_back(n);
    }
    return phase_means_chart(names, map, "Postprocess breakdown (ms)");
}

std::optional<Json> op_chart(std::span<const BackendOpSlice> ops) {
    if (ops.empty()) return std::nullopt;
    struct Group {
        std::string name;
        std::uint64_t count = 0;
        double total = 0.0;
    };
    std::vector<Group> groups;
    std::map<std::string_view, std::size_t> index;
    for (const BackendOpSlice& op : ops) {
        // The index map keys on views of the ops' own names, so it is valid only while ops is.
        // Groups keep the order in which their names first appear.
        const auto [it, added] = index.try_emplace(op.name, groups.size());
        if (added) groups.push_back({op.name, 0, 0.0});
        Group& g = groups[it->second];
        ++g.count;
        g.total += static_cast<double>(op.duration_ns) / 1'000'000.0;
    }
    // Sorted stably by total time, descending, so ties keep first-appearance order; then only the
    // 20 costliest remain. The bars show the mean per call even though the ordering uses the
    // total.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.total > b.total; });
    if (groups.size() > 20) groups.resize(20);
    std::vector<std::string> categories;
    BarSeries means{"mean ms / call", {}, std::nullopt};
    for (const Group& g : groups) {
        categories.push_back(g.name);
        means.data.push_back(g.total / static_cast<double>(g.count));
    }
    BarOptions o;
    o.subtitle = "Mean kernel time per call, ordered by total cost";
    o.x_title = "ms";
    o.y_title = "";
    o.y_min = 0.0;
    o.distributed = true;
    o.horizontal = true;
    o.show_legend = false;
    // The title counts the bars actually shown, e.g. "Top-7 ops by total time" when only seven
    // distinct names occur.
    return apex_bar("Top-" + std::to_string(groups.size()) + " ops by total time", categories,
                    std::vector<BarSeries>{std::move(means)}, o);
}

}  // namespace

// Groups inference phase durations by name, converted from ns to ms, in input order.
DurationMap durations_by_name(std::span<const InferencePhaseSlice> phases) {
    DurationMap out;
    for (const InferencePhaseSlice& p : phases)
        out[p.name].push_back(static_cast<double>(p.duration_ns) / 1'000'000.0);
    return out;
}

// Takes the arithmetic mean for each listed name, in the order of names. A name with no durations
// gets no bar, and no chart results when none of them has any.
std::optional<Json> phase_means_chart(std::span<const std::string_view> names, const DurationMap& durations,
                                      std::string_view title) {
    std::vector<std::string> categories;
    BarSeries means{"mean ms", {}, std::nullopt};
    for (std::string_view name : names) {
        const auto it = durations.find(name);
        if (it == durations.end() || it->second.empty()) continue;
        double sum = 0.0;
        for (double v : it->second) sum += v;
        categories.emplace_back(name);
        means.data.push_back(sum / static_cast<double>(it->second.size()));
    }
    if (categories.empty()) return std::nullopt;
    BarOptions o;
    o.subtitle = "Mean per-frame time spent in each detected sub-phase";
    o.x_title = "";
    o.y_title = "ms";
    o.y_min = 0.0;
    o.distributed = true;
    o.show_legend = false;
    return apex_bar(title, categories, std::vector<BarSeries>{std::move(means)}, o);
}

// Five chart files in a fixed order; a chart that returns nothing leaves its file out.
std::vector<ChartFile> breakdown_charts(const ParsedTrace& trace) {
    const DurationMap phases = durations_by_name(trace.inference_phases);
    std::vector<ChartFile> out;
    const auto add = [&](const char* file, std::optional<Json> chart) {
        if (chart) out.push_back({file, std::move(*chart)});
    };
    add("t_concurrency.json", concurrency_chart(trace));
    add("t_inference_breakdown.json", inference_breakdown_chart(phases));
    add("t_inference_phase_breakdown.json", inference_phase_chart(phases));
    add("t_postprocess_breakdown.json", postprocess_chart(trace));
    add("t_op_breakdown.json", op_chart(trace.backend_ops));
    return out;
}

}  // namespace velmora::metrics::charts

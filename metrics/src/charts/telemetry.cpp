/*
 * Builds the trace-derived occupancy and system-telemetry charts. The occupancy charts are
 * per-stage worker activity against reservation, plus per-channel queue-depth lines. For
 * telemetry, each system counter series is classified, time-shifted to the run's earliest sample,
 * and summarised into a TelemetrySource. Sources are then sorted and grouped by category, and each
 * group yields a time-series line chart and a min/mean/p95/p99/max bar chart. File names and
 * titles come from category_names, with title_case and file_name_part handling categories outside
 * the four fixed ones.
 */
#include "velmora/metrics/charts/telemetry.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/metrics/occupancy.hpp"
#include "velmora/metrics/sections.hpp"
#include "velmora/metrics/timing.hpp"

namespace velmora::metrics::charts {

namespace {

Json worker_occupancy_chart(const ParsedTrace& trace) {
    // Each fine stage is paired with the trace field used as its reserved worker count.
    const std::pair<std::string_view, std::uint32_t> kFineStages[] = {
        {"capture", trace.capture_depth},        {"preprocess", trace.preprocess_depth},
        {"inference", trace.inflight_cap},       {"model_decode", trace.postprocess_depth},
        {"materialize_masks", trace.mask_depth},
    };
    std::vector<std::string> categories;
    std::vector<BarSeries> series = {
        {"Mean active", {}, std::nullopt}, {"Peak active", {}, std::nullopt}, {"Reserved", {}, std::nullopt}};
    for (const auto& [stage, reserved] : kFineStages) {
        std::vector<NamedInterval> windows;
        for (const StageSlice& s : trace.stage_slices) {
            // Slices match after name canonicalisation, so variant spellings of a stage are
            // pooled.
            if (canonical_stage_name(s.name) == stage)
                windows.push_back({std::string(stage), s.start_ns, s.end_ns});
        }
        const auto occupancy = stage_occupancy(windows, reserved);
        // A stage with no computable occupancy is omitted, and the three series stay aligned with
        // categories.
        if (!occupancy) continue;
        categories.emplace_back(stage);
        series[0].data.push_back(round3(occupancy->mean_active));
        series[1].data.push_back(static_cast<double>(occupancy->peak_active));
        series[2].data.push_back(static_cast<double>(occupancy->reserved));
    }
    // JSON null means "no chart"; occupancy_charts checks for it.
    if (categories.empty()) return nullptr;
    BarOptions o;
    o.subtitle =
        "Per fine stage: time-weighted mean and peak active workers against the reserved worker count (idle "
        "headroom = reserved − mean)";
    o.x_title = "Stage";
    o.y_title = "workers";
    o.y_min = 0.0;
    return apex_bar("Worker occupancy — active lanes vs reservation", categories, series, o);
}

Json queue_depth_chart(const ParsedTrace& trace) {
    std::vector<LineSeries> lines;
    for (const auto& [channel, samples] : trace.queue_depth_series) {
        std::vector<double> xs, ys;
        // x is the sample's position, not its timestamp; y is the depth half of each sample pair.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            xs.push_back(static_cast<double>(i));
            ys.push_back(static_cast<double>(samples[i].second));
        }
        lines.push_back({channel, collect_point_pairs(xs, ys)});
    }
    LineOptions o;
    o.subtitle =
        "Capped per-channel queue-depth timeline (sample index on x); a channel pinned at capacity signals "
        "back-pressure, one pinned at zero signals starvation";
    o.x_title = "sample";
    o.y_title = "queue depth";
    o.y_min = 0.0;
    return apex_line("Queue depth over time — per channel", lines, o);
}

struct CategoryNames {
    std::string series_file, summary_file, title, unit;
};

// The four known categories get fixed file names and units. Any other category, such as
// "gpu_freq", becomes "t_sys_gpu_freq.json", titled "Gpu Freq usage" with no unit.
CategoryNames category_names(const std::string& c) {
    if (c == "cpu")
        return {"t_cpu_utilization.json", "t_cpu_utilization_summary.json", "CPU utilization", "%"};
    if (c == "mem") return {"t_memory_usage.json", "t_memory_usage_summary.json", "Memory usage", "MB"};
    if (c == "temp") return {"t_temperature.json", "t_temperature_summary.json", "Temperature", "°C"};
    if (c == "power") return {"t_power_usage.json", "t_power_summary.json", "Power usage", "Watts"};
    const std::string part = file_name_part(c);
    return {"t_sys_" + part + ".json", "t_sys_" + part + "_summary.json", title_case(c) + " usage", ""};
}

std::string with_unit(std::string text, const std::string& unit) {
    // An empty unit adds nothing, so no empty parentheses appear.
    if (!unit.empty()) text += " (" + unit + ")";
    return text;
}

// Precondition: group is non-empty and shares one category, since front() supplies the names and
// the unit.
void add_group_charts(std::vector<ChartFile>& out, std::span<const TelemetrySource* const> group) {
    const CategoryNames names = category_names(group.front()->category);
    std::vector<LineSeries> lines;
    for (const TelemetrySource* s : group) {
        auto points = collect_point_pairs(s->times, s->values);
        // Sources with no finite (time, value) pair are left out of the line chart.
        if (!points.empty()) lines.push_back({s->source, std::move(points)});
    }
    if (!lines.empty()) {
        const std::string& unit = group.front()->unit;
        LineOptions o;
        o.subtitle = "Sampled system telemetry across the profiled run";
        o.x_title = "Elapsed (s)";
        // The category's fixed unit wins for the axis; the first source's own unit is used only
        // when none is fixed.
        o.y_title = names.unit.empty() ? unit : names.unit;
        o.x_min = 0.0;
        o.y_min = 0.0;
        out.push_back({names.series_file, apex_line(with_unit(names.title + " over time", unit), lines, o)});
    }
    std::vector<const TelemetrySource*> counted;
    for (const TelemetrySource* s : group) {
        // Only sources with at least one summarised sample enter the summary bar chart.
        if (s->stats.count > 0) counted.push_back(s);
    }
    if (counted.empty()) return;
    std::vector<std::string> categories;
    std::vector<SummaryStats> stats;
    for (const TelemetrySource* s : counted) {
        categories.push_back(s->source);
        stats.push_back(s->stats);
    }
    const std::string& unit = counted.front()->unit;
    out.push_back(
        {names.summary_file, summary_stats_bar(with_unit(names.title + " — min/mean/p95/p99/max", unit),
                                               "Summary statistics of each sampled source over the run",
                                               categories, stats, names.unit.empty() ? unit : names.unit)});
}

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Uppercases the first code point and lowercases the rest in the root locale. U16_LENGTH gives 1
// or 2 UTF-16 units, so a surrogate pair stays whole. For example, "éTAT" becomes "État".
std::string title_case_word(std::string_view word) {
    if (word.empty()) return {};
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())));
    const std::int32_t first_len = U16_LENGTH(u.char32At(0));
    icu::UnicodeString head(u, 0, first_len);
    icu::UnicodeString tail(u, first_len);
    return to_utf8(head.toUpper(icu::Locale::getRoot())) + to_utf8(tail.toLower(icu::Locale::getRoot()));
}

}  // namespace

// Underscores become spaces and each word is title-cased, so "cpu_freq" becomes "Cpu Freq".
// Repeated separators give empty words, which keep their spaces.
std::string title_case(std::string_view category) {
    std::string spaced(category);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = spaced.find(' ', start);
        // On the last word space is npos, and substr clamps the length to the rest of the string.
        const std::string_view piece = std::string_view(spaced).substr(start, space - start);
        if (start > 0) out += ' ';
        out += title_case_word(piece);
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return out;
}

// Each byte outside [A-Za-z0-9_.-] becomes '_', so "gpu/0" becomes "gpu_0". A multi-byte UTF-8
// character yields one '_' per byte.
std::string file_name_part(std::string_view category) {
    std::string out(category);
    for (char& c : out) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '.' || c == '-';
        if (!safe) c = '_';
    }
    return out;
}

std::vector<ChartFile> occupancy_charts(const ParsedTrace& trace) {
    std::vector<ChartFile> out;
    if (Json occupancy = worker_occupancy_chart(trace); !occupancy.is_null()) {
        out.push_back({"t_worker_occupancy.json", std::move(occupancy)});
    }
    // The queue chart is added whenever any channel exists, even if its samples are empty.
    if (!trace.queue_depth_series.empty()) out.push_back({"t_queue_depth.json", queue_depth_chart(trace)});
    return out;
}

std::optional<TelemetrySource> telemetry_source(std::uint64_t t0, const std::string& key,
                                                const CounterSamples& samples) {
    SystemKeyClass c = classify_system_key(key);
    // Keys that classify_system_key does not keep produce no source.
    if (!c.keep) return std::nullopt;
    TelemetrySource s{key, std::move(c.category), std::move(c.source), std::move(c.unit), {}, {}, {}};
    for (const auto& [ts, v] : samples) {
        // The difference is taken in integers: wall-clock nanoseconds do not fit a double exactly.
        const double elapsed = ts >= t0 ? static_cast<double>(ts - t0) : -static_cast<double>(t0 - ts);
        s.times.push_back(elapsed / 1e9);
        s.values.push_back(v);
    }
    const auto stats = summary_stats(s.values);
    // A series whose values give no summary statistics is dropped, as is an empty one.
    if (!stats) return std::nullopt;
    s.stats = *stats;
    return s;
}

std::vector<TelemetrySource> collect_telemetry_sources(const ParsedTrace& trace) {
    std::optional<std::uint64_t> t0;
    for (const auto& [key, samples] : trace.system_series) {
        // t0 is the smallest first-sample timestamp across non-empty series, shared so that every
        // source uses the same elapsed-time origin.
        if (!samples.empty()) t0 = std::min(t0.value_or(samples.front().first), samples.front().first);
    }
    std::vector<TelemetrySource> out;
    if (!t0) return out;
    for (const auto& [key, samples] : trace.system_series) {
        if (auto s = telemetry_source(*t0, key, samples)) out.push_back(std::move(*s));
    }
    return out;
}

std::vector<ChartFile> telemetry_charts(const ParsedTrace& trace) {
    std::vector<TelemetrySource> sources = collect_telemetry_sources(trace);
    // Sorting by category first makes each category one contiguous run for the grouping loop;
    // source and key make the order deterministic.
    std::stable_sort(sources.begin(), sources.end(), [](const TelemetrySource& a, const TelemetrySource& b) {
        if (a.category != b.category) return a.category < b.category;
        if (a.source != b.source) return a.source < b.source;
        return a.key < b.key;
    });
    std::vector<ChartFile> out;
    for (std::size_t begin = 0; begin < sources.size();) {
        std::size_t end = begin;
        std::vector<const TelemetrySource*> group;
        // Collects the run of sources sharing begin's category; end then starts the next group.
        while (end < sources.size() && sources[end].category == sources[begin].category)
            group.push_back(&sources[end++]);
        // Within a category, sources are reordered by power_source_rank, then by name. The stable
        // sort keeps key order among equal entries.
        std::stable_sort(group.begin(), group.end(), [](const TelemetrySource* a, const TelemetrySource* b) {
            const unsigned ra = power_source_rank(a->source), rb = power_source_rank(b->source);
            return ra != rb ? ra < rb : a->source < b->source;
        });
        add_group_charts(out, group);
        begin = end;
    }
    return out;
}

}  // namespace velmora::metrics::charts

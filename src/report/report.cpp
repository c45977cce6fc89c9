/*
 * Builds the plain-text reports: a trace report from a parsed trace and the payload that
 * build_report_from_trace derives from it, and a metrics summary read from a JSON payload. Columns
 * are aligned by padding to a width measured in UTF-8 code points, so labels with multibyte
 * characters line up. JSON is read through member, which gives nullptr for a missing key or a
 * non-object, and through number_or_na, so absent or non-numeric values print "n/a" instead of
 * throwing. Both reports are framed by heavy rules and share the worker concurrency table.
 */
#include "report/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <compare>

#include "velmora/metrics/occupancy.hpp"
#include "velmora/metrics/sections.hpp"
#include "velmora/metrics/stats.hpp"

namespace velmora::report {

namespace {

using Json = nlohmann::ordered_json;

// Characters of UTF-8 text (code points), for column widths.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) {
        // Every byte that is not a continuation byte starts a new code point.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string left(std::string_view s, std::size_t width) {
    std::string out(s);
    const std::size_t n = char_count(s);
    // Text already at or beyond the width is returned unchanged, never truncated.
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string right(std::string_view s, std::size_t width) {
    const std::size_t n = char_count(s);
    std::string out = n < width ? std::string(width - n, ' ') : std::string();
    out += s;
    return out;
}

void line(std::string& out, std::string_view text) {
    out += text;
    out.push_back('\n');
}

// The first `max_bytes` bytes of `s`, moved back to a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::string number_or_na(const Json& v, int decimals) {
    // get<double> also converts integer JSON values, so 1 prints as "1.000".
    return v.is_number() ? fixed(v.get<double>(), decimals) : "n/a";
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// A threshold name read as a number; one that does not read counts as 0.
double threshold_value(const std::string& name) {
    double v = 0;
    const auto res = std::from_chars(name.data(), name.data() + name.size(), v);
    // The whole name must parse as a number: "0.5x" counts as 0, while from_chars accepts "nan"
    // and "inf" spellings.
    if (res.ec != std::errc() || res.ptr != name.data() + name.size()) return 0;
    return v;
}

}  // namespace

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    // NaN and the infinities get fixed spellings rather than whatever printf produces on the
    // platform.
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // A double near 1e308 printed with %f has over 300 integer digits, hence the large buffer.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string duration_cell(double microseconds) {
    std::uint64_t u = 0;
    if (microseconds > 0) {
        // Values at or above 2^64 saturate to the largest uint64 instead of an undefined cast;
        // negatives and NaN fail the test above and stay 0.
        u = microseconds >= 1.8446744073709552e19 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(microseconds);
    }
    // Unit choice: 1,500,000 µs gives "1.50s", 1,500 µs gives "1.5ms", and 999 µs stays "999µs".
    if (u > 999'999) return fixed(static_cast<double>(u) / 1'000'000.0, 2) + "s";
    if (u > 999) return fixed(static_cast<double>(u) / 1'000.0, 1) + "ms";
    return std::to_string(u) + "µs";
}

std::string format_worker_concurrency_table(const std::vector<metrics::StageConcurrencyReport>& stages) {
    std::string out = "\n";
    line(out, "  Pipeline Worker Concurrency");
    line(out, "  " + std::string(kLightRule));
    line(out, "  " + left("Stage", 16) + right("Reserved", 9) + right("Mean act", 9) + right("Idle%", 8) +
                  right("Sat%", 8) + right("Backpr%", 9) + "  Verdict");
    for (const auto& s : stages) {
        // A stage with no queue prints a dash in the backpressure column.
        const std::string backpressure = s.queue ? fixed(s.queue->backpressure_frac * 100.0, 1) : "—";
        line(out, "  " + left(s.stage, 16) + right(std::to_string(s.reserved), 9) +
                      right(fixed(s.occupancy.mean_active, 1), 9) + right(fixed(s.occupancy.idle_worker_frac * 100.0, 1), 8) +
                      right(fixed(s.occupancy.saturated_frac * 100.0, 1), 8) + right(backpressure, 9) + "  " +
                      std::string(metrics::verdict_name(s.verdict)));
    }
    return out;
}

metrics::MetricsPayload build_report_from_trace(const metrics::ParsedTrace& trace) {
    metrics::MetricsPayload p;
    metrics::TimingMetrics timing;
    timing.trace = metrics::build_timing_metrics(trace);
    // Concurrency is filled only when the trace yields per-stage reports.
    if (auto stages = metrics::concurrency_report_from_trace(trace)) {
        timing.concurrency = metrics::ConcurrencyReport{std::move(*stages)};
    }
    // timing stays unset unless at least one of its parts exists, so readers can test
    // payload.timing alone.
    if (timing.trace || timing.concurrency) p.timing = std::move(timing);
    p.system = metrics::build_system_metrics(trace);
    return p;
}

std::string print_trace_report(const std::filesystem::path& trace_path, const metrics::ParsedTrace& trace,
                               const metrics::MetricsPayload& payload) {
    std::string out;
    line(out, kHeavyRule);
    line(out, "  Trace Report — " + trace_path.string());
    line(out, kHeavyRule);
    line(out, "  Pipeline: capture=" + std::to_string(trace.capture_depth) +
                  " preprocess=" + std::to_string(trace.preprocess_depth) + " slots=" + std::to_string(trace.pipeline_slots) +
                  " inflight=" + std::to_string(trace.inflight_cap) +
                  " postprocess=" + std::to_string(trace.postprocess_depth) +
                  " decoders=" + std::to_string(trace.decoder_count) + " mask=" + std::to_string(trace.mask_depth));
    line(out, "  Timing basis: " + (trace.timing_basis.empty() ? std::string("unknown") : trace.timing_basis) +
                  (trace.dataset_id ? "   Dataset: " + *trace.dataset_id : std::string()));

    // The pointer is null when either the timing section or its trace part is absent.
    const metrics::TraceTiming* timing =
        payload.timing && payload.timing->trace ? &*payload.timing->trace : nullptr;
    if (timing == nullptr) {
        line(out, "");
        line(out, "  No frame/stage timing recorded in this trace.");
    } else {
        line(out, "");
        line(out, "  Frames: " + std::to_string(timing->frame_count));
        if (!trace.frame_e2e.empty()) {
            std::vector<double> ms;
            ms.reserve(trace.frame_e2e.size());
            // Per-frame end-to-end times are converted from microseconds to milliseconds before
            // the statistics are taken.
            for (const auto& f : trace.frame_e2e) ms.push_back(static_cast<double>(f.e2e_us) / 1000.0);
            // This runs only when there is at least one frame.
            const auto s = metrics::summary_stats(ms);
            line(out, "  E2E latency (ms): mean " + fixed(s->mean, 2) + "  median " + fixed(s->median, 2) + "  p95 " +
                          fixed(s->p95, 2) + "  max " + fixed(s->max, 2));
        }
        if (timing->fps) {
            const auto& f = *timing->fps;
            line(out, "  FPS: mean " + fixed(f.mean, 2) + "  median " + fixed(f.median, 2) + "  p95 " + fixed(f.p95, 2) +
                          "  min " + fixed(f.min, 2) + "  max " + fixed(f.max, 2));
        }
        if (!timing->stages.empty()) {
            line(out, "");
            line(out, "  Stage timing (steady-state, ms)");
            line(out, "  " + left("stage", 18) + " " + right("count", 7) + " " + right("mean", 9) + " " +
                          right("median", 9) + " " + right("p95", 9) + " " + right("max", 9));
            for (const auto& [name, s] : timing->stages.entries) {
                line(out, "  " + left(name, 18) + " " + right(std::to_string(s.count), 7) + " " + right(fixed(s.mean, 3), 9) +
                              " " + right(fixed(s.median, 3), 9) + " " + right(fixed(s.p95, 3), 9) + " " +
                              right(fixed(s.max, 3), 9));
            }
        }
        if (!timing->top_ops.empty()) {
            line(out, "");
            line(out, "  Top kernels by total time (ms)");
            line(out, "  " + left("op", 40) + " " + right("count", 7) + " " + right("mean", 9) + " " + right("total", 10));
            for (const auto& op : timing->top_ops) {
                // Names over 40 bytes are cut to at most 37 bytes on a character boundary and then
                // get "...", keeping each cell within 40 bytes.
                const std::string name =
                    op.name.size() > 40 ? std::string(cut_bytes(op.name, 37)) + "..." : op.name;
                line(out, "  " + left(name, 40) + " " + right(std::to_string(op.count), 7) + " " +
                              right(fixed(op.mean_ms, 3), 9) + " " + right(fixed(op.total_ms, 3), 10));
            }
        }
    }

    if (payload.system) {
        line(out, "");
        line(out, "  System telemetry");
        line(out, "  " + left("category", 10) + " " + left("series", 12) + " " + right("mean", 9) + " " + right("p95", 9) +
                      " " + right("peak", 9) + " " + right("unit", 6));
        // Pointers to the four optional groups let one loop print them in a fixed order; absent
        // groups are skipped.
        const std::pair<const char*, const std::optional<metrics::OrderedMap<metrics::SourceStats>>*> groups[] = {
            {"cpu", &payload.system->cpu},
            {"mem", &payload.system->mem},
            {"power", &payload.system->power},
            {"temp", &payload.system->temp},
        };
        for (const auto& [category, group] : groups) {
            if (!*group) continue;
            for (const auto& [source, s] : (*group)->entries) {
                line(out, "  " + left(category, 10) + " " + left(source, 12) + " " + right(fixed(s.mean, 2), 9) + " " +
                              right(fixed(s.p95, 2), 9) + " " + right(fixed(s.peak, 2), 9) + " " + right(s.unit, 6));
            }
        }
    }

    if (!trace.queue_stats.empty()) {
        line(out, "");
        line(out, "  Queues");
        line(out, "  " + left("channel", 18) + " " + right("capacity", 8) + " " + right("mean depth", 10) + " " +
                      right("peak", 6) + " " + right("backpressure", 13) + " " + right("empty", 7));
        for (const auto& q : trace.queue_stats) {
            line(out, "  " + left(q.channel, 18) + " " + right(std::to_string(q.capacity), 8) + " " +
                          right(fixed(q.mean_depth, 2), 10) + " " + right(std::to_string(q.peak_depth), 6) + " " +
                          right(fixed(q.backpressure_frac * 100.0, 0), 12) + "% " +
                          right(fixed(q.empty_frac * 100.0, 0), 6) + "%");
        }
    }

    if (payload.timing && payload.timing->concurrency) {
        out += format_worker_concurrency_table(payload.timing->concurrency->stages);
    }
    line(out, kHeavyRule);
    return out;
}

void format_map_summary(std::string& out, std::string_view title, const Json& section) {
    line(out, "  " + std::string(title));
    const Json* summary = member(section, "summary");
    // Each row pairs a display label with its key in the summary object; a missing section,
    // summary or key prints "n/a".
    const std::pair<const char*, const char*> rows[] = {
        {"mAP@0.50", "AP50"}, {"mAP@0.75", "AP75"}, {"mAP@0.50:0.95", "AP"}, {"AR", "AR100"}};
    for (const auto& [label, key] : rows) {
        const Json* v = summary != nullptr ? member(*summary, key) : nullptr;
        line(out, "    " + left(label, 14) + right(v != nullptr ? number_or_na(*v, 3) : "n/a", 8));
    }
}

std::string print_metrics_summary(const Json& payload) {
    std::string out;
    line(out, kHeavyRule);
    line(out, "  Metrics Summary");
    line(out, kHeavyRule);
    if (payload.is_object()) {
        if (const Json* d = member(payload, "detection")) format_map_summary(out, "Detection", *d);
        if (const Json* s = member(payload, "segmentation")) {
            out.push_back('\n');
            format_map_summary(out, "Segmentation", *s);
        }
        if (const Json* dep = member(payload, "deployment")) {
            out.push_back('\n');
            const Json* tp_iou = member(*dep, "tp_iou");
            // The header shows tp_iou only when it is numeric.
            line(out, tp_iou != nullptr && tp_iou->is_number() ? "  Deployment (tp_iou=" + fixed(tp_iou->get<double>(), 2) + ")"
                                                               : std::string("  Deployment"));
            line(out, "    " + left("Threshold", 10) + right("Precision", 10) + right("Recall", 10) + right("F1", 10));
            const Json* thresholds = member(*dep, "score_thresholds");
            if (thresholds != nullptr && thresholds->is_object()) {
                std::vector<std::pair<std::string, const Json*>> rows;
                // The rows hold pointers into the payload, so they are valid only while the
                // payload lives.
                for (const auto& [k, v] : thresholds->items()) rows.emplace_back(k, &v);
                // stable_sort keeps JSON order among keys of equal value, such as "0.5" and
                // "0.50", or any unparsable keys, which all count as 0.
                std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
                    // The total order: "nan" keys are ordered too (after +inf), -0 before 0.
                    return std::strong_order(threshold_value(a.first), threshold_value(b.first)) < 0;
                });
                for (const auto& [name, value] : rows) {
                    const Json* totals = member(*value, "totals");
                    auto cell = [&](const char* key) {
                        const Json* v = totals != nullptr ? member(*totals, key) : nullptr;
                        return right(v != nullptr ? number_or_na(*v, 3) : "n/a", 10);
                    };
                    line(out, "    " + left(name, 10) + cell("precision") + cell("recall") + cell("f1"));
                }
            }
        }
        if (const Json* timing = member(payload, "timing")) {
            if (const Json* c = member(*timing, "concurrency")) {
                // The table is printed only when the concurrency JSON converts into a report.
                if (const auto report = metrics::concurrency_report_from_json(*c)) {
                    out += format_worker_concurrency_table(report->stages);
                }
            }
        }
    }
    line(out, kHeavyRule);
    return out;
}

}  // namespace velmora::report

/*
 * Renders a finished run's SessionReport as console text. `format_session_report` writes a header,
 * then walks `stage_stats` in order and emits one row per stage, with two rewrites. The Nms stage
 * may become a "postprocess" row built from per-frame sums of Nms and MaskDecode durations,
 * followed by those two parts. The Inference row is followed by one row per inference phase
 * collected from the frames. Cells come from `duration_cell` and are right-aligned in
 * nine-character columns counted in UTF-8 characters, because cells such as "850µs" contain a
 * two-byte µ. Throughput, coverage, optional system resources and the trace path follow the table.
 */
#include "report/session_report.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "report/report.hpp"

namespace velmora::report {

namespace {

namespace vp = velmora::vision_pipeline;

// Fixed notation with no precision gives the shortest digits that read back as the same float, so
// 0.25F prints as "0.25" and 0.5F as "0.5". Even the largest float, at 39 integer digits, fits in
// the 64-byte buffer.
std::string shortest(float v) {
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so "—" or "µ" counts as one.
// Strings already at or past `width` are returned unchanged.
std::string pad_right(std::string s, std::size_t width) {
    std::size_t chars = 0;
    for (const char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    if (chars < width) s.append(width - chars, ' ');
    return s;
}

// Right-aligns a cell to nine characters. For example, "850µs" is six bytes but five characters,
// so it gets four leading spaces. Cells of nine or more characters get no padding.
std::string cell(double us) {
    std::string c = duration_cell(us);
    std::size_t chars = 0;
    for (const char ch : c) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    return (chars < 9 ? std::string(9 - chars, ' ') : std::string()) + c;
}

// A table row: the lead and label, then six duration cells.
std::string row(const std::string& lead_and_label, const vp::StageLatencyStats& s) {
    // The six cells follow the header order: mean, median, p95, p99, min, max.
    return lead_and_label + cell(s.mean) + cell(s.median) + cell(static_cast<double>(s.p95)) +
           cell(static_cast<double>(s.p99)) + cell(static_cast<double>(s.min)) + cell(static_cast<double>(s.max)) + "\n";
}

// Two spaces plus a 16-character label put the first cell at column 18. Sub-rows keep that column
// with 4+14 or 6+12.
std::string main_label(std::string_view label) { return "  " + pad_right(std::string(label), 16); }

// Statistics of unsigned microsecond samples (the postprocess row and the phases).
vp::StageLatencyStats sample_stats(vp::PipelineStage stage, std::vector<std::uint64_t> samples) {
    // The samples arrive by value, so sorting them leaves the caller's vectors untouched before
    // they reach `latency_stats`.
    std::sort(samples.begin(), samples.end());
    return vp::latency_stats(stage, samples);
}

}  // namespace

std::string format_session_report(const SessionReport& r) {
    std::string out = "\n";
    out += std::string(kHeavyRule) + "\n";
    out += "  Velmora Profiler — Session Report\n";
    out += "  Model:    " + r.model_name + " (" + std::to_string(r.input_width) + "x" + std::to_string(r.input_height) + ")\n";
    out += "  Duration: " + std::to_string(r.frames_measured) + " frames measured, " + std::to_string(r.warmup_frames) +
           " warmup discarded\n";
    out += "  Settings: conf=" + shortest(r.conf_threshold) + ", iou=" + shortest(r.iou_threshold) + "\n";
    out += std::string(kHeavyRule) + "\n\n";
    out += "  Pipeline Stage Breakdown\n";
    out += "  " + std::string(kLightRule) + "\n";
    out += main_label("Stage");
    // Each title is right-aligned to nine columns to line up with `cell`; for example, "Mean" gets
    // five spaces and "p95" gets six.
    for (const char* title : {"Mean", "Median", "p95", "p99", "Min", "Max"}) out += pad_right("", 9 - std::string(title).size()) + title;
    out += "\n";

    // Postprocess samples: model_decode plus mask_decode per frame.
    bool has_post = false;
    std::vector<std::uint64_t> post;
    // Inference phases in order of first appearance.
    std::vector<std::string> phase_names;
    std::vector<std::vector<std::uint64_t>> phase_samples;
    // Every frame pushes exactly one sum, zero when it has no Nms or MaskDecode timing, so `post`
    // has one sample per frame.
    for (const vp::FrameMeasurement& f : r.frames) {
        std::uint64_t sum = 0;
        for (const vp::StageTiming& t : f.stages) {
            if (t.stage.kind == vp::StageKind::Nms || t.stage.kind == vp::StageKind::MaskDecode) {
                sum += t.duration_us;
                has_post = true;
            }
        }
        post.push_back(sum);
        if (f.inference_phases) {
            const auto& p = *f.inference_phases;
            // The loop stops at the shorter of the two vectors, so names without a duration, or
            // durations without a name, are dropped.
            for (std::size_t i = 0; i < std::min(p.names.size(), p.durations_us.size()); ++i) {
                // A linear search keeps phases in order of first appearance, and `phase_samples`
                // stays index-aligned with `phase_names`.
                auto it = std::find(phase_names.begin(), phase_names.end(), p.names[i]);
                if (it == phase_names.end()) {
                    phase_names.push_back(p.names[i]);
                    phase_samples.emplace_back();
                    it = phase_names.end() - 1;
                }
                phase_samples[static_cast<std::size_t>(it - phase_names.begin())].push_back(p.durations_us[i]);
            }
        }
    }
    auto find_stage = [&](vp::StageKind kind) -> const vp::StageLatencyStats* {
        for (const auto& s : r.stage_stats) {
            if (s.stage.kind == kind) return &s;
        }
        return nullptr;
    };
    // Each lookup takes the first entry of that kind in `stage_stats`, or null when there is none.
    const vp::StageLatencyStats* decode = find_stage(vp::StageKind::Nms);
    const vp::StageLatencyStats* masks = find_stage(vp::StageKind::MaskDecode);

    for (const vp::StageLatencyStats& s : r.stage_stats) {
        switch (s.stage.kind) {
            case vp::StageKind::Nms:
                // The split is used only when some frame timed a post stage and both stats exist.
                // Otherwise the Nms stats print as a plain "model_decode" row.
                if (has_post && decode != nullptr && masks != nullptr) {
                    out += row(main_label("postprocess"), sample_stats(s.stage, post));
                    out += row("    " + pad_right("model_decode", 14), *decode);
                    out += row("    " + pad_right("mask_decode", 14), *masks);
                } else {
                    out += row(main_label("model_decode"), s);
                }
                break;
            // MaskDecode never gets a row of its own. It appears only as the sub-row under
            // "postprocess".
            case vp::StageKind::MaskDecode:
                break;
            case vp::StageKind::MaskEncode:
                out += row(main_label("mask_encode"), s);
                out += "  (validation only)\n";
                break;
            default:
                out += row(main_label(vp::stage_wire_name(s.stage.kind)), s);
                break;
        }
        if (s.stage.kind == vp::StageKind::Inference) {
            // Phase rows follow the Inference row. "roundtrip" is indented one level less (4+14)
            // than the other phases (6+12); both reach column 18.
            for (std::size_t i = 0; i < phase_names.size(); ++i) {
                const std::string lead = phase_names[i] == "roundtrip" ? "    " + pad_right(phase_names[i], 14)
                                                                        : "      " + pad_right(phase_names[i], 12);
                out += row(lead, sample_stats(s.stage, phase_samples[i]));
            }
        }
    }
    out += "  " + std::string(kLightRule) + "\n";
    out += row(main_label("End-to-end"), r.end_to_end);
    out += "  Throughput      " + fixed(r.fps.mean, 1) + " FPS (min " + fixed(r.fps.min, 1) + " / max " + fixed(r.fps.max, 1) +
           " / p95 " + fixed(r.fps.p95, 1) + " / p99 " + fixed(r.fps.p99, 1) + ")\n";
    out += "  Coverage        " + fixed(r.coverage_mean * 100.0, 1) + "% (mean)  " + fixed(r.coverage_min * 100.0, 1) +
           "% (min)\n";
    // The warning line appears only when at least one frame fell below; the threshold is printed
    // as the fixed text "98.0".
    if (r.frames_below_coverage != 0) {
        out += "  WARNING: " + std::to_string(r.frames_below_coverage) + " frames below " + fixed(98.0, 1) +
               "% coverage threshold\n";
    }
    if (r.system) {
        const auto& s = *r.system;
        using vp::system::format_size_binary;
        out += "\n  System Resources (avg / peak)\n";
        out += "  " + std::string(kLightRule) + "\n";
        out += "  CPU: " + fixed(s.cpu_mean * 100.0, 0) + "% / " + fixed(s.cpu_peak * 100.0, 0) + "%    Memory: " +
               format_size_binary(s.memory_used_mean_bytes) + " / " + format_size_binary(s.memory_used_max_bytes) +
               "    RSS: " + format_size_binary(s.rss_mean_bytes) + " / " + format_size_binary(s.rss_max_bytes) + "\n";
        // Temperatures are in millidegrees and print only when both mean and max exist. For
        // example, 45500 becomes 45.5, which rounds to "46" under ties-to-even.
        if (s.temp_mean_mc && s.temp_max_mc) {
            out += "  Temp: " + fixed(*s.temp_mean_mc / 1000.0, 0) + "°C / " + fixed(*s.temp_max_mc / 1000.0, 0) + "°C\n";
        }
        // Power likewise prints only when both figures are present, with one decimal.
        if (s.power_mean_w && s.power_max_w) {
            out += "  Power: " + fixed(*s.power_mean_w, 1) + " W / " + fixed(*s.power_max_w, 1) + " W\n";
        }
    }
    out += "\n  Trace: " + r.trace_path.string() + "\n";
    out += std::string(kHeavyRule) + "\n\n";
    return out;
}

void render_session_report(const SessionReport& report) {
    const std::string text = format_session_report(report);
    // Writes the text to standard output without flushing it.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string format_predictions_summary(const std::optional<std::filesystem::path>& predictions_path,
                                       const SessionReport& report,
                                       const std::optional<std::vector<metrics::StageConcurrencyReport>>& concurrency,
                                       std::uint64_t total_detections) {
    std::string out;
    // The predictions line is written only when a path is given; the concurrency table comes after
    // the session report's closing rule.
    if (predictions_path) out += "Predictions: " + predictions_path->string() + "\n";
    out += format_session_report(report);
    if (concurrency) out += format_worker_concurrency_table(*concurrency);
    out += "Total detections across all frames: " + std::to_string(total_detections) + "\n";
    return out;
}

}  // namespace velmora::report

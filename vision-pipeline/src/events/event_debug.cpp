// Debug texts of the event records: the record's name, then each member's name and value in
// declared order ("PipelineTopology { capture_depth: 1, ..., expected_frames: Some(10) }").

#include <cmath>

#include "json_text.hpp"
#include "velmora/vision-pipeline/error.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::vision_pipeline {
namespace {

// append_json_float writes null for every non-finite value, so NaN and the infinities are caught
// first and spelled out. A finite value gets the same text as in the JSON lines, e.g. 100 as
// "100.0" and 1e-7 as "1e-7".
template <typename F>
void put_float(std::string& out, F v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
    } else {
        detail::append_json_float(out, v);
    }
}

void put(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void put(std::string& out, std::int32_t v) { out += std::to_string(v); }
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, float v) { put_float(out, v); }
void put(std::string& out, double v) { put_float(out, v); }
void put(std::string& out, const std::string& v) { out += detail::quote_debug(v); }
void put(std::string& out, PipelineStage v) { out += stage_debug(v); }
void put(std::string& out, system::RailKind v) { out += rail_kind_debug(v); }
void put(std::string& out, const std::filesystem::path& v) { out += detail::quote_debug(v.string()); }
// Declared before the bodies so that the optional and vector templates and Record::field, whose
// calls to put are looked up where those templates are defined, can reach these record overloads;
// the bodies come after Record because they use it.
void put(std::string& out, const StageTiming& v);
void put(std::string& out, const InferencePhaseTimings& v);
void put(std::string& out, const system::ThermalReading& v);
void put(std::string& out, const system::PowerRail& v);
void put(std::string& out, const system::PowerReading& v);
void put(std::string& out, const FpsStats& v);

// Optional members print as None or Some(value), e.g. expected_frames: Some(10), with the inner
// value formatted by the matching put.
template <typename T>
void put(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *v);
    out += ')';
}

// Elements are separated by ", " with no space inside the brackets, so an empty vector prints []
// and two stages print [StageTiming { .. }, StageTiming { .. }].
template <typename T>
void put(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        put(out, v[i]);
    }
    out += ']';
}

/// Writes "Name { a: .., b: .. }" member by member.
class Record {
public:
    // Writes the record name and opening brace at once. The members and the closing brace are
    // appended to the same caller-owned string, which must outlive the record.
    Record(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += " {";
    }
    template <typename T>
    Record& field(std::string_view name, const T& value) {
        // The first member follows the brace after one space and later ones after ", ", giving
        // "Name { a: 1, b: 2 }".
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        put(out_, value);
        return *this;
    }
    // The closing brace is written when the record is destroyed; for the temporaries used here,
    // that is at the end of the full expression, after every chained field call. A record with no
    // members closes as "Name {}", one with members as "... b: 2 }".
    ~Record() { out_ += first_ ? "}" : " }"; }

private:
    std::string& out_;
    bool first_ = true;
};

void put(std::string& out, const StageTiming& v) {
    Record(out, "StageTiming")
        .field("stage", v.stage)
        .field("duration_us", v.duration_us)
        .field("timestamp_ns", v.timestamp_ns)
        .field("input_bytes", v.input_bytes)
        .field("output_bytes", v.output_bytes);
}
void put(std::string& out, const InferencePhaseTimings& v) {
    Record(out, "InferencePhaseTimings").field("names", v.names).field("durations_us", v.durations_us);
}
void put(std::string& out, const system::ThermalReading& v) {
    Record(out, "ThermalReading").field("zone", v.zone).field("temp_mc", v.temp_mc);
}
void put(std::string& out, const system::PowerRail& v) {
    Record(out, "PowerRail").field("label", v.label).field("watts", v.watts).field("kind", v.kind);
}
void put(std::string& out, const system::PowerReading& v) { Record(out, "PowerReading").field("rails", v.rails); }
void put(std::string& out, const FpsStats& v) {
    Record(out, "FpsStats").field("mean", v.mean).field("min", v.min).field("max", v.max).field("p95", v.p95).field("p99", v.p99);
}

}  // namespace

std::string debug_string(const PipelineTopology& v) {
    std::string out;
    // The Record temporary is destroyed at the semicolon, so the closing brace is already in out
    // by the time it is returned.
    Record(out, "PipelineTopology")
        .field("capture_depth", v.capture_depth)
        .field("pipeline_slots", v.pipeline_slots)
        .field("preprocess_depth", v.preprocess_depth)
        .field("postprocess_depth", v.postprocess_depth)
        .field("mask_depth", v.mask_depth)
        .field("expected_frames", v.expected_frames);
    return out;
}

// Shares the nested formatter, so a standalone StageTiming prints exactly as it does inside
// FrameMeasurement's stages list.
std::string debug_string(const StageTiming& v) {
    std::string out;
    put(out, v);
    return out;
}

std::string debug_string(const FrameMeasurement& v) {
    std::string out;
    Record(out, "FrameMeasurement")
        .field("frame_id", v.frame_id)
        .field("stages", v.stages)
        .field("total_us", v.total_us)
        .field("stages_sum_us", v.stages_sum_us)
        .field("coverage_pct", v.coverage_pct)
        .field("unmeasured_us", v.unmeasured_us)
        .field("arrival_ns", v.arrival_ns)
        .field("inference_phases", v.inference_phases)
        .field("is_tiled", v.is_tiled);
    return out;
}

std::string debug_string(const system::SystemSample& v) {
    std::string out;
    Record(out, "SystemSample")
        .field("timestamp_ns", v.timestamp_ns)
        .field("cpu_utilization", v.cpu_utilization)
        .field("process_cpu_pct", v.process_cpu_pct)
        .field("memory_used_bytes", v.memory_used_bytes)
        .field("process_rss_bytes", v.process_rss_bytes)
        .field("memory_total_bytes", v.memory_total_bytes)
        .field("temperatures", v.temperatures)
        .field("power", v.power);
    return out;
}

std::string debug_string(const RunCompletion& v) {
    std::string out;
    Record(out, "RunCompletion")
        .field("iterations", v.iterations)
        .field("mean_ms", v.mean_ms)
        .field("p95_ms", v.p95_ms)
        .field("p99_ms", v.p99_ms)
        .field("min_ms", v.min_ms)
        .field("max_ms", v.max_ms)
        .field("total_time_ms", v.total_time_ms)
        .field("fps", v.fps)
        .field("skipped_frames", v.skipped_frames)
        .field("total_frames", v.total_frames)
        .field("trace_path", v.trace_path);
    return out;
}

// Event texts name the alternative around the record: a topology prints as
// "Config(PipelineTopology { .. })", a frame as Iteration(..), a sample as System(..) and a
// completion as Complete(..). The three message events print as their own records, e.g. Warning {
// message: .. }, and Finalizing prints as the bare word.
std::string debug_string(const PipelineEvent& event) {
    struct Visitor {
        std::string operator()(const PipelineTopology& v) const { return "Config(" + debug_string(v) + ")"; }
        std::string operator()(const FrameMeasurement& v) const { return "Iteration(" + debug_string(v) + ")"; }
        std::string operator()(const system::SystemSample& v) const { return "System(" + debug_string(v) + ")"; }
        std::string operator()(const PipelineEvent::Setup& v) const {
            std::string out;
            Record(out, "Setup").field("message", v.message);
            return out;
        }
        std::string operator()(const PipelineEvent::Warning& v) const {
            std::string out;
            Record(out, "Warning").field("message", v.message);
            return out;
        }
        std::string operator()(const PipelineEvent::Error& v) const {
            std::string out;
            Record(out, "Error").field("message", v.message);
            return out;
        }
        std::string operator()(const PipelineEvent::Finalizing&) const { return "Finalizing"; }
        std::string operator()(const RunCompletion& v) const { return "Complete(" + debug_string(v) + ")"; }
    };
    // std::visit calls the one overload matching the alternative the payload holds; the visitor
    // needs an overload for every alternative or this line does not compile.
    return std::visit(Visitor{}, event.payload);
}

}  // namespace velmora::vision_pipeline

// Reads a trace with the library's reader and prints what it found as JSON, for the interop tests.
#include <cstdio>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora/common/log.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"
#include "velmora/vision-pipeline/trace/pftrace.hpp"

namespace {

namespace vt = velmora::vision_pipeline::trace;
namespace log = velmora::log;

// A run's worth of timeline written with the pipeline's own writer: 40 frames of capture,
// preprocess, infer_submit and model_decode slices with frame ids, end-to-end instants, a
// configuration, queue depths and system samples.
int write_sample(const char* path) {
    // A sink that cannot be created gives exit code 1 before anything is written.
    auto sink = vt::TraceSink::create(path);
    if (!sink) return 1;
    vt::TraceLayers layers = vt::make_trace_layers(*sink);
    {
        // The scoped layer set is active only inside this block, which ends before the writer is
        // closed.
        log::ScopedLayers scope({layers.timeline_layer});
        const std::uint64_t base = 1'700'000'000'000'000'000ULL;
        vt::emit_pipeline_config(base, 2, 2, 3, 2, 1, 1, 0, std::nullopt, "opaque", std::optional<std::uint64_t>(4));
        for (std::uint64_t f = 0; f < 40; ++f) {
            const log::Field frame[] = {{"frame_id", log::FieldValue::of_unsigned(f)}};
            // Frames start 20 ms apart, counted from the fixed base.
            const std::uint64_t t = base + f * 20'000'000;
            // A deterministic per-frame jitter in whole microseconds from 0 to 999 µs: frame 1
            // gives 7919 % 1000 = 919, so 919,000 ns.
            const std::uint64_t jitter = (f * 7919) % 1000 * 1000;
            // Display names alternate between two suffixes by frame parity.
            layers.writer->write_slice("capture", "Image Load " + std::to_string(f % 2), t, t + 4'000'000 + jitter, frame);
            layers.writer->write_slice("preprocess", "Pre-processing " + std::to_string(f % 2), t + 4'000'000,
                                       t + 7'000'000 + jitter, frame);
            layers.writer->write_slice("infer_submit", "Inference", t + 8'000'000, t + 15'000'000 + jitter / 2, frame);
            layers.writer->write_slice("model_decode", "Model Decoder 0", t + 15'500'000, t + 17'000'000 + jitter, frame);
            // The end-to-end value is 18,000 plus the jitter in microseconds, for example 18,919
            // for frame 1.
            vt::emit_frame_e2e(t + 18'000'000, "img.jpg", f, 18'000 + jitter / 1000);
        }
        vt::emit_queue_depth_counters(std::vector<vt::QueueDepthSample>{{"preprocessed", 100, 3}, {"preprocessed", 200, 1}},
                                      base);
        velmora::vision_pipeline::system::SystemSample s;
        s.timestamp_ns = 100'000'000;
        s.cpu_utilization = {0.5F, 0.25F};
        // 2048 << 20 is 2 GiB of used memory, and 100 << 20 is 100 MiB of resident set.
        s.memory_used_bytes = 2048ULL << 20;
        s.process_rss_bytes = 100ULL << 20;
        vt::emit_system_samples(std::vector<velmora::vision_pipeline::system::SystemSample>{s}, base);
    }
    layers.writer->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // --write-sample must come first and takes exactly one path; otherwise exactly one trace path
    // is expected.
    if (argc == 3 && std::string_view(argv[1]) == "--write-sample") return write_sample(argv[2]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: trace_probe TRACE\n");
        return 2;
    }
    auto trace = velmora::metrics::read_perfetto_trace(argv[1]);
    if (!trace) {
        std::cerr << trace.error().format_chain() << "\n";
        return 1;
    }
    using Json = nlohmann::ordered_json;
    Json out;
    out["timing_basis"] = trace->timing_basis;
    out["capture_depth"] = trace->capture_depth;
    out["preprocess_depth"] = trace->preprocess_depth;
    out["inflight_cap"] = trace->inflight_cap;
    // Absent optionals print as null instead of being omitted, here and for frame ids below.
    out["host_cores"] = trace->host_cores ? Json(*trace->host_cores) : Json(nullptr);
    Json slices = Json::array();
    for (const auto& s : trace->stage_slices) {
        // Each slice becomes a positional array of frame id, name, start and end.
        slices.push_back({s.frame_id ? Json(*s.frame_id) : Json(nullptr), s.name, s.start_ns, s.end_ns});
    }
    out["stage_slices"] = std::move(slices);
    Json e2e = Json::array();
    for (const auto& f : trace->frame_e2e) e2e.push_back({f.frame_id ? Json(*f.frame_id) : Json(nullptr), f.timestamp_ns, f.e2e_us});
    out["frame_e2e"] = std::move(e2e);
    Json phases = Json::array();
    for (const auto& p : trace->inference_phases) phases.push_back({p.name, p.duration_ns});
    out["inference_phases"] = std::move(phases);
    Json ops = Json::array();
    for (const auto& o : trace->backend_ops) ops.push_back({o.name, o.duration_ns});
    out["backend_ops"] = std::move(ops);
    Json depth = Json::object();
    for (const auto& [k, v] : trace->queue_depth_series) depth[k] = v;
    out["queue_depth_series"] = std::move(depth);
    Json system = Json::object();
    for (const auto& [k, v] : trace->system_series) system[k] = v;
    out["system_series"] = std::move(system);
    std::cout << out.dump() << "\n";
    return 0;
}

/*
 * Runs one profiling session of an inference engine. build_session creates the engine, applies
 * tiled-inference settings from the model's metadata, builds the first decoder and reads the input
 * size, then takes one of two paths. Without an images directory, run_model_only repeats
 * inferences through run_inference_only and writes a per-iteration timeline. Otherwise
 * run_with_images opens the folder, creates buffers, warms up, sets up the monitor, sink and
 * depths, and hands everything to run_pipeline. It then accounts for frames, collects engine
 * profiler output, writes the post-run timeline and builds the RunResult. The caller's callback
 * lives in Events, moves out for the run and is restored afterwards; messages sent while it is
 * away are dropped.
 */
#include "velmora/vision-pipeline/session/session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmora/common/log.hpp"
#include "velmora/image/processor.hpp"
#include "velmora/vision-pipeline/inference/engine_tensors.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"
#include "velmora/vision-pipeline/inference/stage_depths.hpp"
#include "velmora/vision-pipeline/orchestrator/inference_only.hpp"
#include "velmora/vision-pipeline/orchestrator/frame_source.hpp"
#include "velmora/vision-pipeline/orchestrator/image_load.hpp"
#include "velmora/vision-pipeline/orchestrator/pipeline.hpp"
#include "velmora/vision-pipeline/orchestrator/pool_budget.hpp"
#include "velmora/vision-pipeline/orchestrator/pool_sizes.hpp"
#include "velmora/vision-pipeline/session/prediction_writer.hpp"
#include "velmora/vision-pipeline/session/tile_merge.hpp"
#include "velmora/vision-pipeline/system/monitor.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"
#include "velmora/vision-pipeline/trace/hailo_profiler.hpp"
#include "velmora/vision-pipeline/trace/neutron.hpp"
#include "velmora/vision-pipeline/trace/ort_profile.hpp"

namespace velmora::vision_pipeline {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "velmora_vision_pipeline::orchestrator";

// The run's event callback, with the shorthands of the session's own progress lines.
class Events {
public:
    explicit Events(std::unique_ptr<EventCallback> callback) : callback_(std::move(callback)) {}
    // A null callback, either never given or currently released, turns every emit and shorthand
    // into a no-op.
    void emit(PipelineEvent event) {
        if (callback_) callback_->emit(std::move(event));
    }
    void setup(std::string message) { emit(PipelineEvent{PipelineEvent::Setup{std::move(message)}}); }
    void warning(std::string message) { emit(PipelineEvent{PipelineEvent::Warning{std::move(message)}}); }
    void error(std::string message) { emit(PipelineEvent{PipelineEvent::Error{std::move(message)}}); }
    // Hands the callback to the code that runs the frames; until restore, events sent through this
    // object are dropped.
    std::unique_ptr<EventCallback> release() { return std::move(callback_); }
    // A null argument leaves callback_ unchanged, so restoring from an outcome that carries no
    // callback does not clear one.
    void restore(std::unique_ptr<EventCallback> callback) {
        if (callback) callback_ = std::move(callback);
    }

private:
    std::unique_ptr<EventCallback> callback_;
};

// Converts the pipeline error type into the general report type used by the Result functions here.
ErrorReport report(const Error& e) { return e.to_general(); }

// Wraps any error type with a display() member into an ErrorReport holding just that text.
template <class E>
ErrorReport report_of(const E& e) {
    return ErrorReport(std::string(e.display()));
}

// {1, 640, 640, 3} gives "[1, 640, 640, 3]", and an empty shape gives "[]".
std::string shape_debug(std::span<const std::uint64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

std::string_view dtype_name(tensor::ElementType t) {
    // A value outside the listed element types falls through to "?".
    switch (t) {
        case tensor::ElementType::U8: return "U8";
        case tensor::ElementType::I8: return "I8";
        case tensor::ElementType::U16: return "U16";
        case tensor::ElementType::I16: return "I16";
        case tensor::ElementType::U32: return "U32";
        case tensor::ElementType::I32: return "I32";
        case tensor::ElementType::U64: return "U64";
        case tensor::ElementType::I64: return "I64";
        case tensor::ElementType::F16: return "F16";
        case tensor::ElementType::F32: return "F32";
        case tensor::ElementType::F64: return "F64";
    }
    return "?";
}

trace::EngineKind trace_engine_kind(inference::MetadataSource source) {
    // Only ONNX models and TensorRT plans have their own trace engine kind; every other metadata
    // source maps to Other.
    switch (source) {
        case inference::MetadataSource::Onnx: return trace::EngineKind::OnnxRuntime;
        case inference::MetadataSource::TensorRtPlan: return trace::EngineKind::TensorRt;
        default: return trace::EngineKind::Other;
    }
}

/// The session's image processor and the engine-side buffers of set 0.
struct RunBuffers {
    std::unique_ptr<image::ImageProcessor> processor;
    std::optional<tensor::TensorDyn> zero_copy;  ///< the slot-0 zero-copy input, or
    std::optional<tensor::TensorDyn> staging;    ///< the CPU staging image
    // Host output tensors from allocate_output_tensors, handed to the pipeline as its first output
    // set.
    std::vector<tensor::TensorDyn> first_outputs;
};

/// The warm-up's single reader, from the first image.
Result<std::unique_ptr<FrameReader>> warm_up_reader(FrameSource& source) {
    // Rewinds before creating the reader, so warm-up starts at the first image. A false result
    // means the source cannot rewind, which warm-up refuses because it must rewind again once it
    // ends.
    auto rewound = source.rewind();
    if (!rewound) return std::unexpected(report(rewound.error()));
    if (!*rewound) return std::unexpected(ErrorReport("warmup requires a rewindable frame source (got a non-rewindable one)"));
    auto readers = source.create_readers(1);
    if (!readers) return std::unexpected(report(readers.error()));
    if (readers->empty()) return std::unexpected(ErrorReport("Frame source returned no warmup reader"));
    return std::move(readers->front());
}

/// One warm-up inference over a decoded picture: converted straight into the zero-copy input, or
/// through a u8 scratch image (made on first use) and the table conversion into slot 0's input.
Result<void> warm_up_inference(inference::InferenceBackend& engine, RunBuffers& buffers,
                               const tensor::TensorDyn& decoded, std::optional<tensor::TensorDyn>& scratch,
                               std::uint32_t input_w, std::uint32_t input_h) {
    image::ImageProcessor& processor = *buffers.processor;
    // Zero-copy path: the processor converts straight into the engine's input, with no staging
    // copy. Outputs are synced for the CPU only when the engine also exposes them zero-copy.
    if (buffers.zero_copy) {
        if (auto r = processor.convert(decoded, *buffers.zero_copy, image::Rotation::None, image::Flip::None, {}); !r) {
            return std::unexpected(report_of(r.error()).context("Warmup HAL convert failed"));
        }
        if (auto r = engine.invoke(); !r) return std::unexpected(std::move(r).error());
        if (engine.output_zero_copy()) {
            if (auto r = engine.sync_outputs_for_cpu(); !r) return std::unexpected(std::move(r).error());
        }
        return {};
    }
    // Scratch has the engine's input size and pixel format but u8 elements. It lives in the
    // caller's optional, so it is made once and reused for later warm-up pictures.
    if (!scratch) {
        auto s = processor.create_image(input_w, input_h, engine.input_pixel_format(0), tensor::ElementType::U8,
                                        std::nullopt, tensor::CpuAccess::ReadWrite);
        if (!s) return std::unexpected(report_of(s.error()).context("Warmup convert scratch alloc failed"));
        scratch = std::move(*s);
    }
    if (auto r = processor.convert(decoded, *scratch, image::Rotation::None, image::Flip::None, {}); !r) {
        return std::unexpected(report_of(r.error()).context("Warmup HAL convert failed"));
    }
    const auto* u8 = scratch->get<std::uint8_t>();
    if (u8 == nullptr) return std::unexpected(ErrorReport("Warmup scratch is not u8"));
    {
        // The 256-entry table conversion into the input's element type, then into slot 0's input.
        auto map = u8->map_read();
        if (!map) return std::unexpected(report_of(map.error()));
        // buffers.staging is used without a check. This path runs only when zero_copy is empty,
        // and create_run_buffers makes staging in exactly that case or fails.
        if (auto r = inference::normalize_into_tensor_dyn(map->as_slice(), *buffers.staging); !r) return r;
    }
    // The block above ends the scratch's read mapping before slot 0's input is mapped for writing
    // and filled from staging.
    auto input = engine.slot_input(0, 0).map_mut();
    if (!input) return std::unexpected(report_of(input.error()));
    if (auto r = inference::copy_tensor_dyn_into_bytes(*buffers.staging, input->as_mut_slice()); !r) return r;
    if (auto r = engine.invoke(); !r) return std::unexpected(std::move(r).error());
    return {};
}

// Warm-up over the first `n` readable pictures of a single reader (CPU staging or zero-copy
// input). A picture that cannot be read is reported and skipped; only a warm-up that could read
// none fails, with the first failure as its cause.
Result<void> warm_up(FrameSource& source, inference::InferenceBackend& engine, RunBuffers& buffers, std::uint64_t n,
                     const BoundedExtent& bounds, std::uint32_t input_w, std::uint32_t input_h,
                     ReadFailures& read_failures, Events& events) {
    // The reader is created before the setup message, so a source that cannot rewind fails without
    // announcing a warm-up.
    auto reader = warm_up_reader(source);
    if (!reader) return std::unexpected(std::move(reader).error());
    events.setup(fmt::format("Running {} warmup inferences...", n));

    // One decode buffer, sized through decode_source_shape from the pre-scan's largest width and
    // height, Grey u8, reused for every read.
    auto shape = decode_source_shape(bounds.max_width, bounds.max_height);
    if (!shape) return std::unexpected(report(shape.error()));
    auto decoded = buffers.processor->create_image(shape->width, shape->height, tensor::PixelFormat::Grey,
                                                   tensor::ElementType::U8, std::nullopt, tensor::CpuAccess::ReadWrite);
    if (!decoded) return std::unexpected(report_of(decoded.error()).context("Failed to create warmup decode buffer"));
    std::optional<tensor::TensorDyn> scratch;
    std::optional<ErrorReport> first_failure;
    std::uint64_t done = 0;
    while (done < n) {
        auto frame = (*reader)->read(*decoded);
        // A failed read is counted in read_failures and does not count toward n, and the loop
        // reads again. Only the first failure is kept as the possible cause.
        if (!frame) {
            read_failures.report(frame.error());
            if (!first_failure) first_failure = report(frame.error());
            continue;
        }
        // A read with no frame means the source ran out, so warm-up ends with fewer than n
        // inferences and no error.
        if (!*frame) break;
        // An inference error ends warm-up at once, unlike a read error.
        if (auto r = warm_up_inference(engine, buffers, *decoded, scratch, input_w, input_h); !r) return r;
        ++done;
    }
    // With no successful read and no failure (an empty source), warm-up still succeeds.
    if (done == 0 && first_failure) {
        return std::unexpected(std::move(*first_failure).context("Failed to warm up: no picture could be read"));
    }
    // The second rewind makes the measured run start from the first image again, so warm-up
    // pictures are measured as well.
    auto again = source.rewind();
    if (!again) return std::unexpected(report(again.error()).context("Frame source failed to rewind after warmup"));
    if (!*again) return std::unexpected(ErrorReport("warmup requires a rewindable frame source (got a non-rewindable one)")
                                            .context("Frame source failed to rewind after warmup"));
    events.setup("Warmup complete.");
    return {};
}

std::vector<trace::ChannelQueueStats> queue_records(const std::vector<QueueStats>& stats) {
    std::vector<trace::ChannelQueueStats> out;
    out.reserve(stats.size());
    for (const auto& s : stats) {
        // Copied field by field, in the same order, into the trace's record type.
        out.push_back({s.channel, s.capacity, s.peak_depth, s.mean_depth, s.backpressure_frac, s.empty_frac});
    }
    return out;
}

std::vector<trace::QueueDepthSample> queue_depths(const std::vector<QueueSample>& samples) {
    std::vector<trace::QueueDepthSample> out;
    out.reserve(samples.size());
    // depth is cast to signed for the trace's counter track; timestamps are passed unchanged.
    for (const auto& s : samples) out.push_back({s.channel, s.timestamp_ns, static_cast<std::int64_t>(s.depth)});
    return out;
}

// The HailoRT layer profiler over the model, when its shim is installed.
std::optional<trace::HailoProfile> collect_hailo(const std::string& model_path) {
    // A load error is logged as a warning, and a missing shim only at debug level. Either way the
    // caller continues without a Hailo profile.
    auto loaded = trace::load_hailo_profiler("libvelmora_hailort.so");
    if (!loaded) {
        VELMORA_WARN(kTarget, "Hailo profiler shim load error: {}", loaded.error().format_chain());
        return std::nullopt;
    }
    if (!*loaded) {
        VELMORA_DEBUG(kTarget, "Hailo profiler shim not installed (optional)");
        return std::nullopt;
    }
    VELMORA_INFO(kTarget, "Running Hailo layer profiler...");
    auto profile = trace::collect_hailo_profile(**loaded, model_path, 20);
    if (!profile) {
        VELMORA_WARN(kTarget, "Hailo profiler collection failed: {}", profile.error().format_chain());
        return std::nullopt;
    }
    VELMORA_INFO(kTarget, "Hailo profiler results")
        .field("hw_latency_ms", profile->hw_latency_ms)
        .field("num_contexts", profile->contexts.size())
        .field("multi_context", profile->contexts.size() > 1);
    // Also printed to stdout and flushed, in addition to the structured log line.
    std::printf("Hailo NPU: %zu contexts, HW latency %.1fms\n", profile->contexts.size(), profile->hw_latency_ms);
    std::fflush(stdout);
    return std::move(*profile);
}

// The delegate's destruction-time dump, read once the engine is gone, as kernel ticks.
std::vector<trace::NeutronKernelList> read_neutron_capture(const inference::CaptureHandle& capture,
                                                           const std::vector<trace::NeutronStatRow>& rows) {
    // Reads the whole capture file after the engine is gone. A file that cannot be opened, is
    // empty or has no <EVENT> tags is logged and gives no ticks.
    std::ifstream in(capture.path, std::ios::binary);
    if (!in) {
        VELMORA_WARN(kTarget, "Failed to read Neutron capture file post-destruction")
            .field("error", std::string(std::strerror(errno)));
        return {};
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        VELMORA_WARN(kTarget, "Neutron capture file empty after engine destruction \u2014 delegate may not support "
                              "runtime tick-trace output");
        return {};
    }
    // Without <EVENT> tags only the size and a prefix are logged. The prefix cut steps back over
    // UTF-8 continuation bytes (10xxxxxx, tested with mask 0xC0), so a two-byte character starting
    // at byte 63 is left out whole rather than split.
    if (text.find("<EVENT>") == std::string::npos) {
        // The first 64 bytes, cut back to a character boundary.
        std::size_t cut = std::min<std::size_t>(64, text.size());
        while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        VELMORA_WARN(kTarget, "Neutron capture file has content but no <EVENT> tags (post-destruction)")
            .field("bytes", text.size())
            .field("first_64", text.substr(0, cut));
        return {};
    }
    VELMORA_INFO(kTarget, "Neutron destruction-time profiling dump captured").field("bytes", text.size());
    // map_neutron_kernels pairs the dump with the schedule rows. count totals kernels over all
    // lists and is used only for the log line.
    auto ticks = trace::map_neutron_kernels(text, rows);
    std::size_t count = 0;
    for (const auto& l : ticks) count += l.kernels.size();
    if (count > 0) VELMORA_INFO(kTarget, "Emitting Neutron destruction-time ticks to pftrace").field("ticks", count);
    return ticks;
}

// ---- The full pipeline's steps (13 to 31) ----

/// The image folder of a run and what its pre-scan found.
struct ImageFolder {
    std::unique_ptr<FrameSource> source;
    // The pre-scan result: frame count plus the largest width and height seen.
    BoundedExtent bounds;
};

// 13. The image folder, cancel-aware when the caller can stop the run; pictures over the pixel
// limit are left out of the pre-scan.
Result<ImageFolder> open_image_folder(const SessionConfig& config, const std::shared_ptr<std::atomic<bool>>& cancel,
                                      Events& events) {
    // The configured pixel limit is resolved, and may fail, before the source is built.
    auto max_pixels = resolve_max_image_pixels(config.max_image_pixels);
    if (!max_pixels) return std::unexpected(report(max_pixels.error()));
    std::unique_ptr<FrameSource> source =
        std::make_unique<ImageFolderSource>(*config.images_dir, config.max_image_size, *max_pixels);
    // The source is wrapped only when a cancel flag is given; otherwise the folder source is used
    // bare.
    if (cancel) source = std::make_unique<CancelAwareSource>(std::move(source), cancel);
    auto extent = source->open();
    if (!extent) return std::unexpected(report(extent.error()).context("Failed to open frame source"));
    // open returns an optional extent, and an empty one means the source has no known bound. Such
    // a source is refused, since later steps size buffers and expected_frames from the bounds.
    if (!*extent) return std::unexpected(ErrorReport("Unbounded frame sources are not supported yet"));
    const BoundedExtent bounds = **extent;
    VELMORA_INFO(kTarget, "Frames found").field("count", bounds.count);
    // The message says whether the maximum came from the configured size or from the pre-scan.
    events.setup(fmt::format("Max image size ({}): {}\u00d7{}", config.max_image_size ? "CLI override" : "pre-scan",
                             bounds.max_width, bounds.max_height));
    return ImageFolder{std::move(source), bounds};
}

// 14-17. The session's image processor, the engine input of buffer set 0 (zero-copy import or
// CPU staging) and the first host output set; the decode source pool's size is checked here,
// before anything runs.
Result<RunBuffers> create_run_buffers(const SessionConfig& config, inference::InferenceBackend& engine,
                                      const ImageFolder& folder, std::uint32_t input_w, std::uint32_t input_h) {
    RunBuffers buffers;
    // The processor is boxed so it can later move into the pipeline context with the other
    // buffers.
    auto made = image::ImageProcessor::create();
    if (!made) return std::unexpected(report_of(made.error()).context("Failed to initialize image processor"));
    buffers.processor = std::make_unique<image::ImageProcessor>(std::move(*made));

    // There are three outcomes. A returned tensor becomes the zero-copy input. An import error is
    // warned about. A success with no tensor falls back without a message. Both fallbacks create a
    // CPU staging image in the engine's input format and dtype.
    auto imported = engine.zero_copy_input(*buffers.processor, input_w, input_h);
    if (imported && *imported) {
        buffers.zero_copy = std::move(**imported);
    } else {
        if (!imported) {
            VELMORA_WARN(kTarget, "DMA-BUF input import failed, falling back to CPU copy path: {}",
                         imported.error().format_chain());
        }
        auto s = buffers.processor->create_image(input_w, input_h, engine.input_pixel_format(0), engine.input_dtype(0),
                                                 std::nullopt, tensor::CpuAccess::ReadWrite);
        if (!s) return std::unexpected(report_of(s.error()).context("Failed to create reusable preprocess staging buffer"));
        buffers.staging = std::move(*s);
    }

    auto outputs = with_context(inference::allocate_output_tensors(engine), "Failed to pre-allocate decoder input tensors");
    if (!outputs) return std::unexpected(std::move(outputs).error());
    buffers.first_outputs = std::move(*outputs);

    // The decode source pool's size is checked before anything runs, and all pools must fit in
    // the memory available.
    auto demand = session_pool_demand(config, engine, folder.bounds, folder.source->largest_image());
    if (!demand) return std::unexpected(report(demand.error()).context("Failed to create GPU decode source tensor"));
    if (auto fits = check_pools_fit(*demand); !fits) return std::unexpected(report(fits.error()));
    return buffers;
}

// 18.
void announce_input_path(const SessionConfig& config, bool zero_copy_input, Events& events) {
    events.setup(zero_copy_input ? "Preprocess: DMA-BUF zero-copy (GPU \u2192 NPU input)"
                                 : "Preprocess: CPU staging (parallel CPU convert \u2192 host buffer \u2192 normalize "
                                   "\u2192 engine input)");
    // Reports the thresholds as they stand after build_session's tiled-inference adjustment.
    events.setup(fmt::format("Thresholds: conf={}, iou={}, pre_nms_top_k={}, max_det={}", config.conf_threshold,
                             config.iou_threshold, config.pre_nms_top_k, config.max_det));
}

// 21. The Neutron schedule, shared with the Inference stage.
std::shared_ptr<const std::vector<trace::NeutronStatRow>> load_neutron_schedule(const SessionConfig& config,
                                                                                 Events& events) {
    // The rows are const and shared, so the Inference stage and collect_engine_reports read the
    // same schedule. An empty list sends no setup message.
    auto neutron = std::make_shared<const std::vector<trace::NeutronStatRow>>(trace::load_neutron_profile(
        config.neutron_statistics ? std::optional<fs::path>(*config.neutron_statistics) : std::nullopt,
        config.model_path));
    if (!neutron->empty()) events.setup(fmt::format("Neutron schedule: {} ticks loaded", neutron->size()));
    return neutron;
}

// 23. The predictions writer, fanned out with the extra sinks when there are any.
Result<std::unique_ptr<PredictionSink>> create_prediction_sink(const fs::path& predictions_path,
                                                               const std::vector<std::string>& class_labels,
                                                               std::vector<std::unique_ptr<PredictionSink>> extra_sinks) {
    // The writer is created, and its file opened, before the extra sinks are looked at. "val" is
    // written as the group of every row. With extras, the writer comes first in the fan-out.
    auto writer = PredictionWriter::create(predictions_path, class_labels, "val");
    if (!writer) return std::unexpected(std::move(writer).error());
    if (extra_sinks.empty()) return std::unique_ptr<PredictionSink>(std::move(*writer));
    auto fan = std::make_unique<FanOutSink>();
    fan->push_back(std::move(*writer));
    for (auto& s : extra_sinks) fan->push_back(std::move(s));
    return std::unique_ptr<PredictionSink>(std::move(fan));
}

/// The stage depths of a run and its decoders, one per Model Decoder thread.
struct RunDepths {
    // The defaults of 1 are overwritten by resolve_run_depths.
    std::uint64_t depth = 1;
    std::uint64_t capture = 1;
    std::uint64_t preprocess = 1;
    std::uint64_t mask = 1;
    // Empty when the model has no decoder; pipeline_context turns that into decoder_present false.
    std::vector<decoder::Decoder> decoders;
};

/// The first decoder and as many more as the post-processing depth asks for; a failed build stops
/// adding.
std::vector<decoder::Decoder> build_decoders(inference::InferenceBackend& engine, const SessionConfig& config,
                                             decoder::Decoder first, std::uint64_t wanted) {
    std::vector<decoder::Decoder> decoders;
    decoders.push_back(std::move(first));
    // wanted of 0 or 1 still keeps the first decoder. A build failure logs and stops, so fewer
    // decoders than wanted may run.
    while (decoders.size() < wanted) {
        auto extra = build_model_decoder(engine, config);
        if (!extra) {
            VELMORA_WARN(kTarget, "Failed to build extra postprocess decoder; continuing with fewer")
                .field("error", extra.error().format_chain())
                .field("built", decoders.size())
                .field("requested", wanted);
            break;
        }
        decoders.push_back(std::move(*extra));
    }
    return decoders;
}

// 25. Each depth from the configuration, else the target platform's preference, else a share of
// the host's cores.
RunDepths resolve_run_depths(const SessionConfig& config, inference::InferenceBackend& engine,
                             std::optional<decoder::Decoder> first_decoder, Events& events) {
    RunDepths d;
    // resolve_stage_depths makes the choices; this function only records them, builds the decoders
    // and announces the results.
    const StageDepthChoice choice = resolve_stage_depths(config, engine);
    d.depth = choice.inference;
    events.setup(fmt::format("Pipeline depth: {} ({})", d.depth, d.depth == 1 ? "sequential" : "pipelined"));
    d.capture = choice.capture;
    events.setup(fmt::format("Capture workers: {}", d.capture));
    d.preprocess = choice.preprocess;
    if (d.preprocess > 1) events.setup(fmt::format("Preprocess threads: {}", d.preprocess));
    // Without a first decoder no decoders are built, choice.postprocess is ignored, and the mask
    // thread count is not announced.
    if (first_decoder) {
        d.decoders = build_decoders(engine, config, std::move(*first_decoder), choice.postprocess);
        if (d.decoders.size() > 1) events.setup(fmt::format("Postprocess threads: {}", d.decoders.size()));
    }
    d.mask = choice.mask;
    if (!d.decoders.empty() && d.mask > 1) events.setup(fmt::format("Materialize Masks threads: {}", d.mask));
    return d;
}

/// The run's clock: the start instant (taken before the warm-up) and its trace-clock time.
struct RunClock {
    Clock::time_point start;
    // Stays 0 through warm-up and is set from start afterwards, in run_with_images.
    std::uint64_t time_base = 0;
};

// 26. Everything the pipeline is given; the engine, the buffers, the decoders, the source, the
// sink and the event callback move into it.
PipelineContext pipeline_context(const SessionConfig& config, std::unique_ptr<inference::InferenceBackend> engine,
                                 ImageFolder folder, RunBuffers buffers, RunDepths depths,
                                 std::unique_ptr<PredictionSink> sink, std::optional<system::SystemMonitor> monitor,
                                 std::shared_ptr<const std::vector<trace::NeutronStatRow>> neutron,
                                 const RunClock& clock, std::shared_ptr<ReadFailures> read_failures,
                                 const std::shared_ptr<std::atomic<bool>>& cancel,
                                 std::uint32_t input_w, std::uint32_t input_h, Events& events) {
    PipelineContext ctx;
    // Tiles have the model's input size. The overlap comes from config, which build_session has
    // already set from the model's metadata.
    if (config.sahi) {
        ctx.tiling = TilingSettings{input_w, input_h, config.sahi_overlap};
        ctx.tile_merge = session_tile_merge_factory();
    }
    ctx.monitor = std::move(monitor);
    ctx.processor = std::move(buffers.processor);
    ctx.zero_copy_input = buffers.zero_copy.has_value();
    // create_run_buffers fills exactly one of zero_copy and staging, so slot0_input takes
    // whichever exists.
    ctx.slot0_input = ctx.zero_copy_input ? std::move(buffers.zero_copy) : std::move(buffers.staging);
    ctx.decoder_present = !depths.decoders.empty();
    ctx.decoders = std::move(depths.decoders);
    ctx.first_output_set = std::move(buffers.first_outputs);
    ctx.dataset_id = config.dataset_id;
    ctx.start = clock.start;
    ctx.source = std::move(folder.source);
    // engine_kind is read here because the engine is moved on the next line.
    ctx.engine_kind = trace_engine_kind(engine->info().metadata_source);
    ctx.engine = std::move(engine);
    // The callback leaves events at this point; run_with_images restores it from the outcome.
    ctx.events = events.release();
    ctx.neutron_profile = std::move(neutron);
    ctx.expected_frames = folder.bounds.count;
    ctx.input_width = input_w;
    ctx.input_height = input_h;
    ctx.max_w = folder.bounds.max_width;
    ctx.max_h = folder.bounds.max_height;
    ctx.depth = depths.depth;
    ctx.capture_depth = depths.capture;
    ctx.preprocess_depth = depths.preprocess;
    ctx.mask_depth = depths.mask;
    ctx.sink = std::move(sink);
    ctx.trace_time_base = clock.time_base;
    ctx.cancel = cancel;
    ctx.mask_stage_switch = config.mask_stage_switch;
    ctx.read_failures = std::move(read_failures);
    return ctx;
}

// 27. Frame accounting: every shortfall is logged and sent as an event; a run in which no frame
// completed is an error.
Result<FrameAccounting> account_frames(const PipelineOutcome& outcome, std::uint64_t partial_decodes, bool stopped,
                                       Events& events) {
    // The field order follows FrameAccounting's initializer order; completed is the number of
    // measurements.
    FrameAccounting accounting{outcome.expected_frames, outcome.measurements.size(), outcome.decode_skipped,
                               outcome.preprocess_skipped, outcome.infer_skipped, outcome.decode_failures,
                               outcome.mask_failures};
    const std::uint64_t completed = accounting.completed, expected = accounting.expected;
    // Checked first, so a run with no completed frame returns an error even when a fatal error
    // also occurred, and sends no warning events.
    if (completed == 0) return std::unexpected(ErrorReport("All frames failed \u2014 cannot produce report"));
    const std::optional<Error>& fatal = outcome.deferred_error;
    // A fatal error replaces the skipped-frames warning. The partial-decode, decoder and mask
    // warnings below are still sent.
    if (fatal) {
        VELMORA_ERROR(kTarget, "Pipeline terminated early due to fatal error")
            .field("completed", completed)
            .field("expected", expected)
            .field("error", fatal->display());
        events.error(fmt::format("Pipeline terminated early ({}/{} frames): {}", completed, expected, fatal->display()));
    } else if (outcome.skipped > 0) {
        VELMORA_WARN(kTarget, "Some frames were skipped (decode={} preprocess={} infer={})", outcome.decode_skipped,
                     outcome.preprocess_skipped, outcome.infer_skipped)
            .field("completed", completed)
            .field("expected", expected)
            .field("skipped", outcome.skipped)
            .field("decode_skipped", outcome.decode_skipped)
            .field("preprocess_skipped", outcome.preprocess_skipped)
            .field("infer_skipped", outcome.infer_skipped);
        events.warning(fmt::format("{} of {} frames skipped (decode={} preprocess={} infer={}) \u2014 see profiler.log "
                                   "for details",
                                   outcome.skipped, expected, outcome.decode_skipped, outcome.preprocess_skipped,
                                   outcome.infer_skipped));
    }
    if (const std::uint64_t partial = partial_decodes; partial > 0) {
        VELMORA_WARN(kTarget, "{} of {} frames were decoded partly: their image data ends early", partial, expected)
            .field("partial_decodes", partial);
        events.warning(fmt::format("{} of {} frames were decoded partly (image data ends early) \u2014 see "
                                   "profiler.log for details", partial, expected));
    }
    if (outcome.decode_failures > 0) {
        VELMORA_WARN(kTarget, "decode_proto failed on {} frame(s) \u2014 all affected frames report 0 detections",
                     outcome.decode_failures)
            .field("decoder_errors", outcome.decode_failures)
            .field("expected", expected);
        events.warning(fmt::format("{} of {} frames had decoder errors (0 detections) \u2014 see profiler.log for details",
                                   outcome.decode_failures, expected));
    }
    if (outcome.mask_failures > 0) {
        VELMORA_WARN(kTarget, "materialize_masks failed on {} frame(s) \u2014 all affected frames report empty masks",
                     outcome.mask_failures)
            .field("mask_materialize_errors", outcome.mask_failures)
            .field("expected", expected);
        events.warning(fmt::format("{} of {} frames had mask materialize errors (empty masks) \u2014 see profiler.log "
                                   "for details",
                                   outcome.mask_failures, expected));
    }
    // A run stopped on request leaves the frames it never read: they are not lost.
    if (!fatal && !stopped && completed + outcome.skipped < expected) {
        // Expected 100, completed 90 and skipped 6 give 4 lost.
        const std::uint64_t lost = expected - completed - outcome.skipped;
        VELMORA_WARN(kTarget, "Frame accounting mismatch \u2014 frames lost without error")
            .field("measurements", completed)
            .field("skipped", outcome.skipped)
            .field("expected", expected)
            .field("lost", lost);
        events.warning(fmt::format("{} frame(s) lost without error ({}/{} accounted) \u2014 see profiler.log for details",
                                   lost, completed + outcome.skipped, expected));
    }
    return accounting;
}

/// What the engine's profilers left after the run.
struct EngineReports {
    // The profile path returned by end_profiling; an empty string is treated as no profile.
    std::optional<std::string> ort_profile;
    std::optional<std::string> delegate_output;
    std::optional<trace::HailoProfile> hailo;
    // Kernel ticks from the Neutron delegate's destruction-time dump.
    std::vector<trace::NeutronKernelList> neutron_ticks;
};

// 29. The engine's profiler output. The HailoRT profiler needs the device to itself and the
// Neutron delegate writes its dump when destroyed, so either ends the engine here.
EngineReports collect_engine_reports(std::unique_ptr<inference::InferenceBackend>& engine, const SessionConfig& config,
                                     const std::vector<trace::NeutronStatRow>& neutron) {
    EngineReports reports;
    // The outcome may carry no engine, and then nothing is collected.
    if (!engine) return reports;
    reports.ort_profile = engine->end_profiling();
    if (reports.ort_profile && reports.ort_profile->empty()) reports.ort_profile.reset();  // profiling was not on
    if (reports.ort_profile) {
        std::printf("ORT profile: %s\n", reports.ort_profile->c_str());
        std::fflush(stdout);
    }
    // Stdout capture and the capture handle are taken before any reset below, since both need a
    // live engine.
    reports.delegate_output = engine->finish_stdout_capture();
    std::optional<inference::CaptureHandle> capture = engine->take_captured_output();
    // For HEF models the engine's own profiler report is discarded and the engine destroyed before
    // the HailoRT profiler runs over the model file.
    if (engine->info().metadata_source == inference::MetadataSource::Hef) {
        (void)engine->profiler_report();
        engine.reset();
        reports.hailo = collect_hailo(config.model_path);
    }
    // Destroying the engine makes the delegate write its dump. The handle was taken earlier, so
    // its path is still known afterwards.
    if (capture) {
        engine.reset();
        reports.neutron_ticks = read_neutron_capture(*capture, neutron);
    }
    return reports;
}

/// The start of each frame's Inference stage, for placing the ONNX Runtime profile.
std::vector<std::optional<std::uint64_t>> inference_starts(const std::vector<FrameMeasurement>& measurements) {
    // A frame without an Inference stage gets an empty entry, which keeps starts aligned by index
    // with measurements.
    std::vector<std::optional<std::uint64_t>> starts;
    starts.reserve(measurements.size());
    for (const auto& m : measurements) {
        std::optional<std::uint64_t> at;
        for (const auto& s : m.stages) {
            if (s.stage.kind == StageKind::Inference) {
                at = s.timestamp_ns;
                break;
            }
        }
        starts.push_back(at);
    }
    return starts;
}

// 30. The post-run timeline: system samples, queue figures, then the engine profiles.
void emit_post_run_timeline(const PipelineOutcome& outcome, const EngineReports& reports, const RunClock& clock,
                            std::uint64_t warmup) {
    // System samples and depth counters carry their own timestamps and are placed on time_base.
    trace::emit_system_samples(outcome.system_samples, clock.time_base);
    // Time since the run's start, clamped at 0. Queue stats, Neutron kernels and Hailo contexts
    // have no run timestamps, so they are placed at this point after the run.
    const std::uint64_t now_offset = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - clock.start).count()));
    trace::emit_queue_stats(queue_records(outcome.queue_stats), clock.time_base + now_offset);
    trace::emit_queue_depth_counters(queue_depths(outcome.queue_samples), clock.time_base);
    if (reports.ort_profile) {
        (void)trace::stream_ort_profile_to_trace(inference_starts(outcome.measurements), *reports.ort_profile, warmup,
                                                 clock.time_base);
    }
    for (const auto& list : reports.neutron_ticks) {
        for (const auto& k : list.kernels) {
            // For time base T, now_offset 5 s and a kernel start of 200 µs, the slice starts at T
            // + 5 s + 200 µs.
            const std::uint64_t at = clock.time_base + now_offset + k.start_ns;
            trace::emit_timeline_slice(k.name, "neutron." + k.name, at, at + k.duration_ns);
        }
    }
    if (reports.hailo) trace::emit_hailo_contexts(*reports.hailo, nullptr, clock.time_base + now_offset);
}

// 31. The complete event, then the run's result with the statistics over what completed.
RunResult complete_run(const SessionConfig& config, PipelineOutcome outcome, const FrameAccounting& accounting,
                       EngineReports reports, std::uint64_t warmup, std::uint32_t input_w, std::uint32_t input_h,
                       const fs::path& predictions_path, Events& events) {
    // The FPS figures are computed once and shared by the completion event and the report.
    const FpsStats fps = fps_stats(outcome.measurements);
    const fs::path trace_path = fs::path(config.output_dir) / "trace.pftrace";
    // fatal and decoder_present are copied before outcome moves into the report below.
    const std::optional<Error> fatal = outcome.deferred_error;
    const bool decoder_present = outcome.decoder_count > 0;
    // A fatal error has sent the "error" event, the run's result: no "complete" follows it.
    auto completion = build_run_completion(outcome.measurements, fps, outcome.skipped, accounting.expected, trace_path);
    // Sent only when completion exists, that is when at least one measurement was taken.
    if (completion && !fatal) events.emit(PipelineEvent{std::move(*completion)});

    RunResult result;
    FullPipelineReport full;
    full.accounting = accounting;
    full.end_to_end = frame_latency_stats(outcome.measurements);
    full.fps = fps;
    full.per_stage = per_stage_latency_stats(outcome.measurements);
    full.coverage = coverage_summary(outcome.measurements);
    full.system_samples = outcome.system_samples;
    full.model_input_width = input_w;
    full.model_input_height = input_h;
    full.warmup = warmup;
    full.conf_threshold = config.conf_threshold;
    full.iou_threshold = config.iou_threshold;
    full.ort_profile_path = std::move(reports.ort_profile);
    full.tflite_delegate_output = std::move(reports.delegate_output);
    full.outcome = std::move(outcome);
    result.report = std::move(full);
    result.trace_path = trace_path;
    std::error_code ec;
    // The predictions path is reported only with a decoder, no fatal error and an existing file.
    // exists with an error code returns false on failure, so a check error counts as a missing
    // file.
    if (decoder_present && !fatal && fs::exists(predictions_path, ec)) result.predictions_path = predictions_path;
    result.fatal_error = fatal;
    return result;
}

// Steps 13 to 31: the full pipeline over an images directory.
Result<RunResult> run_with_images(SessionConfig& config, std::unique_ptr<inference::InferenceBackend> engine,
                                  std::optional<decoder::Decoder> first_decoder, Events& events,
                                  std::vector<std::unique_ptr<PredictionSink>> extra_sinks, const LabelsCallback& labels,
                                  const std::shared_ptr<std::atomic<bool>>& cancel, std::uint32_t input_w,
                                  std::uint32_t input_h) {
    // 13-18. The images, the session's processor and buffers, and how frames reach the engine.
    auto folder = open_image_folder(config, cancel, events);
    if (!folder) return std::unexpected(std::move(folder).error());
    auto buffers = create_run_buffers(config, *engine, *folder, input_w, input_h);
    if (!buffers) return std::unexpected(std::move(buffers).error());
    announce_input_path(config, buffers->zero_copy.has_value(), events);

    // 19. Warm-up; the start instant comes first so the monitor covers it.
    RunClock clock{Clock::now(), 0};
    // The warm-up count is capped by the frame count: 5 images with warmup 10 give 5.
    const std::uint64_t warmup = std::min(folder->bounds.count, config.warmup);
    // Shared so the warm-up and the pipeline add to the same read-failure record.
    auto read_failures = std::make_shared<ReadFailures>();
    if (warmup > 0) {
        if (auto r = warm_up(*folder->source, *engine, *buffers, warmup, folder->bounds, input_w, input_h,
                             *read_failures, events);
            !r) {
            return std::unexpected(std::move(r).error());
        }
    }

    // 20-21. System monitor, the trace time base and the Neutron schedule.
    auto monitor = system::start_system_monitor(clock.start, std::chrono::milliseconds(100));
    clock.time_base = trace::realtime_offset_ns(clock.start);
    auto neutron = load_neutron_schedule(config, events);

    // 22-23. Labels, and the prediction sink (only with a decoder).
    const std::vector<std::string> class_labels = engine->info().labels;
    if (labels) labels(class_labels, mask_capability(first_decoder ? &*first_decoder : nullptr, engine->info().metadata));
    std::unique_ptr<PredictionSink> sink;
    const fs::path predictions_path = fs::path(config.output_dir) / "predictions.parquet";
    // Without a decoder no sink is created, and extra_sinks are dropped unused.
    if (first_decoder) {
        auto created = create_prediction_sink(predictions_path, class_labels, std::move(extra_sinks));
        if (!created) return std::unexpected(std::move(created).error());
        sink = std::move(*created);
    }

    // 24-25. Depths and decoders.
    events.setup(fmt::format("Profiling {} images...", folder->bounds.count));
    RunDepths depths = resolve_run_depths(config, *engine, std::move(first_decoder), events);

    // 26. The pipeline.
    const auto partial_decodes = folder->source->partial_decodes();
    auto ran = run_pipeline(pipeline_context(config, std::move(engine), std::move(*folder), std::move(*buffers),
                                             std::move(depths), std::move(sink), std::move(monitor), neutron, clock,
                                             std::move(read_failures), cancel, input_w, input_h, events));
    // An error from run_pipeline itself means the run never started; failures during the run come
    // back in the outcome instead.
    if (!ran) return std::unexpected(report(ran.error()).context("Pipeline validation failed"));
    PipelineOutcome& outcome = *ran;
    // The callback comes back through the outcome; if the outcome has none, events stay silent
    // from here on.
    events.restore(std::move(outcome.events));

    // 27-29. Frame accounting, the finalizing event and the engine's profiler output.
    const bool stopped = cancel && cancel->load(std::memory_order_relaxed);
    auto accounting = account_frames(outcome, partial_decodes ? partial_decodes->load() : 0, stopped, events);
    if (!accounting) return std::unexpected(std::move(accounting).error());
    events.emit(PipelineEvent{PipelineEvent::Finalizing{}});
    // May destroy outcome.engine. It runs before the timeline because the timeline needs its
    // reports.
    EngineReports reports = collect_engine_reports(outcome.engine, config, *neutron);

    // 30-31. The post-run timeline and the result.
    emit_post_run_timeline(outcome, reports, clock, warmup);
    return complete_run(config, std::move(outcome), *accounting, std::move(reports), warmup, input_w, input_h,
                        predictions_path, events);
}

// Steps 9 to 12: the engine alone, without images.
Result<RunResult> run_model_only(SessionConfig& config, std::unique_ptr<inference::InferenceBackend> engine,
                                 Events& events, const std::shared_ptr<std::atomic<bool>>& cancel) {
    // Model-only mode always sets a trace path but never a predictions path.
    const fs::path trace_path = fs::path(config.output_dir) / "trace.pftrace";
    events.setup("No images directory \u2014 model-only mode.");
    events.setup(fmt::format("Model: {} ({} inputs, {} outputs)", config.model_name, engine->num_inputs(),
                             engine->num_outputs()));
    for (std::size_t i = 0; i < engine->num_inputs(); ++i) {
        events.setup(fmt::format("  Input {}: {} {}", i, shape_debug(engine->input_shape(i)),
                                 dtype_name(engine->input_dtype(i))));
    }
    for (std::size_t i = 0; i < engine->num_outputs(); ++i) {
        events.setup(fmt::format("  Output {}: {} {}", i, shape_debug(engine->output_shape(i)),
                                 dtype_name(engine->output_dtype(i))));
    }
    if (config.layer_profile || engine->info().metadata_source == inference::MetadataSource::Tflite) {
        engine->enable_layer_profiling();
    }
    const auto neutron = trace::load_neutron_profile(
        config.neutron_statistics ? std::optional<fs::path>(*config.neutron_statistics) : std::nullopt,
        config.model_path);

    // 10.
    const auto start = Clock::now();
    auto monitor = system::start_system_monitor(start, std::chrono::milliseconds(500));
    // At least one slot, even when the engine reports none.
    const std::uint64_t slots = std::max<std::uint64_t>(1, engine->num_slots());
    PipelineTopology topology;
    topology.pipeline_slots = slots;
    // iterations of 0 is announced as one expected frame.
    topology.expected_frames = std::max<std::uint64_t>(1, config.iterations);
    events.emit(PipelineEvent{topology});
    const auto names_span = engine->phase_names();
    const std::vector<std::string> phase_names(names_span.begin(), names_span.end());

    // 11.
    std::vector<std::optional<std::string>> delegate_reports;
    std::vector<std::vector<inference::LayerTiming>> layer_timings;
    std::vector<std::chrono::nanoseconds> phase_totals(phase_names.size(), std::chrono::nanoseconds{0});
    std::vector<FrameMeasurement> measurements;
    std::vector<system::SystemSample> samples;
    std::unique_ptr<EventCallback> callback = events.release();
    // The collectors get the raw callback pointer while ownership stays in callback. It is
    // restored to events whether or not the run succeeded.
    InferenceOnlyCollectors collectors{delegate_reports, layer_timings, phase_totals, phase_names, callback.get(),
                                       measurements,     &monitor,      samples};
    auto ran = run_inference_only(*engine, config.iterations, config.warmup, start, cancel, collectors);
    events.restore(std::move(callback));
    // An inference failure does not return an error. It sends an error event and returns a result
    // with fatal_error set, whereas a run with no measurements is an error.
    if (!ran) {
        const std::string message = fmt::format("Inference failed: {}", ran.error().format_chain());
        events.error(message);
        RunResult result;
        result.report = ModelOnlyReport{};
        result.trace_path = trace_path;
        result.fatal_error = Error(ErrorKind::Inference, message);
        return result;
    }
    if (measurements.empty()) return std::unexpected(ErrorReport("Model-only run produced no measurements"));

    // 12.
    for (auto& s : drain_system_samples(monitor)) samples.push_back(std::move(s));
    events.emit(PipelineEvent{PipelineEvent::Finalizing{}});
    std::optional<std::string> ort_profile = engine->end_profiling();
    if (ort_profile && ort_profile->empty()) ort_profile.reset();  // profiling was not on
    std::error_code ec;
    fs::create_directories(config.output_dir, ec);  // failure ignored: the trace layers report their own
    const std::uint64_t time_base = trace::realtime_offset_ns(start);
    const auto kind = trace_engine_kind(engine->info().metadata_source);
    // Layer timings are kept only for iterations that had some; they pair up when every one did.
    const bool layers_per_iteration = layer_timings.size() == measurements.size();
    for (std::size_t i = 0; i < measurements.size(); ++i) {
        const auto& m = measurements[i];
        trace::RoundtripMeasurement rt;
        for (const auto& st : m.stages) {
            if (st.stage.kind == StageKind::Inference) {
                rt.inference_timestamp_ns = st.timestamp_ns;
                break;
            }
        }
        // Phase names and durations are copied into the trace's own timing type only when the
        // frame recorded them.
        if (m.inference_phases) rt.inference_phases = trace::InferencePhaseTimings{m.inference_phases->names,
                                                                                   m.inference_phases->durations_us};
        const std::span<const inference::LayerTiming> layers =
            layers_per_iteration ? std::span<const inference::LayerTiming>(layer_timings[i])
                                 : std::span<const inference::LayerTiming>();
        std::optional<std::string_view> capture;
        // Delegate output is matched to iterations by index, where one exists for that index.
        if (i < delegate_reports.size() && delegate_reports[i]) capture = *delegate_reports[i];
        trace::emit_inference_roundtrips(rt, layers, kind, capture, neutron, time_base);
    }
    trace::emit_system_samples(samples, time_base);
    if (ort_profile) {
        std::vector<std::optional<std::uint64_t>> starts;
        starts.reserve(measurements.size());
        for (const auto& m : measurements) {
            std::optional<std::uint64_t> at;
            // Here each ORT profile entry is anchored at the frame's first stage, not at its
            // Inference stage as in run_with_images.
            if (!m.stages.empty()) at = m.stages.front().timestamp_ns;
            starts.push_back(at);
        }
        (void)trace::stream_ort_profile_to_trace(starts, *ort_profile, config.warmup, time_base);
    }
    const FpsStats fps = fps_stats(measurements);
    auto completion = build_run_completion(measurements, fps, 0, measurements.size(), trace_path);
    if (completion) {
        events.setup(fmt::format("\nInference-only ({} slots, {} iters): mean {:.2f}ms, {:.1f} FPS", slots,
                                 config.iterations, completion->mean_ms, fps.mean));
    }
    // Phase totals are averaged per configured iteration, not per measurement, and the roundtrip
    // phase is left out of the list.
    const double iterations = static_cast<double>(std::max<std::uint64_t>(1, config.iterations));
    for (std::size_t i = 0; i < phase_names.size() && i < phase_totals.size(); ++i) {
        if (phase_names[i] == "roundtrip") continue;
        const double ms = std::chrono::duration<double, std::milli>(phase_totals[i]).count() / iterations;
        events.setup(fmt::format("  {}: {:.2f}ms", phase_names[i], ms));
    }
    // The complete event comes after the summary lines, so callers see the summary first.
    if (completion) events.emit(PipelineEvent{std::move(*completion)});
    RunResult result;
    result.report = ModelOnlyReport{};
    result.trace_path = trace_path;
    return result;
}

}  // namespace

namespace detail {

// Falls back to overlap 0.2 and per-tile score 0.05 when metadata is absent, is not valid JSON, or
// has no validation object. parse with exceptions off returns a discarded value instead of
// throwing.
std::pair<float, float> sahi_settings(const std::optional<std::string>& metadata) {
    constexpr float kOverlap = 0.2f, kScore = 0.05f;
    if (!metadata) return {kOverlap, kScore};
    const auto doc = nlohmann::json::parse(*metadata, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("validation") || !doc["validation"].is_object()) {
        return {kOverlap, kScore};
    }
    const auto& v = doc["validation"];
    // read returns the fallback when the key is missing or not a number, so the optional it
    // returns is always filled.
    const auto read = [&](const char* key, float fallback) -> std::optional<float> {
        if (!v.contains(key) || !v[key].is_number()) return fallback;
        return static_cast<float>(v[key].get<double>());
    };
    float overlap = *read("tiled_overlap", kOverlap);
    // overlap must lie in [0, 1), so 1.0 falls back to 0.2. score below allows 1.0 inclusive.
    if (!std::isfinite(overlap) || overlap < 0.0f || overlap >= 1.0f) {
        VELMORA_WARN(kTarget, "SAHI: model's validation.tiled_overlap is out of range [0.0, 1.0) or non-finite, "
                              "falling back to the default")
            .field("tiled_overlap", static_cast<double>(overlap))
            .field("fallback", static_cast<double>(kOverlap));
        overlap = kOverlap;
    }
    float score = *read("tiled_score", kScore);
    if (!std::isfinite(score) || score < 0.0f || score > 1.0f) {
        VELMORA_WARN(kTarget, "SAHI: model's validation.tiled_score is out of range [0.0, 1.0] or non-finite, "
                              "falling back to the default")
            .field("tiled_score", static_cast<double>(score))
            .field("fallback", static_cast<double>(kScore));
        score = kScore;
    }
    return {overlap, score};
}

}  // namespace detail

// The default engine factory; it passes the config fields to create_backend unchanged.
Result<std::unique_ptr<inference::InferenceBackend>> create_session_engine(const SessionConfig& config) {
    return inference::create_backend(config.model_path, config.delegate, config.provider, config.inference_depth,
                                     config.batch_size, config.layer_profile);
}

Result<RunResult> build_session(SessionConfig config, std::unique_ptr<EventCallback> callback,
                                std::vector<std::unique_ptr<PredictionSink>> extra_sinks, LabelsCallback labels,
                                std::shared_ptr<std::atomic<bool>> cancel, const EngineFactory& make_engine) {
    Events events(std::move(callback));
    // 1. Engine.
    auto created = make_engine(config);
    if (!created) {
        VELMORA_ERROR(kTarget, "Engine creation failed").field("error", created.error().format_chain());
        return std::unexpected(std::move(created).error().context("Failed to load model"));
    }
    std::unique_ptr<inference::InferenceBackend> engine = std::move(*created);
    const inference::BackendInfo& info = engine->info();
    // 2.
    if (config.layer_profile || info.metadata_source == inference::MetadataSource::Tflite) engine->enable_layer_profiling();

    // 3. Tiled inference settings from the model.
    if (config.sahi) {
        // config is a by-value copy, so the overlap and threshold changes stay within this
        // session.
        const auto [overlap, score] = detail::sahi_settings(info.metadata);
        config.sahi_overlap = overlap;
        // The model's per-tile score replaces the confidence threshold only when the threshold is
        // 0.001 to within one float epsilon (1.1920929e-7); any other configured value is kept.
        if (std::fabs(config.conf_threshold - 0.001f) <= 1.1920929e-7f) config.conf_threshold = score;
        events.setup(fmt::format("SAHI tiled inference: overlap={:.3f}, per-tile conf={:.4f}", config.sahi_overlap,
                                 config.conf_threshold));
    }

    // 4, 5. Decoder and its masks.
    std::optional<decoder::Decoder> first_decoder;
    // A decoder build failure does not stop the session. A timing-only report goes to stderr and
    // the run continues without predictions.
    if (auto built = build_model_decoder(*engine, config)) {
        first_decoder = std::move(*built);
    } else {
        const std::string text = timing_only_report(built.error(), info.metadata_source);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    const MaskCapability capability = mask_capability(first_decoder ? &*first_decoder : nullptr, info.metadata);
    // A model whose metadata declares segmentation but whose decoder gives no masks gets an error
    // log and a warning event, not a failure.
    if (first_decoder && capability == MaskCapability::NoMasks && model_declares_segmentation(info.metadata)) {
        VELMORA_ERROR(kTarget, "{}", segmentation_unavailable_message());
        events.warning(std::string(segmentation_unavailable_message()) + " \u2014 see profiler.log for details");
    }

    // 6. Tiled inference needs a detection decoder.
    if (config.sahi && !first_decoder) {
        return std::unexpected(ErrorReport(
            "--sahi (SAHI tiled inference) requires a working decoder; this model fell back to timing-only mode (no "
            "embedded decoder config / decode build failed). Re-run without --sahi, or use a model with a valid "
            "detection decoder."));
    }
    if (config.sahi && capability == MaskCapability::Masks) {
        return std::unexpected(ErrorReport(
            "--sahi (SAHI tiled inference) supports detection models only; this model's decoder produces masks "
            "(segmentation). Re-run without --sahi for segmentation models."));
    }

    // 7. Model input size (NHWC, or NCHW when dimension 1 is 3).
    const auto shape = engine->input_shape(0);
    if (shape.size() != 4) return std::unexpected(ErrorReport("Expected 4D input shape, got " + shape_debug(shape)));
    // Dimension 1 equal to 3 is read as channels-first: {1,3,640,480} gives height 640 and width
    // 480, and {1,640,480,3} gives the same.
    const bool nchw = shape[1] == 3;
    const auto input_h = static_cast<std::uint32_t>(nchw ? shape[2] : shape[1]);
    const auto input_w = static_cast<std::uint32_t>(nchw ? shape[3] : shape[2]);

    // 8.
    if (!config.images_dir) return run_model_only(config, std::move(engine), events, cancel);
    return run_with_images(config, std::move(engine), std::move(first_decoder), events, std::move(extra_sinks), labels,
                           cancel, input_w, input_h);
}

// Passes only config and callbacks; build_session gets no extra sinks, labels callback, cancel
// flag or engine factory from here, and the model and images paths are not checked first.
std::expected<RunResult, PipelineError> start_session(SessionConfig config,
                                                      std::vector<std::unique_ptr<EventCallback>> callbacks) {
    // All callbacks are merged into one EventFanOut, so Events holds a single callback.
    auto r = build_session(std::move(config), std::make_unique<EventFanOut>(std::move(callbacks)));
    // General reports are converted to the pipeline error type at this boundary.
    if (!r) return std::unexpected(Error::from_general(std::move(r).error()));
    return std::move(*r);
}

std::expected<RunResult, PipelineError> start_session(SessionConfig config,
                                                      std::vector<std::unique_ptr<EventCallback>> callbacks,
                                                      std::vector<std::unique_ptr<PredictionSink>> extra_sinks,
                                                      LabelsCallback labels, std::shared_ptr<std::atomic<bool>> cancel) {
    // Checks the model file and images directory before anything is built. With an error code,
    // exists and is_directory return false on failure, so a failed check counts as not found.
    std::error_code ec;
    if (!fs::exists(config.model_path, ec)) {
        return std::unexpected(Error(ErrorKind::InvalidConfig, "Model not found: " + config.model_path));
    }
    if (config.images_dir && !fs::is_directory(*config.images_dir, ec)) {
        return std::unexpected(Error(ErrorKind::InvalidConfig, "Images directory not found: " + *config.images_dir));
    }
    auto r = build_session(std::move(config), std::make_unique<EventFanOut>(std::move(callbacks)),
                           std::move(extra_sinks), std::move(labels), std::move(cancel));
    if (!r) return std::unexpected(Error::from_general(std::move(r).error()));
    return std::move(*r);
}

}  // namespace velmora::vision_pipeline

#include "velmora/vision-pipeline/orchestrator/pipeline.hpp"

#include <fmt/format.h>

#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/inference/engine_tensors.hpp"
#include "velmora/vision-pipeline/orchestrator/accounting.hpp"
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"
#include "velmora/vision-pipeline/orchestrator/pool_sizes.hpp"
#include "velmora/vision-pipeline/orchestrator/stages.hpp"
#include "velmora/vision-pipeline/orchestrator/topology.hpp"

namespace velmora::vision_pipeline {
namespace {

constexpr std::string_view kTarget = "velmora_vision_pipeline::orchestrator";
constexpr std::size_t kPreprocessStack = 8 * 1024 * 1024;

using Engine = std::unique_ptr<inference::InferenceBackend>;
using Readers = std::vector<std::unique_ptr<FrameReader>>;
using Processors = std::vector<std::shared_ptr<LockedProcessor>>;
using Status = std::expected<void, Error>;

std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error(kind, std::move(message)));
}

/// `context` over a cause given as its own message.
std::unexpected<Error> fail_over(ErrorKind kind, std::string context, ErrorReport cause) {
    return std::unexpected(Error::wrap(kind, std::move(cause).context(std::move(context))));
}

std::unexpected<Error> fail_over(ErrorKind kind, std::string context, const Error& cause) {
    return fail_over(kind, std::move(context), cause.to_general());
}

template <class E>
ErrorReport report_of(const E& e) {
    return ErrorReport(std::string(e.display()));
}

/// A thread body over move-only inputs: `std::function` needs a copyable callable, so the inputs
/// live behind a shared handle and are moved out once, on the thread.
template <class In, class F>
auto boxed(In inputs, F body) {
    auto box = std::make_shared<In>(std::move(inputs));
    return [box, body]() mutable { body(std::move(*box)); };
}

std::shared_ptr<LockedProcessor> locked(image::ImageProcessor processor) {
    auto out = std::make_shared<LockedProcessor>();
    out->processor = std::make_unique<image::ImageProcessor>(std::move(processor));
    return out;
}

/// Both ends of one channel, as the run thread holds them while it wires the stages.
template <class T>
struct Channel {
    Sender<T> tx;
    Receiver<T> rx;
};

template <class T>
Channel<T> bounded(std::uint64_t capacity) {
    auto [tx, rx] = bounded_channel<T>(capacity);
    return {std::move(tx), std::move(rx)};
}

template <class T>
Channel<T> unbounded() {
    auto [tx, rx] = unbounded_channel<T>();
    return {std::move(tx), std::move(rx)};
}

/// The stage threads, and the slots each one reports into; read after the joins.
struct StageThreads {
    std::vector<NamedThread> image_load, preprocess, decoder, masks;
    std::optional<NamedThread> inference, logger;
    std::vector<std::shared_ptr<std::uint64_t>> preprocess_sent, decoder_sent, mask_sent;
    std::shared_ptr<InferenceOutcome> inference_result = std::make_shared<InferenceOutcome>();
    std::shared_ptr<LoggerOutcome> logger_result = std::make_shared<LoggerOutcome>();
};

/// Everything the stages share: the channels (the three pools among them), their gauges, the
/// counters and the abandoned-parents set. The run thread holds one end of each channel only until
/// the stages that use it hold their own, then closes it, so that the end of the images cascades
/// from Image Load to the Logger.
struct StageLinks {
    Channel<tensor::TensorDyn> src;  // the decode source pool
    Channel<DestinationSet> dst;
    Channel<OutputBufferSet> out;
    Channel<CapturedFrame> decoded;
    Channel<PreprocessedItem> pre;
    Channel<RawOutputItem> raw;
    Channel<DecodedItem> dec;
    Channel<FrameRecord> fin;
    Channel<FrameMeasurement> meas;
    Channel<Engine> engine;
    std::shared_ptr<ChannelGauge> g_decoded, g_pre, g_raw, g_dec, g_src, g_dst;
    Counter decode_skipped, preprocess_skipped, infer_skipped, decode_failures, mask_failures, tile_parents_failed,
        non_finite_candidates;
    std::shared_ptr<AbandonedParents> abandoned;
    std::shared_ptr<ReadFailures> read_failures;

    /// The sampler's and the outcome's order.
    std::vector<std::shared_ptr<ChannelGauge>> gauges() const { return {g_decoded, g_pre, g_raw, g_dec, g_src, g_dst}; }
};

Status check_context(const PipelineContext& ctx) {
    if (!ctx.engine) return fail(ErrorKind::InvalidConfig, "run_pipeline needs an engine");
    if (!ctx.source) return fail(ErrorKind::InvalidConfig, "run_pipeline needs a frame source");
    if (!ctx.processor) return fail(ErrorKind::InvalidConfig, "run_pipeline needs an image processor");
    return {};
}

// ---- Set-up: topology, processors, readers ----

/// The depths against the engine, sent as the config event and the `pipeline.config` record.
ResolvedTopology announce_topology(const PipelineContext& ctx, const inference::InferenceBackend& engine) {
    TopologyRequest request;
    request.capture_depth = ctx.capture_depth;
    request.preprocess_depth = ctx.preprocess_depth;
    request.mask_depth = ctx.mask_depth;
    request.decoder_count = ctx.decoders.size();
    request.decoder_present = ctx.decoder_present;
    request.tiling = ctx.tiling.has_value();
    request.zero_copy_input = ctx.zero_copy_input;
    ResolvedTopology topo = resolve_topology(request, engine);
    if (ctx.events) ctx.events->emit(PipelineEvent{topo.event_record(ctx.expected_frames)});
    trace::emit_pipeline_config(ctx.trace_time_base, topo.capture_depth, topo.preprocess_depth, topo.pipeline_slots,
                                topo.inflight_cap, topo.postprocess_depth, ctx.decoders.size(), topo.mask_depth,
                                ctx.dataset_id ? std::optional<std::string_view>(*ctx.dataset_id) : std::nullopt,
                                topo.timing_basis, topo.host_cores);
    return topo;
}

/// Index 0 chooses its compute back-end; the others run on the CPU.
std::expected<Processors, Error> create_mask_processors(std::uint64_t mask_depth) {
    Processors out;
    for (std::uint64_t i = 0; i < mask_depth; ++i) {
        image::ImageProcessorConfig config;
        if (i > 0) config.backend = image::ComputeBackend::Cpu;
        auto p = image::ImageProcessor::create(config);
        if (!p) {
            return fail_over(ErrorKind::Internal,
                             i == 0 ? std::string("Failed to create Materialize Masks ImageProcessor")
                                    : fmt::format("Failed to create Materialize Masks ImageProcessor {}", i),
                             report_of(p.error()));
        }
        out.push_back(locked(std::move(*p)));
    }
    return out;
}

/// The session's processor first; the others on the CPU unless the input is zero-copy.
std::expected<Processors, Error> create_preprocess_processors(std::unique_ptr<image::ImageProcessor> session,
                                                              std::uint64_t preprocess_depth, bool zero_copy_input) {
    Processors out;
    auto first = std::make_shared<LockedProcessor>();
    first->processor = std::move(session);
    out.push_back(std::move(first));
    for (std::uint64_t i = 1; i < preprocess_depth; ++i) {
        image::ImageProcessorConfig config;
        if (!zero_copy_input) config.backend = image::ComputeBackend::Cpu;
        auto p = image::ImageProcessor::create(config);
        if (!p) {
            return fail_over(ErrorKind::Preprocess,
                             zero_copy_input ? fmt::format("Failed to create Pre-processing ImageProcessor {}", i)
                                             : fmt::format("Failed to create CPU Pre-processing ImageProcessor {}", i),
                             report_of(p.error()));
        }
        out.push_back(locked(std::move(*p)));
    }
    return out;
}

std::expected<Readers, Error> create_readers(FrameSource& source, std::uint64_t capture_depth) {
    auto readers = source.create_readers(capture_depth);
    if (!readers) return fail_over(ErrorKind::Source, "Frame source failed to create readers", readers.error());
    if (readers->empty()) return fail(ErrorKind::Source, "Frame source returned no readers");
    return std::move(*readers);
}

// ---- The buffer pools ----

/// Fills `t` from the next picture the first reader can read, skipping (and reporting) those it
/// cannot and rewinding once at the end of the images. False when a whole pass found no readable
/// picture (`t` keeps its contents; one WARN when pictures failed). `frames`, the source's count,
/// bounds the reads of a source whose reader never ends.
bool warm_fill(FrameSource& source, FrameReader& reader, tensor::TensorDyn& t, ReadFailures& failures,
               std::uint64_t frames) {
    std::optional<std::string> last_error;
    bool rewound = false;
    for (std::uint64_t reads = 0; reads < 2 * frames + 2; ++reads) {
        auto got = reader.read(t);
        if (!got) {
            failures.report(got.error());
            last_error = got.error().display();
            continue;
        }
        if (got->has_value()) return true;
        if (rewound) break;
        (void)source.rewind();
        rewound = true;
    }
    if (last_error) {
        VELMORA_WARN(kTarget, "Tensor warm-fill decode failed; padding will be uninitialized").field("error", *last_error);
    }
    return false;
}

/// The decode source pool, each tensor warm-filled with a real image so that the padding a smaller
/// image leaves is never uninitialized memory; the source is rewound around the fill.
std::expected<Channel<tensor::TensorDyn>, Error> fill_decode_source_pool(const PipelineContext& ctx,
                                                                          const ResolvedTopology& topo,
                                                                          FrameReader& first, ReadFailures& failures) {
    auto shape = decode_source_shape(ctx.max_w, ctx.max_h);
    if (!shape) return std::unexpected(shape.error());
    auto pool_n = decode_source_pool_size(topo.capture_depth, ctx.depth, topo.preprocess_depth);
    if (!pool_n) return std::unexpected(pool_n.error());
    auto pool = bounded<tensor::TensorDyn>(*pool_n);
    const bool rewindable = ctx.source->is_rewindable();
    bool fill = rewindable;  // until a whole pass over the images found none readable
    if (rewindable) {
        if (auto r = ctx.source->rewind(); !r) {
            return fail_over(ErrorKind::Source, "Frame source failed to rewind before pool warm-fill", r.error());
        }
    } else {
        VELMORA_WARN(kTarget, "Source is not rewindable; pool warm-fill skipped (padding uninitialized)");
    }
    for (std::uint64_t i = 0; i < *pool_n; ++i) {
        auto t = ctx.processor->create_image(shape->width, shape->height, tensor::PixelFormat::Grey,
                                             tensor::ElementType::U8, std::nullopt, tensor::CpuAccess::ReadWrite);
        if (!t) {
            return fail_over(ErrorKind::Source, "Failed to create decode source tensor",
                             report_of(t.error()).context("Failed to create DMA-BUF decode source pool"));
        }
        if (fill) fill = warm_fill(*ctx.source, first, *t, failures, ctx.expected_frames);
        if (!pool.tx.send(std::move(*t))) return fail(ErrorKind::Internal, "channel has room for initial tensors");
    }
    if (rewindable) {
        if (auto r = ctx.source->rewind(); !r) {
            return fail_over(ErrorKind::Source, "Frame source failed to rewind after pool warm-fill", r.error());
        }
    }
    return pool;
}

std::uint64_t destination_set_count(const PipelineContext& ctx, const ResolvedTopology& topo,
                                    inference::InferenceBackend& engine) {
    if (topo.output_zero_copy && engine.requires_output_binding()) {
        return std::max<std::uint64_t>({1, engine.output_buffer_sets(), engine.num_slots()});
    }
    if (ctx.zero_copy_input || topo.output_zero_copy) {
        return std::max<std::uint64_t>({1, engine.preferred_buffer_sets(), engine.num_slots()});
    }
    return std::max<std::uint64_t>({1, topo.batch, ctx.depth});
}

/// The engine input of set `i` (> 0, or 0 without a slot-0 input): the slot's zero-copy import, or
/// a host staging tensor.
std::expected<tensor::TensorDyn, Error> destination_input(const PipelineContext& ctx, const ResolvedTopology& topo,
                                                          inference::InferenceBackend& engine, std::uint64_t i) {
    if (ctx.zero_copy_input) {
        auto imported = engine.zero_copy_input_for_slot(i, *ctx.processor, static_cast<std::uint32_t>(ctx.input_width),
                                                        static_cast<std::uint32_t>(ctx.input_height));
        if (!imported) {
            return fail_over(ErrorKind::EngineInit, fmt::format("Failed to import input DMA-BUF for slot {}", i),
                             imported.error());
        }
        if (!imported->has_value()) {
            return fail(ErrorKind::EngineInit,
                        fmt::format("Engine reports DMA-BUF zero-copy but slot {} input import returned None", i));
        }
        return std::move(**imported);
    }
    auto t = ctx.processor->create_image(ctx.input_width, ctx.input_height, topo.input_pixel_format, topo.input_dtype,
                                         tensor::TensorMemory::Mem, tensor::CpuAccess::ReadWrite);
    if (!t) {
        return fail_over(ErrorKind::Preprocess, "Failed to allocate additional preprocess staging tensor",
                         report_of(t.error()));
    }
    return std::move(*t);
}

/// One `DestinationSet` per engine buffer set: its input tensor and, with zero-copy outputs, the
/// slot's output views.
std::expected<Channel<DestinationSet>, Error> fill_destination_sets(PipelineContext& ctx, const ResolvedTopology& topo,
                                                                    inference::InferenceBackend& engine) {
    const std::uint64_t count = destination_set_count(ctx, topo, engine);
    auto pool = bounded<DestinationSet>(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        DestinationSet set;
        set.buffer_index = i;
        if (i == 0 && ctx.slot0_input) {
            set.input = std::move(ctx.slot0_input);
        } else {
            auto input = destination_input(ctx, topo, engine, i);
            if (!input) return std::unexpected(std::move(input).error());
            set.input = std::move(*input);
        }
        if (topo.output_zero_copy) {
            auto views = engine.export_output_views(i);
            if (!views) {
                return fail_over(ErrorKind::EngineInit, fmt::format("Failed to export output DMA-BUF views for slot {}", i),
                                 views.error());
            }
            set.output_views = std::move(*views);
        }
        if (!pool.tx.send(std::move(set))) return fail(ErrorKind::Internal, "channel has room for initial dst tensors");
    }
    return pool;
}

/// The host output sets the Inference stage copies into; empty with zero-copy outputs, whose
/// views travel in the destination sets instead.
std::expected<Channel<OutputBufferSet>, Error> fill_output_sets(PipelineContext& ctx, const ResolvedTopology& topo,
                                                                inference::InferenceBackend& engine,
                                                                std::uint64_t count) {
    auto pool = bounded<OutputBufferSet>(count);
    if (topo.output_zero_copy) return pool;
    for (std::uint64_t i = 0; i < count; ++i) {
        OutputBufferSet set;
        if (i == 0 && ctx.first_output_set) {
            set = std::move(*ctx.first_output_set);
        } else {
            auto made = inference::allocate_output_tensors(engine);
            if (!made) return fail_over(ErrorKind::EngineInit, "Failed to allocate output buffer set", made.error());
            set = std::move(*made);
        }
        if (!pool.tx.send(std::move(set))) return fail(ErrorKind::Internal, "channel has room for initial buffer sets");
    }
    return pool;
}

// ---- The frame channels ----

/// The frame channels beside the filled pools, a gauge per named channel and the shared counters.
StageLinks link_stages(Channel<tensor::TensorDyn> src, Channel<DestinationSet> dst, Channel<OutputBufferSet> out,
                       const FrameChannelCapacities& caps, bool tiling, std::shared_ptr<ReadFailures> read_failures) {
    StageLinks links;
    links.src = std::move(src);
    links.dst = std::move(dst);
    links.out = std::move(out);
    links.decoded = bounded<CapturedFrame>(caps.decoded);
    links.pre = bounded<PreprocessedItem>(caps.preprocessed);
    links.raw = bounded<RawOutputItem>(caps.raw_output);
    links.dec = bounded<DecodedItem>(caps.decoded_output);
    links.fin = unbounded<FrameRecord>();
    links.meas = unbounded<FrameMeasurement>();
    links.engine = bounded<Engine>(1);
    auto gauge = [](const char* name, auto& channel) {
        return std::make_shared<ChannelGauge>(name, gauge_capacity(channel.tx.capacity()));
    };
    links.g_decoded = gauge("decoded", links.decoded);
    links.g_pre = gauge("preprocessed", links.pre);
    links.g_raw = gauge("raw_output", links.raw);
    links.g_dec = gauge("decoded_output", links.dec);
    links.g_src = gauge("src_return", links.src);
    links.g_dst = gauge("dst_return", links.dst);
    auto counter = [] { return std::make_shared<std::atomic<std::uint64_t>>(0); };
    links.decode_skipped = counter();
    links.preprocess_skipped = counter();
    links.infer_skipped = counter();
    links.decode_failures = counter();
    links.mask_failures = counter();
    links.tile_parents_failed = counter();
    links.non_finite_candidates = counter();
    if (tiling) links.abandoned = std::make_shared<AbandonedParents>();
    links.read_failures = std::move(read_failures);
    return links;
}

// ---- The stage threads, in spawn order; each closes the ends the run thread no longer needs ----

/// One Image Load thread per reader.
Status spawn_image_load(StageThreads& threads, StageLinks& links, Readers& readers,
                        std::chrono::steady_clock::time_point start) {
    for (std::size_t i = 0; i < readers.size(); ++i) {
        CaptureWorkerInputs inputs{std::move(readers[i]), links.src.rx, links.decoded.tx, links.decode_skipped,
                                   links.g_decoded,       links.g_src,  start,            links.read_failures};
        auto t = NamedThread::spawn(fmt::format("Image Load {}", i), 0,
                                    boxed(std::move(inputs), [](CaptureWorkerInputs in) { run_capture_worker(std::move(in)); }));
        if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Image Load thread", t.error());
        threads.image_load.push_back(std::move(*t));
    }
    readers.clear();
    links.decoded.tx.close();
    links.src.rx.close();
    return {};
}

std::shared_ptr<PreprocessSettings> preprocess_settings(const PipelineContext& ctx, const ResolvedTopology& topo,
                                                        const StageLinks& links) {
    auto settings = std::make_shared<PreprocessSettings>();
    settings->tiling = ctx.tiling;
    settings->input_width = ctx.input_width;
    settings->input_height = ctx.input_height;
    settings->batch = topo.batch;
    settings->batch_input_elements = topo.batch_input_elements;
    settings->abandoned = links.abandoned;
    settings->decoder_present = ctx.decoder_present;
    return settings;
}

/// One Pre-processing thread per processor; on the CPU staging path each converts through its own
/// u8 scratch image.
Status spawn_preprocess(StageThreads& threads, StageLinks& links, const PipelineContext& ctx,
                        const ResolvedTopology& topo, const Processors& processors) {
    auto settings = preprocess_settings(ctx, topo, links);
    for (std::uint64_t i = 0; i < topo.preprocess_depth; ++i) {
        std::optional<tensor::TensorDyn> scratch;
        if (!ctx.zero_copy_input) {
            // Written by the conversion (which maps its destination read-write) and read by the
            // normalisation into the engine input.
            std::lock_guard lock(processors[i]->mutex);
            auto s = processors[i]->processor->create_image(ctx.input_width, ctx.input_height, topo.input_pixel_format,
                                                            tensor::ElementType::U8, tensor::TensorMemory::Mem,
                                                            tensor::CpuAccess::ReadWrite);
            if (!s) return fail_over(ErrorKind::Preprocess, "Failed to create preprocess convert scratch", report_of(s.error()));
            scratch = std::move(*s);
        }
        PreprocessWorkerInputs inputs{links.decoded.rx, links.g_decoded, links.src.tx, links.g_src,
                                      links.dst.rx,     links.dst.tx,    links.g_dst,  links.pre.tx,
                                      links.g_pre,      processors[i],   std::move(scratch), settings,
                                      links.preprocess_skipped,          topo.output_zero_copy};
        auto sent = std::make_shared<std::uint64_t>(0);
        threads.preprocess_sent.push_back(sent);
        auto t = NamedThread::spawn(fmt::format("Pre-processing {}", i), kPreprocessStack,
                                    boxed(std::move(inputs), [sent](PreprocessWorkerInputs in) {
                                        *sent = run_preprocess_worker(std::move(in));
                                    }));
        if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Pre-processing thread", t.error());
        threads.preprocess.push_back(std::move(*t));
    }
    links.decoded.rx.close();
    links.pre.tx.close();
    links.src.tx.close();
    links.dst.rx.close();
    return {};
}

/// The Inference thread takes the engine and hands it back on `engine` when it ends.
Status spawn_inference(StageThreads& threads, StageLinks& links, PipelineContext& ctx, const ResolvedTopology& topo) {
    InferenceStageInputs inputs{std::move(ctx.engine), links.pre.rx,       links.g_pre,         links.raw.tx,
                                links.g_raw,           links.dst.tx,       links.g_dst,         links.out.rx,
                                links.out.tx,          links.engine.tx,    links.infer_skipped, ctx.neutron_profile,
                                ctx.trace_time_base,   links.abandoned,    ctx.zero_copy_input,
                                topo.output_zero_copy, ctx.engine_kind};
    auto t = NamedThread::spawn("Inference", 0,
                                boxed(std::move(inputs), [result = threads.inference_result](InferenceStageInputs in) {
                                    *result = inference_thread_main(std::move(in));
                                }));
    if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Inference thread", t.error());
    threads.inference = std::move(*t);
    links.pre.rx.close();
    links.raw.tx.close();
    links.out.rx.close();
    links.engine.tx.close();
    return {};
}

/// One Model Decoder thread per decoder, or one pass-through thread for a model without one.
Status spawn_decoders(StageThreads& threads, StageLinks& links, std::vector<decoder::Decoder>& decoders,
                      const ResolvedTopology& topo) {
    auto inputs = [&](std::optional<decoder::Decoder> d) {
        return DecoderWorkerInputs{std::move(d),  links.raw.rx,          links.g_raw,     links.dec.tx,
                                   links.g_dec,   links.dst.tx,          links.g_dst,     links.out.tx,
                                   links.decode_failures, links.abandoned, links.tile_parents_failed, topo.batch,
                                   links.non_finite_candidates};
    };
    auto spawn = [&](std::string name, std::optional<decoder::Decoder> d, const char* failure) -> Status {
        auto sent = std::make_shared<std::uint64_t>(0);
        threads.decoder_sent.push_back(sent);
        const bool passthrough = !d.has_value();
        auto t = NamedThread::spawn(std::move(name), 0,
                                    boxed(inputs(std::move(d)), [sent, passthrough](DecoderWorkerInputs in) {
                                        *sent = passthrough ? run_decoder_passthrough(std::move(in))
                                                            : run_decoder_worker(std::move(in));
                                    }));
        if (!t) return fail_over(ErrorKind::Internal, failure, t.error());
        threads.decoder.push_back(std::move(*t));
        return {};
    };
    if (decoders.empty()) {
        if (auto r = spawn("Model Decoder", std::nullopt, "Failed to spawn Model Decoder passthrough thread"); !r) return r;
    }
    for (std::size_t i = 0; i < decoders.size(); ++i) {
        if (auto r = spawn(fmt::format("Model Decoder {}", i), std::move(decoders[i]), "Failed to spawn Model Decoder thread");
            !r) {
            return r;
        }
    }
    decoders.clear();
    links.raw.rx.close();
    links.dec.tx.close();
    links.out.tx.close();
    links.dst.tx.close();
    return {};
}

/// The Materialize Masks threads, one per mask processor; a single one carries the plain name.
Status spawn_masks(StageThreads& threads, StageLinks& links, const PipelineContext& ctx, const ResolvedTopology& topo,
                   Processors& processors) {
    for (std::uint64_t i = 0; i < topo.mask_depth; ++i) {
        MaskWorkerInputs inputs{processors[i],       links.dec.rx,        links.g_dec,         links.fin.tx,
                                links.meas.tx,       ctx.start,           ctx.trace_time_base, links.mask_failures,
                                links.abandoned,     ctx.mask_stage_switch, nullptr};
        if (ctx.tiling && ctx.tile_merge) inputs.tile_merge = ctx.tile_merge(links.abandoned);
        auto sent = std::make_shared<std::uint64_t>(0);
        threads.mask_sent.push_back(sent);
        auto t = NamedThread::spawn(topo.mask_depth > 1 ? fmt::format("Materialize Masks {}", i)
                                                        : std::string("Materialize Masks"),
                                    0, boxed(std::move(inputs), [sent](MaskWorkerInputs in) {
                                        *sent = run_mask_worker(std::move(in));
                                    }));
        if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Materialize Masks thread", t.error());
        threads.masks.push_back(std::move(*t));
    }
    processors.clear();
    links.fin.tx.close();
    links.meas.tx.close();
    links.dec.rx.close();
    return {};
}

/// The Logger takes the finished frames and the prediction sink.
Status spawn_logger(StageThreads& threads, StageLinks& links, std::unique_ptr<PredictionSink> sink) {
    struct LoggerInputs {
        Receiver<FrameRecord> finished;
        std::unique_ptr<PredictionSink> sink;
    };
    auto t = NamedThread::spawn("Logger", 0,
                                boxed(LoggerInputs{std::move(links.fin.rx), std::move(sink)},
                                      [result = threads.logger_result](LoggerInputs in) {
                                          *result = run_logger(std::move(in.finished), std::move(in.sink));
                                      }));
    if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Logger thread", t.error());
    threads.logger = std::move(*t);
    return {};
}

// ---- While the stages run, and after ----

/// Forwards every measurement, and the system samples that arrived before it, until the last
/// Materialize Masks thread has ended; then takes the samples that came after. Gives the number
/// of detections over all frames.
std::uint64_t collect_measurements(Receiver<FrameMeasurement>& measurements, PipelineContext& ctx,
                                   PipelineOutcome& outcome) {
    std::uint64_t detections = 0;
    while (auto m = measurements.recv()) {
        for (const auto& s : m->stages) {
            if (s.stage.kind == StageKind::Nms && s.output_bytes) detections += *s.output_bytes / 32;
        }
        if (ctx.monitor) {
            for (auto& sample : system::drain_system_samples(*ctx.monitor)) {
                if (ctx.events) ctx.events->emit(PipelineEvent{sample});
                outcome.system_samples.push_back(std::move(sample));
            }
        }
        if (ctx.events) ctx.events->emit(PipelineEvent{*m});
        outcome.measurements.push_back(std::move(*m));
    }
    measurements.close();
    if (ctx.monitor) {
        for (auto& sample : system::drain_system_samples(*ctx.monitor)) outcome.system_samples.push_back(std::move(sample));
    }
    return detections;
}

/// Joins in spawn order; the first stage whose thread panicked is the error.
std::optional<Error> join_stages(StageThreads& threads) {
    auto join_all = [](std::vector<NamedThread>& list) -> bool {
        for (auto& t : list) {
            if (t.join()) return false;
        }
        return true;
    };
    if (!join_all(threads.image_load)) return join_stage_thread("Image Load");
    if (!join_all(threads.preprocess)) return join_stage_thread("Pre-processing");
    if (threads.inference->join()) return join_stage_thread("Inference");
    if (!join_all(threads.decoder)) return join_stage_thread("Model Decoder");
    if (!join_all(threads.masks)) return join_stage_thread("Materialize Masks");
    if (threads.logger->join()) return join_stage_thread("Logger");
    return std::nullopt;
}

FrameCounts frame_counts(const StageThreads& threads, const StageLinks& links, std::uint64_t expected,
                         std::uint64_t measurements) {
    FrameCounts counts;
    counts.expected = expected;
    counts.measurements = measurements;
    for (const auto& s : threads.preprocess_sent) counts.preprocess_sent += *s;
    for (const auto& s : threads.decoder_sent) counts.decoder_sent += *s;
    for (const auto& s : threads.mask_sent) counts.post_sent += *s;
    counts.decode_sent = links.g_decoded->sends();
    counts.infer_sent = threads.inference_result->completed;
    counts.logger_frames = threads.logger_result->frames;
    counts.decode_skipped = links.decode_skipped->load();
    counts.preprocess_skipped = links.preprocess_skipped->load();
    counts.infer_skipped = links.infer_skipped->load();
    counts.tile_parents_failed = links.tile_parents_failed->load();
    return counts;
}

void record_topology(PipelineOutcome& outcome, const ResolvedTopology& topo, std::uint64_t decoder_count) {
    outcome.host_cores = topo.host_cores;
    outcome.timing_basis = topo.timing_basis;
    outcome.capture_depth = topo.capture_depth;
    outcome.preprocess_depth = topo.preprocess_depth;
    outcome.pipeline_slots = topo.pipeline_slots;
    outcome.inflight_cap = topo.inflight_cap;
    outcome.postprocess_depth = topo.postprocess_depth;
    outcome.decoder_count = decoder_count;
    outcome.mask_depth = topo.mask_depth;
}

void record_counts(PipelineOutcome& outcome, const FrameCounts& counts, const StageLinks& links) {
    outcome.decode_skipped = counts.decode_skipped;
    outcome.preprocess_skipped = counts.preprocess_skipped;
    outcome.infer_skipped = counts.infer_skipped;
    outcome.skipped = counts.skipped();
    outcome.decode_failures = links.decode_failures->load();
    warn_non_finite_candidates(links.non_finite_candidates->load());
    outcome.mask_failures = links.mask_failures->load();
    outcome.tile_parents_failed = counts.tile_parents_failed;
}

}  // namespace

Error join_stage_thread(std::string_view stage) {
    return Error(ErrorKind::Internal, fmt::format("{} thread panicked: Any {{ .. }}", stage));
}

std::expected<PipelineOutcome, Error> run_pipeline(PipelineContext ctx) {
    // Declared first so that, on an early return, every channel end below is dropped before the
    // started threads are joined: they then see their channels closed and end by themselves.
    StageThreads threads;
    if (auto r = check_context(ctx); !r) return std::unexpected(std::move(r).error());
    inference::InferenceBackend& engine = *ctx.engine;

    // 1-3: topology, the config event and the timeline record.
    const ResolvedTopology topo = announce_topology(ctx, engine);
    // 4: Materialize Masks processors.
    auto mask_processors = create_mask_processors(topo.mask_depth);
    if (!mask_processors) return std::unexpected(std::move(mask_processors).error());
    // 5: readers.
    auto readers = create_readers(*ctx.source, topo.capture_depth);
    if (!readers) return std::unexpected(std::move(readers).error());

    // 6-8: the buffer pools, filled before any frame flows; the frame source is done with after
    // the warm-fill (its readers stay).
    auto read_failures = ctx.read_failures ? ctx.read_failures : std::make_shared<ReadFailures>();
    auto src = fill_decode_source_pool(ctx, topo, *readers->front(), *read_failures);
    if (!src) return std::unexpected(std::move(src).error());
    ctx.source.reset();
    auto dst = fill_destination_sets(ctx, topo, engine);
    if (!dst) return std::unexpected(std::move(dst).error());
    auto caps = frame_channel_capacities(topo.capture_depth, ctx.depth, topo.batch, topo.mask_depth);
    if (!caps) return std::unexpected(caps.error());
    auto out = fill_output_sets(ctx, topo, engine, caps->output_sets);
    if (!out) return std::unexpected(std::move(out).error());

    // 9-10: frame channels, gauges, the queue sampler, counters and the Pre-processing processors.
    StageLinks links = link_stages(std::move(*src), std::move(*dst), std::move(*out), *caps, ctx.tiling.has_value(),
                                   std::move(read_failures));
    const auto gauges = links.gauges();
    auto sampler = start_queue_sampler(gauges, ctx.start, std::chrono::milliseconds(100));
    if (!sampler) return std::unexpected(sampler.error());
    auto pre_processors = create_preprocess_processors(std::move(ctx.processor), topo.preprocess_depth,
                                                       ctx.zero_copy_input);
    if (!pre_processors) return std::unexpected(std::move(pre_processors).error());

    // 11-16: the stage threads, upstream first.
    const std::uint64_t decoder_count = ctx.decoders.size();
    if (auto r = spawn_image_load(threads, links, *readers, ctx.start); !r) return std::unexpected(std::move(r).error());
    if (auto r = spawn_preprocess(threads, links, ctx, topo, *pre_processors); !r) {
        return std::unexpected(std::move(r).error());
    }
    if (auto r = spawn_inference(threads, links, ctx, topo); !r) return std::unexpected(std::move(r).error());
    if (auto r = spawn_decoders(threads, links, ctx.decoders, topo); !r) return std::unexpected(std::move(r).error());
    if (auto r = spawn_masks(threads, links, ctx, topo, *mask_processors); !r) return std::unexpected(std::move(r).error());
    if (auto r = spawn_logger(threads, links, std::move(ctx.sink)); !r) return std::unexpected(std::move(r).error());

    // 17-18: the measurements as they come, then the last samples.
    PipelineOutcome outcome;
    outcome.detections = collect_measurements(links.meas.rx, ctx, outcome);
    outcome.queue_samples = finish_queue_sampler(*sampler);

    // 19: joins, in spawn order.
    if (auto panicked = join_stages(threads)) return std::unexpected(std::move(*panicked));
    const FrameCounts counts = frame_counts(threads, links, ctx.expected_frames, outcome.measurements.size());

    // 20-21: the deferred error and the reconciliation.
    const LoggerOutcome& logger = *threads.logger_result;
    outcome.deferred_error =
        deferred_run_error(threads.inference_result->error, logger.error, logger.frames, ctx.expected_frames);
    reconcile_frames(counts, outcome.deferred_error.has_value(),
                     ctx.cancel && ctx.cancel->load(std::memory_order_relaxed));

    // 22: the engine back.
    auto back = links.engine.rx.try_recv();
    if (!back || !*back) return fail(ErrorKind::Internal, "Inference thread did not return engine");

    // 23: the outcome.
    pre_processors->clear();
    outcome.queue_stats = queue_stats_snapshot(gauges);
    outcome.inference_compute_avg_ms = threads.inference_result->compute_avg_ms;
    record_topology(outcome, topo, decoder_count);
    record_counts(outcome, counts, links);
    outcome.engine = std::move(*back);
    outcome.events = std::move(ctx.events);
    outcome.expected_frames = ctx.expected_frames;
    return outcome;
}

}  // namespace velmora::vision_pipeline

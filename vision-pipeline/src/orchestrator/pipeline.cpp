/*
 * Runs one pass over a frame source as a chain of threads connected by channels. Image Load
 * workers decode into pooled source tensors, Pre-processing fills destination sets, Inference runs
 * the engine, Model Decoder and Materialize Masks turn raw outputs into frame records, and Logger
 * hands those records to the sink. run_pipeline sizes everything from resolve_topology and
 * pre-fills the recycled pools (decode sources, destination sets, output buffer sets) before any
 * thread starts. It then spawns the stages in pipeline order, closing its own copy of each channel
 * end once the workers that need it hold theirs. Finally the calling thread drains measurements
 * until the mask workers finish, joins every thread in spawn order, tallies the per-stage counts
 * and takes the engine back.
 */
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

std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error(kind, std::move(message)));
}

/// `context` over a cause given as its own message.
std::unexpected<Error> fail_over(ErrorKind kind, std::string context, ErrorReport cause) {
    // The context becomes the outer message, and the cause's own message is kept beneath it.
    return std::unexpected(Error::wrap(kind, std::move(cause).context(std::move(context))));
}

// Typed errors are first turned into a general report, so the same wrapping applies to both
// overloads.
std::unexpected<Error> fail_over(ErrorKind kind, std::string context, const Error& cause) {
    return fail_over(kind, std::move(context), cause.to_general());
}

template <class E>
ErrorReport report_of(const E& e) {
    // Only the displayed text of the foreign error is kept; its type is not carried into the
    // report.
    return ErrorReport(std::string(e.display()));
}

/// A thread body over move-only inputs: `std::function` needs a copyable callable, so the inputs
/// live behind a shared handle and are moved out once, on the thread.
template <class In, class F>
auto boxed(In inputs, F body) {
    auto box = std::make_shared<In>(std::move(inputs));
    // The lambda is mutable so that the move out of the box compiles. Copies of the std::function
    // share one box, so only the first call receives the real inputs.
    return [box, body]() mutable { body(std::move(*box)); };
}

// Owns every stage thread. NamedThread joins on destruction, so any thread spawned before an early
// return is joined when this goes out of scope.
struct StageThreads {
    std::vector<NamedThread> image_load, preprocess, decoder, masks;
    std::optional<NamedThread> inference, logger;
};

}  // namespace

// Builds the error returned when a stage's body ended with an exception; the caught message itself
// is not included.
Error join_stage_thread(std::string_view stage) {
    return Error(ErrorKind::Internal, fmt::format("{} thread panicked: Any {{ .. }}", stage));
}

std::expected<PipelineOutcome, Error> run_pipeline(PipelineContext ctx) {
    // Declared first so that, on an early return, every channel end below is dropped before the
    // started threads are joined: they then see their channels closed and end by themselves.
    StageThreads threads;

    // These checks run before anything is created, so a missing engine, source or processor fails
    // with nothing to unwind.
    if (!ctx.engine) return fail(ErrorKind::InvalidConfig, "run_pipeline needs an engine");
    if (!ctx.source) return fail(ErrorKind::InvalidConfig, "run_pipeline needs a frame source");
    if (!ctx.processor) return fail(ErrorKind::InvalidConfig, "run_pipeline needs an image processor");
    inference::InferenceBackend& engine = *ctx.engine;
    const std::uint64_t D = ctx.depth;

    // 1-3: topology, the config event and the timeline record.
    TopologyRequest request;
    request.capture_depth = ctx.capture_depth;
    request.preprocess_depth = ctx.preprocess_depth;
    request.mask_depth = ctx.mask_depth;
    request.decoder_count = ctx.decoders.size();
    request.decoder_present = ctx.decoder_present;
    request.tiling = ctx.tiling.has_value();
    request.zero_copy_input = ctx.zero_copy_input;
    // From here on, the resolved topology, not the raw ctx depths, sets the worker counts and most
    // pool sizes.
    const ResolvedTopology topo = resolve_topology(request, engine);
    if (ctx.events) ctx.events->emit(PipelineEvent{topo.event_record(ctx.expected_frames)});
    trace::emit_pipeline_config(ctx.trace_time_base, topo.capture_depth, topo.preprocess_depth, topo.pipeline_slots,
                                topo.inflight_cap, topo.postprocess_depth, ctx.decoders.size(), topo.mask_depth,
                                ctx.dataset_id ? std::optional<std::string_view>(*ctx.dataset_id) : std::nullopt,
                                topo.timing_basis, topo.host_cores);

    // 4: Materialize Masks processors.
    std::vector<std::shared_ptr<LockedProcessor>> mask_processors;
    // Only processor 0 keeps the default backend; every later one is forced to CPU. For example,
    // with mask_depth 3, processor 0 uses the default and processors 1 and 2 use Cpu.
    for (std::uint64_t i = 0; i < topo.mask_depth; ++i) {
        image::ImageProcessorConfig config;
        if (i > 0) config.backend = image::ComputeBackend::Cpu;
        auto p = image::ImageProcessor::create(config);
        if (!p) {
            return fail_over(ErrorKind::Internal,
                             i == 0 ? std::string("Failed to create Materialize Masks ImageProcessor")
                                    : fmt::format("Failed to create Materialize Masks ImageProcessor {}", i),
                             report_of(p.error()));
        }
        // Held by shared_ptr because each processor is handed to one mask worker, and this vector
        // is cleared after the workers are spawned.
        auto locked = std::make_shared<LockedProcessor>();
        locked->processor = std::make_unique<image::ImageProcessor>(std::move(*p));
        mask_processors.push_back(std::move(locked));
    }

    // 5: readers.
    auto readers = ctx.source->create_readers(topo.capture_depth);
    if (!readers) return fail_over(ErrorKind::Source, "Frame source failed to create readers", readers.error());
    // An empty list is refused because the warm-fill below reads from front() and no Image Load
    // thread would be spawned.
    if (readers->empty()) return fail(ErrorKind::Source, "Frame source returned no readers");

    // 6: the decode source pool, warm-filled from the first reader.
    auto shape = decode_source_shape(ctx.max_w, ctx.max_h);
    if (!shape) return std::unexpected(shape.error());
    auto pool_n = decode_source_pool_size(topo.capture_depth, D, topo.preprocess_depth);
    if (!pool_n) return std::unexpected(pool_n.error());
    // The channel's capacity equals the pool size, so every tensor created below fits without
    // blocking and a failed send is reported as an internal error.
    auto [src_tx, src_rx] = bounded_channel<tensor::TensorDyn>(*pool_n);
    {
        const bool rewindable = ctx.source->is_rewindable();
        if (rewindable) {
            // Rewinds first so that the warm-fill starts from the first picture.
            if (auto r = ctx.source->rewind(); !r) {
                return fail_over(ErrorKind::Source, "Frame source failed to rewind before pool warm-fill", r.error());
            }
        } else {
            VELMORA_WARN(kTarget, "Source is not rewindable; pool warm-fill skipped (padding uninitialized)");
        }
        FrameReader& first = *readers->front();
        for (std::uint64_t i = 0; i < *pool_n; ++i) {
            auto t = ctx.processor->create_image(shape->width, shape->height, tensor::PixelFormat::Grey,
                                                 tensor::ElementType::U8, std::nullopt, tensor::CpuAccess::ReadWrite);
            if (!t) {
                return fail_over(ErrorKind::Source, "Failed to create decode source tensor",
                                 report_of(t.error()).context("Failed to create DMA-BUF decode source pool"));
            }
            if (rewindable) {
                auto got = first.read(*t);
                // A success holding no picture means the reader reached the end. The source is
                // rewound and the read retried once, so a pool larger than the source still fills.
                // For example, with 3 pictures and a pool of 5, tensors 0 to 2 take pictures 1 to
                // 3, tensor 3 rewinds and takes picture 1, and tensor 4 takes picture 2.
                if (got && !got->has_value()) {
                    (void)ctx.source->rewind();
                    got = first.read(*t);
                }
                // A failed read still puts the tensor into the pool; only its contents stay unset.
                if (!got) {
                    // Not a warning: the run's own read of that picture warns about it and counts it.
                    VELMORA_DEBUG(kTarget, "Tensor warm-fill decode failed; padding will be uninitialized")
                        .field("error", got.error().display());
                }
            }
            if (!src_tx.send(std::move(*t))) return fail(ErrorKind::Internal, "channel has room for initial tensors");
        }
        if (rewindable) {
            // The warm-fill consumed pictures from the first reader, so the source is rewound
            // again before the run reads it.
            if (auto r = ctx.source->rewind(); !r) {
                return fail_over(ErrorKind::Source, "Frame source failed to rewind after pool warm-fill", r.error());
            }
        }
        // Only the readers are used after this point.
        ctx.source.reset();
    }

    // 7: destination sets.
    std::uint64_t dst_count;
    // The destination count depends on the engine. Bound outputs use max(1, output_buffer_sets,
    // num_slots), zero-copy input or output uses max(1, preferred_buffer_sets, num_slots), and
    // otherwise max(1, batch, D) applies. For example, batch 4 with D 2 gives 4 sets.
    if (topo.output_zero_copy && engine.requires_output_binding()) {
        dst_count = std::max<std::uint64_t>({1, engine.output_buffer_sets(), engine.num_slots()});
    } else if (ctx.zero_copy_input || topo.output_zero_copy) {
        dst_count = std::max<std::uint64_t>({1, engine.preferred_buffer_sets(), engine.num_slots()});
    } else {
        dst_count = std::max<std::uint64_t>({1, topo.batch, D});
    }
    auto [dst_tx, dst_rx] = bounded_channel<DestinationSet>(dst_count);
    for (std::uint64_t i = 0; i < dst_count; ++i) {
        DestinationSet set;
        set.buffer_index = i;
        // A caller-prepared input, when given, becomes set 0's input instead of a new import or
        // allocation.
        if (i == 0 && ctx.slot0_input) {
            set.input = std::move(ctx.slot0_input);
        } else if (ctx.zero_copy_input) {
            auto imported = engine.zero_copy_input_for_slot(i, *ctx.processor, static_cast<std::uint32_t>(ctx.input_width),
                                                            static_cast<std::uint32_t>(ctx.input_height));
            if (!imported) {
                return fail_over(ErrorKind::EngineInit, fmt::format("Failed to import input DMA-BUF for slot {}", i),
                                 imported.error());
            }
            // The outer result reports an import error, while an empty inner value means the
            // engine gave no input for this slot; both abort engine setup.
            if (!imported->has_value()) {
                return fail(ErrorKind::EngineInit,
                            fmt::format("Engine reports DMA-BUF zero-copy but slot {} input import returned None", i));
            }
            set.input = std::move(**imported);
        } else {
            auto t = ctx.processor->create_image(ctx.input_width, ctx.input_height, topo.input_pixel_format,
                                                 topo.input_dtype, tensor::TensorMemory::Mem,
                                                 tensor::CpuAccess::ReadWrite);
            if (!t) {
                return fail_over(ErrorKind::Preprocess, "Failed to allocate additional preprocess staging tensor",
                                 report_of(t.error()));
            }
            set.input = std::move(*t);
        }
        if (topo.output_zero_copy) {
            // Output views are exported per buffer index, so each destination set writes into its
            // own slot's outputs.
            auto views = engine.export_output_views(i);
            if (!views) {
                return fail_over(ErrorKind::EngineInit, fmt::format("Failed to export output DMA-BUF views for slot {}", i),
                                 views.error());
            }
            set.output_views = std::move(*views);
        }
        if (!dst_tx.send(std::move(set))) return fail(ErrorKind::Internal, "channel has room for initial dst tensors");
    }

    // 8: output buffer sets.
    auto caps = frame_channel_capacities(topo.capture_depth, D, topo.batch, topo.mask_depth);
    if (!caps) return std::unexpected(caps.error());
    auto [out_tx, out_rx] = bounded_channel<OutputBufferSet>(caps->output_sets);
    // With zero-copy output this channel is created but stays empty; each destination set carries
    // exported output views instead.
    if (!topo.output_zero_copy) {
        for (std::uint64_t i = 0; i < caps->output_sets; ++i) {
            OutputBufferSet set;
            // A caller-supplied first output set is reused as set 0 instead of allocating one
            // more.
            if (i == 0 && ctx.first_output_set) {
                set = std::move(*ctx.first_output_set);
            } else {
                auto made = inference::allocate_output_tensors(engine);
                if (!made) return fail_over(ErrorKind::EngineInit, "Failed to allocate output buffer set", made.error());
                set = std::move(*made);
            }
            if (!out_tx.send(std::move(set))) return fail(ErrorKind::Internal, "channel has room for initial buffer sets");
        }
    }

    // 9: frame channels, gauges and the queue sampler.
    auto [decoded_tx, decoded_rx] = bounded_channel<CapturedFrame>(caps->decoded);
    auto [pre_tx, pre_rx] = bounded_channel<PreprocessedItem>(caps->preprocessed);
    auto [raw_tx, raw_rx] = bounded_channel<RawOutputItem>(caps->raw_output);
    auto [dec_tx, dec_rx] = bounded_channel<DecodedItem>(caps->decoded_output);
    // The record and measurement channels are unbounded, so mask workers never wait on the Logger
    // or on this thread's measurement loop.
    auto [fin_tx, fin_rx] = unbounded_channel<FrameRecord>();
    auto [meas_tx, meas_rx] = unbounded_channel<FrameMeasurement>();
    // Capacity 1 holds the single engine that Inference sends back; it is read with try_recv after
    // the joins.
    auto [engine_tx, engine_rx] = bounded_channel<Engine>(1);
    auto gauge = [](const char* name, auto& channel) {
        // Each gauge takes its capacity from its channel, so its samples reflect that channel's
        // occupancy.
        return std::make_shared<ChannelGauge>(name, gauge_capacity(channel.capacity()));
    };
    auto g_decoded = gauge("decoded", decoded_tx);
    auto g_pre = gauge("preprocessed", pre_tx);
    auto g_raw = gauge("raw_output", raw_tx);
    auto g_dec = gauge("decoded_output", dec_tx);
    auto g_src = gauge("src_return", src_tx);
    auto g_dst = gauge("dst_return", dst_tx);
    const std::vector<std::shared_ptr<ChannelGauge>> gauges{g_decoded, g_pre, g_raw, g_dec, g_src, g_dst};
    // Samples every gauge every 100 ms, measured from ctx.start, until finish_queue_sampler is
    // called after the measurement loop.
    auto sampler = start_queue_sampler(gauges, ctx.start, std::chrono::milliseconds(100));
    if (!sampler) return std::unexpected(sampler.error());

    // 10: counters, processors, the abandoned-parents set.
    auto counter = [] { return std::make_shared<std::atomic<std::uint64_t>>(0); };
    // Workers increment these shared counters; they are read only after the joins.
    Counter decode_skipped = counter(), preprocess_skipped = counter(), infer_skipped = counter(),
            decode_failures = counter(), mask_failures = counter(), tile_parents_failed = counter();
    std::vector<std::shared_ptr<LockedProcessor>> pre_processors;
    {
        auto first = std::make_shared<LockedProcessor>();
        // The caller's processor becomes pre-processor 0.
        first->processor = std::move(ctx.processor);
        pre_processors.push_back(std::move(first));
    }
    // Extra pre-processors use CPU unless the input is zero-copy. For example, preprocess_depth 3
    // without zero-copy gives processor 0 from the caller and processors 1 and 2 on Cpu.
    for (std::uint64_t i = 1; i < topo.preprocess_depth; ++i) {
        image::ImageProcessorConfig config;
        if (!ctx.zero_copy_input) config.backend = image::ComputeBackend::Cpu;
        auto p = image::ImageProcessor::create(config);
        if (!p) {
            return fail_over(ErrorKind::Preprocess,
                             ctx.zero_copy_input ? fmt::format("Failed to create Pre-processing ImageProcessor {}", i)
                                                 : fmt::format("Failed to create CPU Pre-processing ImageProcessor {}", i),
                             report_of(p.error()));
        }
        auto locked = std::make_shared<LockedProcessor>();
        locked->processor = std::make_unique<image::ImageProcessor>(std::move(*p));
        pre_processors.push_back(std::move(locked));
    }
    // Created only when tiling; otherwise every stage receives a null pointer.
    std::shared_ptr<AbandonedParents> abandoned = ctx.tiling ? std::make_shared<AbandonedParents>() : nullptr;

    // 11: Image Load.
    for (std::size_t i = 0; i < readers->size(); ++i) {
        // Each Image Load worker takes its own reader but shares the source-pool receiver, the
        // decoded sender and the skip counter.
        CaptureWorkerInputs inputs{std::move((*readers)[i]), src_rx, decoded_tx, decode_skipped,
                                   g_decoded, g_src, ctx.start};
        auto t = NamedThread::spawn(fmt::format("Image Load {}", i), 0,
                                    boxed(std::move(inputs), [](CaptureWorkerInputs in) { run_capture_worker(std::move(in)); }));
        if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Image Load thread", t.error());
        threads.image_load.push_back(std::move(*t));
    }
    readers->clear();
    // Drops this thread's copies, so the decoded channel closes once the last Image Load worker
    // ends and Pre-processing can see the end of input.
    decoded_tx.close();
    src_rx.close();
    // The sent counts are read back from the workers' shared slots after the joins.
    std::vector<std::shared_ptr<std::uint64_t>> pre_sent, dec_sent, mask_sent;

    // 12: Pre-processing.
    auto settings = std::make_shared<PreprocessSettings>();
    settings->tiling = ctx.tiling;
    settings->input_width = ctx.input_width;
    settings->input_height = ctx.input_height;
    settings->batch = topo.batch;
    settings->batch_input_elements = topo.batch_input_elements;
    settings->abandoned = abandoned;
    settings->decoder_present = ctx.decoder_present;
    for (std::uint64_t i = 0; i < topo.preprocess_depth; ++i) {
        std::optional<tensor::TensorDyn> scratch;
        if (!ctx.zero_copy_input) {
            // The processor's mutex is held while the scratch image is made, because the processor
            // is shared through LockedProcessor.
            std::lock_guard lock(pre_processors[i]->mutex);
            auto s = pre_processors[i]->processor->create_image(ctx.input_width, ctx.input_height,
                                                                topo.input_pixel_format, tensor::ElementType::U8,
                                                                tensor::TensorMemory::Mem, tensor::CpuAccess::Read);
            if (!s) return fail_over(ErrorKind::Preprocess, "Failed to create preprocess convert scratch", report_of(s.error()));
            scratch = std::move(*s);
        }
        // Each Pre-processing worker holds both ends of the destination channel and the sending
        // end of the decode-source pool, through which consumed source tensors go back to Image
        // Load.
        PreprocessWorkerInputs inputs{decoded_rx, g_decoded,       src_tx,   g_src,           dst_rx,
                                      dst_tx,     g_dst,           pre_tx,   g_pre,           pre_processors[i],
                                      std::move(scratch),          settings, preprocess_skipped,
                                      topo.output_zero_copy};
        auto sent = std::make_shared<std::uint64_t>(0);
        pre_sent.push_back(sent);
        // Only Pre-processing threads get the larger fixed stack; every other stage passes 0 for
        // the default.
        auto t = NamedThread::spawn(fmt::format("Pre-processing {}", i), kPreprocessStack,
                                    boxed(std::move(inputs), [sent](PreprocessWorkerInputs in) {
                                        *sent = run_preprocess_worker(std::move(in));
                                    }));
        if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Pre-processing thread", t.error());
        threads.preprocess.push_back(std::move(*t));
    }
    decoded_rx.close();
    pre_tx.close();
    src_tx.close();
    dst_rx.close();

    // 13: Inference.
    auto infer_result = std::make_shared<InferenceOutcome>();
    {
        // The engine moves into the Inference thread and comes back through engine_tx.
        InferenceStageInputs inputs{std::move(ctx.engine), pre_rx,       g_pre,          raw_tx,
                                    g_raw,                 dst_tx,       g_dst,          out_rx,
                                    out_tx,                engine_tx,    infer_skipped,  ctx.neutron_profile,
                                    ctx.trace_time_base,   abandoned,    ctx.zero_copy_input,
                                    topo.output_zero_copy, ctx.engine_kind};
        auto t = NamedThread::spawn("Inference", 0, boxed(std::move(inputs), [infer_result](InferenceStageInputs in) {
                                        *infer_result = inference_thread_main(std::move(in));
                                    }));
        if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Inference thread", t.error());
        threads.inference = std::move(*t);
    }
    pre_rx.close();
    raw_tx.close();
    out_rx.close();
    // After these closes, Inference holds the only engine sender, and only the decoders will hold
    // the raw-output receiver.
    engine_tx.close();

    // 14: Model Decoder.
    const std::uint64_t decoder_count = ctx.decoders.size();
    // Captures by reference and copies the channel handles on each call, so every decoder worker
    // gets its own handles.
    auto decoder_inputs = [&](std::optional<decoder::Decoder> d) {
        return DecoderWorkerInputs{std::move(d), raw_rx, g_raw,  dec_tx,          g_dec,    dst_tx,
                                   g_dst,        out_tx, decode_failures, abandoned, tile_parents_failed,
                                   topo.batch};
    };
    // With no decoders, a single passthrough thread named "Model Decoder" still keeps the chain
    // connected.
    if (ctx.decoders.empty()) {
        auto sent = std::make_shared<std::uint64_t>(0);
        dec_sent.push_back(sent);
        auto t = NamedThread::spawn("Model Decoder", 0,
                                    boxed(decoder_inputs(std::nullopt), [sent](DecoderWorkerInputs in) {
                                        *sent = run_decoder_passthrough(std::move(in));
                                    }));
        if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Model Decoder passthrough thread", t.error());
        threads.decoder.push_back(std::move(*t));
    } else {
        for (std::size_t i = 0; i < ctx.decoders.size(); ++i) {
            auto sent = std::make_shared<std::uint64_t>(0);
            dec_sent.push_back(sent);
            auto t = NamedThread::spawn(fmt::format("Model Decoder {}", i), 0,
                                        boxed(decoder_inputs(std::move(ctx.decoders[i])), [sent](DecoderWorkerInputs in) {
                                            *sent = run_decoder_worker(std::move(in));
                                        }));
            if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Model Decoder thread", t.error());
            threads.decoder.push_back(std::move(*t));
        }
    }
    ctx.decoders.clear();
    raw_rx.close();
    dec_tx.close();
    out_tx.close();
    // Once these are closed, only the decoder workers keep the decoded-output, output-set and
    // destination channels open.
    dst_tx.close();

    // 15: Materialize Masks.
    for (std::uint64_t i = 0; i < topo.mask_depth; ++i) {
        // Each mask worker has its own processor but shares the decoded receiver and the record
        // and measurement senders.
        MaskWorkerInputs inputs{mask_processors[i], dec_rx,        g_dec,     fin_tx,   meas_tx,
                                ctx.start,          ctx.trace_time_base, mask_failures, abandoned,
                                ctx.mask_stage_switch, nullptr};
        // The tile_merge factory is called once per worker, and each call receives the shared
        // abandoned set.
        if (ctx.tiling && ctx.tile_merge) inputs.tile_merge = ctx.tile_merge(abandoned);
        auto sent = std::make_shared<std::uint64_t>(0);
        mask_sent.push_back(sent);
        // A single mask worker is named without an index.
        auto t = NamedThread::spawn(topo.mask_depth > 1 ? fmt::format("Materialize Masks {}", i)
                                                        : std::string("Materialize Masks"),
                                    0, boxed(std::move(inputs), [sent](MaskWorkerInputs in) {
                                        *sent = run_mask_worker(std::move(in));
                                    }));
        if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Materialize Masks thread", t.error());
        threads.masks.push_back(std::move(*t));
    }
    mask_processors.clear();
    // Closing these lets the measurement loop below end once the last mask worker has finished.
    fin_tx.close();
    meas_tx.close();
    dec_rx.close();

    // 16: Logger.
    auto logger_result = std::make_shared<LoggerOutcome>();
    {
        // A local struct lets the receiver and the sink move through boxed as one move-only input.
        struct LoggerInputs {
            Receiver<FrameRecord> finished;
            std::unique_ptr<PredictionSink> sink;
        };
        auto t = NamedThread::spawn("Logger", 0,
                                    boxed(LoggerInputs{std::move(fin_rx), std::move(ctx.sink)}, [logger_result](LoggerInputs in) {
                                        *logger_result = run_logger(std::move(in.finished), std::move(in.sink));
                                    }));
        if (!t) return fail_over(ErrorKind::Internal, "Failed to spawn Logger thread", t.error());
        threads.logger = std::move(*t);
    }

    // 17: measurement loop.
    PipelineOutcome outcome;
    std::uint64_t detections = 0;
    // recv returns empty once every mask worker has dropped its measurement sender, which ends the
    // loop.
    while (auto m = meas_rx.recv()) {
        for (const auto& s : m->stages) {
            // Each 32 bytes of NMS output counts as one detection; for example, 320 bytes adds 10.
            if (s.stage.kind == StageKind::Nms && s.output_bytes) detections += *s.output_bytes / 32;
        }
        if (ctx.monitor) {
            // System samples are drained once per measurement, so the emitted events stay roughly
            // interleaved in time.
            for (auto& sample : system::drain_system_samples(*ctx.monitor)) {
                if (ctx.events) ctx.events->emit(PipelineEvent{sample});
                outcome.system_samples.push_back(std::move(sample));
            }
        }
        if (ctx.events) ctx.events->emit(PipelineEvent{*m});
        outcome.measurements.push_back(std::move(*m));
    }
    meas_rx.close();

    // 18: the last samples.
    if (ctx.monitor) {
        // Picks up the samples taken after the last measurement arrived.
        for (auto& sample : system::drain_system_samples(*ctx.monitor)) outcome.system_samples.push_back(std::move(sample));
    }
    // Stops the sampler before the joins, so its samples cover only the run itself.
    outcome.queue_samples = finish_queue_sampler(*sampler);

    // 19: joins, in spawn order.
    FrameCounts counts;
    counts.expected = ctx.expected_frames;
    counts.measurements = outcome.measurements.size();
    auto join_all = [](std::vector<NamedThread>& list) -> bool {
        for (auto& t : list) {
            // Stops at the first panicking thread; the rest of that list and any later stages are
            // joined by the StageThreads destructor on return.
            if (t.join()) return false;
        }
        return true;
    };
    if (!join_all(threads.image_load)) return std::unexpected(join_stage_thread("Image Load"));
    if (!join_all(threads.preprocess)) return std::unexpected(join_stage_thread("Pre-processing"));
    // Always set at this point, since a failed spawn would have returned earlier.
    if (threads.inference->join()) return std::unexpected(join_stage_thread("Inference"));
    if (!join_all(threads.decoder)) return std::unexpected(join_stage_thread("Model Decoder"));
    if (!join_all(threads.masks)) return std::unexpected(join_stage_thread("Materialize Masks"));
    if (threads.logger->join()) return std::unexpected(join_stage_thread("Logger"));

    // Safe to read without locks: each slot was written before its thread was joined.
    for (auto& s : pre_sent) counts.preprocess_sent += *s;
    for (auto& s : dec_sent) counts.decoder_sent += *s;
    for (auto& s : mask_sent) counts.post_sent += *s;
    // The decode count comes from the decoded gauge's send tally; no worker returns it.
    counts.decode_sent = g_decoded->sends();
    counts.infer_sent = infer_result->completed;
    counts.logger_frames = logger_result->frames;
    counts.decode_skipped = decode_skipped->load();
    counts.preprocess_skipped = preprocess_skipped->load();
    counts.infer_skipped = infer_skipped->load();
    counts.tile_parents_failed = tile_parents_failed->load();

    // 20-21: the deferred error and the reconciliation.
    outcome.deferred_error =
        deferred_run_error(infer_result->error, logger_result->error, logger_result->frames, ctx.expected_frames);
    reconcile_frames(counts, outcome.deferred_error.has_value(),
                     ctx.cancel && ctx.cancel->load(std::memory_order_relaxed));

    // 22: the engine back.
    auto back = engine_rx.try_recv();
    // try_recv is enough because Inference has been joined; a missing or null engine is reported
    // as an internal error.
    if (!back || !*back) return fail(ErrorKind::Internal, "Inference thread did not return engine");

    // 23: the outcome.
    pre_processors.clear();
    outcome.queue_stats = queue_stats_snapshot(gauges);
    outcome.host_cores = topo.host_cores;
    outcome.inference_compute_avg_ms = infer_result->compute_avg_ms;
    outcome.timing_basis = topo.timing_basis;
    outcome.capture_depth = topo.capture_depth;
    outcome.preprocess_depth = topo.preprocess_depth;
    outcome.pipeline_slots = topo.pipeline_slots;
    outcome.inflight_cap = topo.inflight_cap;
    outcome.postprocess_depth = topo.postprocess_depth;
    outcome.decoder_count = decoder_count;
    outcome.mask_depth = topo.mask_depth;
    // The engine goes back to the caller through the outcome, ready for another run.
    outcome.engine = std::move(*back);
    outcome.events = std::move(ctx.events);
    outcome.expected_frames = ctx.expected_frames;
    outcome.decode_skipped = counts.decode_skipped;
    outcome.preprocess_skipped = counts.preprocess_skipped;
    outcome.infer_skipped = counts.infer_skipped;
    outcome.skipped = counts.skipped();
    outcome.decode_failures = decode_failures->load();
    outcome.mask_failures = mask_failures->load();
    outcome.tile_parents_failed = counts.tile_parents_failed;
    outcome.detections = detections;
    return outcome;
}

}  // namespace velmora::vision_pipeline

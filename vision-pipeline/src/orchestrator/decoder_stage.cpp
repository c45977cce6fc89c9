/*
 * Runs the decode stage. A worker takes raw model outputs from a channel, decodes detections and
 * prototype data for each frame of a batch, hands the output buffers back for reuse, then sends
 * one decoded item per frame downstream. Buffers go back before any frame of the batch is sent. A
 * closed return channel or a closed output channel ends the worker with the count of frames sent
 * so far. On a decode failure, a tiled frame is dropped and its parent abandoned, and any other
 * frame is sent with no detections; the passthrough variant skips decoding and forwards frames
 * with empty results.
 */
#include <fmt/format.h>

#include "velmora/common/log.hpp"
#include "velmora/decoder/non_finite.hpp"
#include "velmora/vision-pipeline/orchestrator/stages.hpp"

namespace velmora::vision_pipeline {
namespace {

constexpr std::string_view kTarget = "velmora_vision_pipeline::orchestrator::decoder";

// Clamps a negative span to zero so unsigned timings never wrap.
std::uint64_t ns_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Holds one frame's decode outcome until the batch's buffers have been returned.
struct FrameDecodeResult {
    DecodedItem item;
    std::optional<std::string> error;
};

}  // namespace

bool return_decoder_buffers(std::optional<tensor::TensorDyn> input, std::uint64_t buffer_index,
                            std::vector<tensor::TensorDyn> outputs, Sender<OutputBufferSet>& output_set_return,
                            Sender<DestinationSet>& dst_return, ChannelGauge& dst_return_gauge) {
    // With an input tensor, the whole destination set goes back together with its buffer index;
    // without one, only the outputs go back to their own pool.
    if (input) {
        if (!dst_return.send(DestinationSet{std::move(input), std::move(outputs), buffer_index})) return false;
        dst_return_gauge.record_send(dst_return.len());
        return true;
    }
    return output_set_return.send(std::move(outputs)).has_value();
}

void warn_non_finite_candidates(std::uint64_t count) {
    if (count == 0) return;
    VELMORA_WARN(kTarget, "Dropped {} detection candidate(s) with a non-finite score or box (the model output Inf or NaN)",
                 count)
        .field("candidates", count);
}

std::uint64_t run_decoder_worker(DecoderWorkerInputs in) {
    std::uint64_t sent = 0;
    const decoder::Decoder& dec = *in.decoder;
    // Stands in as the target when no counter is supplied, so the tally always has one.
    std::atomic<std::uint64_t> unused{0};
    const decoder::NonFiniteTally tally(in.non_finite_candidates ? *in.non_finite_candidates : unused);
    for (;;) {
        auto [status, received] = in.raw_output.recv_unless_gone(in.decoded_output);
        if (status != RecvStatus::Item) break;
        in.raw_output_gauge->record_receive(in.raw_output.len());
        RawOutputItem item = std::move(*received);
        const std::size_t n = item.frames.size();
        // Gives each frame a share of the input bytes; m is at least 1 so an empty batch does not
        // divide by zero. Example: outputs of 800 and 400 bytes over 4 frames give 200 + 100 =
        // 300.
        const std::uint64_t m = std::max<std::size_t>(1, n);
        std::uint64_t input_bytes = 0;
        for (const auto& t : item.outputs) input_bytes += t.byte_size() / m;

        std::vector<FrameDecodeResult> results;
        results.reserve(m);
        std::vector<const tensor::TensorDyn*> chosen;
        std::vector<tensor::TensorDyn> views;
        for (std::size_t e = 0; e < n; ++e) {
            FrameContext& frame = item.frames[e];
            auto span = VELMORA_SPAN(log::Level::Info, kTarget, "model_decode", log::field("frame_id", frame.frame_id),
                                     log::field("image_name", frame.image_name), log::field("element", e));
            auto entered = span.enter();
            const std::uint64_t ts = ns_since(frame.reference_instant, std::chrono::steady_clock::now());
            const auto decode_start = std::chrono::steady_clock::now();
            chosen.clear();
            views.clear();
            std::optional<std::string> error;
            // A single-frame item on a device batch below 2 decodes the outputs directly;
            // otherwise each element gets its own sub-view of every output.
            if (n == 1 && in.device_batch < 2) {
                for (const auto& t : item.outputs) chosen.push_back(&t);
            } else {
                views.reserve(item.outputs.size());
                for (std::size_t k = 0; k < item.outputs.size(); ++k) {
                    auto view = item.outputs[k].batch(e);
                    // A failed view stops building views for this frame and skips its decode.
                    if (!view) {
                        error = fmt::format("output batch sub-view (element={}, out {}): {}", e, k,
                                            view.error().display());
                        break;
                    }
                    views.push_back(std::move(*view));
                }
                for (const auto& v : views) chosen.push_back(&v);
            }
            std::vector<decoder::DetectBox> detections;
            std::optional<decoder::ProtoData> proto;
            if (!error) {
                auto decoded = dec.decode_proto(chosen, detections);
                if (decoded) proto = std::move(*decoded);
                else error = fmt::format("decode_proto failed: {}", decoded.error().display());
            }
            // A failed frame carries no partial results.
            if (error) {
                detections.clear();
                proto.reset();
            }
            // Duration is in microseconds and the start is relative to the frame's reference
            // instant. Output bytes count 32 per detection, or zero on failure.
            frame.stages.push_back(StageTiming{PipelineStage(StageKind::Nms),
                                               ns_since(decode_start, std::chrono::steady_clock::now()) / 1000, ts,
                                               input_bytes, error ? 0 : detections.size() * 32});
            results.push_back(FrameDecodeResult{DecodedItem{std::move(frame), std::move(detections), std::move(proto)},
                                                std::move(error)});
        }
        // chosen and views point into item.outputs, which is moved away next.
        chosen.clear();
        views.clear();

        // Used only in the log lines below; it is zero when the batch had no frames.
        const std::uint64_t first_id = n == 0 ? 0 : results.front().item.frame.frame_id;
        if (!return_decoder_buffers(std::move(item.input), item.buffer_index, std::move(item.outputs),
                                    in.output_set_return, in.dst_return, *in.dst_return_gauge)) {
            // The decoded frames are never sent, so their tiled parents are abandoned to keep them
            // from waiting on tiles that will not arrive.
            if (in.abandoned) {
                for (const auto& r : results) {
                    if (r.item.frame.tiling) mark_parent_abandoned(*in.abandoned, r.item.frame.tiling->parent_frame_id);
                }
            }
            VELMORA_WARN(kTarget, "Decoder: buffer return channel closed").field("frame_id", first_id);
            return sent;
        }
        for (auto& r : results) {
            if (r.error) {
                in.decode_failures->fetch_add(1, std::memory_order_relaxed);
                if (in.abandoned && r.item.frame.tiling) {
                    const std::uint64_t parent = r.item.frame.tiling->parent_frame_id;
                    // tile_parents_failed is counted only when mark_parent_abandoned returns true,
                    // and the tile itself is dropped, not sent.
                    if (mark_parent_abandoned(*in.abandoned, parent) && in.tile_parents_failed) {
                        in.tile_parents_failed->fetch_add(1, std::memory_order_relaxed);
                    }
                    VELMORA_ERROR(kTarget, "Decoder thread: decode_proto failed — abandoning SAHI parent")
                        .field("frame_id", r.item.frame.frame_id)
                        .field("parent", parent)
                        .field("error", *r.error);
                    continue;
                }
                VELMORA_ERROR(kTarget, "Decoder thread: decode_proto failed, sending frame with 0 detections")
                    .field("frame_id", r.item.frame.frame_id)
                    .field("error", *r.error);
            }
            // A closed output channel ends the worker, and the rest of the batch's frames are
            // dropped.
            if (!in.decoded_output.send(std::move(r.item))) {
                VELMORA_WARN(kTarget, "Decoder: output channel closed").field("frame_id", first_id);
                return sent;
            }
            in.decoded_output_gauge->record_send(in.decoded_output.len());
            ++sent;
        }
    }
    return sent;
}

// Forwards frames with no detections and no proto data, still returning each item's buffers first.
std::uint64_t run_decoder_passthrough(DecoderWorkerInputs in) {
    std::uint64_t sent = 0;
    for (;;) {
        auto [status, received] = in.raw_output.recv_unless_gone(in.decoded_output);
        if (status != RecvStatus::Item) break;
        in.raw_output_gauge->record_receive(in.raw_output.len());
        std::vector<FrameContext> frames = std::move(received->frames);
        if (!return_decoder_buffers(std::move(received->input), received->buffer_index, std::move(received->outputs),
                                    in.output_set_return, in.dst_return, *in.dst_return_gauge)) {
            return sent;
        }
        for (auto& f : frames) {
            if (!in.decoded_output.send(DecodedItem{std::move(f), {}, std::nullopt})) return sent;
            in.decoded_output_gauge->record_send(in.decoded_output.len());
            ++sent;
        }
    }
    return sent;
}

}  // namespace velmora::vision_pipeline

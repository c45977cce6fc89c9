/*
 * Runs the Pre-processing stage. A worker takes captured frames from the decoded channel, converts
 * them into destination tensors drawn from a pool of destination sets (dst_free), and sends
 * PreprocessedItems on the preprocessed channel. Each frame's source tensor goes back on
 * src_return once converted, and a set whose conversion failed goes back on dst_return.
 * run_preprocess_worker picks one of three modes: tiled (one item per tile), single (one item per
 * frame) or batched (up to settings.batch frames in slices of one set). Every use of the shared
 * image processor holds its mutex, and on exit the worker closes all its channels.
 */
#include <fmt/format.h>
#include <sched.h>

#include <cmath>

#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/inference/engine_tensors.hpp"
#include "velmora/vision-pipeline/orchestrator/stages.hpp"

namespace velmora::vision_pipeline {
namespace {

constexpr std::string_view kTarget = "velmora_vision_pipeline::orchestrator::preprocess";

using Clock = std::chrono::steady_clock;

// Durations are clamped at zero, so a 'to' earlier than 'from' reports 0 rather than wrapping to a
// huge unsigned value.
std::uint64_t ns_since(Clock::time_point from, Clock::time_point to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Byte size of a tensor's data, as element count × element size. Stage timings use it for their
// input and output sizes.
std::uint64_t tensor_bytes(const tensor::TensorDyn& t) {
    return inference::shape_element_count(t.shape()) * tensor::element_size(t.element_type());
}

/// Converts `source` into `destination`, through the u8 scratch when there is one.
std::optional<std::string> convert_into(image::ImageProcessor& processor, const tensor::TensorDyn& source,
                                        tensor::TensorDyn& destination, const image::Crop& crop,
                                        std::optional<tensor::TensorDyn>& scratch) {
    // Without scratch, the processor writes straight into the destination tensor.
    if (!scratch) {
        auto r = processor.convert(source, destination, image::Rotation::None, image::Flip::None, crop);
        if (!r) return r.error().display();
        return std::nullopt;
    }
    if (auto r = processor.convert(source, *scratch, image::Rotation::None, image::Flip::None, crop); !r) {
        return r.error().display();
    }
    // With scratch, the processor fills the u8 scratch first. normalize_into_tensor_dyn then
    // writes the mapped bytes into the destination.
    const auto* u8 = scratch->get<std::uint8_t>();
    if (u8 == nullptr) return std::string("preprocess scratch is not u8");
    auto map = u8->map_read();
    if (!map) return fmt::format("map preprocess scratch: {}", map.error().display());
    auto written = inference::normalize_into_tensor_dyn(map->as_slice(), destination);
    if (!written) return fmt::format("normalize into staging buffer: {}", written.error().format_chain());
    return std::nullopt;
}

/// Moves the destination (and its chroma plane) to the slice of `position` in its batched buffer.
std::optional<std::string> place_in_batch_slice(tensor::TensorDyn& destination, std::uint64_t slice_elements,
                                                std::uint64_t position) {
    // The byte offset is slice_elements × position × element size. For example, 1,228,800 elements
    // per slice, position 2 and 4-byte elements give 9,830,400. If either multiplication
    // overflows, an error is returned instead of a wrapped offset.
    std::uint64_t elements = 0, bytes = 0;
    if (__builtin_mul_overflow(slice_elements, position, &elements) ||
        __builtin_mul_overflow(elements, tensor::element_size(destination.element_type()), &bytes)) {
        return fmt::format("Failed to place image in batch slice {}: offset overflows", position);
    }
    if (auto r = destination.set_plane_offset(bytes); !r) {
        return fmt::format("Failed to place image in batch slice {}: {}", position, r.error().display());
    }
    // A tensor with a chroma plane gets the same byte offset on that plane, so both planes point
    // into the same slice.
    if (destination.core().chroma_core() != nullptr) {
        if (auto r = destination.set_chroma_plane_offset(bytes); !r) {
            return fmt::format("Failed to place image chroma in batch slice {}: {}", position, r.error().display());
        }
    }
    return std::nullopt;
}

// Image Load may have ended already (the images ran out); the tensor is then simply dropped.
void send_source_back(PreprocessWorkerInputs& in, tensor::TensorDyn source) {
    // The gauge is only updated when the send succeeded.
    if (in.src_return.send(std::move(source))) in.src_return_gauge->record_send(in.src_return.len());
}

void give_set_back(PreprocessWorkerInputs& in, DestinationSet set) {
    if (in.dst_return.send(std::move(set))) in.dst_return_gauge->record_send(in.dst_return.len());
}

// Waits for a free destination set from dst_free. Any status other than Item yields none, and
// every caller treats that as the end of the thread.
std::optional<DestinationSet> take_set(PreprocessWorkerInputs& in) {
    auto [status, set] = in.dst_free.recv_unless_gone(in.preprocessed);
    if (status != RecvStatus::Item) return std::nullopt;
    in.dst_return_gauge->record_receive(in.dst_free.len());
    return std::move(set);
}

bool send_item(PreprocessWorkerInputs& in, PreprocessedItem item) {
    if (!in.preprocessed.send(std::move(item))) return false;
    in.preprocessed_gauge->record_send(in.preprocessed.len());
    return true;
}

/// One image cut into tiles, each its own item. False when the thread must end.
bool preprocess_tiled(PreprocessWorkerInputs& in, CapturedFrame& frame, std::uint64_t& sent) {
    // Returns false only when no destination set can be taken or the preprocessed channel refuses
    // an item. A failed plan or a failed tile still returns true, so the next frame is read.
    const PreprocessSettings& settings = *in.settings;
    std::vector<image::TileRegion> plan;
    {
        // Tile planning runs under the processor mutex. The plan is left empty on failure or when
        // no tiles come back, and the lock is released before any set is awaited.
        std::lock_guard lock(in.processor->mutex);
        auto planned = in.processor->processor->plan_tiles(
            frame.width, frame.height,
            image::TileConfig{settings.tiling->tile_width, settings.tiling->tile_height, settings.tiling->overlap,
                              std::nullopt});
        if (!planned) {
            VELMORA_ERROR(kTarget, "SAHI: plan_tiles failed, skipping frame")
                .field("frame_id", frame.frame_id)
                .field("path", frame.path.string())
                .field("error", planned.error().display());
        } else if (planned->empty()) {
            VELMORA_ERROR(kTarget, "SAHI: plan_tiles returned zero tiles, skipping frame")
                .field("frame_id", frame.frame_id)
                .field("path", frame.path.string())
                .field("src_w", frame.width)
                .field("src_h", frame.height);
        } else {
            plan = std::move(*planned);
        }
    }
    // A frame with no plan counts as one skip, its source is returned at once, and the thread
    // carries on.
    if (plan.empty()) {
        in.preprocess_skipped->fetch_add(1, std::memory_order_relaxed);
        send_source_back(in, std::move(frame.image));
        return true;
    }
    const auto tiling_start = Clock::now();
    std::uint64_t k = 0;
    bool keep_going = true;
    for (const auto& tile : plan) {
        auto set = take_set(in);
        if (!set) {
            // k tiles of this frame have already gone downstream. When some but not all of them
            // were sent, the parent is recorded in the abandoned registry before the thread stops.
            if (k > 0 && k < plan.size() && settings.abandoned) mark_parent_abandoned(*settings.abandoned, frame.frame_id);
            keep_going = false;
            break;
        }
        std::optional<PreprocessedItem> item;
        std::optional<std::string> error;
        {
            std::lock_guard lock(in.processor->mutex);
            FrameContext ctx;
            // Each tile gets its own id from tile_frame_id(parent, tile index). For example,
            // parent 42 and tile 3 give 4200003.
            ctx.frame_id = tile_frame_id(frame.frame_id, tile.index);
            ctx.image_name = frame.image_name;
            ctx.image_path = frame.path;
            ctx.reference_instant = frame.reference_instant;
            ctx.source_width = frame.width;
            ctx.source_height = frame.height;
            ctx.decoder_present = settings.decoder_present;
            TileInfo info{frame.frame_id, tile, settings.tiling->overlap, std::nullopt};
            // Only tile 0 carries the capture timing, capture start and tiling start. Later tiles
            // take their start from the current time, so their arrival_ns measures when they were
            // cut.
            if (tile.index == 0) {
                ctx.stages.push_back(frame.capture_timing);
                ctx.frame_start = frame.capture_start;
                info.tiling_start = tiling_start;
            } else {
                ctx.frame_start = Clock::now();
            }
            ctx.arrival_ns = ns_since(frame.reference_instant, ctx.frame_start);
            auto span = VELMORA_SPAN(log::Level::Info, kTarget, "preprocess", log::field("frame_id", frame.frame_id),
                                     log::field("image_name", frame.image_name), log::field("tile", tile.index));
            auto entered = span.enter();
            const std::uint64_t input_bytes = tensor_bytes(frame.image);
            const auto t0 = Clock::now();
            const std::uint64_t ts = ns_since(frame.reference_instant, t0);
            image::Crop crop;
            // The tile rectangle becomes the crop source, so each conversion reads only that part
            // of the source image.
            crop.src_rect = image::Rect{static_cast<std::uint64_t>(tile.x), static_cast<std::uint64_t>(tile.y),
                                        static_cast<std::uint64_t>(tile.width), static_cast<std::uint64_t>(tile.height)};
            // in.scratch is shared by every tile and frame of this worker and is only passed in
            // while the processor mutex is held.
            error = convert_into(*in.processor->processor, frame.image, *set->input, crop, in.scratch);
            if (!error) {
                // Stage time is stored in microseconds (ns / 1000), together with ts (the start
                // offset from the reference instant) and the input and output byte sizes.
                ctx.stages.push_back(StageTiming{PipelineStage(StageKind::Preprocess), ns_since(t0, Clock::now()) / 1000,
                                                 ts, input_bytes, tensor_bytes(*set->input)});
                ctx.tiling = std::move(info);
                PreprocessedItem it;
                it.frames.push_back(std::move(ctx));
                it.input = std::move(set->input);
                it.output_views = std::move(set->output_views);
                it.buffer_index = set->buffer_index;
                item = std::move(it);
            }
        }
        if (error) {
            VELMORA_ERROR(kTarget, "SAHI: tile pre-processing failed — abandoning parent")
                .field("frame_id", frame.frame_id)
                .field("tile", tile.index)
                .field("path", frame.path.string())
                .field("error", *error);
            // The set goes back on dst_return and the remaining tiles of this frame are not
            // processed. The loop ends, but keep_going stays true, so the thread continues with
            // the next frame.
            give_set_back(in, std::move(*set));
            // Skips count parent frames: a parent already given up by a later stage is not counted again.
            if (!settings.abandoned || mark_parent_abandoned(*settings.abandoned, frame.frame_id)) {
                in.preprocess_skipped->fetch_add(1, std::memory_order_relaxed);
            }
            break;
        }
        // A refused send means the preprocessed channel no longer accepts items, and the thread
        // stops.
        if (!send_item(in, std::move(*item))) {
            keep_going = false;
            break;
        }
        ++sent;
        // Gives up the CPU after every eighth tile sent (k = 7, 15, …).
        if (k % 8 == 7) ::sched_yield();
        ++k;
    }
    // The source goes back on every path out of the loop, once no more tiles will be cut from it.
    send_source_back(in, std::move(frame.image));
    return keep_going;
}

/// One whole image into one destination set, sent as its own item. False when the thread must end.
bool preprocess_single(PreprocessWorkerInputs& in, CapturedFrame& frame, std::uint64_t& sent) {
    // The set is taken before any conversion, so this blocks until a destination is free.
    auto set = take_set(in);
    if (!set) return false;
    std::expected<PreprocessedItem, PreprocessFailure> prepared = [&] {
        std::lock_guard lock(in.processor->mutex);
        // The set's input tensor is moved into preprocess_frame at batch position 0. On failure it
        // comes back inside the PreprocessFailure.
        return preprocess_frame(frame, set->buffer_index, std::move(*set->input), *in.processor->processor,
                                *in.settings, 0, in.scratch);
    }();
    // The source is returned right after conversion, whether it succeeded or not.
    send_source_back(in, std::move(frame.image));
    if (prepared) {
        // preprocess_frame leaves output_views empty, so they are moved from the set into the item
        // here.
        prepared->output_views = std::move(set->output_views);
        if (!send_item(in, std::move(*prepared))) return false;
        ++sent;
        return true;
    }
    VELMORA_ERROR(kTarget, "Pre-processing failed")
        .field("frame_id", frame.frame_id)
        .field("path", frame.path.string())
        .field("error", prepared.error().error);
    in.preprocess_skipped->fetch_add(1, std::memory_order_relaxed);
    // The destination tensor is put back into the set before the set is returned, so the set is
    // whole when taken again.
    set->input = std::move(prepared.error().destination);
    give_set_back(in, std::move(*set));
    return true;
}

/// Fills one destination set with up to `batch` images, each in its own slice, and sends it as one
/// item. False when the thread must end.
bool preprocess_batch(PreprocessWorkerInputs& in, std::uint64_t& sent) {
    const PreprocessSettings& settings = *in.settings;
    // One set holds the whole batch. The same destination tensor is moved into preprocess_frame
    // for each frame and moved back out afterwards, whichever way the frame went.
    auto set = take_set(in);
    if (!set) return false;
    std::vector<FrameContext> frames;
    frames.reserve(settings.batch);
    std::optional<tensor::TensorDyn> no_scratch;
    bool decoded_open = true;
    for (std::uint64_t p = 0; p < settings.batch; ++p) {
        // ConsumerGone ends the thread at once, and the set is not given back. Any other non-Item
        // status means the input ended, and frames already placed in the set are still sent.
        auto [status, received] = in.decoded.recv_unless_gone(in.preprocessed);
        if (status == RecvStatus::ConsumerGone) return false;
        if (status != RecvStatus::Item) {
            decoded_open = false;
            break;
        }
        in.decoded_gauge->record_receive(in.decoded.len());
        CapturedFrame frame = std::move(*received);
        std::expected<PreprocessedItem, PreprocessFailure> prepared = [&] {
            std::lock_guard lock(in.processor->mutex);
            // Frame p is written into slice p of the batched buffer. Batched mode never uses
            // scratch, because no_scratch is always empty.
            return preprocess_frame(frame, set->buffer_index, std::move(*set->input), *in.processor->processor,
                                    settings, p, no_scratch);
        }();
        send_source_back(in, std::move(frame.image));
        if (prepared) {
            // Only the frame context is kept. The item's buffer_index and output views come from
            // the set below.
            frames.push_back(std::move(prepared->frames.front()));
            set->input = std::move(prepared->input);
        } else {
            VELMORA_ERROR(kTarget, "Pre-processing failed (batch frame {}/{})", p, settings.batch)
                .field("frame_id", frame.frame_id)
                .field("path", frame.path.string())
                .field("error", prepared.error().error);
            in.preprocess_skipped->fetch_add(1, std::memory_order_relaxed);
            set->input = std::move(prepared.error().destination);
        }
    }
    if (frames.empty()) {
        // Every image failed, or the input ended before this batch began.
        give_set_back(in, std::move(*set));
        // Returns true when every frame failed but input is still open, so another batch is tried.
        // Returns false when input had ended. For example, after a partial batch was sent, the
        // next call receives nothing and returns false here.
        return decoded_open;
    }
    PreprocessedItem item;
    item.frames = std::move(frames);
    item.input = std::move(set->input);
    item.output_views = std::move(set->output_views);
    item.buffer_index = set->buffer_index;
    // One sent item counts once in sent, however many frames it holds.
    if (!send_item(in, std::move(item))) return false;
    ++sent;
    return true;
}

}  // namespace

std::expected<PreprocessedItem, PreprocessFailure> preprocess_frame(const CapturedFrame& frame,
                                                                    std::uint64_t buffer_index,
                                                                    tensor::TensorDyn destination,
                                                                    image::ImageProcessor& processor,
                                                                    const PreprocessSettings& settings,
                                                                    std::uint64_t batch_position,
                                                                    std::optional<tensor::TensorDyn>& scratch) {
    FrameContext ctx;
    // arrival_ns is measured to capture_start, whereas tiles after the first use the time they
    // were cut.
    ctx.arrival_ns = ns_since(frame.reference_instant, frame.capture_start);
    // Capture timing goes first in the stage list, followed by the Preprocess entry added below.
    ctx.stages.reserve(8);
    ctx.stages.push_back(frame.capture_timing);
    auto span = VELMORA_SPAN(log::Level::Info, kTarget, "preprocess", log::field("frame_id", frame.frame_id),
                             log::field("image_name", frame.image_name));
    auto entered = span.enter();
    const std::uint64_t input_bytes = tensor_bytes(frame.image);
    const auto t0 = Clock::now();
    const std::uint64_t ts = ns_since(frame.reference_instant, t0);
    const auto work_start = Clock::now();

    image::Crop crop;
    // Letterbox padding uses the fixed colour set here.
    crop.letterbox = image::Rgba8{114, 114, 114, 255};
    const auto shape = frame.image.shape();
    // When the source tensor's first two dimensions exceed the frame's height and width, the crop
    // is limited to the frame's own area so extra rows or columns are not converted. For example,
    // a 1088 × 1920 tensor holding a 1080-row frame reads only rows 0–1079.
    if (shape.size() >= 2 && (shape[0] > frame.height || shape[1] > frame.width)) {
        crop.src_rect = image::Rect{0, 0, frame.width, frame.height};
    }
    // A non-zero batch_input_elements means the destination is one slice of a batched buffer, so
    // it is moved to the slice of batch_position before converting.
    if (settings.batch_input_elements != 0) {
        if (auto error = place_in_batch_slice(destination, settings.batch_input_elements, batch_position)) {
            // The destination travels back inside the failure so the caller can put it back into
            // its set.
            return std::unexpected(PreprocessFailure{std::move(*error), std::move(destination)});
        }
    }
    if (auto error = convert_into(processor, frame.image, destination, crop, scratch)) {
        return std::unexpected(PreprocessFailure{std::move(*error), std::move(destination)});
    }
    ctx.stages.push_back(StageTiming{PipelineStage(StageKind::Preprocess), ns_since(work_start, Clock::now()) / 1000,
                                     ts, input_bytes, tensor_bytes(destination)});
    // Records where the frame sits inside the model input, as the normalised box from
    // letterbox_content.
    ctx.content = letterbox_content(settings.input_width, settings.input_height, frame.width, frame.height);
    ctx.frame_id = frame.frame_id;
    ctx.image_name = frame.image_name;
    ctx.image_path = frame.path;
    ctx.frame_start = frame.capture_start;
    ctx.reference_instant = frame.reference_instant;
    ctx.source_width = frame.width;
    ctx.source_height = frame.height;
    ctx.decoder_present = settings.decoder_present;
    PreprocessedItem item;
    item.frames.push_back(std::move(ctx));
    item.input = std::move(destination);
    // output_views stay empty here; both callers fill them from their set.
    item.buffer_index = buffer_index;
    return item;
}

std::uint64_t run_preprocess_worker(PreprocessWorkerInputs in) {
    std::uint64_t sent = 0;
    const PreprocessSettings& settings = *in.settings;
    // Batched mode needs no tiling, a device batch of at least 2 and a non-zero slice size.
    // Otherwise frames are handled one at a time, tiled or single.
    const bool batched = !settings.tiling && settings.batch >= 2 && settings.batch_input_elements != 0;
    if (batched) {
        while (preprocess_batch(in, sent)) {
        }
    } else {
        for (;;) {
            auto [status, received] = in.decoded.recv_unless_gone(in.preprocessed);
            // Any non-Item status, including a gone consumer, ends the loop.
            if (status != RecvStatus::Item) break;
            in.decoded_gauge->record_receive(in.decoded.len());
            CapturedFrame frame = std::move(*received);
            const bool go_on =
                settings.tiling ? preprocess_tiled(in, frame, sent) : preprocess_single(in, frame, sent);
            if (!go_on) break;
        }
    }
    // All four channels are closed on every exit path from the loops above.
    in.decoded.close();
    in.preprocessed.close();
    in.src_return.close();
    in.dst_return.close();
    if (in.output_zero_copy) {
        // The Model Decoder stage still returns the sets of the last items here: keep the channel
        // open until every other holder has dropped it.
        while (in.dst_free.recv()) {
        }
    }
    in.dst_free.close();
    // Returns the number of items sent: each tile counts once, and a batch counts once however
    // many frames it holds.
    return sent;
}

}  // namespace velmora::vision_pipeline

/*
 * Runs the post-processing worker that turns decoded frames into finished records. Tile frames go
 * through the tile merger, and only merged parents continue. For other frames, segmentation
 * prototypes become per-detection mask tiles. Each tile is encoded in parallel as a whole-image
 * 1-bit PNG, and optionally placed as a cropped bitmap. Letterboxed boxes are then mapped back to
 * normalised source coordinates. Mask timings are appended to the frame's stage list, a
 * FrameMeasurement is built from the stage sums, and a FrameRecord is filled with per-stage
 * nanosecond totals. The measurement is sent before the record; if either send fails the worker
 * stops and returns how many records it forwarded.
 */
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

#include <tbb/parallel_for.h>

#include "velmora/common/log.hpp"
#include "velmora/image/masks.hpp"
#include "velmora/vision-pipeline/orchestrator/stages.hpp"

namespace velmora::vision_pipeline {
namespace {

constexpr std::string_view kTarget = "velmora_vision_pipeline::orchestrator::post";

// A negative difference, such as when `to` precedes `from`, becomes 0 instead of wrapping in the
// unsigned cast.
std::uint64_t ns_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Clamps v to [0,1], then scales and truncates: v=0.5 with extent 641 gives 320, and v=1.0 gives
// extent itself, one past the last pixel.
std::uint32_t origin(float v, std::uint32_t extent) {
    return static_cast<std::uint32_t>(std::clamp(v, 0.0f, 1.0f) * static_cast<float>(extent));
}

// Carries the output buffer through libpng's opaque io pointer into png_append.
struct PngWriteState {
    std::vector<std::uint8_t>* out;
};

// libpng write callback that appends each chunk of encoded bytes, so the whole PNG accumulates in
// memory.
void png_append(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
    state->out->insert(state->out->end(), data, data + length);
}
// Flushing has nothing to do because the output is an in-memory vector.
void png_flush_nothing(png_structp) {}

// Runs in a frame of its own so that the libpng error jump skips no C++ destructor.
const char* write_png_1bit(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& canvas,
                           std::uint32_t width, std::uint32_t height, std::size_t row_bytes) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return "png header write failed";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return "png header write failed";
    }
    PngWriteState state{&out};
    // Volatile so a value assigned after setjmp is still valid after libpng jumps back; it names
    // the phase that was running.
    const char* volatile stage = "png header write failed";
    // libpng reports errors by jumping here. The structs are destroyed and the current phase
    // message is returned, while a null return means success.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return stage;
    }
    png_set_write_fn(png, &state, png_append, png_flush_nothing);
    // Bit depth 1 grayscale, so each row is row_bytes packed bytes with the leftmost pixel in the
    // most significant bit.
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    stage = "png image data write failed";
    for (std::uint32_t r = 0; r < height; ++r) {
        // Rows lie row_bytes apart in the canvas; the const_cast only satisfies png_write_row's
        // non-const parameter.
        png_write_row(png, const_cast<png_bytep>(canvas.data() + static_cast<std::size_t>(r) * row_bytes));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return nullptr;
}

// Sums duration_us over every stage whose kind appears in `kinds` and returns nanoseconds. For
// example, Inference stages of 1200 and 800 µs give 2,000,000 ns, and a kind listed twice is
// counted twice.
std::uint64_t stage_sum_ns(const std::vector<StageTiming>& stages, std::initializer_list<StageKind> kinds) {
    std::uint64_t us = 0;
    for (const auto& s : stages) {
        for (StageKind k : kinds) {
            if (s.stage.kind == k) us += s.duration_us;
        }
    }
    return us * 1000;
}

// Copies only the box corners, in detection order.
std::vector<image::MaskBox> mask_boxes(const std::vector<decoder::DetectBox>& detections) {
    std::vector<image::MaskBox> boxes;
    boxes.reserve(detections.size());
    for (const auto& d : detections) boxes.push_back({d.bbox.xmin, d.bbox.ymin, d.bbox.xmax, d.bbox.ymax});
    return boxes;
}

// Every layout other than Nchw maps to Nhwc.
image::ProtoLayout to_image_layout(decoder::ProtoLayout layout) {
    return layout == decoder::ProtoLayout::Nchw ? image::ProtoLayout::Nchw : image::ProtoLayout::Nhwc;
}

/// A frame's measurement from its own stage timings: the end-to-end time is their sum.
FrameMeasurement frame_measurement(const FrameContext& frame) {
    FrameMeasurement m;
    m.frame_id = frame.frame_id;
    m.stages = frame.stages;
    for (const auto& s : m.stages) m.total_us += s.duration_us;
    m.stages_sum_us = m.total_us;
    // The total equals the stage sum by construction, so coverage is 1.0; a frame with no timed
    // stages gets 0.
    m.coverage_pct = m.total_us == 0 ? 0.0 : 1.0;
    m.arrival_ns = frame.arrival_ns;
    return m;
}

}  // namespace

// Crops a mask tile to the part inside the width×height image and stores each pixel as 0 or 1.
// Example: width 640, xmin 0.9 and bbox_w 100 give x0=576 and x_end=640, so the bitmap is 64 wide.
// If xmin is 1.0, x0 equals width, the crop is empty and nullopt is returned.
std::optional<MaskBitmap> place_mask_on_canvas(const image::MaskTile& mask, std::uint32_t width,
                                               std::uint32_t height) {
    const std::uint64_t x0 = origin(mask.bbox.xmin, width);
    const std::uint64_t y0 = origin(mask.bbox.ymin, height);
    // 64-bit arithmetic, so x0 + bbox_w cannot overflow 32 bits.
    const std::uint64_t x_end = std::min<std::uint64_t>(width, x0 + mask.bbox_w);
    const std::uint64_t y_end = std::min<std::uint64_t>(height, y0 + mask.bbox_h);
    if (x_end <= x0 || y_end <= y0) return std::nullopt;
    MaskBitmap bitmap;
    bitmap.x = static_cast<std::uint32_t>(x0);
    bitmap.y = static_cast<std::uint32_t>(y0);
    bitmap.width = static_cast<std::uint32_t>(x_end - x0);
    bitmap.height = static_cast<std::uint32_t>(y_end - y0);
    bitmap.data.resize(static_cast<std::size_t>(bitmap.width) * bitmap.height);
    for (std::uint32_t r = 0; r < bitmap.height; ++r) {
        for (std::uint32_t c = 0; c < bitmap.width; ++c) {
            // The tile stride stays the full bbox_w even when the crop is narrower, so clipped
            // columns are skipped on every row.
            const std::uint8_t v = mask.tile[static_cast<std::size_t>(r) * mask.bbox_w + c];
            bitmap.data[static_cast<std::size_t>(r) * bitmap.width + c] = v != 0 ? 1 : 0;
        }
    }
    return bitmap;
}

std::optional<std::vector<std::uint8_t>> encode_mask_png(std::uint32_t width, std::uint32_t height,
                                                         const image::MaskTile& mask) {
    // An empty tile or image yields no PNG rather than a zero-sized one.
    if (mask.bbox_w == 0 || mask.bbox_h == 0 || width == 0 || height == 0) return std::nullopt;
    // Rows are padded to whole bytes, so width 10 gives 2 bytes per row.
    const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
    std::vector<std::uint8_t> canvas(row_bytes * height, 0);
    const std::uint64_t x0 = origin(mask.bbox.xmin, width);
    const std::uint64_t y0 = origin(mask.bbox.ymin, height);
    // Both loops stop at the image edge, so any part of the tile beyond width or height is
    // dropped.
    for (std::uint64_t i = 0; i < mask.bbox_h && y0 + i < height; ++i) {
        for (std::uint64_t j = 0; j < mask.bbox_w && x0 + j < width; ++j) {
            if (mask.tile[i * mask.bbox_w + j] == 0) continue;
            const std::uint64_t x = x0 + j;
            // Pixel x sets bit 7-(x%8) of byte x/8; for x=10 that is 0x20 in byte 1.
            canvas[(y0 + i) * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
    }
    std::vector<std::uint8_t> out;
    // This reservation is only a size guess; the vector still grows as needed.
    out.reserve(canvas.size() / 4);
    // On an encoder failure the detection is kept and its mask slot becomes null.
    if (const char* failure = write_png_1bit(out, canvas, width, height, row_bytes)) {
        VELMORA_WARN(kTarget, "Failed to encode mask PNG; detection kept without mask").field("error", failure);
        return std::nullopt;
    }
    return out;
}

void unletterbox_boxes(std::vector<decoder::DetectBox>& boxes, const std::array<float, 4>& content) {
    const float left = content[0], top = content[1], right = content[2], bottom = content[3];
    const float sx = right > left ? 1.0f / (right - left) : 1.0f;
    const float sy = bottom > top ? 1.0f / (bottom - top) : 1.0f;
    for (auto& d : boxes) {
        auto& b = d.bbox;
        const float x1 = (std::min(b.xmin, b.xmax) - left) * sx;
        const float x2 = (std::max(b.xmin, b.xmax) - left) * sx;
        const float y1 = (std::min(b.ymin, b.ymax) - top) * sy;
        const float y2 = (std::max(b.ymin, b.ymax) - top) * sy;
        b.xmin = std::clamp(x1, 0.0f, 1.0f);
        b.xmax = std::clamp(x2, 0.0f, 1.0f);
        b.ymin = std::clamp(y1, 0.0f, 1.0f);
        b.ymax = std::clamp(y2, 0.0f, 1.0f);
    }
}

std::uint64_t run_mask_worker(MaskWorkerInputs in) {
    std::uint64_t forwarded = 0;
    for (;;) {
        // Any status other than Item ends the worker loop.
        auto [status, received] = in.decoded_output.recv_unless_gone(in.finished);
        if (status != RecvStatus::Item) break;
        // The queue length is sampled after each receive to feed the gauge.
        in.decoded_output_gauge->record_receive(in.decoded_output.len());
        DecodedItem item = std::move(*received);
        FrameContext& frame = item.frame;

        auto span = VELMORA_SPAN(log::Level::Info, kTarget, "postprocess", log::field("frame_id", frame.frame_id),
                                 log::field("image_name", frame.image_name));
        auto entered = span.enter();

        std::optional<TileMergeResult> parent;
        if (frame.tiling) {
            // A tiling frame with no merger is logged and dropped, so neither a measurement nor a
            // record is sent for it.
            if (!in.tile_merge) {
                VELMORA_ERROR(kTarget, "SAHI tile frame arrived but sahi_merge was never initialized")
                    .field("frame_id", frame.frame_id);
                continue;
            }
            parent = in.tile_merge->merge_tile(frame, std::move(item.detections), frame_measurement(frame));
            // When merge_tile yields no parent, nothing is forwarded for this tile frame.
            if (!parent) continue;
        }

        // n is the detection count of whichever result goes on: the merged parent or this frame.
        const std::size_t n = parent ? parent->detections.size() : item.detections.size();
        std::vector<std::optional<std::vector<std::uint8_t>>> masks;
        std::optional<std::vector<std::optional<MaskBitmap>>> bitmaps;
        if (parent) {
            masks.resize(n);  // merged parents go on without masks
        } else if (frame.decoder_present && item.proto) {
            auto mspan = VELMORA_SPAN(log::Level::Info, kTarget, "materialize_masks",
                                      log::field("frame_id", frame.frame_id),
                                      log::field("image_name", frame.image_name));
            auto mentered = mspan.enter();
            const auto t0 = std::chrono::steady_clock::now();
            // ts is the stage's start offset from the frame's reference instant, in nanoseconds.
            const std::uint64_t ts = ns_since(frame.reference_instant, t0);
            std::vector<image::MaskTile> tiles;
            std::optional<std::string> failure;
            if (!in.processor) {
                failure = "no image processor";
            } else {
                const auto boxes = mask_boxes(item.detections);
                std::optional<std::array<float, 4>> letterbox;
                // Only content other than the full frame {0,0,1,1} is passed on as a letterbox.
                if (frame.content != std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f}) letterbox = frame.content;
                auto made = image::materialize_masks(boxes, item.proto->mask_coefficients, item.proto->protos,
                                                     to_image_layout(item.proto->layout), letterbox,
                                                     frame.source_width, frame.source_height);
                if (made) tiles = std::move(*made);
                else failure = made.error().display();
            }
            // A failure still produces a record, just without mask tiles. The counter uses relaxed
            // ordering because it is only a tally.
            if (failure) {
                VELMORA_ERROR(kTarget, "materialize_masks failed, producing empty masks")
                    .field("frame_id", frame.frame_id)
                    .field("error", *failure);
                in.mask_failures->fetch_add(1, std::memory_order_relaxed);
            }
            // Durations are stored in microseconds (ns/1000), together with the start offset, the
            // detections in and the tiles out.
            frame.stages.push_back(StageTiming{PipelineStage(StageKind::MaskDecode),
                                               ns_since(t0, std::chrono::steady_clock::now()) / 1000, ts, n,
                                               tiles.size()});
            if (in.mask_stage_switch) {
                std::vector<std::optional<MaskBitmap>> placed;
                placed.reserve(n);
                for (const auto& t : tiles) placed.push_back(place_mask_on_canvas(t, frame.source_width, frame.source_height));
                // Padded with nullopt up to n so there is one bitmap slot per detection.
                placed.resize(n);
                bitmaps = std::move(placed);
            }
            {
                auto espan = VELMORA_SPAN(log::Level::Info, kTarget, "mask_encode",
                                          log::field("frame_id", frame.frame_id),
                                          log::field("image_name", frame.image_name));
                auto eentered = espan.enter();
                const auto e0 = std::chrono::steady_clock::now();
                const std::uint64_t ets = ns_since(frame.reference_instant, e0);
                masks.resize(tiles.size());
                // Each index writes only its own slot and only reads tiles and frame, so the
                // parallel loop needs no locking.
                tbb::parallel_for(std::size_t{0}, tiles.size(), [&](std::size_t i) {
                    masks[i] = encode_mask_png(frame.source_width, frame.source_height, tiles[i]);
                });
                std::uint64_t png_bytes = 0;
                // Failed encodes add 0 bytes to the total.
                for (const auto& m : masks) png_bytes += m ? m->size() : 0;
                frame.stages.push_back(StageTiming{PipelineStage(StageKind::MaskEncode),
                                                   ns_since(e0, std::chrono::steady_clock::now()) / 1000, ets,
                                                   tiles.size(), png_bytes});
            }
        } else {
            // Without a decoder or prototypes, every mask slot is null, and bitmap slots are null
            // too when bitmaps are enabled.
            masks.resize(n);
            if (in.mask_stage_switch) bitmaps.emplace(n);
        }

        // Merged parents use the measurement produced by the merge. Other frames are measured
        // here, after the mask stages were appended, so those stages count toward total_us.
        FrameMeasurement m = parent ? std::move(parent->measurement) : frame_measurement(frame);
        const std::vector<StageTiming>& stages = m.stages;

        // record_frame_e2e: the frame's end on the trace clock, then its slice.
        const std::uint64_t since = ns_since(in.reference_instant, std::chrono::steady_clock::now());
        // Saturating add: if the base plus the elapsed time would exceed UINT64_MAX, end is
        // UINT64_MAX.
        const std::uint64_t end = in.trace_time_base > UINT64_MAX - since ? UINT64_MAX : in.trace_time_base + since;
        FrameRecord record;
        record.image_name = parent ? std::move(parent->image_name) : frame.image_name;
        record.frame_id = m.frame_id;
        trace::emit_frame_e2e(end, record.image_name, record.frame_id, m.total_us);
        if (parent) {
            // Merged boxes are already normalised to the whole image.
            record.detections = std::move(parent->detections);
            record.image_size = parent->image_size;
            record.sahi_e2e_ms = parent->sahi_e2e_ms;
            record.sahi_merge_ms = parent->sahi_merge_ms;
            record.sahi_tiles = parent->sahi_tiles;
            record.sahi_overlap = parent->sahi_overlap;
        } else {
            // With full-frame content {0,0,1,1} this only orders and clamps the corners.
            unletterbox_boxes(item.detections, frame.content);
            record.detections = std::move(item.detections);
            record.image_size = {frame.source_width, frame.source_height};
        }
        record.masks = std::move(masks);
        record.mask_bitmaps = std::move(bitmaps);
        record.load_ns = stage_sum_ns(stages, {StageKind::Capture});
        // capture_ns and load_ns carry the same Capture-stage total.
        record.capture_ns = record.load_ns;
        record.preprocess_ns = stage_sum_ns(stages, {StageKind::Preprocess});
        record.inference_ns = stage_sum_ns(stages, {StageKind::Inference});
        // Decode time counts NMS and MaskDecode stages but not MaskEncode.
        record.decode_ns = stage_sum_ns(stages, {StageKind::Nms, StageKind::MaskDecode});
        // Microseconds to milliseconds: total_us 15300 gives 15.3.
        record.e2e_ms = static_cast<double>(m.total_us) / 1000.0;
        record.emit_ts_ns = end;

        // forward_to_logger: the measurement first, so a frame the Logger never sees is still measured.
        if (!in.measurements.send(std::move(m))) break;
        // If this send fails, the loop ends with the measurement already delivered.
        if (!in.finished.send(std::move(record))) break;
        ++forwarded;
    }
    return forwarded;
}

}  // namespace velmora::vision_pipeline

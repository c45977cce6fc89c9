// Floating-point YOLO, end-to-end and Quillon decoders.

#include "velmora/decoder/yolo.hpp"
#include "velmora/decoder/non_finite.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "elements.hpp"
#include "velmora/common/log.hpp"
#include "velmora/decoder/candidates.hpp"
#include "velmora/decoder/convert.hpp"
#include "velmora/decoder/nms.hpp"
#include "velmora/decoder/proto.hpp"

namespace velmora::decoder {
namespace {

using detail::to_f32;

// Takes the candidates by value so they can be moved into the suppression call and back. out ends
// up holding at most limit boxes, in the order that suppression, or postprocessing for an unknown
// code, left them.
void suppress_into(std::vector<DetectBox> candidates, std::uint8_t nms, std::uint64_t limit,
                   std::vector<DetectBox>& out, float iou_threshold) {
    // Codes 0 and 1 both select class-agnostic suppression and 2 selects class-aware. Any other
    // code skips suppression entirely, leaving only the limit cut below.
    if (nms <= 1) {
        candidates = nms_class_agnostic(limit, std::move(candidates), iou_threshold);
    } else if (nms == 2) {
        candidates = nms_class_aware(limit, std::move(candidates), iou_threshold);
    }
    // out is cleared even when nothing survives, so callers never see boxes left over from an
    // earlier call.
    out.clear();
    // Taking the smaller of size and limit keeps the iterator arithmetic within end, and limit 0
    // leaves out empty. Example: 120 candidates and limit 100 copy the first 100.
    const std::size_t n = candidates.size() < limit ? candidates.size() : static_cast<std::size_t>(limit);
    out.insert(out.end(), candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n));
}

/// A class value as a label: truncation toward zero; negative and NaN give 0, beyond 64 bits the
/// largest label.
std::uint64_t label_truncate(float v) {
    // The negated comparison sends NaN, which fails every comparison, into the zero branch along
    // with zero and negatives; 3.9 gives 3.
    if (!(v > 0.0f)) return 0;
    // The literal is 2^64, and converting a float at or above it to uint64_t is undefined, so such
    // values clamp to the maximum first.
    if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}
/// As `label_truncate`, rounding to nearest with halves away from zero.
std::uint64_t label_round(float v) {
    // Checked before rounding so that NaN and negatives return 0 directly; 2.5 rounds to 3 and
    // 2.49 to 2.
    if (!(v > 0.0f)) return 0;
    return label_truncate(std::round(v));
}

}  // namespace

// Decodes a single [4 + classes, anchors] output: rows 0 to 3 are centre-form box values and the
// rest are one score row per class. Example: 84 rows give 4 box rows and 80 class rows.
// Transposing both slices makes each row one anchor before they reach postprocess_boxes_float.
template <class T>
void decode_yolo_float_flat(const View<T>& output, std::uint8_t nms, std::uint64_t limit,
                            std::vector<DetectBox>& out, float score_threshold, float iou_threshold) {
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.decode.yolo_float_flat");
    const std::uint64_t rows = output.shape[0];
    // With 4 or fewer rows there is no score row at all, so the call ends with an empty out and
    // reports no error.
    if (rows <= 4) {
        out.clear();
        return;
    }
    const View<T> boxes = output.slice(0, 0, 4).transposed();
    const View<T> scores = output.slice(0, 4, rows).transposed();
    // Thresholding happens inside postprocess_boxes_float, before suppression, so suppression only
    // sees candidates that passed score_threshold.
    suppress_into(postprocess_boxes_float<T, BoxForm::Centre>(threshold_for<T>(score_threshold), boxes, scores), nms,
                  limit, out, iou_threshold);
}

// Works as the flat form does, but takes boxes [4, anchors] and scores [classes, anchors] as
// separate tensors.
template <class T>
void decode_yolo_float_split(const View<T>& boxes, const View<T>& scores, std::uint8_t nms, std::uint64_t limit,
                             std::vector<DetectBox>& out, float score_threshold, float iou_threshold) {
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.decode.yolo_float_split");
    // Mismatched shapes give an empty out without an error; the class count of scores is not
    // checked here.
    if (boxes.shape[0] != 4 || boxes.shape[1] != scores.shape[1]) {
        out.clear();
        return;
    }
    suppress_into(postprocess_boxes_float<T, BoxForm::Centre>(threshold_for<T>(score_threshold), boxes.transposed(),
                                                              scores.transposed()),
                  nms, limit, out, iou_threshold);
}

// Converts pixel boxes in place to fractions of the input size. It runs only when normalized is
// explicitly false: an empty optional or true leaves the boxes untouched. A missing or zero-sized
// input size also leaves them untouched, which keeps the divisions below finite. The first
// component scales x and the second scales y; with 640 by 480, xmin 320 becomes 0.5 and ymin 240
// becomes 0.5.
template <class Rec>
void normalize_boxes(std::vector<Rec>& boxes, std::optional<bool> normalized, std::optional<InputSize> input_size) {
    if (normalized != false || !input_size || input_size->first == 0 || input_size->second == 0) return;
    const float rx = 1.0f / static_cast<float>(input_size->first);
    const float ry = 1.0f / static_cast<float>(input_size->second);
    for (Rec& r : boxes) {
        // Covers both instantiated record types: DetectBox holds the box directly, while
        // DetectBoxIndexed wraps it in its box member.
        BoundingBox* b;
        if constexpr (std::is_same_v<Rec, DetectBox>) {
            b = &r.bbox;
        } else {
            b = &r.box.bbox;
        }
        b->xmin = b->xmin * rx;
        b->ymin = b->ymin * ry;
        b->xmax = b->xmax * rx;
        b->ymax = b->ymax * ry;
    }
}
// Explicit instantiations let other translation units link against both record types without
// seeing the template body.
template void normalize_boxes<DetectBox>(std::vector<DetectBox>&, std::optional<bool>, std::optional<InputSize>);
template void normalize_boxes<DetectBoxIndexed>(std::vector<DetectBoxIndexed>&, std::optional<bool>,
                                                std::optional<InputSize>);

// Decodes one output whose rows are 4 centre-form box rows, then class scores, then p mask
// coefficient rows, with p taken from axis 2 of protos. Example: 116 rows with 32 protos put
// scores in rows 4 to 83 and coefficients in rows 84 to 115. extract_proto_data fills out and
// returns the prototype data.
template <class T>
std::expected<ProtoData, DecoderError> decode_yolo_segdet_float(const View<T>& output, const View<T>& protos,
                                                                const SegSettings& s, std::vector<DetectBox>& out) {
    const std::uint64_t p = protos.shape[2];
    const std::uint64_t rows = output.shape[0];
    // At least one class row is required. Equality means the output holds only boxes and
    // coefficients, so out is cleared and an invalid-shape error is returned.
    if (rows <= p + 4) {
        out.clear();
        return std::unexpected(DecoderError::invalid_shape("Output shape is too short: " + std::to_string(rows) +
                                                           " <= " + std::to_string(p) + " + 4"));
    }
    const View<T> boxes = output.slice(0, 0, 4).transposed();
    const View<T> scores = output.slice(0, 4, rows - p).transposed();
    const View<T> coefs = output.slice(0, rows - p, rows).transposed();
    // Suppression mode, pre-NMS top-k, max_det and multi-label all come from the segmentation
    // settings rather than from separate arguments.
    auto kept = nms_get_boxes<T>(boxes, scores, s.nms, s.pre_nms_top_k, s.max_det, s.multi_label, s.score_threshold,
                                 s.iou_threshold);
    // Normalisation comes before extraction so that the boxes handed to extract_proto_data, and
    // from there to out, are already in their final units.
    normalize_boxes(kept, s.normalized, s.input_size);
    return extract_proto_data<T>(std::move(kept), coefs, protos, out);
}

// Split segmentation form: boxes [4, n], scores [classes, n] and mask coefficients [m, n] must
// share n. Multi-label is passed as false here, whatever the settings say.
template <class T>
std::expected<ProtoData, DecoderError> decode_yolo_split_segdet_float(const View<T>& boxes, const View<T>& scores,
                                                                      const View<T>& mask_coefs,
                                                                      const View<T>& protos, const SegSettings& s,
                                                                      std::vector<DetectBox>& out) {
    const std::uint64_t n = boxes.shape[1];
    // A zero class count is rejected as well, since it leaves no score to threshold; the message
    // lists all three shapes.
    if (boxes.shape[0] != 4 || scores.shape[1] != n || mask_coefs.shape[1] != n || scores.shape[0] == 0) {
        out.clear();
        return std::unexpected(DecoderError::invalid_shape(
            "Split segmentation outputs do not fit: boxes [" + std::to_string(boxes.shape[0]) + ", " +
            std::to_string(n) + "], scores [" + std::to_string(scores.shape[0]) + ", " +
            std::to_string(scores.shape[1]) + "], mask coefficients [" + std::to_string(mask_coefs.shape[0]) + ", " +
            std::to_string(mask_coefs.shape[1]) + "]"));
    }
    auto kept = nms_get_boxes<T>(boxes.transposed(), scores.transposed(), s.nms, s.pre_nms_top_k, s.max_det, false,
                                 s.score_threshold, s.iou_threshold);
    normalize_boxes(kept, s.normalized, s.input_size);
    // The coefficients are transposed so that each row holds one anchor's vector, matching the
    // transposed boxes and scores.
    return extract_proto_data<T>(std::move(kept), mask_coefs.transposed(), protos, out);
}

// Decodes an output the model has already suppressed. Per anchor, rows 0 to 3 are the box, row 4
// the single score and row 5 the class value; any further rows are ignored. No suppression runs
// here: candidates are only thresholded, cut to limit and labelled.
template <class T>
std::expected<void, DecoderError> decode_yolo_end_to_end_det(const View<T>& output, std::uint64_t limit,
                                                             std::vector<DetectBox>& out, float score_threshold) {
    const std::uint64_t rows = output.shape[0];
    // With fewer than 6 rows the error is returned before out is touched.
    if (rows < 6) {
        return std::unexpected(DecoderError::invalid_shape(
            "End-to-end detection output requires at least 6 rows, got " + std::to_string(rows)));
    }
    const View<T> boxes = output.slice(0, 0, 4).transposed();
    const View<T> scores = output.slice(0, 4, 5).transposed();
    // index(0, 5) takes row 5 as a one-dimensional view, so its elements are addressed through
    // strides[0] below.
    const View<T> classes = output.index(0, 5);
    auto candidates = postprocess_end_to_end_float<T>(threshold_for<T>(score_threshold), boxes, scores);
    // Cutting before labelling skips the class reads for dropped candidates; limit 0 leaves no
    // candidates.
    if (candidates.size() > limit) candidates.resize(limit);
    out.clear();
    for (const DetectBoxIndexed& c : candidates) {
        DetectBox d = c.box;
        // The candidate's index is its anchor column, so index times the stride finds its class
        // value. Class values are truncated here: 2.9 gives label 2.
        d.label = label_truncate(to_f32(classes.data[static_cast<std::int64_t>(c.index) * classes.strides[0]]));
        out.push_back(d);
    }
    return {};
}

// Works as the end-to-end detection form, with rows 6 onward holding mask coefficients. Example:
// 38 rows give 32 coefficients, which must equal axis 2 of protos.
template <class T>
std::expected<ProtoData, DecoderError> decode_yolo_end_to_end_segdet(const View<T>& output, const View<T>& protos,
                                                                     std::uint64_t limit, std::vector<DetectBox>& out,
                                                                     float score_threshold) {
    const std::uint64_t rows = output.shape[0];
    // 7 rows is the fewest that leaves a coefficient row after the box, score and class rows.
    if (rows < 7) {
        return std::unexpected(DecoderError::invalid_shape(
            "End-to-end segdet output requires at least 7 rows, got " + std::to_string(rows)));
    }
    const std::uint64_t m = rows - 6;
    if (m != protos.shape[2]) {
        return std::unexpected(DecoderError::invalid_shape("Mask coefficients count (" + std::to_string(m) +
                                                           ") doesn't match protos count (" +
                                                           std::to_string(protos.shape[2]) + ")"));
    }
    const View<T> boxes = output.slice(0, 0, 4).transposed();
    const View<T> scores = output.slice(0, 4, 5).transposed();
    const View<T> classes = output.index(0, 5);
    const View<T> coefs = output.slice(0, 6, rows).transposed();
    auto candidates = postprocess_end_to_end_float<T>(threshold_for<T>(score_threshold), boxes, scores);
    if (candidates.size() > limit) candidates.resize(limit);
    for (DetectBoxIndexed& c : candidates) {
        // Unlike the detection form, labels here are rounded: 2.5 gives 3 and 2.4 gives 2.
        c.box.label = label_round(to_f32(classes.data[static_cast<std::int64_t>(c.index) * classes.strides[0]]));
    }
    // out is filled by extract_proto_data, not by this function.
    return extract_proto_data<T>(std::move(candidates), coefs, protos, out);
}

namespace {

// Requires boxes [4, n], scores [1, n] and classes [1, n]. The checks run in this order, so a
// tensor that is wrong in several ways reports only the first failing check.
template <class T>
std::expected<void, DecoderError> check_split_end_to_end(const View<T>& boxes, const View<T>& scores,
                                                         const View<T>& classes) {
    const std::uint64_t n = boxes.shape[1];
    // Wraps a message as an invalid-shape error so that each check below can return in one line.
    auto fail = [](std::string text) { return std::unexpected(DecoderError::invalid_shape(std::move(text))); };
    if (boxes.shape[0] != 4) return fail("Split end-to-end box_coords must be 4, got " + std::to_string(boxes.shape[0]));
    if (scores.shape[0] != 1) {
        return fail("Split end-to-end scores num_classes must be 1, got " + std::to_string(scores.shape[0]));
    }
    if (classes.shape[0] != 1) {
        return fail("Split end-to-end classes num_classes must be 1, got " + std::to_string(classes.shape[0]));
    }
    if (scores.shape[1] != n) {
        return fail("Split end-to-end scores must have same num_boxes as boxes (" + std::to_string(n) + "), got " +
                    std::to_string(scores.shape[1]));
    }
    if (classes.shape[1] != n) {
        return fail("Split end-to-end classes must have same num_boxes as boxes (" + std::to_string(n) + "), got " +
                    std::to_string(classes.shape[1]));
    }
    return {};
}

}  // namespace

// Walks the anchors directly instead of going through postprocess_end_to_end_float. Boxes come out
// in anchor order and no suppression runs.
template <class T>
std::expected<void, DecoderError> decode_yolo_split_end_to_end_det(const View<T>& boxes, const View<T>& scores,
                                                                   const View<T>& classes, std::uint64_t limit,
                                                                   std::vector<DetectBox>& out,
                                                                   float score_threshold) {
    // out is cleared before validation, so a shape error also leaves it empty.
    out.clear();
    if (auto ok = check_split_end_to_end(boxes, scores, classes); !ok) return ok;
    std::uint64_t dropped = 0;
    for (std::uint64_t a = 0; a < boxes.shape[1]; ++a) {
        // This form compares the score in f32 whatever the element type.
        const float score = to_f32(scores.at(0, a));
        // The negated comparison also drops NaN scores.
        if (!(score >= score_threshold)) continue;
        // The limit is checked only after a candidate passes the score test, so the loop stops at
        // the first passing anchor once out is full.
        if (out.size() >= limit) break;
        const BoundingBox box{to_f32(boxes.at(0, a)), to_f32(boxes.at(1, a)), to_f32(boxes.at(2, a)),
                              to_f32(boxes.at(3, a))};
        // Candidates with a non-finite score or coordinate are skipped and counted, and they do
        // not take a slot against limit.
        if (!detail::finite_candidate(score, box)) {
            ++dropped;
            continue;
        }
        out.push_back(DetectBox{box, score, label_truncate(to_f32(classes.at(0, a)))});
    }
    // The drop count is passed on once per call, after the loop.
    detail::add_non_finite(detail::non_finite_sink(), dropped);
    return {};
}

// Runs the shared shape check, then requires mask_coeff to have n columns. Candidates from
// postprocess_end_to_end_float are cut to limit, labelled by rounding, and handed with the
// transposed coefficients to extract_proto_data.
template <class T>
std::expected<ProtoData, DecoderError> decode_yolo_split_end_to_end_segdet(
    const View<T>& boxes, const View<T>& scores, const View<T>& classes, const View<T>& mask_coeff,
    const View<T>& protos, std::uint64_t limit, std::vector<DetectBox>& out, float score_threshold) {
    // The check returns expected<void>, so its error is rewrapped to fit the ProtoData result
    // type.
    if (auto ok = check_split_end_to_end(boxes, scores, classes); !ok) return std::unexpected(ok.error());
    const std::uint64_t n = boxes.shape[1];
    if (mask_coeff.shape[1] != n) {
        return std::unexpected(DecoderError::invalid_shape("Split end-to-end mask_coeff must have same num_boxes as boxes (" +
                                                           std::to_string(n) + "), got " +
                                                           std::to_string(mask_coeff.shape[1])));
    }
    auto candidates = postprocess_end_to_end_float<T>(threshold_for<T>(score_threshold), boxes.transposed(),
                                                      scores.transposed());
    if (candidates.size() > limit) candidates.resize(limit);
    // at(0, c.index) reads the candidate's own column of the classes row.
    for (DetectBoxIndexed& c : candidates) c.box.label = label_round(to_f32(classes.at(0, c.index)));
    return extract_proto_data<T>(std::move(candidates), mask_coeff.transposed(), protos, out);
}

// Decodes corner-form boxes with per-class scores; suppression here is always class-agnostic.
template <class T>
void decode_quillon_det(const View<T>& boxes, const View<T>& scores, std::uint64_t limit,
                        std::vector<DetectBox>& out, float score_threshold, float iou_threshold) {
    auto candidates = postprocess_boxes_float<T, BoxForm::Corner>(threshold_for<T>(score_threshold), boxes, scores);
    out.clear();
    // Returning here when limit is 0 means no suppression work is done for a call that can keep
    // nothing.
    if (limit == 0) return;
    suppress_into(std::move(candidates), kNmsClassAgnostic, limit, out, iou_threshold);
}

// Decodes anchor-based grid levels, each [h, w, k] with k equal to anchors times (5 + classes).
// Per anchor there are four box values, an objectness value, then one value per class. All values
// go through a sigmoid and become centre-form boxes in fractions of the grid. Boxes from every
// level are gathered into one float buffer, thresholded, then suppressed across classes.
template <class T>
void decode_quillon_split(const std::vector<View<T>>& levels,
                          const std::vector<std::vector<std::array<float, 2>>>& anchors, std::uint64_t max_det,
                          std::vector<DetectBox>& out, float score_threshold, float iou_threshold) {
    out.clear();
    // Levels and anchor lists are paired by position, and extra entries on either side are
    // ignored.
    const std::size_t count = std::min(levels.size(), anchors.size());
    if (count == 0) return;
    const std::uint64_t last_a = anchors[count - 1].size();
    // The class count comes from the last paired level only. Example: k = 255 with 3 anchors gives
    // 85 values per anchor, so 80 classes. Five or fewer values per anchor leave no class, and
    // nothing is decoded.
    if (last_a == 0 || levels[count - 1].shape[2] / last_a <= 5) return;
    const std::uint64_t classes = levels[count - 1].shape[2] / last_a - 5;
    std::uint64_t total = 0;
    // total counts every anchor slot so that both buffers are reserved once, up front.
    for (std::size_t l = 0; l < count; ++l) total += levels[l].shape[0] * levels[l].shape[1] * anchors[l].size();
    std::vector<float> box_buf;
    std::vector<float> score_buf;
    box_buf.reserve(4 * total);
    score_buf.reserve(classes * total);
    const std::uint64_t chunk = 5 + classes;
    // One scratch vector is shared across all levels and passed to row_major_values each time.
    std::vector<float> scratch;
    for (std::size_t l = 0; l < count; ++l) {
        const View<T>& level = levels[l];
        const auto& level_anchors = anchors[l];
        const std::uint64_t h = level.shape[0], w = level.shape[1], k = level.shape[2];
        const std::uint64_t a = level_anchors.size();
        // A level without anchors contributes nothing.
        if (a == 0) continue;
        const ArrayF32 s = sigmoid_array<T>(level);
        const std::span<const float> sv = s.row_major_values(scratch);
        // Capped by how many whole chunks the level actually holds, so a level whose k differs
        // from the last level's stays within its own values. Example: 80 by 80 with k 255 and 3
        // anchors gives 19200 either way.
        const std::uint64_t n = std::min(h * w * a, (h * w * k) / chunk);
        const float rw = 1.0f / static_cast<float>(w);
        const float rh = 1.0f / static_cast<float>(h);
        for (std::uint64_t i = 0; i < n; ++i) {
            // Values are laid out cell by cell with each cell's anchors adjacent, so i / a is the
            // cell and i % a is the anchor.
            const std::uint64_t cell = i / a;
            // Centre x is (2s + col - 0.5) / w for sigmoid value s. Example: s = 0.5, col 10 and w
            // 80 give (1 + 9.5) / 80 = 0.13125.
            const float gx = static_cast<float>(cell % w) + -0.5f;
            const float gy = static_cast<float>(cell / w) + -0.5f;
            const auto& [aw, ah] = level_anchors[i % a];
            const float* u = sv.data() + i * chunk;
            box_buf.push_back(((u[0] + u[0]) + gx) * rw);
            box_buf.push_back(((u[1] + u[1]) + gy) * rh);
            // Width and height are (2s)^2 times the anchor size, in the anchor's own units, so s =
            // 0.5 yields exactly the anchor size.
            box_buf.push_back(((u[2] * u[2]) * 4.0f) * aw);
            box_buf.push_back(((u[3] * u[3]) * 4.0f) * ah);
            // A single class uses objectness alone and ignores its class value; otherwise each
            // class score is objectness times that class value.
            if (classes == 1) {
                score_buf.push_back(u[4]);
            } else {
                for (std::uint64_t j = 0; j < classes; ++j) score_buf.push_back(u[4] * u[5 + j]);
            }
        }
    }
    // Rows are counted from the filled buffer, which holds fewer than total when levels were
    // capped or skipped.
    const std::uint64_t rows = box_buf.size() / 4;
    const std::uint64_t box_shape[2] = {rows, 4};
    const std::uint64_t score_shape[2] = {rows, classes};
    // The scores are already plain floats, so score_threshold is passed without threshold_for.
    auto candidates = postprocess_boxes_float<float, BoxForm::Centre>(
        score_threshold, View<float>::row_major(box_buf.data(), box_shape),
        View<float>::row_major(score_buf.data(), score_shape));
    // Thresholding has already run by this point; max_det 0 only skips suppression and leaves out
    // empty.
    if (max_det == 0) return;
    suppress_into(std::move(candidates), kNmsClassAgnostic, max_det, out, iou_threshold);
}

// Explicit instantiations for f16, float and double, so other translation units can link against
// the templates defined in this file.
#define VELMORA_YOLO(T)                                                                                          \
    template void decode_yolo_float_flat<T>(const View<T>&, std::uint8_t, std::uint64_t, std::vector<DetectBox>&,  \
                                            float, float);                                                       \
    template void decode_yolo_float_split<T>(const View<T>&, const View<T>&, std::uint8_t, std::uint64_t,           \
                                             std::vector<DetectBox>&, float, float);                             \
    template std::expected<ProtoData, DecoderError> decode_yolo_segdet_float<T>(                                 \
        const View<T>&, const View<T>&, const SegSettings&, std::vector<DetectBox>&);                            \
    template std::expected<ProtoData, DecoderError> decode_yolo_split_segdet_float<T>(                           \
        const View<T>&, const View<T>&, const View<T>&, const View<T>&, const SegSettings&,                      \
        std::vector<DetectBox>&);                                                                                \
    template std::expected<void, DecoderError> decode_yolo_end_to_end_det<T>(const View<T>&, std::uint64_t,       \
                                                                             std::vector<DetectBox>&, float);    \
    template std::expected<ProtoData, DecoderError> decode_yolo_end_to_end_segdet<T>(                            \
        const View<T>&, const View<T>&, std::uint64_t, std::vector<DetectBox>&, float);                          \
    template std::expected<void, DecoderError> decode_yolo_split_end_to_end_det<T>(                              \
        const View<T>&, const View<T>&, const View<T>&, std::uint64_t, std::vector<DetectBox>&, float);          \
    template std::expected<ProtoData, DecoderError> decode_yolo_split_end_to_end_segdet<T>(                      \
        const View<T>&, const View<T>&, const View<T>&, const View<T>&, const View<T>&, std::uint64_t,           \
        std::vector<DetectBox>&, float);                                                                         \
    template void decode_quillon_det<T>(const View<T>&, const View<T>&, std::uint64_t, std::vector<DetectBox>&,    \
                                        float, float);                                                           \
    template void decode_quillon_split<T>(const std::vector<View<T>>&,                                           \
                                          const std::vector<std::vector<std::array<float, 2>>>&, std::uint64_t,  \
                                          std::vector<DetectBox>&, float, float);
VELMORA_YOLO(f16)
VELMORA_YOLO(float)
VELMORA_YOLO(double)
#undef VELMORA_YOLO

}  // namespace velmora::decoder

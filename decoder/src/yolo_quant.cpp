// YOLO and Quillon decoders of integer outputs. Every member is instantiated here, once.

#include <string>

#include "velmora/common/log.hpp"
#include "velmora/decoder/nms.hpp"
#include "velmora/decoder/non_finite.hpp"
#include "velmora/decoder/proto.hpp"
#include "velmora/decoder/yolo_quant.hpp"

namespace velmora::decoder {
namespace {

/// Suppresses by the code, then writes at most `limit` candidates with dequantized scores.
template <class S>
void suppress_into(std::vector<DetectBoxQuant<S>> candidates, std::uint8_t nms, std::uint64_t limit,
                   std::vector<DetectBox>& out, float iou_threshold, float scale, std::int32_t zero_point) {
    // Code 0 or 1 selects class-agnostic suppression and 2 selects class-aware. Any other code
    // skips suppression and keeps the incoming order, cut to limit.
    if (nms <= 1) {
        candidates = nms_class_agnostic_int<S>(limit, std::move(candidates), iou_threshold);
    } else if (nms == 2) {
        candidates = nms_class_aware_int<S>(limit, std::move(candidates), iou_threshold);
    }
    out.clear();
    // The smaller of size and limit bounds the loop, so limit 0 writes nothing.
    const std::size_t n = candidates.size() < limit ? candidates.size() : static_cast<std::size_t>(limit);
    out.reserve(n);
    // Dequantization is scale * (q - zero_point), computed as scale * q minus this product, which
    // is formed once. Example: scale 0.004, zero point 10 and q 60 give 0.24 - 0.04 = 0.2.
    const float sz = scale * static_cast<float>(zero_point);
    std::uint64_t dropped = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const DetectBoxQuant<S>& c = candidates[k];
        // Dequantized values are finite unless the configured scale is not (or overflows).
        const float score = scale * static_cast<float>(c.score) - sz;
        // Only the score is dequantized here; the box is taken as the candidate already holds it.
        // Non-finite candidates are counted instead of written, and they still use up one of the n
        // slots.
        if (detail::finite_candidate(score, c.bbox)) {
            out.push_back(DetectBox{c.bbox, score, c.label});
        } else {
            ++dropped;
        }
    }
    // Passed on once per call, after the loop.
    detail::add_non_finite(detail::non_finite_sink(), dropped);
}

}  // namespace

// Decodes a quantized [4 + classes, anchors] output. One scale and zero point cover the whole
// tensor, so they serve both for the boxes inside postprocessing and for the scores after
// suppression.
template <class T>
void decode_yolo_quant_flat(const QuantizedView<T>& output, std::uint8_t nms, std::uint64_t limit,
                            std::vector<DetectBox>& out, float score_threshold, float iou_threshold) {
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.decode.yolo_quant_flat");
    const View<T>& v = output.view;
    const std::uint64_t rows = v.shape[0];
    // Unlike the float form, the rank is checked as well; a wrong rank or too few rows ends with
    // an empty out and no error.
    if (v.rank != 2 || rows <= 4) {
        out.clear();
        return;
    }
    // The float threshold is converted once into the element type, so raw scores are compared
    // against a value of their own type.
    const T t = quantize_score_threshold<T>(score_threshold, output.scale, output.zero_point);
    suppress_into<T>(postprocess_boxes_quant<BoxRowForm::CenterSize, T, T>(t, v.slice(0, 0, 4).transposed(),
                                                                           v.slice(0, 4, rows).transposed(),
                                                                           output.scale, output.zero_point),
                     nms, limit, out, iou_threshold, output.scale, output.zero_point);
}

// Boxes and scores may differ in element type and quantization; each tensor's own scale and zero
// point are applied to its own values.
template <class B, class S>
void decode_yolo_quant_split(const QuantizedView<B>& boxes, const QuantizedView<S>& scores, std::uint8_t nms,
                             std::uint64_t limit, std::vector<DetectBox>& out, float score_threshold,
                             float iou_threshold) {
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.decode.yolo_quant_split");
    if (boxes.view.rank != 2 || scores.view.rank != 2 || boxes.view.shape[0] != 4 ||
        boxes.view.shape[1] != scores.view.shape[1]) {
        out.clear();
        return;
    }
    // The threshold is quantized with the scores' parameters because it is compared against score
    // values.
    const S t = quantize_score_threshold<S>(score_threshold, scores.scale, scores.zero_point);
    suppress_into<S>(postprocess_boxes_quant<BoxRowForm::CenterSize, B, S>(t, boxes.view.transposed(),
                                                                           scores.view.transposed(), boxes.scale,
                                                                           boxes.zero_point),
                     nms, limit, out, iou_threshold, scores.scale, scores.zero_point);
}

// Takes Quillon corner-form boxes in their given layout, with no transpose and no shape check
// here.
template <class B, class S>
void decode_quillon_det_quant(const QuantizedView<B>& boxes, const QuantizedView<S>& scores, std::uint64_t limit,
                              std::vector<DetectBox>& out, float score_threshold, float iou_threshold) {
    const S t = quantize_score_threshold<S>(score_threshold, scores.scale, scores.zero_point);
    auto candidates = postprocess_boxes_quant<BoxRowForm::Corners, B, S>(t, boxes.view, scores.view, boxes.scale,
                                                                         boxes.zero_point);
    // Quillon boxes are suppressed across classes whatever the decoder's mode.
    suppress_into<S>(std::move(candidates), kNmsClassAgnostic, limit, out, iou_threshold, scores.scale,
                     scores.zero_point);
}

// Decodes segmentation from one quantized output: 4 box rows, class rows, then p coefficient rows,
// with p taken from axis 2 of protos. Boxes and scores share the output's scale and zero point
// because they are slices of the same tensor.
template <class O, class P>
std::expected<ProtoData, DecoderError> decode_yolo_segdet_quant(const QuantizedView<O>& output,
                                                                const QuantizedView<P>& protos,
                                                                const SegSettings& s, std::vector<DetectBox>& out) {
    const View<O>& v = output.view;
    const std::uint64_t p = protos.view.shape[2];
    const std::uint64_t rows = v.shape[0];
    // Uses the same bound as the float form: at least one class row is required.
    if (rows <= p + 4) {
        out.clear();
        return std::unexpected(DecoderError::invalid_shape("Output shape is too short: " + std::to_string(rows) +
                                                           " <= " + std::to_string(p) + " + 4"));
    }
    const QuantizedView<O> boxes{v.slice(0, 0, 4).transposed(), output.scale, output.zero_point};
    const QuantizedView<O> scores{v.slice(0, 4, rows - p).transposed(), output.scale, output.zero_point};
    // Coefficients stay raw; their zero point and scale go separately to extract_proto_data_quant,
    // alongside the prototypes' own parameters.
    const View<O> coefs = v.slice(0, rows - p, rows).transposed();
    auto kept = nms_get_boxes<O, O>(boxes, scores, s.nms, s.pre_nms_top_k, s.max_det, s.score_threshold,
                                    s.iou_threshold);
    // Normalisation runs before extraction so the boxes written to out are already in their final
    // units.
    normalize_boxes(kept, s.normalized, s.input_size);
    return extract_proto_data_quant<O, P>(std::move(kept), coefs, output.zero_point, protos.view, protos.zero_point,
                                          out, output.scale, protos.scale);
}

// The flat decoder takes one element type, so it is instantiated for six integer types. The pair
// macros below instantiate the two-type decoders for all 36 box and score combinations of the same
// six types.
#define VELMORA_YOLO_QUANT(T)                                                                                \
    template void decode_yolo_quant_flat<T>(const QuantizedView<T>&, std::uint8_t, std::uint64_t,            \
                                            std::vector<DetectBox>&, float, float);
VELMORA_YOLO_QUANT(std::int8_t)
VELMORA_YOLO_QUANT(std::uint8_t)
VELMORA_YOLO_QUANT(std::int32_t)
VELMORA_YOLO_QUANT(std::uint32_t)
VELMORA_YOLO_QUANT(std::int16_t)
VELMORA_YOLO_QUANT(std::uint16_t)
#undef VELMORA_YOLO_QUANT

#define VELMORA_YOLO_QUANT_PAIR(B, S)                                                                          \
    template void decode_yolo_quant_split<B, S>(const QuantizedView<B>&, const QuantizedView<S>&, std::uint8_t, \
                                                std::uint64_t, std::vector<DetectBox>&, float, float);         \
    template void decode_quillon_det_quant<B, S>(const QuantizedView<B>&, const QuantizedView<S>&,             \
                                                 std::uint64_t, std::vector<DetectBox>&, float, float);        \
    template std::expected<ProtoData, DecoderError> decode_yolo_segdet_quant<B, S>(                            \
        const QuantizedView<B>&, const QuantizedView<S>&, const SegSettings&, std::vector<DetectBox>&);
#define VELMORA_YOLO_QUANT_ROW(B)                \
    VELMORA_YOLO_QUANT_PAIR(B, std::int8_t)      \
    VELMORA_YOLO_QUANT_PAIR(B, std::uint8_t)     \
    VELMORA_YOLO_QUANT_PAIR(B, std::int32_t)     \
    VELMORA_YOLO_QUANT_PAIR(B, std::uint32_t)    \
    VELMORA_YOLO_QUANT_PAIR(B, std::int16_t)     \
    VELMORA_YOLO_QUANT_PAIR(B, std::uint16_t)
VELMORA_YOLO_QUANT_ROW(std::int8_t)
VELMORA_YOLO_QUANT_ROW(std::uint8_t)
VELMORA_YOLO_QUANT_ROW(std::int32_t)
VELMORA_YOLO_QUANT_ROW(std::uint32_t)
VELMORA_YOLO_QUANT_ROW(std::int16_t)
VELMORA_YOLO_QUANT_ROW(std::uint16_t)
#undef VELMORA_YOLO_QUANT_ROW
#undef VELMORA_YOLO_QUANT_PAIR

}  // namespace velmora::decoder

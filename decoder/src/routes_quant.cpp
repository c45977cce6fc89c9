// The routing of integer outputs by model type.

#include <string>
#include <variant>

#include "routing.hpp"
#include "velmora/decoder/convert.hpp"
#include "velmora/decoder/decoder.hpp"
#include "velmora/decoder/proto.hpp"
#include "velmora/decoder/yolo_quant.hpp"

namespace velmora::decoder {
namespace {

using Kind = ModelType::Kind;
using detail::orient_output;
using detail::Role;
using Result = std::expected<std::optional<ProtoData>, DecoderError>;

/// A bound, oriented and batch-cut integer output with its record's quantization.
using AnyQuant = std::variant<QuantizedView<std::int8_t>, QuantizedView<std::uint8_t>, QuantizedView<std::int32_t>,
                              QuantizedView<std::uint32_t>, QuantizedView<std::int16_t>,
                              QuantizedView<std::uint16_t>>;

// Reads the dimensions of whichever element type the integer view holds, so shape matching can
// compare outputs without knowing their type.
std::span<const std::uint64_t> dims_of(const IntegerView& v) {
    return std::visit([](const auto& view) { return view.dims(); }, v);
}

// Returns the index of the first output whose stored dims equal the record's shape, and appends it
// to bound so later records skip it. With exclude_bound false, an output that is already bound may
// match again. Example: if outputs 0 and 1 are both [1, 84, 8400], the first record of that shape
// gets 0 and the second gets 1; a third fails with invalid_shape.
std::expected<std::size_t, DecoderError> bind(const Shape& shape, const std::vector<IntegerView>& outputs,
                                              std::vector<std::size_t>& bound, bool exclude_bound = true) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (exclude_bound && std::find(bound.begin(), bound.end(), i) != bound.end()) continue;
        const auto dims = dims_of(outputs[i]);
        // The four-iterator std::equal also requires equal lengths, so dims [84, 8400] never match
        // a shape [1, 84, 8400].
        if (std::equal(dims.begin(), dims.end(), shape.begin(), shape.end())) {
            bound.push_back(i);
            return i;
        }
    }
    return std::unexpected(DecoderError::invalid_shape("Did not find output with shape " + format_shape(shape)));
}

// A record without quantization gives scale 1 and zero point 0, so dequantizing it leaves each
// code at its integer value.
template <class R>
std::pair<float, std::int32_t> quantization_of(const R& record) {
    if (!record.quantization) return {1.0f, 0};
    return {record.quantization->scale, record.quantization->zero_point};
}

/// Binds, orients and cuts batch item 0 of one record.
template <class R>
std::expected<AnyQuant, DecoderError> take(const R& record, Role role, const std::vector<IntegerView>& outputs,
                                           std::vector<std::size_t>& bound) {
    // Binding compares the record's shape against the stored dims, before any orientation, so
    // shape must be written in the tensor's stored axis order.
    auto index = bind(record.shape, outputs, bound);
    if (!index) return std::unexpected(std::move(index).error());
    const auto [scale, zero_point] = quantization_of(record);
    return std::visit(
        [&](const auto& view) -> AnyQuant {
            using T = typename std::decay_t<decltype(view)>::value_type;
            // Orients the axes to the role's order, then index(0, 0) drops the batch axis and
            // keeps item 0. The output's own element type is kept, paired with the record's scale
            // and zero point.
            return QuantizedView<T>{orient_output(view, role, record).index(0, 0), scale, zero_point};
        },
        outputs[*index]);
}

// Declares var as an AnyQuant, or returns the bind error from the enclosing function. It needs
// `outputs` and `bound` in scope. Each use consumes the next unbound output of matching shape, so
// when records share a shape, the order of uses decides which tensor each record gets.
#define VELMORA_TAKE_Q(var, record, role)                              \
    auto var##_r_ = take(record, role, outputs, bound);                \
    if (!var##_r_) return std::unexpected(std::move(var##_r_).error()); \
    const AnyQuant var = std::move(*var##_r_)

/// Every element as (q - zero_point) x scale, for the f32 decoders.
ArrayF32 dequantize(const AnyQuant& q) {
    return std::visit([](const auto& v) { return dequantize_array(v.view, v.scale, v.zero_point); }, q);
}

template <class T>
QuantizedView<T> transposed(const QuantizedView<T>& q) {
    return QuantizedView<T>{q.view.transposed(), q.scale, q.zero_point};
}

/// The kept candidates of split boxes [4, N] and scores [C, N], prototype extraction of their mask
/// coefficients [P, N] and protos [H, W, P].
Result split_segdet(const Decoder& d, const AnyQuant& boxes, const AnyQuant& scores, const AnyQuant& mask,
                    const AnyQuant& protos, std::vector<DetectBox>& out) {
    // n, the candidate count, is taken from the boxes' second axis; scores and mask coefficients
    // must have the same count.
    const auto n = std::visit([](const auto& b) { return b.view.shape[1]; }, boxes);
    const auto bshape = std::visit([](const auto& b) { return std::array{b.view.shape[0], b.view.shape[1]}; }, boxes);
    const auto sshape = std::visit([](const auto& s) { return std::array{s.view.shape[0], s.view.shape[1]}; }, scores);
    const auto mshape = std::visit([](const auto& m) { return std::array{m.view.shape[0], m.view.shape[1]}; }, mask);
    // Example: boxes [4, 8400], scores [80, 8400] and mask [32, 8400] pass. A mask of [32, 8000]
    // fails, and so do scores with no class rows.
    if (bshape[0] != 4 || sshape[1] != n || mshape[1] != n || sshape[0] == 0) {
        return std::unexpected(DecoderError::invalid_shape(
            "Split segmentation outputs do not fit: boxes [" + std::to_string(bshape[0]) + ", " + std::to_string(n) +
            "], scores [" + std::to_string(sshape[0]) + ", " + std::to_string(sshape[1]) +
            "], mask coefficients [" + std::to_string(mshape[0]) + ", " + std::to_string(mshape[1]) + "]"));
    }
    // The decoder receives candidate-major [N, 4] and [N, C] views. Visiting both variants
    // instantiates every pairing of box and score element types.
    auto kept = std::visit(
        [&](const auto& b, const auto& s) {
            return nms_get_boxes(transposed(b), transposed(s), d.nms, d.pre_nms_top_k, d.max_det, d.score_threshold,
                                 d.iou_threshold);
        },
        boxes, scores);
    // The kept boxes are normalized before they are moved into the prototype extraction, so the
    // masks are built from the normalized boxes.
    normalize_boxes(kept, d.normalized, d.input_size);
    return std::visit(
        [&](const auto& m, const auto& p) -> Result {
            // The coefficients are transposed to one row of P per candidate. Mask and protos carry
            // their own zero points and scales, because they come from separately quantized
            // outputs.
            return extract_proto_data_quant(std::move(kept), m.view.transposed(), m.zero_point, p.view, p.zero_point,
                                            out, m.scale, p.scale);
        },
        mask, protos);
}

/// A Quillon split level as f32: s x q + (-(z x s)) with a zero point, s x q without, the codes
/// themselves without quantization.
template <class T>
ArrayF32 dequantize_split_output(const View<T>& view, const configs::Detection& record) {
    // Without quantization, the codes are only cast. With zero point 0, the offset step is
    // skipped. Otherwise s × q + (-(z × s)) equals (q - z) × s; for example, s = 0.5, z = 10, q =
    // 14 gives 7 - 5 = 2.
    if (!record.quantization) return cast_array_to_f32(view);
    const float s = record.quantization->scale;
    const std::int32_t z = record.quantization->zero_point;
    if (z == 0) return scale_array(view, s);
    return scale_offset_array(view, s, -(static_cast<float>(z) * s));
}

// Dispatches on the model kind: it takes each record's output in a fixed order, decodes into out,
// and returns proto data only for the segmentation kinds that build it. One bound list is shared
// by every take in a call, so no tensor is bound twice.
Result route(const Decoder& d, const std::vector<IntegerView>& outputs, std::vector<DetectBox>& out) {
    const ModelType& mt = d.model_type;
    std::vector<std::size_t> bound;
    // Detection-only YOLO and end-to-end routes: boxes declared in pixels become input-relative, as
    // on the floating-point routes.
    auto finish = [&]() -> Result {
        normalize_boxes(out, d.normalized, d.input_size);
        return std::optional<ProtoData>{};
    };
    // Passes a decoder error through unchanged; on success it normalizes the boxes in out and
    // hands over the proto data.
    auto with_protos = [&](std::expected<ProtoData, DecoderError> r) -> Result {
        if (!r) return std::unexpected(std::move(r).error());
        normalize_boxes(out, d.normalized, d.input_size);
        return std::optional<ProtoData>(std::move(*r));
    };
    switch (mt.kind) {
        case Kind::QuillonDet:
        case Kind::QuillonDetSegmentation: {
            // Both Quillon kinds decode detections only and return no proto data. This branch does
            // not call finish, so the boxes are not passed through normalize_boxes.
            VELMORA_TAKE_Q(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE_Q(scores, *mt.scores, Role::Scores);
            std::visit(
                [&](const auto& b, const auto& s) {
                    using B = typename std::decay_t<decltype(b.view)>::value_type;
                    // index(1, 0) removes axis 1 of the already batch-cut boxes, keeping element
                    // 0. For a Quillon record whose dshape names it, that axis is Padding, because
                    // the Boxes role order is Batch, NumBoxes, Padding, BoxCoords.
                    const QuantizedView<B> corners{b.view.index(1, 0), b.scale, b.zero_point};
                    decode_quillon_det_quant(corners, s, d.max_det, out, d.score_threshold, d.iou_threshold);
                },
                boxes, scores);
            return std::optional<ProtoData>{};
        }
        case Kind::QuillonSplitDet:
        case Kind::QuillonSplitDetSegmentation: {
            // Every level's anchors are checked before any output is bound, so a missing list
            // fails without consuming tensors.
            std::vector<std::vector<std::array<float, 2>>> anchors;
            for (const configs::Detection& det : mt.detections) {
                if (!det.anchors) {
                    return std::unexpected(DecoderError::invalid_config("Quillon Split Detection missing anchors"));
                }
                anchors.push_back(*det.anchors);
            }
            std::vector<ArrayF32> arrays;
            for (const configs::Detection& det : mt.detections) {
                // Levels of equal shape bind distinct outputs.
                auto index = bind(det.shape, outputs, bound);
                if (!index) return std::unexpected(std::move(index).error());
                arrays.push_back(std::visit(
                    [&](const auto& view) {
                        // Each level is dequantized with its own record's quantization, because
                        // the split decoder runs on float.
                        return dequantize_split_output(orient_output(view, Role::Detection, det).index(0, 0), det);
                    },
                    outputs[*index]));
            }
            // The views point into arrays, which must stay alive until decode_quillon_split
            // returns.
            std::vector<View<float>> levels;
            for (const ArrayF32& a : arrays) levels.push_back(a.view());
            decode_quillon_split<float>(levels, anchors, d.max_det, out, d.score_threshold, d.iou_threshold);
            return std::optional<ProtoData>{};
        }
        case Kind::QuillonSegmentation: return std::optional<ProtoData>{};
        case Kind::YoloDet: {
            // The flat detection is decoded directly on integer codes; finish then normalizes the
            // boxes.
            VELMORA_TAKE_Q(det, *mt.detection, Role::Detection);
            std::visit(
                [&](const auto& q) {
                    decode_yolo_quant_flat(q, d.nms, d.max_det, out, d.score_threshold, d.iou_threshold);
                },
                det);
            return finish();
        }
        case Kind::YoloSplitDet: {
            VELMORA_TAKE_Q(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE_Q(scores, *mt.scores, Role::Scores);
            std::visit(
                [&](const auto& b, const auto& s) {
                    decode_yolo_quant_split(b, s, d.nms, d.max_det, out, d.score_threshold, d.iou_threshold);
                },
                boxes, scores);
            return finish();
        }
        case Kind::YoloSegDet: {
            VELMORA_TAKE_Q(det, *mt.detection, Role::Detection);
            VELMORA_TAKE_Q(protos, *mt.protos, Role::Protos);
            // The normalization inputs travel inside SegSettings, so this branch uses neither
            // finish nor with_protos.
            const SegSettings seg{d.nms, d.pre_nms_top_k, d.max_det, d.normalized, d.input_size, false,
                                  d.score_threshold, d.iou_threshold};
            return std::visit(
                [&](const auto& o, const auto& p) -> Result {
                    auto r = decode_yolo_segdet_quant(o, p, seg, out);
                    if (!r) return std::unexpected(std::move(r).error());
                    return std::optional<ProtoData>(std::move(*r));
                },
                det, protos);
        }
        case Kind::YoloSegDet2Way: {
            VELMORA_TAKE_Q(det, *mt.detection, Role::Detection);
            VELMORA_TAKE_Q(mask, *mt.mask_coefficients, Role::MaskCoefficients);
            VELMORA_TAKE_Q(protos, *mt.protos, Role::Protos);
            // The single detection output holds box rows followed by score rows. Example: 84 rows
            // split into boxes 0–4 and scores 4–84. With fewer than 4 rows, all rows go to boxes
            // and the scores are empty, which split_segdet rejects.
            const auto rows = std::visit([](const auto& q) { return q.view.shape[0]; }, det);
            const auto cut = [&](std::uint64_t b, std::uint64_t e) {
                return std::visit(
                    [&](const auto& q) -> AnyQuant {
                        using T = typename std::decay_t<decltype(q.view)>::value_type;
                        // Slicing along axis 0 gives both parts the detection output's scale and
                        // zero point.
                        return QuantizedView<T>{q.view.slice(0, b, e), q.scale, q.zero_point};
                    },
                    det);
            };
            const std::uint64_t box_rows = rows < 4 ? rows : 4;
            return split_segdet(d, cut(0, box_rows), cut(box_rows, rows), mask, protos, out);
        }
        case Kind::YoloSplitSegDet: {
            VELMORA_TAKE_Q(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE_Q(scores, *mt.scores, Role::Scores);
            VELMORA_TAKE_Q(mask, *mt.mask_coefficients, Role::MaskCoefficients);
            VELMORA_TAKE_Q(protos, *mt.protos, Role::Protos);
            return split_segdet(d, boxes, scores, mask, protos, out);
        }
        case Kind::YoloEndToEndDet: {
            VELMORA_TAKE_Q(det, *mt.detection, Role::Detection);
            // The whole output is dequantized to f32 first, because the end-to-end decoders are
            // instantiated only for float here.
            const ArrayF32 a = dequantize(det);
            if (auto r = decode_yolo_end_to_end_det<float>(a.view(), d.max_det, out, d.score_threshold); !r) {
                return std::unexpected(std::move(r).error());
            }
            return finish();
        }
        case Kind::YoloEndToEndSegDet: {
            VELMORA_TAKE_Q(det, *mt.detection, Role::Detection);
            VELMORA_TAKE_Q(protos, *mt.protos, Role::Protos);
            const ArrayF32 a = dequantize(det);
            const ArrayF32 p = dequantize(protos);
            return with_protos(
                decode_yolo_end_to_end_segdet<float>(a.view(), p.view(), d.max_det, out, d.score_threshold));
        }
        case Kind::YoloSplitEndToEndDet: {
            VELMORA_TAKE_Q(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE_Q(scores, *mt.scores, Role::Scores);
            VELMORA_TAKE_Q(classes, *mt.classes, Role::Classes);
            // Each output is dequantized with its own scale and zero point before the float
            // decoder combines them.
            const ArrayF32 b = dequantize(boxes), s = dequantize(scores), c = dequantize(classes);
            if (auto r = decode_yolo_split_end_to_end_det<float>(b.view(), s.view(), c.view(), d.max_det, out,
                                                                 d.score_threshold);
                !r) {
                return std::unexpected(std::move(r).error());
            }
            return finish();
        }
        case Kind::YoloSplitEndToEndSegDet: {
            VELMORA_TAKE_Q(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE_Q(scores, *mt.scores, Role::Scores);
            VELMORA_TAKE_Q(classes, *mt.classes, Role::Classes);
            VELMORA_TAKE_Q(mask, *mt.mask_coefficients, Role::MaskCoefficients);
            VELMORA_TAKE_Q(protos, *mt.protos, Role::Protos);
            const ArrayF32 b = dequantize(boxes), s = dequantize(scores), c = dequantize(classes);
            const ArrayF32 m = dequantize(mask), p = dequantize(protos);
            return with_protos(decode_yolo_split_end_to_end_segdet<float>(b.view(), s.view(), c.view(), m.view(),
                                                                          p.view(), d.max_det, out,
                                                                          d.score_threshold));
        }
        // Per-scale models must be handled by the caller before this dispatch; reaching here is
        // reported as an internal error.
        case Kind::PerScale: break;
    }
    return std::unexpected(DecoderError::internal("per-scale path must be intercepted before ModelType dispatch"));
}

}  // namespace

std::expected<std::optional<ProtoData>, DecoderError> decode_quant_outputs(const Decoder& decoder,
                                                                          const std::vector<IntegerView>& outputs,
                                                                          std::vector<DetectBox>& out) {
    // out is emptied first, so each route starts from an empty list, including the branches that
    // add nothing.
    out.clear();
    return route(decoder, outputs, out);
}

}  // namespace velmora::decoder

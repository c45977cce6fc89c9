// The per-frame entry and the floating-point routing by model type.

#include <string>

#include "velmora/common/log.hpp"
#include "velmora/decoder/decoder.hpp"
#include "velmora/decoder/per_scale.hpp"
#include "velmora/decoder/yolo.hpp"
#include "routing.hpp"

namespace velmora::decoder {
namespace {

using Kind = ModelType::Kind;
using detail::bind_by_shape;
using detail::orient_output;
using detail::Role;
using detail::take;

// Needs `outputs`, `bound` and a template parameter T in scope, and the enclosing function must
// return an expected whose error is DecoderError. On failure it returns from that function; on
// success it declares the named const view, plus a helper variable named after it.
#define VELMORA_TAKE(var, record, role)                                         \
    auto var##_r_ = take<T>(record, role, outputs, bound);                      \
    if (!var##_r_) return std::unexpected(std::move(var##_r_).error());         \
    const View<T> var = *var##_r_

// Picks the outputs each model kind needs and hands them to that kind's decoder, filling out with
// boxes and returning prototype data for segmentation kinds. `bound` is passed to every take and
// bind_by_shape call within one call of route, so those lookups share one record of what is
// already bound. Each case returns, except PerScale, which falls to the internal error after the
// switch.
template <class T>
std::expected<std::optional<ProtoData>, DecoderError> route(const Decoder& d, const std::vector<View<T>>& outputs,
                                                           std::vector<DetectBox>& out) {
    const ModelType& mt = d.model_type;
    std::vector<std::size_t> bound;
    // Positional aggregate initialization: the argument order must match SegSettings' field order.
    const SegSettings seg{d.nms, d.pre_nms_top_k, d.max_det, d.normalized, d.input_size, d.multi_label,
                          d.score_threshold, d.iou_threshold};
    using Result = std::expected<std::optional<ProtoData>, DecoderError>;
    // Lifts a segmentation decoder's ProtoData result into the optional form that route returns,
    // passing errors through.
    auto proto = [&](std::expected<ProtoData, DecoderError> r) -> Result {
        if (!r) return std::unexpected(std::move(r).error());
        return std::optional<ProtoData>(std::move(*r));
    };
    // Detection-only YOLO and end-to-end routes: boxes declared in pixels become input-relative.
    auto finish = [&]() -> Result {
        normalize_boxes(out, d.normalized, d.input_size);
        return std::optional<ProtoData>{};
    };
    // The optional fields of the model type are dereferenced without checks in the cases below, so
    // the configuration for each kind must carry the records that kind takes.
    switch (mt.kind) {
        case Kind::QuillonDet:
        case Kind::QuillonDetSegmentation: {
            VELMORA_TAKE(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE(scores, *mt.scores, Role::Scores);
            // The Quillon routes return without finish, so normalize_boxes is not applied to their
            // boxes here.
            decode_quillon_det<T>(boxes.index(1, 0), scores, d.max_det, out, d.score_threshold, d.iou_threshold);
            return std::optional<ProtoData>{};
        }
        case Kind::QuillonSplitDet:
        case Kind::QuillonSplitDetSegmentation: {
            // Anchors are collected for every detection level before any output is bound, so a
            // level without anchors fails with an invalid-config error before any shape lookup.
            std::vector<std::vector<std::array<float, 2>>> anchors;
            for (const configs::Detection& det : mt.detections) {
                if (!det.anchors) {
                    return std::unexpected(DecoderError::invalid_config("Quillon Split Detection missing anchors"));
                }
                anchors.push_back(*det.anchors);
            }
            std::vector<View<T>> levels;
            for (const configs::Detection& det : mt.detections) {
                // Levels of equal shape bind distinct outputs.
                auto index = bind_by_shape(det.shape, outputs, bound);
                if (!index) return std::unexpected(std::move(index).error());
                levels.push_back(outputs[*index].index(0, 0));
            }
            // levels and anchors are built in the same order over mt.detections, so index k of
            // each refers to the same level.
            decode_quillon_split<T>(levels, anchors, d.max_det, out, d.score_threshold, d.iou_threshold);
            return std::optional<ProtoData>{};
        }
        // This kind yields no boxes and no prototype data; out stays as cleared by
        // decode_float_outputs.
        case Kind::QuillonSegmentation: return std::optional<ProtoData>{};
        case Kind::YoloDet: {
            VELMORA_TAKE(det, *mt.detection, Role::Detection);
            decode_yolo_float_flat<T>(det, d.nms, d.max_det, out, d.score_threshold, d.iou_threshold);
            return finish();
        }
        case Kind::YoloSplitDet: {
            VELMORA_TAKE(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE(scores, *mt.scores, Role::Scores);
            decode_yolo_float_split<T>(boxes, scores, d.nms, d.max_det, out, d.score_threshold, d.iou_threshold);
            return finish();
        }
        case Kind::YoloSegDet: {
            VELMORA_TAKE(det, *mt.detection, Role::Detection);
            VELMORA_TAKE(protos, *mt.protos, Role::Protos);
            // Keeps the decoder's multi_label setting, unlike the split segmentation routes below.
            return proto(decode_yolo_segdet_float<T>(det, protos, seg, out));
        }
        case Kind::YoloSplitSegDet: {
            VELMORA_TAKE(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE(scores, *mt.scores, Role::Scores);
            VELMORA_TAKE(mask, *mt.mask_coefficients, Role::MaskCoefficients);
            VELMORA_TAKE(protos, *mt.protos, Role::Protos);
            // The split segmentation decoders always run with multi_label off, whatever the
            // decoder is set to.
            SegSettings split = seg;
            split.multi_label = false;
            return proto(decode_yolo_split_segdet_float<T>(boxes, scores, mask, protos, split, out));
        }
        case Kind::YoloSegDet2Way: {
            VELMORA_TAKE(det, *mt.detection, Role::Detection);
            VELMORA_TAKE(mask, *mt.mask_coefficients, Role::MaskCoefficients);
            VELMORA_TAKE(protos, *mt.protos, Role::Protos);
            SegSettings split = seg;
            split.multi_label = false;
            // One combined detection output is split at index 4 along its first axis: the first
            // four entries become the box view, and the rest up to shape[0] become the score view.
            // Example: a first axis of 84 gives 4 box rows and 80 score rows.
            return proto(decode_yolo_split_segdet_float<T>(det.slice(0, 0, 4), det.slice(0, 4, det.shape[0]), mask,
                                                           protos, split, out));
        }
        case Kind::YoloEndToEndDet: {
            VELMORA_TAKE(det, *mt.detection, Role::Detection);
            // The end-to-end decoders can fail, so their result is checked before the boxes are
            // normalized.
            if (auto r = decode_yolo_end_to_end_det<T>(det, d.max_det, out, d.score_threshold); !r) {
                return std::unexpected(std::move(r).error());
            }
            return finish();
        }
        case Kind::YoloEndToEndSegDet: {
            // Checked before any take, so having fewer than two outputs gives this specific shape
            // error rather than a binding error.
            if (outputs.size() < 2) {
                return std::unexpected(
                    DecoderError::invalid_shape("End-to-end segdet requires detection and protos outputs"));
            }
            VELMORA_TAKE(det, *mt.detection, Role::Detection);
            VELMORA_TAKE(protos, *mt.protos, Role::Protos);
            auto r = decode_yolo_end_to_end_segdet<T>(det, protos, d.max_det, out, d.score_threshold);
            if (!r) return std::unexpected(std::move(r).error());
            // The boxes are normalized before the prototype data is returned, the same as finish
            // does for the detection-only routes.
            normalize_boxes(out, d.normalized, d.input_size);
            return std::optional<ProtoData>(std::move(*r));
        }
        case Kind::YoloSplitEndToEndDet: {
            VELMORA_TAKE(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE(scores, *mt.scores, Role::Scores);
            VELMORA_TAKE(classes, *mt.classes, Role::Classes);
            if (auto r = decode_yolo_split_end_to_end_det<T>(boxes, scores, classes, d.max_det, out, d.score_threshold);
                !r) {
                return std::unexpected(std::move(r).error());
            }
            return finish();
        }
        case Kind::YoloSplitEndToEndSegDet: {
            VELMORA_TAKE(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE(scores, *mt.scores, Role::Scores);
            VELMORA_TAKE(classes, *mt.classes, Role::Classes);
            VELMORA_TAKE(mask, *mt.mask_coefficients, Role::MaskCoefficients);
            VELMORA_TAKE(protos, *mt.protos, Role::Protos);
            auto r = decode_yolo_split_end_to_end_segdet<T>(boxes, scores, classes, mask, protos, d.max_det, out,
                                                            d.score_threshold);
            if (!r) return std::unexpected(std::move(r).error());
            normalize_boxes(out, d.normalized, d.input_size);
            return std::optional<ProtoData>(std::move(*r));
        }
        case Kind::PerScale: break;
    }
    // decode_proto sends the per-scale case elsewhere before route is reached, so arriving here is
    // reported as an internal error.
    return std::unexpected(DecoderError::internal("per-scale path must be intercepted before ModelType dispatch"));
}

/// The mappings of one frame's outputs of element type T, alive for the call.
template <class T>
struct Mapped {
    // The views point into the mapped memory of maps, so both live in one object and stay together
    // until decoding of the frame ends.
    std::vector<tensor::TensorMap<T>> maps;
    std::vector<View<T>> views;
};

template <class T>
std::expected<Mapped<T>, DecoderError> map_outputs(const std::vector<const tensor::TensorDyn*>& outputs,
                                                   const char* map_prefix) {
    Mapped<T> m;
    m.maps.reserve(outputs.size());
    for (const tensor::TensorDyn* t : outputs) {
        // Each tensor in kept has element type T through classify_outputs' filter, so get<T>() is
        // used directly.
        auto map = t->get<T>()->map_with(tensor::CpuAccess::ReadWrite);
        if (!map) return std::unexpected(DecoderError::invalid_config(map_prefix + map.error().display()));
        const auto shape = t->shape();
        // Example: shape [1, 84, 8400] must map exactly 705600 elements, and the rank must not
        // exceed kMaxAxes, before a row-major view is laid over the data.
        std::uint64_t count = 1;
        for (const auto s : shape) count *= s;
        if (shape.size() > kMaxAxes || count != map->element_count()) {
            return std::unexpected(DecoderError::invalid_config(
                "tensor shape: " + format_shape(Shape(shape.begin(), shape.end())) + " does not fit " +
                std::to_string(map->element_count()) + " elements"));
        }
        m.views.push_back(View<T>::row_major(map->as_slice().data(), shape));
        m.maps.push_back(std::move(*map));
    }
    return m;
}

template <class T>
std::expected<std::optional<ProtoData>, DecoderError> decode_float(const Decoder& d,
                                                                  const std::vector<const tensor::TensorDyn*>& kept,
                                                                  std::vector<DetectBox>& out) {
    // map_prefix starts the error text when a mapping fails.
    auto mapped = map_outputs<T>(kept, "tensor map failed: ");
    if (!mapped) return std::unexpected(std::move(mapped).error());
    return decode_float_outputs<T>(d, mapped->views, out);
}

/// The mappings of one frame's integer outputs, alive for the call.
struct IntegerMapped {
    // One map per kept tensor, in the order of kept; views holds the matching typed view at the
    // same index.
    std::vector<std::variant<tensor::TensorMap<std::int8_t>, tensor::TensorMap<std::uint8_t>,
                             tensor::TensorMap<std::int32_t>, tensor::TensorMap<std::uint32_t>,
                             tensor::TensorMap<std::int16_t>, tensor::TensorMap<std::uint16_t>>>
        maps;
    std::vector<IntegerView> views;
};

// Same checks as map_outputs, but the result is appended to a mixed-type collection chosen by the
// caller's switch on element type.
template <class T>
std::expected<void, DecoderError> map_integer(const tensor::TensorDyn& t, IntegerMapped& m) {
    auto map = t.get<T>()->map_with(tensor::CpuAccess::ReadWrite);
    if (!map) return std::unexpected(DecoderError::invalid_config("tensor map failed: " + map.error().display()));
    const auto shape = t.shape();
    std::uint64_t count = 1;
    for (const auto s : shape) count *= s;
    if (shape.size() > kMaxAxes || count != map->element_count()) {
        return std::unexpected(DecoderError::invalid_config("tensor shape: " +
                                                            format_shape(Shape(shape.begin(), shape.end())) +
                                                            " does not fit " + std::to_string(map->element_count()) +
                                                            " elements"));
    }
    m.views.emplace_back(View<T>::row_major(map->as_slice().data(), shape));
    m.maps.emplace_back(std::move(*map));
    return {};
}

// Maps each kept tensor by its own integer type, preserving order, then hands the views to
// decode_quant_outputs. Any other element type stops the frame with an unsupported-dtype error.
std::expected<std::optional<ProtoData>, DecoderError> decode_integer(const Decoder& d,
                                                                    const std::vector<const tensor::TensorDyn*>& kept,
                                                                    std::vector<DetectBox>& out) {
    using tensor::ElementType;
    IntegerMapped mapped;
    mapped.maps.reserve(kept.size());
    for (const tensor::TensorDyn* t : kept) {
        std::expected<void, DecoderError> r;
        switch (t->element_type()) {
            case ElementType::I8: r = map_integer<std::int8_t>(*t, mapped); break;
            case ElementType::U8: r = map_integer<std::uint8_t>(*t, mapped); break;
            case ElementType::I32: r = map_integer<std::int32_t>(*t, mapped); break;
            case ElementType::U32: r = map_integer<std::uint32_t>(*t, mapped); break;
            case ElementType::I16: r = map_integer<std::int16_t>(*t, mapped); break;
            case ElementType::U16: r = map_integer<std::uint16_t>(*t, mapped); break;
            default:
                return std::unexpected(DecoderError::invalid_config(
                    "unsupported tensor dtype for quantized decode: " +
                    std::string(tensor::element_type_name(t->element_type()))));
        }
        if (!r) return std::unexpected(std::move(r).error());
    }
    return decode_quant_outputs(d, mapped.views, out);
}

}  // namespace

template <class T>
std::expected<std::optional<ProtoData>, DecoderError> decode_float_outputs(const Decoder& decoder,
                                                                          const std::vector<View<T>>& outputs,
                                                                          std::vector<DetectBox>& out) {
    // out is cleared here so that each frame, including one from the merge path, starts with no
    // boxes.
    out.clear();
    return route<T>(decoder, outputs, out);
}

// The first floating-point tensor fixes the class of the frame. Without one, every output is kept
// as integer unless some output is U64 or I64. With one, tensors of that exact type are kept, I32
// tensors are dropped unless the class is F64, and anything else is a mixed-type error. Example:
// [F32, I32, F32] gives F32 with two kept; [F16, F32] fails with "mixed tensor types".
std::expected<OutputClass, DecoderError> classify_outputs(std::span<const tensor::TensorDyn* const> outputs,
                                                          std::vector<const tensor::TensorDyn*>& kept) {
    using tensor::ElementType;
    // kept is cleared first, so on every error it holds only the tensors checked so far.
    kept.clear();
    if (outputs.empty()) return std::unexpected(DecoderError::invalid_config("no outputs"));
    std::optional<ElementType> cls;
    for (const tensor::TensorDyn* t : outputs) {
        const ElementType e = t->element_type();
        if (e == ElementType::F16 || e == ElementType::F32 || e == ElementType::F64) {
            cls = e;
            break;
        }
    }
    auto name = [](ElementType e) { return std::string(tensor::element_type_name(e)); };
    if (!cls) {
        for (const tensor::TensorDyn* t : outputs) {
            const ElementType e = t->element_type();
            if (e == ElementType::U64 || e == ElementType::I64) {
                return std::unexpected(
                    DecoderError::invalid_config("unsupported tensor dtype for quantized decode: " + name(e)));
            }
            kept.push_back(t);
        }
        return OutputClass::Integer;
    }
    const std::string expected(tensor::element_type_display(*cls));
    for (const tensor::TensorDyn* t : outputs) {
        const ElementType e = t->element_type();
        if (e == *cls) {
            kept.push_back(t);
        } else if (e == ElementType::I32 && *cls != ElementType::F64) {
            continue;
        } else {
            return std::unexpected(
                DecoderError::invalid_config("mixed tensor types: expected " + expected + ", got " + name(e)));
        }
    }
    return *cls == ElementType::F16 ? OutputClass::F16 : *cls == ElementType::F32 ? OutputClass::F32 : OutputClass::F64;
}

// Checks three paths in a fixed order: per-scale decoding, then a merge program that turns the
// outputs into F32 arrays, then the legacy path that classifies the raw tensors by element type.
// detections is cleared before any of them runs.
std::expected<std::optional<ProtoData>, DecoderError> Decoder::decode_proto(
    std::span<const tensor::TensorDyn* const> outputs, std::vector<DetectBox>& detections) const {
    detections.clear();
    if (per_scale) return per_scale::decode_per_scale(*this, outputs, detections);
    if (merge_program) {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::decoder", "decoder.decode_proto",
                           ::velmora::log::field("path", "decode_program"),
                           ::velmora::log::field("n_outputs", static_cast<std::uint64_t>(outputs.size())));
        auto merged = merge_outputs(*merge_program, outputs);
        if (!merged) return std::unexpected(std::move(merged).error());
        std::vector<View<float>> views;
        views.reserve(merged->size());
        for (const ArrayF32& a : *merged) {
            // A merged array whose rank exceeds kMaxAxes is rejected before a view is made over
            // it.
            if (a.shape.size() > kMaxAxes) return std::unexpected(DecoderError::ndarray_shape(ShapeErrorKind::Unsupported));
            views.push_back(a.view());
        }
        // merged lives until the return, so the views built from it remain valid while decoding
        // runs.
        return decode_float_outputs<float>(*this, views, detections);
    }
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::decoder", "decoder.decode_proto",
                       ::velmora::log::field("path", "legacy"),
                       ::velmora::log::field("n_outputs", static_cast<std::uint64_t>(outputs.size())));
    std::vector<const tensor::TensorDyn*> kept;
    auto cls = classify_outputs(outputs, kept);
    if (!cls) return std::unexpected(std::move(cls).error());
    switch (*cls) {
        case OutputClass::F16: return decode_float<f16>(*this, kept, detections);
        case OutputClass::F32: return decode_float<float>(*this, kept, detections);
        case OutputClass::F64: return decode_float<double>(*this, kept, detections);
        case OutputClass::Integer: break;
    }
    return decode_integer(*this, kept, detections);
}

// These explicit instantiations cover the three float element types that the legacy path and the
// merge path dispatch to.
template std::expected<std::optional<ProtoData>, DecoderError> decode_float_outputs<f16>(
    const Decoder&, const std::vector<View<f16>>&, std::vector<DetectBox>&);
template std::expected<std::optional<ProtoData>, DecoderError> decode_float_outputs<float>(
    const Decoder&, const std::vector<View<float>>&, std::vector<DetectBox>&);
template std::expected<std::optional<ProtoData>, DecoderError> decode_float_outputs<double>(
    const Decoder&, const std::vector<View<double>>&, std::vector<DetectBox>&);

}  // namespace velmora::decoder

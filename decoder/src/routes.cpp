// The per-frame entry and the floating-point routing by model type.

#include <string>

#include "velmora/common/log.hpp"
#include "velmora/decoder/decoder.hpp"
#include "velmora/decoder/per_scale.hpp"
#include "velmora/decoder/yolo.hpp"

namespace velmora::decoder {
namespace {

using Kind = ModelType::Kind;

/// The role of a record, numbered as the legacy output kinds.
enum class Role : std::uint8_t { Detection, Mask, Segmentation, Protos, Scores, Boxes, MaskCoefficients, Classes };

std::optional<std::uint64_t> role_axis_position(Role role, bool quillon, DimName name) {
    auto pick = [&](std::initializer_list<DimName> order) -> std::optional<std::uint64_t> {
        std::uint64_t p = 0;
        for (const DimName n : order) {
            if (n == name) return p;
            ++p;
        }
        return std::nullopt;
    };
    switch (role) {
        case Role::Detection:
            return quillon ? pick({DimName::Batch}) : pick({DimName::Batch, DimName::NumFeatures, DimName::NumBoxes});
        case Role::Mask: return pick({DimName::Batch, DimName::Height, DimName::Width});
        case Role::Segmentation: return pick({DimName::Batch, DimName::Height, DimName::Width, DimName::NumClasses});
        case Role::Protos: return pick({DimName::Batch, DimName::Height, DimName::Width, DimName::NumProtos});
        case Role::Scores:
        case Role::Classes:
            return quillon ? pick({DimName::Batch, DimName::NumBoxes, DimName::NumClasses})
                           : pick({DimName::Batch, DimName::NumClasses, DimName::NumBoxes});
        case Role::Boxes:
            return quillon ? pick({DimName::Batch, DimName::NumBoxes, DimName::Padding, DimName::BoxCoords})
                           : pick({DimName::Batch, DimName::BoxCoords, DimName::NumBoxes});
        case Role::MaskCoefficients: return pick({DimName::Batch, DimName::NumProtos, DimName::NumBoxes});
    }
    return std::nullopt;
}

/// Puts the view's axes into the role's canonical order (a stable bubble sort on positions; axes
/// without a position keep their order after the named ones). A record without dshape keeps the
/// stored order.
template <class T, class R>
View<T> orient_output(View<T> view, Role role, const R& record) {
    if (record.dshape.empty() || record.dshape.size() != view.rank) return view;
    const bool quillon = record.decoder == LegacyDecoderKind::Quillon;
    std::array<std::uint64_t, kMaxAxes> pos{};
    for (std::size_t i = 0; i < view.rank; ++i) {
        pos[i] = role_axis_position(role, quillon, record.dshape[i].name).value_or(UINT64_MAX);
    }
    for (std::size_t pass = 0; pass + 1 < view.rank; ++pass) {
        bool swapped = false;
        for (std::size_t k = 0; k + 1 < view.rank - pass; ++k) {
            if (pos[k] > pos[k + 1]) {
                view = view.swap_axes(k, k + 1);
                std::swap(pos[k], pos[k + 1]);
                swapped = true;
            }
        }
        if (!swapped) break;
    }
    return view;
}

template <class T>
std::expected<std::size_t, DecoderError> bind_by_shape(const Shape& shape, const std::vector<View<T>>& outputs,
                                                       std::vector<std::size_t>& bound) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (std::find(bound.begin(), bound.end(), i) != bound.end()) continue;
        const auto dims = outputs[i].dims();
        if (std::equal(dims.begin(), dims.end(), shape.begin(), shape.end())) {
            bound.push_back(i);
            return i;
        }
    }
    return std::unexpected(DecoderError::invalid_shape("Did not find output with shape " + format_shape(shape)));
}

/// Binds, orients and cuts batch item 0 of one record.
template <class T, class R>
std::expected<View<T>, DecoderError> take(const R& record, Role role, const std::vector<View<T>>& outputs,
                                          std::vector<std::size_t>& bound) {
    auto index = bind_by_shape(record.shape, outputs, bound);
    if (!index) return std::unexpected(std::move(index).error());
    return orient_output(outputs[*index], role, record).index(0, 0);
}

#define VELMORA_TAKE(var, record, role)                                         \
    auto var##_r_ = take<T>(record, role, outputs, bound);                      \
    if (!var##_r_) return std::unexpected(std::move(var##_r_).error());         \
    const View<T> var = *var##_r_

template <class T>
std::expected<std::optional<ProtoData>, DecoderError> route(const Decoder& d, const std::vector<View<T>>& outputs,
                                                           std::vector<DetectBox>& out) {
    const ModelType& mt = d.model_type;
    std::vector<std::size_t> bound;
    const SegSettings seg{d.nms, d.pre_nms_top_k, d.max_det, d.normalized, d.input_size, d.multi_label,
                          d.score_threshold, d.iou_threshold};
    using Result = std::expected<std::optional<ProtoData>, DecoderError>;
    auto proto = [&](std::expected<ProtoData, DecoderError> r) -> Result {
        if (!r) return std::unexpected(std::move(r).error());
        return std::optional<ProtoData>(std::move(*r));
    };
    // Detection-only YOLO and end-to-end routes: boxes declared in pixels become input-relative.
    auto finish = [&]() -> Result {
        normalize_boxes(out, d.normalized, d.input_size);
        return std::optional<ProtoData>{};
    };
    switch (mt.kind) {
        case Kind::QuillonDet:
        case Kind::QuillonDetSegmentation: {
            VELMORA_TAKE(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE(scores, *mt.scores, Role::Scores);
            decode_quillon_det<T>(boxes.index(1, 0), scores, d.max_det, out, d.score_threshold, d.iou_threshold);
            return std::optional<ProtoData>{};
        }
        case Kind::QuillonSplitDet:
        case Kind::QuillonSplitDetSegmentation: {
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
            decode_quillon_split<T>(levels, anchors, d.max_det, out, d.score_threshold, d.iou_threshold);
            return std::optional<ProtoData>{};
        }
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
            return proto(decode_yolo_segdet_float<T>(det, protos, seg, out));
        }
        case Kind::YoloSplitSegDet: {
            VELMORA_TAKE(boxes, *mt.boxes, Role::Boxes);
            VELMORA_TAKE(scores, *mt.scores, Role::Scores);
            VELMORA_TAKE(mask, *mt.mask_coefficients, Role::MaskCoefficients);
            VELMORA_TAKE(protos, *mt.protos, Role::Protos);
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
            return proto(decode_yolo_split_segdet_float<T>(det.slice(0, 0, 4), det.slice(0, 4, det.shape[0]), mask,
                                                           protos, split, out));
        }
        case Kind::YoloEndToEndDet: {
            VELMORA_TAKE(det, *mt.detection, Role::Detection);
            if (auto r = decode_yolo_end_to_end_det<T>(det, d.max_det, out, d.score_threshold); !r) {
                return std::unexpected(std::move(r).error());
            }
            return finish();
        }
        case Kind::YoloEndToEndSegDet: {
            if (outputs.size() < 2) {
                return std::unexpected(
                    DecoderError::invalid_shape("End-to-end segdet requires detection and protos outputs"));
            }
            VELMORA_TAKE(det, *mt.detection, Role::Detection);
            VELMORA_TAKE(protos, *mt.protos, Role::Protos);
            auto r = decode_yolo_end_to_end_segdet<T>(det, protos, d.max_det, out, d.score_threshold);
            if (!r) return std::unexpected(std::move(r).error());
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
    return std::unexpected(DecoderError::internal("per-scale path must be intercepted before ModelType dispatch"));
}

/// The mappings of one frame's outputs of element type T, alive for the call.
template <class T>
struct Mapped {
    std::vector<tensor::TensorMap<T>> maps;
    std::vector<View<T>> views;
};

template <class T>
std::expected<Mapped<T>, DecoderError> map_outputs(const std::vector<const tensor::TensorDyn*>& outputs,
                                                   const char* map_prefix) {
    Mapped<T> m;
    m.maps.reserve(outputs.size());
    for (const tensor::TensorDyn* t : outputs) {
        auto map = t->get<T>()->map_with(tensor::CpuAccess::ReadWrite);
        if (!map) return std::unexpected(DecoderError::invalid_config(map_prefix + map.error().display()));
        const auto shape = t->shape();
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
    auto mapped = map_outputs<T>(kept, "tensor map failed: ");
    if (!mapped) return std::unexpected(std::move(mapped).error());
    return decode_float_outputs<T>(d, mapped->views, out);
}

}  // namespace

template <class T>
std::expected<std::optional<ProtoData>, DecoderError> decode_float_outputs(const Decoder& decoder,
                                                                          const std::vector<View<T>>& outputs,
                                                                          std::vector<DetectBox>& out) {
    out.clear();
    return route<T>(decoder, outputs, out);
}

std::expected<OutputClass, DecoderError> classify_outputs(std::span<const tensor::TensorDyn* const> outputs,
                                                          std::vector<const tensor::TensorDyn*>& kept) {
    using tensor::ElementType;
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
            if (a.shape.size() > kMaxAxes) return std::unexpected(DecoderError::ndarray_shape(ShapeErrorKind::Unsupported));
            views.push_back(a.view());
        }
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
    return std::unexpected(DecoderError::not_supported(
        "integer outputs (" + std::string(tensor::element_type_name(kept.front()->element_type())) + ") of a " +
        std::string(debug_name(model_type.kind)) +
        " model need the quantized decode path, which this build does not include"));
}

template std::expected<std::optional<ProtoData>, DecoderError> decode_float_outputs<f16>(
    const Decoder&, const std::vector<View<f16>>&, std::vector<DetectBox>&);
template std::expected<std::optional<ProtoData>, DecoderError> decode_float_outputs<float>(
    const Decoder&, const std::vector<View<float>>&, std::vector<DetectBox>&);
template std::expected<std::optional<ProtoData>, DecoderError> decode_float_outputs<double>(
    const Decoder&, const std::vector<View<double>>&, std::vector<DetectBox>&);

}  // namespace velmora::decoder

// Structural checks of a schema-2 document and its conversion to the legacy output list.

#include <string>

#include "velmora/decoder/model_type.hpp"

namespace velmora::decoder {
namespace {

// Supplies the name used in error messages for logicals that have none.
std::string name_or_anonymous(const std::optional<std::string>& name) { return name ? *name : "<anonymous>"; }

// Every dtype other than the two float types counts as integer, so any new dtype is treated as
// integer here.
bool is_integer(DType t) { return t != DType::Float16 && t != DType::Float32; }

// Uses the size of the first dshape entry that names a feature-like axis; without one, the last
// shape dimension; nullopt when both are empty. Example: a dshape whose box_coords entry is 64
// gives 64.
std::optional<std::uint64_t> feature_count(const PhysicalOutput& child) {
    for (const DimEntry& e : child.dshape) {
        if (e.name == DimName::NumClasses || e.name == DimName::NumFeatures || e.name == DimName::NumProtos ||
            e.name == DimName::NumAnchorsXFeatures || e.name == DimName::BoxCoords) {
            return e.size;
        }
    }
    if (!child.shape.empty()) return child.shape.back();
    return std::nullopt;
}

std::string axis_debug(const std::optional<std::uint64_t>& axis) {
    return axis ? "Some(" + std::to_string(*axis) + ")" : "None";
}

/// An output declared integer whose quantization has no scale would dequantize every value to 0.
std::expected<void, DecoderError> check_scale(const std::string& name, std::optional<DType> dtype,
                                              const std::optional<Quantization>& q) {
    // Passes when there is no quantization or its scale list is non-empty. The quantization's own
    // dtype overrides the output's. It fails only when the resolved type is integer, so a float
    // output, or one with no dtype, passes with an empty scale list.
    if (!q || !q->scale.empty()) return {};
    const std::optional<DType> type = q->dtype ? q->dtype : dtype;
    if (type && is_integer(*type)) {
        return std::unexpected(DecoderError::invalid_config(
            "output `" + name + "` is quantized but its quantization `scale` list is empty; give one scale"));
    }
    return {};
}

}  // namespace

// Returns the first failure found: a version outside [1, 2], an empty scale on an integer output,
// an unnamed child, two children sharing type and shape, a mix of strided and unstrided children,
// or a DFL box child whose feature axis is not a multiple of 4.
std::expected<void, DecoderError> validate_schema_v2(const SchemaV2& schema) {
    if (schema.schema_version < 1 || schema.schema_version > 2) {
        return std::unexpected(DecoderError::invalid_config("schema_version " + std::to_string(schema.schema_version) +
                                                            " outside supported range [1, 2]"));
    }
    for (const LogicalOutput& lo : schema.outputs) {
        const std::string lname = name_or_anonymous(lo.name);
        if (auto ok = check_scale(lname, lo.dtype, lo.quantization); !ok) return ok;
        for (const PhysicalOutput& child : lo.outputs) {
            // A child without a name is reported under its logical's name.
            if (auto ok = check_scale(child.name.empty() ? lname : child.name, child.dtype, child.quantization); !ok) {
                return ok;
            }
        }
        // Flat logicals have no children, so the remaining checks apply only to decomposed ones.
        if (lo.outputs.empty()) continue;
        for (const PhysicalOutput& child : lo.outputs) {
            if (child.name.empty()) {
                return std::unexpected(DecoderError::invalid_config(
                    "physical child of logical `" + lname + "` is missing `name`; name is required for tensor binding"));
            }
        }
        for (std::size_t i = 0; i < lo.outputs.size(); ++i) {
            for (std::size_t j = i + 1; j < lo.outputs.size(); ++j) {
                const PhysicalOutput& a = lo.outputs[i];
                const PhysicalOutput& b = lo.outputs[j];
                // Only children that both declare a type can conflict; untyped children with equal
                // shapes pass.
                if (a.type && b.type && *a.type == *b.type && a.shape == b.shape) {
                    return std::unexpected(DecoderError::invalid_config(
                        "physical children `" + a.name + "` and `" + b.name + "` share shape " + format_shape(a.shape) +
                        " and type; tensor binding cannot be resolved"));
                }
            }
        }
        // front() is safe here, because empty child lists were skipped above.
        const bool first_stride = lo.outputs.front().stride.has_value();
        for (const PhysicalOutput& child : lo.outputs) {
            if (child.stride.has_value() != first_stride) {
                return std::unexpected(DecoderError::invalid_config(
                    "logical `" + lname +
                    "` mixes per-scale children (with stride) and channel sub-split children (without stride); "
                    "decomposition must be uniform"));
            }
        }
        if (lo.type == LogicalType::Boxes && lo.encoding == BoxEncoding::Dfl) {
            for (const PhysicalOutput& child : lo.outputs) {
                const auto count = feature_count(child);
                // Example: 64 feature channels pass as 16 per coordinate, while 66 fail. A child
                // with no known count is not checked.
                if (count && *count % 4 != 0) {
                    return std::unexpected(DecoderError::invalid_config(
                        "DFL boxes child `" + child.name + "` feature axis " + std::to_string(*count) +
                        " is not divisible by 4 (reg_max×4)"));
                }
            }
        }
    }
    return {};
}

// Converts each typed logical, in order, into one legacy record, skipping untyped ones. It rejects
// flat DFL boxes, more than one scale, and the objectness and landmarks types.
std::expected<configs::ConfigOutputs, DecoderError> schema_to_legacy_outputs(const SchemaV2& schema) {
    configs::ConfigOutputs result;
    for (const LogicalOutput& lo : schema.outputs) {
        if (!lo.type) continue;
        const std::string lname = name_or_anonymous(lo.name);
        if (*lo.type == LogicalType::Boxes && lo.encoding == BoxEncoding::Dfl && lo.outputs.empty()) {
            return std::unexpected(DecoderError::not_supported(
                "`boxes` output `" + lname +
                "` has `encoding: dfl` on a flat logical (no per-scale children); the HAL's DFL decode kernel only "
                "runs inside the per-scale merge path. Split the boxes output into per-FPN-level children (Hailo "
                "convention) or pre-decode to 4 channels in the model graph (TFLite convention)."));
        }
        // An empty scale list passes this check; only lists of two or more scales are rejected.
        if (lo.quantization && lo.quantization->scale.size() > 1) {
            return std::unexpected(DecoderError::not_supported(
                "logical `" + lname + "` uses per-channel quantization (axis " + axis_debug(lo.quantization->axis) +
                ", " + std::to_string(lo.quantization->scale.size()) +
                " scales); the v1 decoder only supports per-tensor quantization"));
        }
        const bool quillon = lo.decoder == DecoderKind::Quillon;
        Shape shape = lo.shape;
        DShape dshape = lo.dshape;
        // For non-Quillon logicals, Padding axes are dropped from dshape along with the same
        // positions of shape, and shape entries beyond dshape's length are kept. Example: shape
        // [1, 4, 1, 8400] with dshape [batch, box_coords, padding, num_boxes] becomes [1, 4,
        // 8400]. Quillon records keep Padding, which their Boxes role order names.
        if (!quillon && !dshape.empty()) {
            Shape s;
            DShape d;
            for (std::size_t i = 0; i < dshape.size(); ++i) {
                if (dshape[i].name == DimName::Padding) continue;
                d.push_back(dshape[i]);
                if (i < shape.size()) s.push_back(shape[i]);
            }
            for (std::size_t i = dshape.size(); i < shape.size(); ++i) s.push_back(shape[i]);
            shape = std::move(s);
            dshape = std::move(d);
        }
        std::optional<QuantTuple> quant;
        if (lo.quantization) {
            QuantTuple t;
            // Only the first scale and zero point are kept. An empty scale list becomes 0.0, and a
            // missing or empty zero point list becomes 0.
            t.scale = lo.quantization->scale.empty() ? 0.0f : lo.quantization->scale.front();
            t.zero_point = lo.quantization->zero_point && !lo.quantization->zero_point->empty()
                               ? lo.quantization->zero_point->front()
                               : 0;
            quant = t;
        }
        const LegacyDecoderKind decoder = quillon ? LegacyDecoderKind::Quillon : LegacyDecoderKind::Ultralytics;
        configs::PlainOutput plain{decoder, quant, shape, dshape};
        switch (*lo.type) {
            case LogicalType::Boxes:
                // Only Boxes and Detection records carry the normalized flag, and Detection also
                // carries the anchors; the other types share one plain record.
                result.outputs.emplace_back(configs::Boxes{decoder, quant, shape, dshape, lo.normalized});
                break;
            case LogicalType::Scores: result.outputs.emplace_back(configs::Scores{plain}); break;
            case LogicalType::Classes: result.outputs.emplace_back(configs::Classes{plain}); break;
            case LogicalType::MaskCoefs: result.outputs.emplace_back(configs::MaskCoefficients{plain}); break;
            case LogicalType::Protos: result.outputs.emplace_back(configs::Protos{plain}); break;
            case LogicalType::Segmentation: result.outputs.emplace_back(configs::Segmentation{plain}); break;
            case LogicalType::Masks: result.outputs.emplace_back(configs::Mask{plain}); break;
            case LogicalType::Detection:
            case LogicalType::Detections:
                result.outputs.emplace_back(configs::Detection{lo.anchors, decoder, quant, shape, dshape, lo.normalized});
                break;
            case LogicalType::Objectness:
            case LogicalType::Landmarks:
                return std::unexpected(DecoderError::not_supported(
                    std::string("logical type ") + std::string(debug_name(*lo.type)) +
                    " has no legacy v1 equivalent; use the native v2 decoder path"));
        }
    }
    // nms is set only when the schema gives a mode; otherwise result keeps its default.
    if (schema.nms) {
        result.nms = *schema.nms == NmsMode::ClassAware ? Nms::ClassAware : Nms::ClassAgnostic;
    }
    result.decoder_version = schema.decoder_version;
    return result;
}

}  // namespace velmora::decoder

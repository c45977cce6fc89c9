#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "velmora/decoder/configs.hpp"
#include "velmora/decoder/error.hpp"
#include "velmora/decoder/schema.hpp"

namespace velmora::decoder {

/// The resolved arrangement of a model's outputs, holding the validated output records of that
/// arrangement (the fields the kind does not use stay empty).
struct ModelType {
    enum class Kind : std::uint8_t {
        QuillonDetSegmentation,
        QuillonSplitDetSegmentation,
        QuillonDet,
        QuillonSplitDet,
        QuillonSegmentation,
        YoloDet,
        YoloSegDet,
        YoloSplitDet,
        YoloSplitSegDet,
        YoloSegDet2Way,
        YoloEndToEndDet,
        YoloEndToEndSegDet,
        YoloSplitEndToEndDet,
        YoloSplitEndToEndSegDet,
        PerScale,
    };

    Kind kind = Kind::PerScale;
    std::optional<configs::Detection> detection;
    /// The Quillon per-level detection records, in configuration order.
    std::vector<configs::Detection> detections;
    std::optional<configs::Boxes> boxes;
    std::optional<configs::Scores> scores;
    std::optional<configs::Classes> classes;
    std::optional<configs::MaskCoefficients> mask_coefficients;
    std::optional<configs::Protos> protos;
    std::optional<configs::Segmentation> segmentation;
};

/// "YoloDet", "QuillonSplitDet", ...
std::string_view debug_name(ModelType::Kind kind);

/// Resolves the outputs of a legacy output list into a model type, checking every shape the
/// arrangement needs; `InvalidConfig` names the first contradiction. Beyond the arrangement's own
/// checks it refuses zero-sized axes, element counts that overflow, YOLO boxes without a dshape
/// whose coordinate axis is not 4, and Quillon boxes without a dshape whose last axis is not 4; it
/// orients prototypes stored channel first ([1, 32, 160, 160] without a dshape) by naming their
/// axes, and split end-to-end outputs stored [batch, N, 4] / [batch, N, 1] likewise.
std::expected<ModelType, DecoderError> validate_decoder_outputs(configs::ConfigOutputs config);

/// The per-output shape check: no zero among the first `dims` sizes, `dims` equal to the number of
/// required names, and a non-empty dshape of that length matching the shape and naming every
/// required axis.
std::expected<void, DecoderError> check_output_dims(std::string_view name, const Shape& shape, std::size_t dims,
                                                    const DShape& dshape, std::span<const DimName> required);

/// The structural checks of a schema-2 document: version 1..2, named children, no interchangeable
/// children, uniform strides, DFL box channels divisible by 4, and a non-empty quantization scale on
/// every output declared with an integer dtype.
std::expected<void, DecoderError> validate_schema_v2(const SchemaV2& schema);

/// The document's outputs as a legacy output list (padding axes removed for the ultralytics kind,
/// first scale and zero point), with its NMS mode and decoder version. `NotSupported` for flat DFL
/// boxes, per-channel quantization, objectness and landmarks.
std::expected<configs::ConfigOutputs, DecoderError> schema_to_legacy_outputs(const SchemaV2& schema);

}  // namespace velmora::decoder

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/decoder/json_error.hpp"

namespace velmora::decoder {

/// Tensor dimensions, outermost axis first.
using Shape = std::vector<std::uint64_t>;

/// The name of one tensor axis. Any name that is not one of the ten reads as `Unknown`.
enum class DimName : std::uint8_t {
    Batch,
    Height,
    Width,
    NumClasses,
    NumFeatures,
    NumBoxes,
    NumProtos,
    NumAnchorsXFeatures,
    Padding,
    BoxCoords,
    Unknown,
};

/// The document form of a name ("num_classes"); "unknown" for `Unknown`.
std::string_view display_text(DimName name);
/// The CamelCase form ("NumClasses").
std::string_view debug_text(DimName name);
/// The name a document text stands for, compared byte for byte; `Unknown` when it is none.
DimName dim_name_from(std::string_view text);

/// One named axis of a dshape.
struct DimEntry {
    DimName name = DimName::Unknown;
    std::uint64_t size = 0;

    bool operator==(const DimEntry&) const = default;
};

/// The axes of a shape with their names, outermost first; empty when the document gives none.
using DShape = std::vector<DimEntry>;

/// "[(Batch, 1), (NumClasses, 80)]".
std::string debug_text(std::span<const DimEntry> dshape);
/// "[1, 84, 8400]": the form messages write shapes in.
std::string format_shape(std::span<const std::uint64_t> shape);

/// The stride of an output in input pixels: one value, or a pair written [8, 8].
struct Stride {
    std::uint32_t first = 0;
    /// Present only in the pair form.
    std::optional<std::uint32_t> second;

    bool is_pair() const { return second.has_value(); }
    bool operator==(const Stride&) const = default;
};

/// The legacy per-tensor quantization, written [scale, zero_point].
struct QuantTuple {
    float scale = 0.0f;
    std::int32_t zero_point = 0;

    bool operator==(const QuantTuple&) const = default;
};

/// One anchor of an anchor-based head: width and height.
using AnchorPair = std::array<float, 2>;

/// Reads a dshape: an array whose elements are ["name", size] or {"name": size}. Fails with "data
/// did not match any variant of untagged enum DShapeItem" for an element of neither form and with
/// "dshape map entry must have exactly one key" for an object naming no axis or more than one.
JsonRead<DShape> deserialize_dshape(const Json& value);

/// Reads a shape: an array of non-negative integers.
JsonRead<Shape> deserialize_shape(const Json& value);

/// Reads one number or an array of numbers as 32-bit floats (a quantization scale).
JsonRead<std::vector<float>> deserialize_scales(const Json& value);

/// Reads one integer or an array of integers in the signed 32-bit range (a zero point); JSON null
/// gives absent.
JsonRead<std::optional<std::vector<std::int32_t>>> deserialize_zero_points(const Json& value);

/// Reads a stride: an integer in 0..4294967295 or an array of two.
JsonRead<Stride> deserialize_stride(const Json& value);

/// Reads a legacy [scale, zero_point] pair.
JsonRead<QuantTuple> deserialize_quant_tuple(const Json& value);

}  // namespace velmora::decoder

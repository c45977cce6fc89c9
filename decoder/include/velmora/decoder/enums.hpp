#pragma once

#include <cstdint>
#include <string_view>

#include "velmora/decoder/json_error.hpp"

namespace velmora::decoder {

/// What a logical output of the schema-2 document holds ("type").
enum class LogicalType : std::uint8_t {
    Boxes,
    Scores,
    Objectness,
    Classes,
    MaskCoefs,
    Protos,
    Landmarks,
    Detections,
    Segmentation,
    Masks,
    Detection,
};

/// What one physical tensor of a logical output holds: the logical types plus the two halves of a
/// box output delivered as separate tensors.
enum class PhysicalType : std::uint8_t {
    Boxes,
    Scores,
    Objectness,
    Classes,
    MaskCoefs,
    Protos,
    Landmarks,
    Detections,
    Segmentation,
    Masks,
    Detection,
    BoxesXy,
    BoxesWh,
};

/// How a box output encodes boxes; "ltrb" is a second key of `Direct`.
enum class BoxEncoding : std::uint8_t { Dfl, Direct, Anchor };

enum class ScoreFormat : std::uint8_t { PerClass, ObjXClass };

enum class Activation : std::uint8_t { Sigmoid, Softmax, Tanh };

/// The decoder family of a schema-2 logical output.
enum class DecoderKind : std::uint8_t { Quillon, Ultralytics };

/// The decoder family of a legacy output entry; "yolov8" is a second key of `Ultralytics`.
enum class LegacyDecoderKind : std::uint8_t { Quillon, Ultralytics };

/// The model generation whose output conventions apply.
enum class DecoderVersion : std::uint8_t { Yolov5, Yolov8, Yolo11, Yolo26 };

/// The schema-2 NMS mode.
enum class NmsMode : std::uint8_t { ClassAgnostic, ClassAware };

/// The legacy NMS mode, also the decoder's run-time suppression code: 0 and 1 suppress across
/// classes, 2 within a class, and `kNmsNone` (255) means no suppression.
enum class Nms : std::uint8_t { Auto, ClassAgnostic, ClassAware };
inline constexpr std::uint8_t kNmsNone = 255;

/// The element type of an output or of its quantized values, as the configuration names it.
enum class DType : std::uint8_t { Int8, Uint8, Int16, Uint16, Int32, Uint32, Float16, Float32 };

static_assert(static_cast<int>(LogicalType::Detection) == 10);
static_assert(static_cast<int>(PhysicalType::BoxesWh) == 12);
static_assert(static_cast<int>(Nms::ClassAware) == 2);
static_assert(static_cast<int>(DType::Float32) == 7);

/// The document key of a value (the first key where it has two: `Direct` is "direct").
template <class E>
std::string_view key(E value);

/// The value's CamelCase name, its debug form: `LogicalType::MaskCoefs` is "MaskCoefs".
template <class E>
std::string_view debug_name(E value);

/// Reads an enumeration value from a JSON string, or from an object of one member whose value is
/// null ({"class_aware": null}). Fails with "unknown variant `{}`, expected {}" for a name that is
/// no key, and with the invalid-type and invalid-value messages for other forms. Instantiated for
/// every enumeration above.
template <class E>
JsonRead<E> deserialize_enum(const Json& value);

}  // namespace velmora::decoder

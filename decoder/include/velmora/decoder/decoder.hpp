#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velmora/decoder/configs.hpp"
#include "velmora/decoder/error.hpp"
#include "velmora/decoder/merge.hpp"
#include "velmora/decoder/model_type.hpp"
#include "velmora/decoder/records.hpp"
#include "velmora/decoder/schema.hpp"
#include "velmora/decoder/yolo.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::decoder {

namespace per_scale {
struct PerScaleState;
}

/// Where the decoder configuration comes from.
struct ConfigSource {
    struct YamlText {
        std::string text;
    };
    struct JsonText {
        std::string text;
    };
    /// `Legacy` is used as the output list unchanged (no merge program, no input size);
    /// `SchemaV2` as the document.
    std::variant<YamlText, JsonText, configs::ConfigOutputs, SchemaV2> value;
};

/// The configuration and the run's settings that `build_decoder` consumes. The defaults are those
/// of a new builder.
struct DecoderBuilder {
    std::optional<ConfigSource> config;
    /// Wins over the size a schema-2 document declares.
    std::optional<InputSize> input_size;
    std::uint64_t pre_nms_top_k = 300;
    std::uint64_t max_det = 300;
    float iou_threshold = 0.5f;
    float score_threshold = 0.5f;
    bool per_scale_f16 = false;
    bool multi_label = false;
    /// 0 takes the mode from the configuration; any other value is the decoder's `nms` unchanged.
    std::uint8_t nms_override = 0;
};

/// The per-run decoding context: how the outputs are laid out and the settings they are decoded
/// with. Decoding only reads it.
struct Decoder {
    std::optional<InputSize> input_size;
    std::optional<std::vector<MergeStep>> merge_program;
    ModelType model_type;
    std::uint64_t pre_nms_top_k = 300;
    std::uint64_t max_det = 300;
    float iou_threshold = 0.5f;
    float score_threshold = 0.5f;
    bool multi_label = false;
    /// Whether boxes are already relative to the input (absent: unknown).
    std::optional<bool> normalized;
    /// 0 or 1 class-agnostic, 2 class-aware, anything else no suppression.
    std::uint8_t nms = 1;
    /// The per-scale plan and its buffers, shared by copies of the decoder (decodes on it are
    /// serialised by its lock); absent unless the outputs are split per stride level.
    std::shared_ptr<per_scale::PerScaleState> per_scale;

    /// Decodes one frame's output tensors (engine order; read only) into `detections`, which is
    /// emptied first and holds at most `max_det` detections. Returns the segmentation inputs for
    /// segmentation models. On failure the vector's content is unspecified.
    std::expected<std::optional<ProtoData>, DecoderError> decode_proto(
        std::span<const tensor::TensorDyn* const> outputs, std::vector<DetectBox>& detections) const;
};

/// Builds a decoder: reads the configuration, checks the document and every output's named axes,
/// builds the merge program, resolves the model type and fixes the suppression mode. `NoConfig`
/// without a configuration; other failures as the readers and checks report them.
std::expected<Decoder, DecoderError> build_decoder(DecoderBuilder builder);

/// The element-type classes of the plain route.
enum class OutputClass : std::uint8_t { Integer, F16, F32, F64 };

/// Classifies the outputs by the type of the first float output (integer when none is): I32
/// outputs are left out of the f16 and f32 classes; other mixtures fail.
std::expected<OutputClass, DecoderError> classify_outputs(std::span<const tensor::TensorDyn* const> outputs,
                                                          std::vector<const tensor::TensorDyn*>& kept);

/// The floating-point routing over mapped output views of one element type.
template <class T>
std::expected<std::optional<ProtoData>, DecoderError> decode_float_outputs(const Decoder& decoder,
                                                                          const std::vector<View<T>>& outputs,
                                                                          std::vector<DetectBox>& out);

/// One integer output of a frame, an alternative per element type in the order int8, uint8, int32,
/// uint32, int16, uint16.
using IntegerView = std::variant<View<std::int8_t>, View<std::uint8_t>, View<std::int32_t>, View<std::uint32_t>,
                                 View<std::int16_t>, View<std::uint16_t>>;

/// The integer routing over mapped output views, which may mix integer types. Each output is
/// dequantized with its configuration record's quantization (scale 1, zero point 0 without one).
/// YOLO and Quillon detection and the YOLO segmentation arrangements stay in the integer domain;
/// end-to-end and Quillon split outputs are dequantized and decoded in f32.
std::expected<std::optional<ProtoData>, DecoderError> decode_quant_outputs(const Decoder& decoder,
                                                                          const std::vector<IntegerView>& outputs,
                                                                          std::vector<DetectBox>& out);

}  // namespace velmora::decoder

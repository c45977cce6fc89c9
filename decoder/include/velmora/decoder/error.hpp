#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velmora/decoder/json_error.hpp"
#include "velmora/tensor/element.hpp"

namespace velmora::decoder {

/// The kind of shape error an n-dimensional array operation reports.
enum class ShapeErrorKind : std::uint8_t {
    IncompatibleShape,
    IncompatibleLayout,
    OutOfBounds,
    Overflow,
    Unsupported,
};

std::string_view debug_name(ShapeErrorKind kind);

/// The payloads of the error's variants, one struct each.
namespace errors {
struct Internal {
    std::string text;
    bool operator==(const Internal&) const = default;
};
struct NotSupported {
    std::string text;
    bool operator==(const NotSupported&) const = default;
};
struct InvalidShape {
    std::string text;
    bool operator==(const InvalidShape&) const = default;
};
struct Yaml {
    YamlError error;
    bool operator==(const Yaml&) const = default;
};
struct Json {
    JsonError error;
    bool operator==(const Json&) const = default;
};
struct NoConfig {
    bool operator==(const NoConfig&) const = default;
};
struct InvalidConfig {
    std::string text;
    bool operator==(const InvalidConfig&) const = default;
};
struct NDArrayShape {
    ShapeErrorKind kind;
    bool operator==(const NDArrayShape&) const = default;
};
/// A per-scale child whose tensor has another element type than the plan expects.
struct DtypeMismatch {
    tensor::ElementType expected;
    tensor::ElementType actual;
    /// A static text such as "boxes": never owned.
    const char* role;
    std::uint64_t level;
    bool operator==(const DtypeMismatch& o) const {
        return expected == o.expected && actual == o.actual && std::string_view(role) == o.role &&
               level == o.level;
    }
};
/// An integer per-scale child without quantization parameters.
struct QuantMissing {
    tensor::ElementType dtype;
    const char* role;
    std::uint64_t level;
    bool operator==(const QuantMissing& o) const {
        return dtype == o.dtype && std::string_view(role) == o.role && level == o.level;
    }
};
struct KernelDispatchUnreachable {
    std::string text;
    bool operator==(const KernelDispatchUnreachable&) const = default;
};
struct ForcedKernelUnavailable {
    /// Static texts: never owned.
    const char* tier;
    const char* missing_feature;
    bool operator==(const ForcedKernelUnavailable& o) const {
        return std::string_view(tier) == o.tier && std::string_view(missing_feature) == o.missing_feature;
    }
};
}  // namespace errors

/// The one error of the decoder library. Its display text is its debug form: the variant's name
/// with its payload, such as NoConfig or InvalidConfig("No outputs found in config").
class DecoderError {
  public:
    enum class Kind : std::uint8_t {
        Internal,
        NotSupported,
        InvalidShape,
        Yaml,
        Json,
        NoConfig,
        InvalidConfig,
        NDArrayShape,
        DtypeMismatch,
        QuantMissing,
        KernelDispatchUnreachable,
        ForcedKernelUnavailable,
    };

    using Payload = std::variant<errors::Internal, errors::NotSupported, errors::InvalidShape, errors::Yaml,
                                 errors::Json, errors::NoConfig, errors::InvalidConfig, errors::NDArrayShape,
                                 errors::DtypeMismatch, errors::QuantMissing,
                                 errors::KernelDispatchUnreachable, errors::ForcedKernelUnavailable>;

    explicit DecoderError(Payload payload) : payload_(std::move(payload)) {}

    static DecoderError internal(std::string text) { return DecoderError(errors::Internal{std::move(text)}); }
    static DecoderError not_supported(std::string text) {
        return DecoderError(errors::NotSupported{std::move(text)});
    }
    static DecoderError invalid_shape(std::string text) {
        return DecoderError(errors::InvalidShape{std::move(text)});
    }
    static DecoderError yaml(YamlError error) { return DecoderError(errors::Yaml{std::move(error)}); }
    static DecoderError json(JsonError error) { return DecoderError(errors::Json{std::move(error)}); }
    static DecoderError no_config() { return DecoderError(errors::NoConfig{}); }
    static DecoderError invalid_config(std::string text) {
        return DecoderError(errors::InvalidConfig{std::move(text)});
    }
    static DecoderError ndarray_shape(ShapeErrorKind kind) {
        return DecoderError(errors::NDArrayShape{kind});
    }
    static DecoderError dtype_mismatch(tensor::ElementType expected, tensor::ElementType actual,
                                       const char* role, std::uint64_t level) {
        return DecoderError(errors::DtypeMismatch{expected, actual, role, level});
    }
    static DecoderError quant_missing(tensor::ElementType dtype, const char* role, std::uint64_t level) {
        return DecoderError(errors::QuantMissing{dtype, role, level});
    }
    static DecoderError kernel_dispatch_unreachable(std::string text) {
        return DecoderError(errors::KernelDispatchUnreachable{std::move(text)});
    }
    static DecoderError forced_kernel_unavailable(const char* tier, const char* missing_feature) {
        return DecoderError(errors::ForcedKernelUnavailable{tier, missing_feature});
    }

    /// The per-scale plan's fixed texts, each an `InvalidConfig`.
    static DecoderError boxes_child_missing_quant_dtype();
    static DecoderError scores_child_missing_quant_dtype();
    static DecoderError mask_coefs_child_missing_quant_dtype();
    static DecoderError protos_missing_quant_dtype();
    /// `Internal` with "tensor map failed for {role} (level {level}): {tensor error}".
    static DecoderError tensor_map_failed(std::string_view role, std::uint64_t level,
                                          std::string_view tensor_error);

    /// The variant; payloads are held in the order of the kinds.
    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    const Payload& payload() const { return payload_; }
    /// The text of a text-carrying variant (Internal, NotSupported, InvalidShape, InvalidConfig,
    /// KernelDispatchUnreachable, and the reader's message of Yaml and Json); empty otherwise.
    std::string_view text() const;

    /// The variant name and its payload: InvalidConfig("a \"q\""), QuantMissing { dtype: I8, ... }.
    std::string debug() const;
    /// The same as `debug()`: the error has no separate message table.
    std::string display() const { return debug(); }

    bool operator==(const DecoderError&) const = default;

  private:
    Payload payload_;
};

}  // namespace velmora::decoder

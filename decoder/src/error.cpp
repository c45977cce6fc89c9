/*
 * Formats DecoderError values as text: text() gives the message of a payload that carries one,
 * debug() renders any payload as a name with its fields, and a few named constructors build fixed
 * invalid-config and internal messages. Static assertions tie the formatting to the payload
 * variant's layout and to the order of the tensor library's element types, so a change to either
 * stops the build instead of mislabelling an error.
 */
#include "velmora/decoder/error.hpp"

#include <iterator>
#include <type_traits>
#include <variant>

namespace velmora::decoder {
namespace {

// debug() tests eleven payload types by name and hands the twelfth, ForcedKernelUnavailable, to
// its final else; these checks fail the build if a payload is added or the last one moves.
static_assert(std::variant_size_v<DecoderError::Payload> == 12);
static_assert(std::is_same_v<std::variant_alternative_t<8, DecoderError::Payload>, errors::DtypeMismatch>);
static_assert(
    std::is_same_v<std::variant_alternative_t<11, DecoderError::Payload>, errors::ForcedKernelUnavailable>);
static_assert(static_cast<int>(DecoderError::Kind::ForcedKernelUnavailable) == 11);

/// The tensor library's short names, in the order of its element types.
constexpr std::string_view kElementNames[] = {"U8",  "I8",  "U16", "I16", "U32", "I32",
                                              "U64", "I64", "F16", "F32", "F64"};
// element_name indexes kElementNames by the enum's integer value, so F64 must be the eleventh and
// last name.
static_assert(static_cast<int>(tensor::ElementType::F64) == 10);

std::string element_name(tensor::ElementType t) {
    const auto i = static_cast<std::size_t>(t);
    // A value past the table gives "?" instead of reading beyond its end.
    return i < std::size(kElementNames) ? std::string(kElementNames[i]) : "?";
}

}  // namespace

std::string_view debug_name(ShapeErrorKind kind) {
    switch (kind) {
        case ShapeErrorKind::IncompatibleShape:
            return "IncompatibleShape";
        case ShapeErrorKind::IncompatibleLayout:
            return "IncompatibleLayout";
        case ShapeErrorKind::OutOfBounds:
            return "OutOfBounds";
        case ShapeErrorKind::Overflow:
            return "Overflow";
        case ShapeErrorKind::Unsupported:
            return "Unsupported";
    }
    // Reached only for a value outside the named enumerators, such as one cast from an integer.
    return "Unknown";
}

// These four builders differ only in the fixed message passed to invalid_config.
DecoderError DecoderError::boxes_child_missing_quant_dtype() {
    return invalid_config("per-scale boxes child missing quantization dtype");
}
DecoderError DecoderError::scores_child_missing_quant_dtype() {
    return invalid_config("per-scale scores child missing quantization dtype");
}
DecoderError DecoderError::mask_coefs_child_missing_quant_dtype() {
    return invalid_config("per-scale mask_coefs child missing quantization dtype");
}
DecoderError DecoderError::protos_missing_quant_dtype() {
    return invalid_config("per-scale protos missing quantization dtype");
}

DecoderError DecoderError::tensor_map_failed(std::string_view role, std::uint64_t level,
                                             std::string_view tensor_error) {
    // Example: role "boxes", level 2 and error "busy" give "tensor map failed for boxes (level 2):
    // busy".
    return internal("tensor map failed for " + std::string(role) + " (level " + std::to_string(level) +
                    "): " + std::string(tensor_error));
}

std::string_view DecoderError::text() const {
    // The view points into this error's payload, so it is valid only while the error lives.
    return std::visit(
        [](const auto& p) -> std::string_view {
            // Payloads with a text member give it, payloads wrapping an error give its message,
            // and every other payload gives an empty view.
            if constexpr (requires { std::string_view(p.text); }) {
                return p.text;
            } else if constexpr (requires { p.error.message; }) {
                return p.error.message;
            } else {
                return {};
            }
        },
        payload_);
}

std::string DecoderError::debug() const {
    // Text fields pass through quote_text, nested errors through their own debug(), and element
    // types through element_name, so a DtypeMismatch reads like DtypeMismatch { expected: F32,
    // actual: U8, role: <quoted role>, level: 0 }.
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, errors::Internal>)
                return "Internal(" + quote_text(p.text) + ")";
            else if constexpr (std::is_same_v<P, errors::NotSupported>)
                return "NotSupported(" + quote_text(p.text) + ")";
            else if constexpr (std::is_same_v<P, errors::InvalidShape>)
                return "InvalidShape(" + quote_text(p.text) + ")";
            else if constexpr (std::is_same_v<P, errors::Yaml>)
                return "Yaml(" + p.error.debug() + ")";
            else if constexpr (std::is_same_v<P, errors::Json>)
                return "Json(" + p.error.debug() + ")";
            else if constexpr (std::is_same_v<P, errors::NoConfig>)
                return "NoConfig";
            else if constexpr (std::is_same_v<P, errors::InvalidConfig>)
                return "InvalidConfig(" + quote_text(p.text) + ")";
            else if constexpr (std::is_same_v<P, errors::NDArrayShape>)
                return "NDArrayShape(" + std::string(debug_name(p.kind)) + ")";
            else if constexpr (std::is_same_v<P, errors::DtypeMismatch>)
                return "DtypeMismatch { expected: " + element_name(p.expected) +
                       ", actual: " + element_name(p.actual) + ", role: " + quote_text(p.role) +
                       ", level: " + std::to_string(p.level) + " }";
            else if constexpr (std::is_same_v<P, errors::QuantMissing>)
                return "QuantMissing { dtype: " + element_name(p.dtype) + ", role: " + quote_text(p.role) +
                       ", level: " + std::to_string(p.level) + " }";
            else if constexpr (std::is_same_v<P, errors::KernelDispatchUnreachable>)
                return "KernelDispatchUnreachable(" + quote_text(p.text) + ")";
            else
                return "ForcedKernelUnavailable { tier: " + quote_text(p.tier) +
                       ", missing_feature: " + quote_text(p.missing_feature) + " }";
        },
        payload_);
}

}  // namespace velmora::decoder

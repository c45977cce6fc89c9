#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velmora/common/f16.hpp"

namespace velmora::tensor {

/// The half-precision element type (IEEE 754 binary16 held as its bits).
using f16 = velmora::f16;

/// The eleven element types, in their fixed order (the values cross into engine records).
enum class ElementType : std::uint8_t { U8, I8, U16, I16, U32, I32, U64, I64, F16, F32, F64 };

inline constexpr std::size_t kElementTypeCount = 11;

/// Size in bytes of one element; equal to its alignment.
constexpr std::size_t element_size(ElementType t) noexcept {
    switch (t) {
        case ElementType::U8:
        case ElementType::I8: return 1;
        case ElementType::U16:
        case ElementType::I16:
        case ElementType::F16: return 2;
        case ElementType::U32:
        case ElementType::I32:
        case ElementType::F32: return 4;
        default: return 8;
    }
}

/// True for U8..I64, false for F16, F32, F64.
constexpr bool is_integer(ElementType t) noexcept { return static_cast<std::uint8_t>(t) <= 7; }

/// The text form: "U8", "I8", ..., "F64".
std::string_view element_type_name(ElementType t) noexcept;
/// The display text: "u8", "i8", ..., "f64".
std::string_view element_type_display(ElementType t) noexcept;
/// The element type of a value 0..10, or none.
std::optional<ElementType> element_type_from_value(std::uint8_t value) noexcept;

template <class T>
struct ElementTraits;
#define VELMORA_TENSOR_ELEMENT(type, tag)                          \
    template <>                                                    \
    struct ElementTraits<type> {                                   \
        static constexpr ElementType kType = ElementType::tag;     \
    };
VELMORA_TENSOR_ELEMENT(std::uint8_t, U8)
VELMORA_TENSOR_ELEMENT(std::int8_t, I8)
VELMORA_TENSOR_ELEMENT(std::uint16_t, U16)
VELMORA_TENSOR_ELEMENT(std::int16_t, I16)
VELMORA_TENSOR_ELEMENT(std::uint32_t, U32)
VELMORA_TENSOR_ELEMENT(std::int32_t, I32)
VELMORA_TENSOR_ELEMENT(std::uint64_t, U64)
VELMORA_TENSOR_ELEMENT(std::int64_t, I64)
VELMORA_TENSOR_ELEMENT(f16, F16)
VELMORA_TENSOR_ELEMENT(float, F32)
VELMORA_TENSOR_ELEMENT(double, F64)
#undef VELMORA_TENSOR_ELEMENT

/// One of the eleven element types.
template <class T>
concept Element = requires { ElementTraits<T>::kType; };

template <Element T>
inline constexpr ElementType element_type_of = ElementTraits<T>::kType;

/// Calls `f(tag)` with `tag` a value of the C++ type of `t` (for dispatch on a run-time type).
template <class F>
decltype(auto) dispatch_element(ElementType t, F&& f) {
    switch (t) {
        case ElementType::U8: return f(std::uint8_t{});
        case ElementType::I8: return f(std::int8_t{});
        case ElementType::U16: return f(std::uint16_t{});
        case ElementType::I16: return f(std::int16_t{});
        case ElementType::U32: return f(std::uint32_t{});
        case ElementType::I32: return f(std::int32_t{});
        case ElementType::U64: return f(std::uint64_t{});
        case ElementType::I64: return f(std::int64_t{});
        case ElementType::F16: return f(f16{});
        case ElementType::F32: return f(float{});
        default: return f(double{});
    }
}

}  // namespace velmora::tensor

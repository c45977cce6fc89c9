#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velmora/vision-pipeline/inference/backend.hpp"

namespace velmora::vision_pipeline::inference {

/// One heap tensor per engine output, of the output's shape and element type, in output order.
/// Non-F32 outputs with quantization get it as one scale and one zero point. Fails with "Failed to
/// allocate output tensor {}: {}" or "Failed to attach quantization to output tensor {}: {}".
Result<std::vector<TensorDyn>> allocate_output_tensors(const InferenceBackend& engine);

/// Writes 8-bit image bytes into a model input tensor: U8 copied, I8 as value - 128, F16 and F32
/// as value / 255 (by a table built once). Writes min(source, destination) elements; other element
/// types are refused with "Unsupported dtype {} in normalize_into_tensor_dyn" before mapping.
Result<void> normalize_into_tensor_dyn(std::span<const std::uint8_t> source, TensorDyn& destination);

/// Copies an engine's raw output bytes into a host tensor of any element type. A source longer than
/// the tensor is refused (a copy that would drop data); a shorter one fills the tensor's start.
Result<void> copy_bytes_into_tensor(TensorDyn& destination, std::span<const std::uint8_t> source);

/// Copies a tensor's raw bytes into an engine's input buffer: min(destination, source) bytes. U32,
/// I32, U64, I64 and F64 are refused with "Unsupported dtype {} in copy_tensor_dyn_into_bytes".
Result<void> copy_tensor_dyn_into_bytes(const TensorDyn& source, std::span<std::uint8_t> destination);

/// `copy_bytes_into_tensor` on a destination already mapped: the same refusal, the same copy.
Result<void> copy_bytes_into(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source);

/// The element-type check of `copy_tensor_dyn_into_bytes`, for callers that map the source themselves.
Result<void> check_byte_copy_source(ElementType type);

namespace detail {
/// Entry i is i / 255 in single precision.
const std::array<float, 256>& normalize_table_f32() noexcept;
/// Entry i is the single-precision i / 255 as binary16 bits (round to nearest even).
const std::array<std::uint16_t, 256>& normalize_table_f16() noexcept;
/// The kernels behind `normalize_into_tensor_dyn` (vector paths where the processor has them).
void normalize_u8_to_f32(const std::uint8_t* src, float* dst, std::size_t n) noexcept;
void normalize_u8_to_f16(const std::uint8_t* src, std::uint16_t* dst, std::size_t n) noexcept;
void normalize_u8_to_i8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) noexcept;
}  // namespace detail

}  // namespace velmora::vision_pipeline::inference

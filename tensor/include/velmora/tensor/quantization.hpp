#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "velmora/tensor/error.hpp"

namespace velmora::tensor {

/// Quantization parameters of an integer tensor: one scale (per-tensor) or one per index along
/// `axis` (per-channel), with optional zero points, one per scale.
struct Quantization {
    std::vector<float> scale;
    std::optional<std::vector<std::int32_t>> zero_point;
    std::optional<std::uint64_t> axis;

    /// Checks the record against a shape; the first failing check gives `QuantizationInvalid`.
    std::expected<void, TensorError> validate(std::span<const std::uint64_t> shape) const;

    /// A per-tensor record.
    static Quantization per_tensor(float scale, std::optional<std::int32_t> zero_point = std::nullopt);

    friend bool operator==(const Quantization&, const Quantization&) = default;
};

}  // namespace velmora::tensor

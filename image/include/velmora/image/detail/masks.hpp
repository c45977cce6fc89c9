#pragma once

// Per-detection mask tile kernels and their drivers over raw coefficient and prototype arrays.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "velmora/image/error.hpp"
#include "velmora/image/masks.hpp"

namespace velmora::image::detail {

/// Inputs shared by every integer tile kernel call of one materialisation.
template <class Coef>
struct ScaledTileContext {
    std::span<const Coef> coefficients;  // n x C raw values
    std::uint64_t num_protos = 0;
    float lx = 0, lw = 1, ly = 0, lh = 1;
    std::uint32_t width = 0, height = 0;
    std::uint64_t proto_w = 0, proto_h = 0;
    std::int32_t proto_zero_point = 0;
    std::int32_t coef_zero_point = 0;
    bool nchw = false;
    bool has_dotprod = false;
    std::span<const std::int8_t> protos;
    std::span<const std::int32_t> proto_sums;  // one per prototype pixel; may be empty when coef_zero_point is 0
    std::uint64_t row_stride = 0;  // PW x C
    std::uint64_t plane = 0;  // PH x PW
};

enum class ProtoKind : std::uint8_t { F16, I8, F32 };

/// Inputs shared by every f32 tile kernel call of one materialisation; prototypes are NHWC.
struct FallbackTileContext {
    std::span<const float> coefficients;
    std::uint64_t num_protos = 0;
    float lx = 0, lw = 1, ly = 0, lh = 1;
    std::uint32_t width = 0, height = 0;
    std::uint64_t proto_w = 0, proto_h = 0;
    float acc_scale = 1.0f;
    std::uint64_t row_stride = 0;
    float zero_point = 0.0f;
    ProtoKind kind = ProtoKind::F32;
    const void* protos = nullptr;  // u16 half bits, i8 or f32 values
};

MaskTile scaled_tile_kernel(const ScaledTileContext<std::int8_t>& ctx, std::uint64_t i, const MaskBox& box);
MaskTile scaled_tile_kernel(const ScaledTileContext<std::int16_t>& ctx, std::uint64_t i, const MaskBox& box);
std::expected<MaskTile, ImageError> fallback_tile_kernel(const FallbackTileContext& ctx, std::uint64_t i,
                                                         const MaskBox& box);

/// Sum of each prototype pixel's C raw values (NHWC).
std::vector<std::int32_t> proto_channel_sums(std::span<const std::int8_t> protos, std::uint64_t num_protos,
                                             std::uint64_t pixels);

/// Runs one kernel per detection on the work pool; tiles in detection order, first failure wins.
std::expected<std::vector<MaskTile>, ImageError> run_scaled(const ScaledTileContext<std::int8_t>& ctx,
                                                            std::span<const MaskBox> boxes);
std::expected<std::vector<MaskTile>, ImageError> run_scaled(const ScaledTileContext<std::int16_t>& ctx,
                                                            std::span<const MaskBox> boxes);
std::expected<std::vector<MaskTile>, ImageError> run_fallback(const FallbackTileContext& ctx,
                                                              std::span<const MaskBox> boxes);

/// Whether the processor has 8-bit integer dot-product instructions (detected once). Tests may
/// force it off; results are the same either way.
bool has_dotprod();
void force_dotprod_off_for_tests(bool off);

}  // namespace velmora::image::detail

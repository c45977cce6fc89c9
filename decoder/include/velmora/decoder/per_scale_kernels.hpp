#pragma once
// The per-scale level kernels: processor tiers, the dispatch arms chosen once per plan, and the run
// operations that execute one arm over one level's values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/common/f16.hpp"
#include "velmora/decoder/enums.hpp"
#include "velmora/decoder/error.hpp"
#include "velmora/tensor/element.hpp"

namespace velmora::decoder::per_scale {

/// What the kernels may use: all false is the scalar tier. Only `neon` and `fp16` steer the arms.
struct KernelTier {
    bool neon = false;
    bool fp16 = false;
    bool dotprod = false;
    bool i8mm = false;
    bool operator==(const KernelTier&) const = default;
};

/// The processor's features (fp16 arithmetic, dot product, int8 matrix multiply), read once per
/// process from the hardware-capability report; all false on processors without NEON.
KernelTier detected_features();

/// The tier for a plan: `VELMORA_DECODER_FORCE_KERNEL` ("scalar", "neon", "neon_baseline",
/// "neon_fp16", "neon_dotprod", ASCII case-insensitive) or, unset, NEON with the detected features.
/// `ForcedKernelUnavailable` for an unknown name or a tier the processor lacks.
std::expected<KernelTier, DecoderError> select_kernel_tier();
/// The same rule over a given variable value and feature set.
std::expected<KernelTier, DecoderError> select_kernel_tier(std::optional<std::string_view> forced,
                                                           const KernelTier& features);

/// The box arms: encoding, input type, output kind and kernel family.
enum class BoxLevelDispatch : std::uint8_t {
    DflI8ToF32Scalar, DflU8ToF32Scalar, DflI16ToF32Scalar, DflU16ToF32Scalar, DflF16ToF32Scalar, DflF32ToF32Scalar,
    DflI8ToF16Scalar, DflU8ToF16Scalar, DflI16ToF16Scalar, DflU16ToF16Scalar, DflF16ToF16Scalar, DflF32ToF16Scalar,
    LtrbI8ToF32Scalar, LtrbU8ToF32Scalar, LtrbI16ToF32Scalar, LtrbU16ToF32Scalar, LtrbF16ToF32Scalar,
    LtrbF32ToF32Scalar,
    LtrbI8ToF16Scalar, LtrbU8ToF16Scalar, LtrbI16ToF16Scalar, LtrbU16ToF16Scalar, LtrbF16ToF16Scalar,
    LtrbF32ToF16Scalar,
    DflI8ToF32NeonBase, DflU8ToF32NeonBase, DflI16ToF32NeonBase, DflU16ToF32NeonBase,
    LtrbI8ToF32NeonBase, LtrbU8ToF32NeonBase, LtrbI16ToF32NeonBase, LtrbU16ToF32NeonBase,
    DflI8ToF32NeonFp16, DflU8ToF32NeonFp16, DflI16ToF32NeonFp16, DflU16ToF32NeonFp16,
};
static_assert(static_cast<int>(BoxLevelDispatch::DflU16ToF32NeonFp16) == 35);

/// The dequantization arms of scores, mask coefficients and prototypes (one list of 24).
enum class DequantArm : std::uint8_t {
    I8ToF32Scalar, U8ToF32Scalar, I16ToF32Scalar, U16ToF32Scalar, F16ToF32Scalar, F32ToF32Scalar,
    I8ToF16Scalar, U8ToF16Scalar, I16ToF16Scalar, U16ToF16Scalar, F16ToF16Scalar, F32ToF16Scalar,
    I8ToF32NeonBase, U8ToF32NeonBase, I16ToF32NeonBase, U16ToF32NeonBase,
    I8ToF32NeonFp16, U8ToF32NeonFp16, I16ToF32NeonFp16, U16ToF32NeonFp16,
    I8ToF32NeonFused, U8ToF32NeonFused, I16ToF32NeonFused, U16ToF32NeonFused,
};
static_assert(static_cast<int>(DequantArm::U16ToF32NeonFused) == 23);
using ScoreLevelDispatch = DequantArm;
using MaskCoefDispatch = DequantArm;
using ProtoDispatch = DequantArm;

std::string_view debug_name(BoxLevelDispatch arm);
std::string_view debug_name(DequantArm arm);

/// The box arm, or `NotSupported` for an element type outside the matrix (or `Anchor` boxes).
std::expected<BoxLevelDispatch, DecoderError> select_box_dispatch(BoxEncoding encoding, tensor::ElementType input,
                                                                  bool f16_outputs, const KernelTier& tier);
/// The score arm, or `NotSupported`.
std::expected<ScoreLevelDispatch, DecoderError> select_score_dispatch(tensor::ElementType input, bool f16_outputs,
                                                                      const KernelTier& tier);
/// The mask-coefficient and prototype arm (never a NeonFp16 or NeonFused arm), or `NotSupported`.
std::expected<DequantArm, DecoderError> select_dequant_dispatch(tensor::ElementType input, bool f16_outputs,
                                                                const KernelTier& tier);

/// The element kinds a level's input can have, in arm order.
enum class InputKind : std::uint8_t { I8, U8, I16, U16, F16, F32 };

/// A read-only view of one level's input values; F16 values are binary16 bit patterns.
struct LevelInput {
    InputKind kind = InputKind::F32;
    const void* data = nullptr;
    std::size_t size = 0;

    static LevelInput of(std::span<const std::int8_t> s) { return {InputKind::I8, s.data(), s.size()}; }
    static LevelInput of(std::span<const std::uint8_t> s) { return {InputKind::U8, s.data(), s.size()}; }
    static LevelInput of(std::span<const std::int16_t> s) { return {InputKind::I16, s.data(), s.size()}; }
    static LevelInput of(std::span<const std::uint16_t> s) { return {InputKind::U16, s.data(), s.size()}; }
    static LevelInput of(std::span<const f16> s) { return {InputKind::F16, s.data(), s.size()}; }
    static LevelInput of(std::span<const float> s) { return {InputKind::F32, s.data(), s.size()}; }
};

/// A writable view of one level's slice of an output buffer, F32 or F16 like the buffer.
struct LevelOutput {
    bool half = false;
    void* data = nullptr;
    std::size_t size = 0;

    static LevelOutput of(std::span<float> s) { return {false, s.data(), s.size()}; }
    static LevelOutput of(std::span<f16> s) { return {true, s.data(), s.size()}; }
};

/// The per-tensor quantization of one bound tensor; float tensors use scale 1 and zero point 0.
struct LevelQuant {
    float scale = 1.0f;
    std::int32_t zero_point = 0;
};

/// The geometry the box kernels read from a level.
struct BoxGeometry {
    std::size_t h = 0;
    std::size_t w = 0;
    std::size_t reg_max = 1;
    float stride = 1.0f;
    std::span<const float> anchor_x;
    std::span<const float> anchor_y;
};

/// Dequantizes (and for scores with `apply_sigmoid`, activates) one level with the arm.
/// `KernelDispatchUnreachable` when the arm does not fit the input or output; nothing is written then.
std::expected<void, DecoderError> run_score_dispatch(ScoreLevelDispatch arm, const LevelInput& input,
                                                     const LevelQuant& quant, bool apply_sigmoid,
                                                     const LevelOutput& output);
std::expected<void, DecoderError> run_mask_coef_dispatch(MaskCoefDispatch arm, const LevelInput& input,
                                                         const LevelQuant& quant, const LevelOutput& output);
std::expected<void, DecoderError> run_proto_dispatch(ProtoDispatch arm, const LevelInput& input,
                                                     const LevelQuant& quant, const LevelOutput& output);
/// Decodes one level's boxes into centre-size boxes in input pixels with the arm.
std::expected<void, DecoderError> run_box_dispatch(BoxLevelDispatch arm, const LevelInput& input,
                                                   std::int32_t zero_point, const BoxGeometry& level,
                                                   const LevelOutput& output, float scale);
/// Decodes DFL boxes quantized per feature channel (one scale and zero point per channel; an empty
/// zero-point list means 0). Refuses float inputs with `KernelDispatchUnreachable`.
std::expected<void, DecoderError> dispatch_dfl_per_channel(const LevelInput& input, std::span<const float> scales,
                                                           std::span<const std::int32_t> zero_points,
                                                           const BoxGeometry& level, const LevelOutput& output);

/// The logistic function as the scalar kernels compute it (libm `expf`).
float sigmoid_f32(float x);

/// The implementations of the vector arms. `Native` is the AArch64 Advanced SIMD build (present only
/// on aarch64); `Emulated` reproduces each NEON instruction lane for lane in portable code, on any
/// processor, with results bit-identical to `Native`. The vector arms run `Native` where it exists.
enum class VectorImpl : std::uint8_t { Native, Emulated };

/// Whether this build carries the native NEON kernels.
bool native_vector_kernels_available();

/// Test hook: runs the vector arms with the given implementation (`Native` falls back to
/// `Emulated` where unavailable). Process-wide; not for concurrent use with decodes.
void set_vector_impl_for_testing(VectorImpl impl);

/// Four lanes of the vector exponential and logistic (single precision) and eight lanes of the
/// half-precision logistic, as the vector kernels compute them; for tests.
std::array<float, 4> exp_neon_f32_lanes(VectorImpl impl, std::array<float, 4> x);
std::array<float, 4> sigmoid_neon_f32_lanes(VectorImpl impl, std::array<float, 4> x);
/// Requires fp16 arithmetic for `Native`.
std::array<float, 8> sigmoid_neon_f16_lanes(VectorImpl impl, std::array<float, 8> x);

}  // namespace velmora::decoder::per_scale

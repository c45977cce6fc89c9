// Processor tiers, arm names and the arm selection rules of the per-scale kernels.

#include <array>
#include <cstdlib>
#include <string>

#include "kernels.hpp"
#include "velmora/decoder/per_scale_kernels.hpp"

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace velmora::decoder::per_scale {
namespace {

using tensor::ElementType;

// Indexed by the BoxLevelDispatch value. Each row of six or four names follows `family_index`: Dfl
// and Ltrb scalar arms to F32 (0, 12) and to F16 (6, 18), NEON base arms (24, 28), and DFL NEON
// fp16 arms (32).
constexpr std::array<std::string_view, 36> kBoxNames = {
    "DflI8ToF32Scalar",    "DflU8ToF32Scalar",    "DflI16ToF32Scalar",   "DflU16ToF32Scalar",
    "DflF16ToF32Scalar",   "DflF32ToF32Scalar",   "DflI8ToF16Scalar",    "DflU8ToF16Scalar",
    "DflI16ToF16Scalar",   "DflU16ToF16Scalar",   "DflF16ToF16Scalar",   "DflF32ToF16Scalar",
    "LtrbI8ToF32Scalar",   "LtrbU8ToF32Scalar",   "LtrbI16ToF32Scalar",  "LtrbU16ToF32Scalar",
    "LtrbF16ToF32Scalar",  "LtrbF32ToF32Scalar",  "LtrbI8ToF16Scalar",   "LtrbU8ToF16Scalar",
    "LtrbI16ToF16Scalar",  "LtrbU16ToF16Scalar",  "LtrbF16ToF16Scalar",  "LtrbF32ToF16Scalar",
    "DflI8ToF32NeonBase",  "DflU8ToF32NeonBase",  "DflI16ToF32NeonBase", "DflU16ToF32NeonBase",
    "LtrbI8ToF32NeonBase", "LtrbU8ToF32NeonBase", "LtrbI16ToF32NeonBase", "LtrbU16ToF32NeonBase",
    "DflI8ToF32NeonFp16",  "DflU8ToF32NeonFp16",  "DflI16ToF32NeonFp16", "DflU16ToF32NeonFp16",
};
// Indexed by the DequantArm value: scalar arms to F32 at 0 and to F16 at 6, then the integer NEON
// base (12), fp16 (16) and fused (20) arms.
constexpr std::array<std::string_view, 24> kDequantNames = {
    "I8ToF32Scalar",   "U8ToF32Scalar",   "I16ToF32Scalar",   "U16ToF32Scalar",   "F16ToF32Scalar",
    "F32ToF32Scalar",  "I8ToF16Scalar",   "U8ToF16Scalar",    "I16ToF16Scalar",   "U16ToF16Scalar",
    "F16ToF16Scalar",  "F32ToF16Scalar",  "I8ToF32NeonBase",  "U8ToF32NeonBase",  "I16ToF32NeonBase",
    "U16ToF32NeonBase", "I8ToF32NeonFp16", "U8ToF32NeonFp16", "I16ToF32NeonFp16", "U16ToF32NeonFp16",
    "I8ToF32NeonFused", "U8ToF32NeonFused", "I16ToF32NeonFused", "U16ToF32NeonFused",
};

/// The position of an element type in the arm families (I8, U8, I16, U16, F16, F32), or -1.
int family_index(ElementType t) {
    // The order must match the table rows, since the selectors add this index to a row base.
    switch (t) {
        case ElementType::I8: return 0;
        case ElementType::U8: return 1;
        case ElementType::I16: return 2;
        case ElementType::U16: return 3;
        case ElementType::F16: return 4;
        case ElementType::F32: return 5;
        default: return -1;
    }
}

// Rejects truncated sequences, stray continuation bytes, overlong forms, surrogates and code
// points above U+10FFFF. Example: bytes C0 80 decode to 0, which is below 0x80 for a two-byte
// form, so they are rejected.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Each length has a minimum code point, so a shorter encoding of the same value fails
        // here.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string_view encoding_name(BoxEncoding e) {
    switch (e) {
        case BoxEncoding::Dfl: return "Dfl";
        case BoxEncoding::Direct: return "Direct";
        case BoxEncoding::Anchor: return "Anchor";
    }
    // Reached only for a value outside the listed enumerators; the name is used just in error
    // text.
    return "Dfl";
}

}  // namespace

// The arm's value is the table index, and the select functions below return only values within
// each table.
std::string_view debug_name(BoxLevelDispatch arm) { return kBoxNames[static_cast<std::size_t>(arm)]; }
std::string_view debug_name(DequantArm arm) { return kDequantNames[static_cast<std::size_t>(arm)]; }

KernelTier detected_features() {
    // Computed once per process; static initialisation makes the first concurrent calls wait for
    // it.
    static const KernelTier features = [] {
        KernelTier f;
#if defined(__aarch64__)
        // Bit positions in the Linux AT_HWCAP and AT_HWCAP2 feature words.
        constexpr unsigned long kFphp = 1UL << 9, kAsimdhp = 1UL << 10, kAsimddp = 1UL << 20;
        constexpr unsigned long kI8mm = 1UL << 13;
        const unsigned long hw = getauxval(AT_HWCAP);
        const unsigned long hw2 = getauxval(AT_HWCAP2);
        // Always true on AArch64, where Advanced SIMD is part of the base architecture.
        f.neon = true;
        f.fp16 = (hw & kFphp) != 0 && (hw & kAsimdhp) != 0;
        f.dotprod = (hw & kAsimddp) != 0;
        f.i8mm = (hw2 & kI8mm) != 0;
#endif
        return f;
    }();
    return features;
}

std::expected<KernelTier, DecoderError> select_kernel_tier(std::optional<std::string_view> forced,
                                                           const KernelTier& features) {
    // A missing or non-UTF-8 override falls back to the default tier: neon set, and fp16, dotprod
    // and i8mm as detected.
    if (!forced || !valid_utf8(*forced)) {
        return KernelTier{true, features.fp16, features.dotprod, features.i8mm};
    }
    std::string folded(*forced);
    // ASCII-only case folding, so "NEON_FP16" matches "neon_fp16".
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (folded == "scalar") return KernelTier{};
    // Both names select NEON with every optional extension off.
    if (folded == "neon" || folded == "neon_baseline") return KernelTier{true, false, false, false};
    if (folded == "neon_fp16") {
        // A forced tier needing an extension the processor lacks is an error, not a silent
        // fallback.
        if (!features.fp16) return std::unexpected(DecoderError::forced_kernel_unavailable("neon_fp16", "fp16"));
        return KernelTier{true, true, false, false};
    }
    if (folded == "neon_dotprod") {
        if (!features.dotprod) {
            return std::unexpected(DecoderError::forced_kernel_unavailable("neon_dotprod", "dotprod"));
        }
        return KernelTier{true, false, true, false};
    }
    // No name selects i8mm, so a forced tier always leaves it off.
    return std::unexpected(DecoderError::forced_kernel_unavailable("unknown", "unknown tier name"));
}

std::expected<KernelTier, DecoderError> select_kernel_tier() {
    const KernelTier features = detected_features();
    // Read on every call, so a change to the variable applies to later selections.
    const char* value = std::getenv("VELMORA_DECODER_FORCE_KERNEL");
    if (value == nullptr) return select_kernel_tier(std::nullopt, features);
    return select_kernel_tier(std::string_view(value), features);
}

std::expected<BoxLevelDispatch, DecoderError> select_box_dispatch(BoxEncoding encoding, ElementType input,
                                                                  bool f16_outputs, const KernelTier& tier) {
    const int i = family_index(input);
    const bool integer = i >= 0 && i < 4;
    // Anchor encoding and element types outside the six families fall through to the error.
    if (encoding != BoxEncoding::Anchor && i >= 0) {
        // Example: DFL with a U16 input, f32 outputs and an fp16 tier gives 32 + 3 = 35,
        // DflU16ToF32NeonFp16.
        if (encoding == BoxEncoding::Dfl && tier.fp16 && !f16_outputs && integer) {
            return static_cast<BoxLevelDispatch>(32 + i);
        }
        if (tier.neon && !f16_outputs && integer) {
            // Every non-DFL encoding uses the Ltrb rows, e.g. Direct with U8 gives 28 + 1 = 29,
            // LtrbU8ToF32NeonBase.
            return static_cast<BoxLevelDispatch>((encoding == BoxEncoding::Dfl ? 24 : 28) + i);
        }
        // Example: Direct, F16 input and f16 outputs give 12 + 6 + 4 = 22, LtrbF16ToF16Scalar.
        const int base = (encoding == BoxEncoding::Dfl ? 0 : 12) + (f16_outputs ? 6 : 0);
        return static_cast<BoxLevelDispatch>(base + i);
    }
    return std::unexpected(DecoderError::not_supported("per-scale BoxLevelDispatch: encoding " +
                                                       std::string(encoding_name(encoding)) + " + input " +
                                                       std::string(tensor::element_type_name(input)) +
                                                       " not in fast-path matrix"));
}

std::expected<ScoreLevelDispatch, DecoderError> select_score_dispatch(ElementType input, bool f16_outputs,
                                                                      const KernelTier& tier) {
    const int i = family_index(input);
    const bool integer = i >= 0 && i < 4;
    // With f32 outputs, integer scores prefer the fp16 arms (16..19) over the fused NEON arms
    // (20..23).
    if (tier.fp16 && !f16_outputs && integer) return static_cast<DequantArm>(16 + i);
    // With f16 outputs, integer inputs use the scalar F16 rows (6..9) even on NEON.
    if (tier.neon && integer) return static_cast<DequantArm>(f16_outputs ? 6 + i : 20 + i);
    if (i >= 0) return static_cast<DequantArm>((f16_outputs ? 6 : 0) + i);
    return std::unexpected(DecoderError::not_supported("per-scale ScoreLevelDispatch: input " +
                                                       std::string(tensor::element_type_name(input)) +
                                                       " not in current matrix"));
}

std::expected<DequantArm, DecoderError> select_dequant_dispatch(ElementType input, bool f16_outputs,
                                                                const KernelTier& tier) {
    const int i = family_index(input);
    const bool integer = i >= 0 && i < 4;
    // Integer inputs on NEON use the base arms (12..15) for f32 outputs and the scalar F16 rows
    // for f16 outputs.
    if (tier.neon && integer) return static_cast<DequantArm>(f16_outputs ? 6 + i : 12 + i);
    if (i >= 0) return static_cast<DequantArm>((f16_outputs ? 6 : 0) + i);
    return std::unexpected(DecoderError::not_supported("per-scale ScoreLevelDispatch: input " +
                                                       std::string(tensor::element_type_name(input)) +
                                                       " not in current matrix"));
}

namespace detail {

#if defined(__x86_64__)
bool cpu_has_avx2_fma() {
    static const bool has = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
    return has;
}
bool cpu_has_avx512() {
    // Requires AVX2 and FMA as well, as every x86 build of the emulation does.
    static const bool has = cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
    return has;
}
#endif
#if defined(__aarch64__)
VectorKernels native_base_kernels();
#endif

const VectorKernels& emulated_kernels() {
#if defined(__x86_64__)
    // Chooses AVX-512 first, then AVX2 with FMA, then the portable build.
    if (cpu_has_avx512()) return emulated_avx512_kernels();
    if (cpu_has_avx2_fma()) return emulated_fma_kernels();
#endif
    return emulated_generic_kernels();
}

const VectorKernels* native_kernels() {
#if defined(__aarch64__)
    // Built once; the fp16 entries are filled only when the processor reports fp16 arithmetic.
    static const VectorKernels table = [] {
        VectorKernels t = native_base_kernels();
        if (detected_features().fp16) fill_native_fp16(t);
        return t;
    }();
    return &table;
#else
    // Null off AArch64, which is what `native_vector_kernels_available` reports.
    return nullptr;
#endif
}

}  // namespace detail

bool native_vector_kernels_available() { return detail::native_kernels() != nullptr; }

}  // namespace velmora::decoder::per_scale

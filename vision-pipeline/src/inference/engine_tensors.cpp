/*
 * Converts 8-bit source samples into a tensor's element type and moves raw bytes between tensors
 * and plain buffers. Each normalize_u8_to_* routine runs a vector loop over whole blocks, then a
 * table or scalar loop over the tail, with the tables built once on first use. The tensor-facing
 * routines reach storage only through with_mapped_bytes, which holds a read-write map open for the
 * length of one callback. allocate_output_tensors builds host tensors matching a backend's
 * outputs.
 */
#include "velmora/vision-pipeline/inference/engine_tensors.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "velmora/common/f16.hpp"

namespace velmora::vision_pipeline::inference {

namespace detail {

// Maps each byte v to v / 255.0f: 255 gives 1 and 128 gives about 0.502. The function-local static
// is built once, on the first call, and then shared by every caller.
const std::array<float, 256>& normalize_table_f32() noexcept {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(i) / 255.0f;
        return t;
    }();
    return table;
}

// Converted entry by entry from the single-precision table, so both paths start from the same
// value before rounding.
const std::array<std::uint16_t, 256>& normalize_table_f16() noexcept {
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        const auto& f = normalize_table_f32();
        for (int i = 0; i < 256; ++i) t[i] = f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(f[i]));
        return t;
    }();
    return table;
}

#if defined(__x86_64__)
namespace {

// The feature probe runs once and its answer is cached. Both vector paths below are gated on it.
bool has_avx2_f16c() noexcept {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    return yes;
}

/// Eight values / 255 from eight bytes.
__attribute__((target("avx2"))) inline __m256 div255_8(const std::uint8_t* p) noexcept {
    // Needs eight readable bytes at p. They are zero-extended to 32-bit lanes, converted to float
    // and divided lane by lane.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), _mm256_set1_ps(255.0f));
}

// Handles only whole groups of eight and returns the count written. For n = 21 it returns 16,
// leaving five elements to the caller.
__attribute__((target("avx2"))) std::size_t normalize_f32_avx2(const std::uint8_t* src, float* dst,
                                                                 std::size_t n) noexcept {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(dst + k, div255_8(src + k));
    return k;
}

__attribute__((target("avx2,f16c"))) std::size_t normalize_f16_avx2(const std::uint8_t* src, std::uint16_t* dst,
                                                                      std::size_t n) noexcept {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm256_cvtps_ph(div255_8(src + k), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    return k;
}

}  // namespace
#endif

void normalize_u8_to_f16(const std::uint8_t* src, std::uint16_t* dst, std::size_t n) noexcept {
    // The single-precision value / 255, rounded to half precision to nearest even: exactly the table.
    std::size_t k = 0;
#if defined(__x86_64__)
    if (has_avx2_f16c()) k = normalize_f16_avx2(src, dst, n);
#endif
    const auto& table = normalize_table_f16();
    for (; k < n; ++k) dst[k] = table[src[k]];
}

// Three stages each resume from k: eight-wide AVX2, then sixteen-wide SSE2 or NEON, then the
// table. For n = 100 with AVX2, the first stage does 96 and the table does 4; the sixteen-wide
// loop never runs because fewer than eight remain. Without AVX2, the sixteen-wide loop does the 96
// instead.
void normalize_u8_to_f32(const std::uint8_t* src, float* dst, std::size_t n) noexcept {
    // value / 255 in single precision: the division is correctly rounded in every lane, so the
    // vector paths give exactly the table's values.
    std::size_t k = 0;
#if defined(__x86_64__)
    if (has_avx2_f16c()) k = normalize_f32_avx2(src, dst, n);
#endif
#if defined(__SSE2__)
    const __m128 d = _mm_set1_ps(255.0f);
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        // Unpacking with zero widens bytes to 16 bits here and to 32 bits below. Low halves go
        // first, so the stores keep source order.
        const __m128i lo = _mm_unpacklo_epi8(v, zero);
        const __m128i hi = _mm_unpackhi_epi8(v, zero);
        _mm_storeu_ps(dst + k, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)), d));
        _mm_storeu_ps(dst + k + 4, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)), d));
        _mm_storeu_ps(dst + k + 8, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)), d));
        _mm_storeu_ps(dst + k + 12, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)), d));
    }
#elif defined(__aarch64__)
    const float32x4_t d = vdupq_n_f32(255.0f);
    for (; k + 16 <= n; k += 16) {
        const uint8x16_t v = vld1q_u8(src + k);
        const uint16x8_t lo = vmovl_u8(vget_low_u8(v));
        const uint16x8_t hi = vmovl_u8(vget_high_u8(v));
        vst1q_f32(dst + k, vdivq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(lo))), d));
        vst1q_f32(dst + k + 4, vdivq_f32(vcvtq_f32_u32(vmovl_u16(vget_high_u16(lo))), d));
        vst1q_f32(dst + k + 8, vdivq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(hi))), d));
        vst1q_f32(dst + k + 12, vdivq_f32(vcvtq_f32_u32(vmovl_u16(vget_high_u16(hi))), d));
    }
#endif
    const auto& table = normalize_table_f32();
    for (; k < n; ++k) dst[k] = table[src[k]];
}

// 200 becomes 72, 0 becomes -128 and 255 becomes 127. The tail loop handles the last zero to seven
// bytes.
void normalize_u8_to_i8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) noexcept {
    // v - 128 as a signed byte is v with its top bit flipped: eight bytes at a time.
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t w;
        // memcpy puts no alignment demand on src or dst. Byte order does not matter, since every
        // byte gets the same flip.
        std::memcpy(&w, src + k, 8);
        w ^= 0x8080808080808080ull;
        std::memcpy(dst + k, &w, 8);
    }
    for (; k < n; ++k) dst[k] = static_cast<std::uint8_t>(src[k] ^ 0x80u);
}

}  // namespace detail

namespace {

ErrorReport unsupported(std::string_view routine, ElementType t) {
    return ErrorReport("Unsupported dtype " + std::string(tensor::element_type_name(t)) + " in " + std::string(routine));
}

/// Calls `f(bytes)` with the tensor's elements as a writable byte view, through a read-write map.
template <class F>
Result<void> with_mapped_bytes(const TensorDyn& t, F&& f) {
    return t.visit([&](const auto& typed) -> Result<void> {
        using T = typename std::remove_cvref_t<decltype(typed)>::value_type;
        // A read-write map is taken even for reading, as in copy_tensor_dyn_into_bytes. On a map
        // failure f never runs, and the map ends when the visitor returns.
        auto map = typed.map_mut();
        if (!map) return std::unexpected(ErrorReport(map.error().display()));
        std::span<T> elems = map->as_mut_slice();
        f(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(elems.data()), elems.size_bytes()));
        return {};
    });
}

}  // namespace

// Builds one plain-memory host tensor per engine output, in order, with the engine's shape and
// type. The first failure returns its error and drops the tensors made so far.
Result<std::vector<TensorDyn>> allocate_output_tensors(const InferenceBackend& engine) {
    const std::size_t n = engine.num_outputs();
    std::vector<TensorDyn> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const ElementType t = engine.output_dtype(i);
        const auto shape_span = engine.output_shape(i);
        auto tensor = TensorDyn::create(tensor::Shape(shape_span.begin(), shape_span.end()), t, tensor::TensorMemory::Mem);
        if (!tensor) {
            return std::unexpected(ErrorReport("Failed to allocate output tensor " + std::to_string(i) + ": " +
                                               tensor.error().display()));
        }
        // Only non-F32 outputs for which the engine reports parameters get quantization.
        if (t != ElementType::F32) {
            if (auto q = engine.output_quantization(i)) {
                if (auto ok = tensor->set_quantization(tensor::Quantization::per_tensor(q->scale, q->zero_point)); !ok) {
                    return std::unexpected(ErrorReport("Failed to attach quantization to output tensor " +
                                                       std::to_string(i) + ": " + ok.error().display()));
                }
            }
        }
        out.push_back(std::move(*tensor));
    }
    return out;
}

Result<void> normalize_into_tensor_dyn(std::span<const std::uint8_t> source, TensorDyn& destination) {
    const ElementType t = destination.element_type();
    if (t != ElementType::U8 && t != ElementType::I8 && t != ElementType::F16 && t != ElementType::F32) {
        return std::unexpected(unsupported("normalize_into_tensor_dyn", t));
    }
    return with_mapped_bytes(destination, [&](std::span<std::uint8_t> bytes) {
        const std::size_t m = bytes.size() / tensor::element_size(t);
        // Converts the smaller of the source length and the destination's capacity in elements. An
        // F32 tensor of 1000 bytes holds 250 elements, so 300 source bytes convert 250, while 100
        // source bytes leave elements 100 to 249 unchanged.
        const std::size_t n = std::min(source.size(), m);
        const std::uint8_t* src = source.data();
        switch (t) {
            case ElementType::U8:
                if (n != 0) std::memcpy(bytes.data(), src, n);
                break;
            case ElementType::I8: detail::normalize_u8_to_i8(src, bytes.data(), n); break;
            case ElementType::F16:
                detail::normalize_u8_to_f16(src, reinterpret_cast<std::uint16_t*>(bytes.data()), n);
                break;
            // Only F32 gets here, since every other type was rejected before mapping.
            default: detail::normalize_u8_to_f32(src, reinterpret_cast<float*>(bytes.data()), n); break;
        }
    });
}

// All or nothing: a longer source is an error, a shorter one leaves the rest of destination as it
// was, and an empty one succeeds.
Result<void> copy_bytes_into(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source) {
    if (source.size() > destination.size()) {
        return std::unexpected(ErrorReport("output of " + std::to_string(source.size()) + " bytes does not fit the " +
                                           std::to_string(destination.size()) + "-byte tensor"));
    }
    if (!source.empty()) std::memcpy(destination.data(), source.data(), source.size());
    return {};
}

Result<void> copy_bytes_into_tensor(TensorDyn& destination, std::span<const std::uint8_t> source) {
    // The callback returns void, so the copy's result is kept here. A map failure is returned
    // first; otherwise this carries the copy's outcome.
    Result<void> copied;
    auto mapped =
        with_mapped_bytes(destination, [&](std::span<std::uint8_t> bytes) { copied = copy_bytes_into(bytes, source); });
    if (!mapped) return mapped;
    return copied;
}

Result<void> check_byte_copy_source(ElementType type) {
    switch (type) {
        case ElementType::U32:
        case ElementType::I32:
        case ElementType::U64:
        case ElementType::I64:
        case ElementType::F64: return std::unexpected(unsupported("copy_tensor_dyn_into_bytes", type));
        default: return {};
    }
}

Result<void> copy_tensor_dyn_into_bytes(const TensorDyn& source, std::span<std::uint8_t> destination) {
    if (auto ok = check_byte_copy_source(source.element_type()); !ok) return ok;
    return with_mapped_bytes(source, [&](std::span<std::uint8_t> bytes) {
        // Copies the shorter of the two sizes with no error on a mismatch, so any extra
        // destination bytes keep their old contents.
        const std::size_t n = std::min(destination.size(), bytes.size());
        if (n != 0) std::memcpy(destination.data(), bytes.data(), n);
    });
}

}  // namespace velmora::vision_pipeline::inference

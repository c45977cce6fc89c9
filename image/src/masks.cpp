// Mask materialisation: validation, path choice by element types, and the per-call preparation
// (zero points, letterbox values, f32 coefficients, prototype sums, NHWC copies) of the kernels.

#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal.hpp"
#include "velmora/common/f16.hpp"
#include "velmora/image/detail/masks.hpp"
#include "velmora/image/masks.hpp"

namespace velmora::image {
namespace {

using tensor::ElementType;
using tensor::TensorDyn;

// The four quantization shapes that classify can recognise; only the two per-tensor modes are
// accepted by the scaled and fallback paths, and the per-channel ones are turned into NotSupported
// errors.
enum class QMode { PerTensorSymmetric, PerTensor, PerChannelSymmetric, PerChannel };
// The result of classify: scale and zero_point are filled only for the per-tensor modes, while the
// per-channel modes keep the defaults and reach their values through q.
struct QInfo {
    QMode mode;
    float scale = 1.0f;
    std::int32_t zero_point = 0;
    // Points at the Quantization passed to classify, so a QInfo must not outlive it; debug reads
    // its scale, zero_point and axis lists for the per-channel modes.
    const tensor::Quantization* q = nullptr;

    // Callers test this before using scale or zero_point, because those fields are not filled for
    // per-channel modes.
    bool per_channel() const { return mode == QMode::PerChannelSymmetric || mode == QMode::PerChannel; }
    // Builds the error text for an unsupported mode; the PerChannel case dereferences
    // q->zero_point, which classify only selects when a zero-point list is present.
    std::string debug() const {
        switch (mode) {
            case QMode::PerTensorSymmetric: return fmt::format("PerTensorSymmetric {{ scale: {} }}", scale);
            case QMode::PerTensor:
                return fmt::format("PerTensor {{ scale: {}, zero_point: {} }}", scale, zero_point);
            case QMode::PerChannelSymmetric:
                return fmt::format("PerChannelSymmetric {{ scales: [{}], axis: {} }}", fmt::join(q->scale, ", "),
                                   q->axis.value_or(0));
            case QMode::PerChannel:
                return fmt::format("PerChannel {{ scales: [{}], zero_points: [{}], axis: {} }}",
                                   fmt::join(q->scale, ", "), fmt::join(*q->zero_point, ", "), q->axis.value_or(0));
        }
        // Reached only if mode holds a value outside the four enumerators.
        return {};
    }
};

// Picks the mode from the number of scales, whether a zero-point list exists and whether an axis
// is set; for example, scale {0.02} with zero_point {-5} gives PerTensor with scale 0.02 and zero
// point -5.
QInfo classify(const tensor::Quantization& q) {
    QInfo info;
    info.q = &q;
    bool one = q.scale.size() == 1;
    // A single scale with no zero-point list is symmetric, so the zero point stays 0.
    if (!q.zero_point && one) {
        info.mode = QMode::PerTensorSymmetric;
        info.scale = q.scale[0];
    } else if (q.zero_point && one) {
        info.mode = QMode::PerTensor;
        info.scale = q.scale[0];
        // An empty zero-point list next to a single scale is read as zero point 0.
        info.zero_point = q.zero_point->empty() ? 0 : (*q.zero_point)[0];
    } else if (q.axis) {
        // Several scales with an axis are per-channel, and the zero-point list decides between the
        // plain and the symmetric form.
        info.mode = q.zero_point ? QMode::PerChannel : QMode::PerChannelSymmetric;
    } else {
        // Several scales (or none) without an axis fall back to per-tensor symmetric using the
        // first scale, or 1.0 when the list is empty; any zero-point list is ignored in this case.
        info.mode = QMode::PerTensorSymmetric;
        info.scale = q.scale.empty() ? 1.0f : q.scale[0];
    }
    return info;
}

// Formats a shape for error messages, for example {32, 160, 160} becomes "[32, 160, 160]".
std::string shape_text(std::span<const std::uint64_t> s) { return fmt::format("[{}]", fmt::join(s, ", ")); }

ImageError shape_err(std::string t) { return ImageError::invalid_shape(std::move(t)); }

// Views a read mapping as a typed span of element_count elements; T must match the tensor's
// element type, or the span's length and values are wrong.
template <class T>
std::span<const T> elements(const tensor::detail::MapCore& m) {
    return {static_cast<const T*>(m.data()), static_cast<std::size_t>(m.element_count())};
}

// Per-call geometry shared by both paths: the proto height, width and channel count, and the
// letterbox origin and extent in the units materialize_masks receives them.
struct Common {
    std::uint64_t ph, pw, c;
    float lx, ly, lw, lh;
};

// Copies the shared geometry into either kernel context; row_stride is the number of elements in
// one NHWC proto row, for example pw 160 and c 32 give 5120.
template <class Ctx>
void fill(Ctx& ctx, const Common& k, std::uint32_t width, std::uint32_t height) {
    ctx.num_protos = k.c;
    ctx.lx = k.lx;
    ctx.ly = k.ly;
    ctx.lw = k.lw;
    ctx.lh = k.lh;
    ctx.width = width;
    ctx.height = height;
    ctx.proto_w = k.pw;
    ctx.proto_h = k.ph;
    ctx.row_stride = k.pw * k.c;
}

// Runs the integer kernel for I8 protos with I8 or I16 coefficients; any per-channel quantization
// returns NotSupported, which materialize_masks uses as the signal to retry on the f32 path.
template <class Coef>
std::expected<std::vector<MaskTile>, ImageError> scaled(std::span<const MaskBox> boxes, std::span<const Coef> coefs,
                                                        const tensor::Quantization& cq, std::span<const std::int8_t> protos,
                                                        const tensor::Quantization& pq, const Common& k, bool nchw,
                                                        std::uint32_t width, std::uint32_t height) {
    // Chooses between the two trace span names, so the log tells the i8 kernel apart from the
    // i16×i8 kernel.
    constexpr bool kI8 = std::is_same_v<Coef, std::int8_t>;
    const auto span = kI8 ? VELMORA_SPAN(log::Level::Trace, "velmora_image::cpu::masks",
                                         "image.materialize_masks.kernel_i8_scaled", log::field("n", boxes.size()),
                                         log::field("proto_h", k.ph), log::field("proto_w", k.pw),
                                         log::field("num_protos", k.c), log::field("width", width),
                                         log::field("height", height),
                                         log::field("layout", log::debug(std::string(nchw ? "Nchw" : "Nhwc"))))
                          : VELMORA_SPAN(log::Level::Trace, "velmora_image::cpu::masks",
                                         "image.materialize_masks.kernel_i16xi8_scaled", log::field("n", boxes.size()),
                                         log::field("proto_h", k.ph), log::field("proto_w", k.pw),
                                         log::field("num_protos", k.c), log::field("width", width),
                                         log::field("height", height),
                                         log::field("layout", log::debug(std::string(nchw ? "Nchw" : "Nhwc"))));
    // Keeps the span entered for the rest of the function, so the kernel run is timed inside it.
    const auto entered = span.enter();
    QInfo ci = classify(cq);
    if (ci.per_channel()) return std::unexpected(ImageError::not_supported("per-channel coeff quantization not supported"));
    QInfo pi = classify(pq);
    if (pi.per_channel()) return std::unexpected(ImageError::not_supported("per-channel proto quantization not supported"));
    detail::ScaledTileContext<Coef> ctx;
    fill(ctx, k, width, height);
    ctx.coefficients = coefs;
    // Only PerTensor carries a zero point; the symmetric mode is given 0, which also skips the
    // proto-sum preparation below.
    ctx.coef_zero_point = ci.mode == QMode::PerTensor ? ci.zero_point : 0;
    ctx.proto_zero_point = pi.mode == QMode::PerTensor ? pi.zero_point : 0;
    ctx.nchw = nchw;
    // The dot-product flag is only set for I8 coefficients, so the I16 kernel never gets it even
    // on hardware that supports it.
    ctx.has_dotprod = std::is_same_v<Coef, std::int8_t> && detail::has_dotprod();
    ctx.protos = protos;
    // The plane is the number of proto pixels, for example 160×160 gives 25600.
    ctx.plane = k.ph * k.pw;
    // Holds, for each proto pixel, the sum of its values across all channels; it is built only
    // when the coefficient zero point is non-zero and stays empty otherwise.
    std::vector<std::int32_t> sums;
    if (ctx.coef_zero_point != 0) {
        // NHWC protos use the shared helper; NCHW protos are summed here by walking each channel's
        // plane, for example with plane 4 and 2 channels sums[p] = protos[p] + protos[4 + p].
        if (!nchw) {
            sums = detail::proto_channel_sums(protos, k.c, ctx.plane);
        } else {
            sums.assign(ctx.plane, 0);
            for (std::uint64_t ch = 0; ch < k.c; ++ch) {
                for (std::uint64_t p = 0; p < ctx.plane; ++p) sums[p] += protos[ch * ctx.plane + p];
            }
        }
    }
    // sums lives in this frame until run_scaled returns, so the context may refer to it for the
    // whole kernel run.
    ctx.proto_sums = sums;
    return detail::run_scaled(ctx, boxes);
}

// Converts every coefficient to f32 and selects a proto kind, then runs the float kernel; it
// serves F16/F32 inputs, I16 coefficients without quantization, and inputs the scaled path
// refused.
std::expected<std::vector<MaskTile>, ImageError> fallback(std::span<const MaskBox> boxes, const TensorDyn& coef_t,
                                                          const TensorDyn& proto_t, const Common& k, bool nchw,
                                                          std::uint32_t width, std::uint32_t height) {
    // The coefficient mapping must stay alive until the values are copied into coefs below.
    auto cm = coef_t.core().map_with(tensor::CpuAccess::Read);
    if (!cm) return std::unexpected(detail::tensor_error(cm.error()));
    std::uint64_t count = coef_t.core().element_count();
    // coefs is sized from the tensor's element count, which is rows × num_protos after the shape
    // checks in materialize_masks.
    std::vector<float> coefs(count);
    const auto* cq = coef_t.core().quantization();
    switch (coef_t.element_type()) {
        case ElementType::I8: {
            if (!cq) return std::unexpected(shape_err("I8 mask_coefficients require quantization metadata"));
            QInfo qi = classify(*cq);
            if (qi.per_channel()) return std::unexpected(ImageError::not_supported("per-channel mask_coefficients not supported"));
            auto v = elements<std::int8_t>(*cm);
            float z = static_cast<float>(qi.zero_point);
            // Dequantizes each value as (v − zero_point) × scale; for example v = 10, zero point
            // −2 and scale 0.05 give 0.6.
            for (std::uint64_t i = 0; i < count; ++i) coefs[i] = (static_cast<float>(v[i]) - z) * qi.scale;
            break;
        }
        case ElementType::I16: {
            auto v = elements<std::int16_t>(*cm);
            // I16 without quantization metadata is taken as plain numbers, so each value is only
            // widened to float.
            if (!cq) {
                for (std::uint64_t i = 0; i < count; ++i) coefs[i] = static_cast<float>(v[i]);
                break;
            }
            QInfo qi = classify(*cq);
            if (qi.per_channel()) {
                return std::unexpected(ImageError::not_supported(
                    fmt::format("I16 mask_coefficients quantization mode {} not supported", qi.debug())));
            }
            float z = static_cast<float>(qi.zero_point);
            for (std::uint64_t i = 0; i < count; ++i) coefs[i] = (static_cast<float>(v[i]) - z) * qi.scale;
            break;
        }
        case ElementType::F16: {
            auto v = elements<std::uint16_t>(*cm);
            // F16 values are read as raw 16-bit patterns and widened bit-wise to f32 before the
            // bit_cast.
            for (std::uint64_t i = 0; i < count; ++i) coefs[i] = std::bit_cast<float>(velmora::f16_bits_to_f32_bits(v[i]));
            break;
        }
        case ElementType::F32: {
            auto v = elements<float>(*cm);
            std::copy_n(v.begin(), count, coefs.begin());
            break;
        }
        default:
            return std::unexpected(shape_err(fmt::format("mask_coefficients dtype {} not supported",
                                                         tensor::element_type_name(coef_t.element_type()))));
    }
    auto pm = proto_t.core().map_with(tensor::CpuAccess::Read);
    if (!pm) return std::unexpected(detail::tensor_error(pm.error()));
    detail::FallbackTileContext ctx;
    fill(ctx, k, width, height);
    ctx.coefficients = coefs;
    // Holds the NHWC copy of NCHW I8 protos; it must outlive run_fallback, because ctx.protos
    // points into it.
    std::vector<std::int8_t> nhwc;
    switch (proto_t.element_type()) {
        case ElementType::I8: {
            const auto* pq = proto_t.core().quantization();
            if (!pq) return std::unexpected(shape_err("I8 protos require quantization metadata"));
            auto v = elements<std::int8_t>(*pm);
            ctx.protos = v.data();
            // The float kernel takes NHWC protos, so NCHW I8 input is transposed first; F16 and
            // F32 protos never reach this point in NCHW, because materialize_masks refuses that
            // combination.
            if (nchw) {
                std::uint64_t hw = 0, total = 0;
                // Both products are checked for overflow before the buffer size is compared, so a
                // huge shape is reported as an error instead of wrapping to a small total.
                if (__builtin_mul_overflow(k.ph, k.pw, &hw)) {
                    return std::unexpected(shape_err(
                        fmt::format("proto plane size overflow (proto_h={}, proto_w={})", k.ph, k.pw)));
                }
                if (__builtin_mul_overflow(hw, k.c, &total)) {
                    return std::unexpected(shape_err(fmt::format("proto NCHW size overflow (hw={}, n={})", hw, k.c)));
                }
                // A buffer shorter than c × h × w would make the transpose read past its end, so
                // it is refused here.
                if (v.size() < total) {
                    return std::unexpected(shape_err(fmt::format(
                        "proto buffer {} bytes < {} (proto_h={}, proto_w={}, num_protos={})", v.size(), total, k.ph,
                        k.pw, k.c)));
                }
                nhwc.assign(total, 0);
                for (std::uint64_t ch = 0; ch < k.c; ++ch) {
                    // Moves channel ch of pixel p from ch × hw + p to p × c + ch; for example with
                    // c = 2 and hw = 4, the source index 5 (channel 1, pixel 1) lands at index 3.
                    for (std::uint64_t p = 0; p < hw; ++p) nhwc[p * k.c + ch] = v[ch * hw + p];
                }
                ctx.protos = nhwc.data();
            }
            // Quantization is classified after the transpose, so a per-channel proto tensor is
            // still refused, only later.
            QInfo qi = classify(*pq);
            if (qi.per_channel()) {
                return std::unexpected(ImageError::not_supported(fmt::format(
                    "per-channel quantization (axis={}) on scaled seg path not yet supported", pq->axis.value_or(0))));
            }
            // I8 protos are dequantized by the kernel itself, using acc_scale and the zero point
            // as a float.
            ctx.kind = detail::ProtoKind::I8;
            ctx.acc_scale = qi.scale;
            ctx.zero_point = static_cast<float>(qi.zero_point);
            break;
        }
        // Float protos are passed through unconverted, and the kind tells the kernel how to read
        // them.
        case ElementType::F16:
            ctx.kind = detail::ProtoKind::F16;
            ctx.protos = pm->data();
            break;
        case ElementType::F32:
            ctx.kind = detail::ProtoKind::F32;
            ctx.protos = pm->data();
            break;
        default:
            return std::unexpected(shape_err(
                fmt::format("proto tensor dtype {} not supported", tensor::element_type_name(proto_t.element_type()))));
    }
    return detail::run_fallback(ctx, boxes);
}

}  // namespace

// Checks the detections, the layout and the shapes, derives the geometry, then picks the integer
// scaled path or the f32 fallback by element types; it returns one tile per detection or an error.
std::expected<std::vector<MaskTile>, ImageError> materialize_masks(std::span<const MaskBox> detections,
                                                                   const TensorDyn& coef_t, const TensorDyn& proto_t,
                                                                   ProtoLayout layout,
                                                                   std::optional<std::array<float, 4>> letterbox,
                                                                   std::uint32_t width, std::uint32_t height) {
    const std::uint64_t n = detections.size();
    VELMORA_SPAN_SCOPE(log::Level::Trace, "velmora_image::cpu::masks", "image.materialize_masks",
                       log::field("mode", "scaled"), log::field("n_detections", n), log::field("width", width),
                       log::field("height", height));
    // No detections means no work, and this is checked before any tensor is inspected or mapped.
    if (n == 0) return std::vector<MaskTile>{};
    if (width == 0 || height == 0) return std::unexpected(shape_err("Scaled mask width/height must be positive"));
    auto ps = proto_t.shape();
    // Protos are [c, h, w] for NCHW and [h, w, c] for NHWC, so rank 3 is required before the
    // indexing below.
    if (ps.size() != 3) return std::unexpected(shape_err("protos tensor must be rank-3, got " + shape_text(ps)));
    bool nchw = layout == ProtoLayout::Nchw;
    Common k;
    // For example, an NHWC shape [160, 160, 32] gives c = 32, ph = 160 and pw = 160.
    k.c = nchw ? ps[0] : ps[2];
    k.ph = nchw ? ps[1] : ps[0];
    k.pw = nchw ? ps[2] : ps[1];
    auto cs = coef_t.shape();
    // Coefficients must be [rows, c] with the same channel count as the protos, since each row is
    // combined with every proto channel.
    if (cs.size() != 2 || cs[1] != k.c) {
        return std::unexpected(shape_err(fmt::format("mask_coefficients shape {} incompatible with protos {}",
                                                     shape_text(cs), shape_text(ps))));
    }
    std::uint64_t rows = cs[0];
    // A coefficient tensor with no rows yields an empty result even when detections are present.
    if (rows == 0) return std::vector<MaskTile>{};
    if (rows != n) {
        return std::unexpected(ImageError::internal(fmt::format("mask_coefficients rows {} != detection count {}", rows, n)));
    }
    // The letterbox is given as [x0, y0, x1, y1] and stored as an origin plus extent; for example
    // [0.1, 0.2, 0.9, 0.8] gives lx 0.1, ly 0.2, lw 0.8 and lh 0.6.
    if (letterbox) {
        const auto& l = *letterbox;
        k.lx = l[0];
        k.ly = l[1];
        // The extent is floored at 2^-23, so an inverted or empty box still gives a positive width
        // and height.
        k.lw = std::fmax(l[2] - l[0], 0x1p-23f);
        k.lh = std::fmax(l[3] - l[1], 0x1p-23f);
    } else {
        // Without a letterbox, the identity origin 0 and extent 1 are used.
        k.lx = k.ly = 0.0f;
        k.lw = k.lh = 1.0f;
    }
    ElementType ct = coef_t.element_type(), pt = proto_t.element_type();
    // Only I8 protos combined with I8 or I16 coefficients can take the integer path.
    if (pt == ElementType::I8 && (ct == ElementType::I8 || ct == ElementType::I16)) {
        auto cm = coef_t.core().map_with(tensor::CpuAccess::Read);
        if (!cm) return std::unexpected(detail::tensor_error(cm.error()));
        const auto* cq = coef_t.core().quantization();
        bool go_scaled = true;
        // I8 coefficients cannot be read without a scale, so they fail here, while I16 ones fall
        // through to the f32 path.
        if (!cq) {
            if (ct == ElementType::I8) return std::unexpected(shape_err("I8 mask_coefficients require quantization metadata"));
            go_scaled = false;  // plain i16 numbers: the f32 path
        }
        if (go_scaled) {
            const auto* pq = proto_t.core().quantization();
            auto pm = proto_t.core().map_with(tensor::CpuAccess::Read);
            if (!pm) return std::unexpected(detail::tensor_error(pm.error()));
            if (!pq) return std::unexpected(shape_err("I8 protos require quantization metadata"));
            auto protos = elements<std::int8_t>(*pm);
            std::expected<std::vector<MaskTile>, ImageError> r =
                ct == ElementType::I8
                    ? scaled<std::int8_t>(detections, elements<std::int8_t>(*cm), *cq, protos, *pq, k, nchw, width, height)
                    : scaled<std::int16_t>(detections, elements<std::int16_t>(*cm), *cq, protos, *pq, k, nchw, width,
                                           height);
            // Only a NotSupported error (per-channel quantization) falls through to the fallback;
            // a successful result or any other error is returned as it is.
            if (r || r.error().kind() != ImageError::Kind::NotSupported) return r;
            // Per-channel quantization: the f32 path decides (and refuses it with its own message).
        }
    } else if (nchw && pt != ElementType::I8) {
        // The fallback can transpose only I8 protos, so NCHW with float protos is refused here,
        // before any mapping.
        return std::unexpected(ImageError::not_supported(
            "NCHW proto layout with non-I8 protos is not supported in the f32 fallback path"));
    }
    // Reached for float inputs, unquantized I16 coefficients, and scaled-path refusals.
    return fallback(detections, coef_t, proto_t, k, nchw, width, height);
}

}  // namespace velmora::image

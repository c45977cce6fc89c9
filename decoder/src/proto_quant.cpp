// Prototype extraction for quantized segmentation outputs: coefficient rows of the kept
// detections and the prototypes as int8 tensors with per-tensor quantization.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "velmora/common/log.hpp"
#include "velmora/decoder/proto.hpp"

namespace velmora::decoder {
namespace {

// Prints to stderr and aborts; every tensor allocation, mapping or quantization failure below ends
// the process.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

template <class U>
tensor::Tensor<U> new_tensor(const tensor::Shape& shape, const char* what) {
    auto t = tensor::Tensor<U>::create(shape, tensor::TensorMemory::Mem);
    if (!t) fatal(std::string(what) + ": " + t.error().display());
    return std::move(*t);
}

// Copies count values into the mapped tensor in one block; count must not exceed the tensor's
// element count, and zero maps nothing.
template <class U>
void fill(tensor::Tensor<U>& t, const U* values, std::size_t count, const char* what) {
    if (count == 0) return;
    auto map = t.map_with(tensor::CpuAccess::ReadWrite);
    if (!map) fatal(std::string(what) + ": " + map.error().display());
    std::memcpy(map->as_mut_slice().data(), values, count * sizeof(U));
}

template <class U>
void quantize(tensor::Tensor<U>& t, float scale, std::int32_t zero_point, const char* what) {
    if (auto r = t.set_quantization(tensor::Quantization::per_tensor(scale, zero_point)); !r) {
        fatal(std::string(what) + ": " + r.error().display());
    }
}

/// How the prototypes reach the int8 tensor.
enum class ProtoCopy : std::uint8_t { Block, Elements };

struct ProtoPlan {
    tensor::Shape shape;
    ProtoLayout layout = ProtoLayout::Nhwc;
    ProtoCopy copy = ProtoCopy::Elements;
};

template <class Q>
ProtoPlan plan_protos(const View<Q>& v) {
    const std::uint64_t d0 = v.shape[0], d1 = v.shape[1], d2 = v.shape[2];
    const std::int64_t s0 = v.strides[0], s1 = v.strides[1], s2 = v.strides[2];
    // Default: shape {d0, d1, d2} as NHWC, filled element by element; e.g. dims (160, 160, 32)
    // with strides (160, 1, 25600) are channel-major and become shape {32, 160, 160}, Nchw, copied
    // in one block.
    ProtoPlan plan{{d0, d1, d2}, ProtoLayout::Nhwc, ProtoCopy::Elements};
    // Only int8 prototypes can be copied as bytes; other types are requantized value by value, so
    // their plan stays Elements.
    if constexpr (std::is_same_v<Q, std::int8_t>) {
        const bool empty = d0 == 0 || d1 == 0 || d2 == 0;
        const auto i = [](std::uint64_t d) { return static_cast<std::int64_t>(d); };
        // Row-major strides, where an axis of size 1 may have any stride; e.g. dims (160, 160, 32)
        // need strides (5120, 32, 1).
        const bool standard = (s2 == 1 || d2 == 1) && (s1 == i(d2) || d1 == 1) && (s0 == i(d1 * d2) || d0 == 1);
        if (empty || standard) {
            plan.copy = ProtoCopy::Block;
        } else if (s0 == i(d1) && s1 == 1 && s2 == i(d0 * d1)) {
            // A height, width, channel view over channel-major memory: kept channel-major.
            plan = ProtoPlan{{d2, d0, d1}, ProtoLayout::Nchw, ProtoCopy::Block};
        }
    }
    return plan;
}

/// Prototype values of a wider or unsigned type as int8 codes with a quantization of their own
/// that keeps each code's real value, scale x (q - zero_point): a shift of the codes (and the zero
/// point) when they span at most 256 values, else an affine requantization onto 256 levels.
template <class Q>
void requantize_protos(const View<Q>& v, std::vector<std::int8_t>& codes, float& scale, std::int32_t& zero_point) {
    // Starting at the extremes lets the first value set both bounds; an empty view returns below
    // before they are used.
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    v.for_each([&](Q q) {
        lo = std::min<std::int64_t>(lo, q);
        hi = std::max<std::int64_t>(hi, q);
    });
    codes.reserve(v.size());
    if (v.size() == 0) return;
    // Clamping in double before the cast pins an out-of-range zero point to the int32 limits
    // instead of converting it out of range.
    const auto clamp_i32 = [](double z) {
        return static_cast<std::int32_t>(std::clamp(z, -2147483648.0, 2147483647.0));
    };
    if (hi - lo <= 255) {
        // Codes already within int8 stay put; otherwise all move down by lo + 128 so lo lands on
        // -128. E.g. uint8 codes 0..255 with zero point 128 become -128..127 with zero point 0,
        // keeping each real value.
        const std::int64_t shift = lo >= -128 && hi <= 127 ? 0 : lo + 128;
        v.for_each([&](Q q) { codes.push_back(static_cast<std::int8_t>(static_cast<std::int64_t>(q) - shift)); });
        zero_point = clamp_i32(static_cast<double>(static_cast<std::int64_t>(zero_point) - shift));
        return;
    }
    // Levels of `step` codes counted from the zero point, shifted so that the lowest value is
    // -128: the new zero point is an exact integer and every value is off by at most half a level.
    const double step = static_cast<double>(hi - lo) / 255.0;
    const double base = std::round(static_cast<double>(lo - static_cast<std::int64_t>(zero_point)) / step);
    v.for_each([&](Q q) {
        const double level = std::round(static_cast<double>(static_cast<std::int64_t>(q) - zero_point) / step) - base;
        // The clamp keeps each level within 0..255 before subtracting 128 maps it onto int8.
        codes.push_back(static_cast<std::int8_t>(std::clamp(level, 0.0, 255.0) - 128.0));
    });
    // Level 0 is stored as -128, so the old zero point, at level -base, is stored as -128 - base.
    zero_point = clamp_i32(-128.0 - base);
    // Each level spans step old codes, so the scale grows by step, computed in double and then
    // narrowed to float.
    scale = static_cast<float>(static_cast<double>(scale) * step);
}

}  // namespace

template <class C, class Q>
ProtoData extract_proto_data_quant(std::vector<DetectBoxIndexed> candidates, const View<C>& mask_coefs,
                                   std::int32_t mask_zero_point, const View<Q>& protos,
                                   std::int32_t protos_zero_point, std::vector<DetectBox>& out, float mask_scale,
                                   float protos_scale) {
    const std::uint64_t n = candidates.size();
    const std::uint64_t num_protos = mask_coefs.shape[1];
    // The plan is made first so the empty-candidate path can shape and lay out its prototype
    // tensor too.
    const ProtoPlan plan = plan_protos(protos);
    namespace log = ::velmora::log;
    // num_protos and layout open empty and are recorded later; the n == 0 return leaves layout
    // unrecorded.
    const log::Span span = VELMORA_SPAN(log::Level::Trace, "velmora_decoder::yolo",
                                        "decoder.decode_proto.extract_proto_data", log::field("mode", "quant"),
                                        log::field("n", n), log::field("num_protos", log::empty),
                                        log::field("layout", log::empty));
    const log::Span::Entered entered = span.enter();
    span.record("num_protos", num_protos);
    out.clear();
    if (n == 0) {
        // With no candidates nothing is gathered or copied: the prototype tensor gets plan.shape
        // but no values, and both tensors keep the given quantization, with no requantization.
        auto coefficients = new_tensor<std::int8_t>({0, num_protos}, "allocating empty mask_coefficients tensor");
        quantize(coefficients, mask_scale, mask_zero_point, "per-tensor quantization on mask coefficients");
        auto proto_tensor = new_tensor<std::int8_t>(plan.shape, "allocating protos tensor");
        quantize(proto_tensor, protos_scale, protos_zero_point, "per-tensor quantization on protos tensor");
        return ProtoData{tensor::TensorDyn(std::move(coefficients)), tensor::TensorDyn(std::move(proto_tensor)),
                         plan.layout};
    }
    // int8 and int16 rows stay codes; the other types become f32 real values.
    constexpr bool kKeepCodes = std::is_same_v<C, std::int8_t> || std::is_same_v<C, std::int16_t>;
    using Gathered = std::conditional_t<kKeepCodes, C, float>;
    // int8 and int16 codes keep mask_scale and mask_zero_point; other types are dequantized here,
    // e.g. a uint8 code 130 with zero point 128 and scale 0.05 becomes 0.1f, and that tensor stays
    // unquantized.
    std::vector<Gathered> gathered;
    gathered.reserve(n * num_protos);
    const float mz = static_cast<float>(mask_zero_point);
    const std::int64_t col = mask_coefs.strides[1];
    for (const DetectBoxIndexed& c : candidates) {
        out.push_back(c.box);
        if (c.index >= mask_coefs.shape[0]) fatal("assertion failed: index < dim");
        const C* row = mask_coefs.data + static_cast<std::int64_t>(c.index) * mask_coefs.strides[0];
        for (std::uint64_t k = 0; k < num_protos; ++k) {
            const C q = row[static_cast<std::int64_t>(k) * col];
            if constexpr (kKeepCodes) {
                gathered.push_back(q);
            } else {
                gathered.push_back((static_cast<float>(q) - mz) * mask_scale);
            }
        }
    }
    candidates = {};
    auto coefficients = new_tensor<Gathered>({n, num_protos}, "allocating mask_coefficients tensor");
    fill(coefficients, gathered.data(), gathered.size(), "mapping mask_coefficients tensor");
    if constexpr (kKeepCodes) {
        quantize(coefficients, mask_scale, mask_zero_point, "per-tensor quantization on mask coefficients");
    }
    gathered = {};

    auto proto_tensor = new_tensor<std::int8_t>(plan.shape, "allocating protos tensor");
    float scale = protos_scale;
    std::int32_t zero_point = protos_zero_point;
    if constexpr (std::is_same_v<Q, std::int8_t>) {
        // A block copy keeps memory order: NHWC for the standard plan, and for the channel-major
        // plan the order that already matches its {C, H, W} shape.
        if (plan.copy == ProtoCopy::Block) {
            fill(proto_tensor, protos.data, protos.size(), "mapping protos tensor");
        } else {
            std::vector<std::int8_t> codes;
            codes.reserve(protos.size());
            // Other int8 strides are gathered value by value in for_each order into a compact
            // buffer, then copied in one block.
            protos.for_each([&](std::int8_t q) { codes.push_back(q); });
            fill(proto_tensor, codes.data(), codes.size(), "mapping protos tensor");
        }
    } else {
        std::vector<std::int8_t> codes;
        // Every other prototype type is requantized to int8, which may change the scale and zero
        // point attached below.
        requantize_protos(protos, codes, scale, zero_point);
        fill(proto_tensor, codes.data(), codes.size(), "mapping protos tensor");
    }
    quantize(proto_tensor, scale, zero_point, "per-tensor quantization on new Tensor<i8>");
    span.record("layout", debug_name(plan.layout));
    return ProtoData{tensor::TensorDyn(std::move(coefficients)), tensor::TensorDyn(std::move(proto_tensor)),
                     plan.layout};
}

// Instantiates every pairing of the six coefficient types with the six prototype types, 36
// versions in all.
#define VELMORA_PROTO_QUANT(C, Q)                                                                          \
    template ProtoData extract_proto_data_quant<C, Q>(std::vector<DetectBoxIndexed>, const View<C>&,        \
                                                      std::int32_t, const View<Q>&, std::int32_t,           \
                                                      std::vector<DetectBox>&, float, float);
#define VELMORA_PROTO_QUANT_ROW(C)            \
    VELMORA_PROTO_QUANT(C, std::int8_t)       \
    VELMORA_PROTO_QUANT(C, std::uint8_t)      \
    VELMORA_PROTO_QUANT(C, std::int32_t)      \
    VELMORA_PROTO_QUANT(C, std::uint32_t)     \
    VELMORA_PROTO_QUANT(C, std::int16_t)      \
    VELMORA_PROTO_QUANT(C, std::uint16_t)
VELMORA_PROTO_QUANT_ROW(std::int8_t)
VELMORA_PROTO_QUANT_ROW(std::uint8_t)
VELMORA_PROTO_QUANT_ROW(std::int32_t)
VELMORA_PROTO_QUANT_ROW(std::uint32_t)
VELMORA_PROTO_QUANT_ROW(std::int16_t)
VELMORA_PROTO_QUANT_ROW(std::uint16_t)
#undef VELMORA_PROTO_QUANT_ROW
#undef VELMORA_PROTO_QUANT

}  // namespace velmora::decoder

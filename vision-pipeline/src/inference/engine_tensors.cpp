#include "velmora/vision-pipeline/inference/engine_tensors.hpp"

#include <cstring>

#include "velmora/common/f16.hpp"

namespace velmora::vision_pipeline::inference {

namespace detail {

const std::array<float, 256>& normalize_table_f32() noexcept {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(i) / 255.0f;
        return t;
    }();
    return table;
}

const std::array<std::uint16_t, 256>& normalize_table_f16() noexcept {
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        const auto& f = normalize_table_f32();
        for (int i = 0; i < 256; ++i) t[i] = f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(f[i]));
        return t;
    }();
    return table;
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
        auto map = typed.map_mut();
        if (!map) return std::unexpected(ErrorReport(map.error().display()));
        std::span<T> elems = map->as_mut_slice();
        f(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(elems.data()), elems.size_bytes()));
        return {};
    });
}

}  // namespace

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
        const std::size_t n = std::min(source.size(), m);
        const std::uint8_t* src = source.data();
        switch (t) {
            case ElementType::U8: std::memcpy(bytes.data(), src, n); break;
            case ElementType::I8:
                // v - 128 as a signed byte is v with its top bit flipped.
                for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<std::uint8_t>(src[k] ^ 0x80u);
                break;
            case ElementType::F16: {
                const auto& table = detail::normalize_table_f16();
                auto* dst = reinterpret_cast<std::uint16_t*>(bytes.data());
                for (std::size_t k = 0; k < n; ++k) dst[k] = table[src[k]];
                break;
            }
            default: {
                const auto& table = detail::normalize_table_f32();
                auto* dst = reinterpret_cast<float*>(bytes.data());
                for (std::size_t k = 0; k < n; ++k) dst[k] = table[src[k]];
                break;
            }
        }
    });
}

Result<void> copy_bytes_into_tensor(TensorDyn& destination, std::span<const std::uint8_t> source) {
    Result<void> refused;
    auto mapped = with_mapped_bytes(destination, [&](std::span<std::uint8_t> bytes) {
        if (source.size() > bytes.size()) {
            refused = std::unexpected(ErrorReport("output of " + std::to_string(source.size()) +
                                                  " bytes does not fit the " + std::to_string(bytes.size()) +
                                                  "-byte tensor"));
            return;
        }
        std::memcpy(bytes.data(), source.data(), source.size());
    });
    if (!mapped) return mapped;
    return refused;
}

Result<void> copy_tensor_dyn_into_bytes(const TensorDyn& source, std::span<std::uint8_t> destination) {
    switch (source.element_type()) {
        case ElementType::U32:
        case ElementType::I32:
        case ElementType::U64:
        case ElementType::I64:
        case ElementType::F64: return std::unexpected(unsupported("copy_tensor_dyn_into_bytes", source.element_type()));
        default: break;
    }
    return with_mapped_bytes(source, [&](std::span<std::uint8_t> bytes) {
        std::memcpy(destination.data(), bytes.data(), std::min(destination.size(), bytes.size()));
    });
}

}  // namespace velmora::vision_pipeline::inference

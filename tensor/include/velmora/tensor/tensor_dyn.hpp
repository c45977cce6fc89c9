/*
 * Holds one `Tensor<T>` in a `std::variant` and reads the element type back from the variant's
 * index, so the order of the `Variant` alternatives must follow the numbering of `ElementType`.
 * The factories take the element type as a run-time argument and return it already wrapped. Most
 * accessors and setters go through `core()`, the untyped `TensorCore` face, so shape, format,
 * stride and offset handling is the same for every `T`. Typed access goes through `get<T>()`,
 * which returns null on a mismatch, or through `visit`, which hands the payload to a callable.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "velmora/tensor/tensor.hpp"

namespace velmora::tensor {

/// A tensor whose element type is a run-time value: one `Tensor<T>` held by value, the variant
/// index being the `ElementType` value. Every operation dispatches on the tag.
class TensorDyn {
public:
    using Variant = std::variant<Tensor<std::uint8_t>, Tensor<std::int8_t>, Tensor<std::uint16_t>,
                                 Tensor<std::int16_t>, Tensor<std::uint32_t>, Tensor<std::int32_t>,
                                 Tensor<std::uint64_t>, Tensor<std::int64_t>, Tensor<f16>, Tensor<float>,
                                 Tensor<double>>;

    // Implicit, so any of the eleven `Tensor<T>` alternatives converts to a `TensorDyn` where one
    // is expected. The payload is moved in and the caller's tensor is left moved-from.
    template <Element T>
    TensorDyn(Tensor<T> tensor) noexcept : value_(std::move(tensor)) {}

    static TensorResult<TensorDyn> create(const Shape& shape, ElementType type,
                                          std::optional<TensorMemory> memory = std::nullopt,
                                          std::optional<std::string_view> name = std::nullopt);
    static TensorResult<TensorDyn> from_foreign(void* ptr, const Shape& shape, ElementType type,
                                                ForeignOwner owner = nullptr,
                                                std::optional<std::string_view> name = std::nullopt);
    static TensorResult<TensorDyn> from_fd(UniqueFd fd, const Shape& shape, ElementType type,
                                           std::optional<std::string_view> name = std::nullopt);
    /// Forwards to `Tensor::from_pbo`.
    static TensorResult<TensorDyn> from_pbo(std::uint32_t id, std::uint64_t size, const Shape& shape,
                                            ElementType type, std::optional<std::string_view> name,
                                            std::shared_ptr<PboOps> ops);
    static TensorResult<TensorDyn> image(std::uint64_t width, std::uint64_t height, PixelFormat format,
                                         ElementType type, std::optional<TensorMemory> memory = std::nullopt,
                                         CpuAccess access = CpuAccess::ReadWrite);
    /// Forwards to `Tensor::image_with_stride`, which takes DMA memory only.
    static TensorResult<TensorDyn> image_with_stride(std::uint64_t width, std::uint64_t height,
                                                     PixelFormat format, ElementType type,
                                                     std::uint64_t row_stride,
                                                     std::optional<TensorMemory> memory,
                                                     CpuAccess access = CpuAccess::ReadWrite);

    // For example, a `Tensor<float>` sits at index 9 (u8 0 through i64 7, f16 8, float 9, double
    // 10), so this returns the `ElementType` whose value is 9.
    ElementType element_type() const noexcept { return static_cast<ElementType>(value_.index()); }
    /// The untyped face of the payload (shape, name, format, strides, ...).
    const detail::TensorCore& core() const noexcept;
    // The setters below write through this reference, so they change the held tensor itself.
    detail::TensorCore& core() noexcept;

    TensorResult<TensorDyn> batch(std::uint64_t index) const;
    // A new format clears any explicit row stride and plane offset, so set them after the format,
    // not before.
    std::expected<void, TensorError> set_format(PixelFormat format) { return core().set_format(format); }
    std::expected<void, TensorError> set_row_stride(std::uint64_t stride) { return core().set_row_stride(stride); }
    std::optional<std::uint64_t> plane_offset() const noexcept { return core().plane_offset(); }
    // The offset must be a multiple of the element size (for example 2 for a `u16` payload) and
    // the shape must fit from there; on failure the tensor is left as it was.
    std::expected<void, TensorError> set_plane_offset(std::uint64_t offset) { return core().set_plane_offset(offset); }
    std::expected<void, TensorError> set_chroma_plane_offset(std::uint64_t offset) {
        return core().set_chroma_plane_offset(offset);
    }
    /// Refuses F16, F32 and F64 ("dtype_is_integer"), else validates against the shape.
    std::expected<void, TensorError> set_quantization(Quantization quantization);
    std::optional<std::uint64_t> width() const noexcept { return core().width(); }
    std::optional<std::uint64_t> height() const noexcept { return core().height(); }
    /// Element count times element size of the payload's own shape.
    std::uint64_t byte_size() const noexcept { return core().byte_size(); }
    TensorResult<UniqueFd> clone_fd() const { return core().clone_fd(); }
    std::optional<CudaMapping> cuda_map() const { return core().cuda_map(); }

    // The span points into the held tensor's shape, so it must not be kept after this object is
    // moved from or reassigned.
    std::span<const std::uint64_t> shape() const noexcept { return core().shape(); }
    TensorMemory memory() const noexcept { return core().memory(); }
    std::optional<PixelFormat> format() const noexcept { return core().format(); }

    /// The typed payload, or null when the element type differs.
    template <Element T>
    Tensor<T>* get() noexcept {
        // A mismatch gives null rather than throwing; for example, `get<float>()` on a U8 tensor
        // returns null.
        return std::get_if<Tensor<T>>(&value_);
    }
    template <Element T>
    const Tensor<T>* get() const noexcept {
        return std::get_if<Tensor<T>>(&value_);
    }
    // Assigning a different alternative through this reference changes what `element_type()`
    // reports.
    Variant& variant() noexcept { return value_; }
    const Variant& variant() const noexcept { return value_; }

    /// Calls `f` with the typed payload.
    template <class F>
    decltype(auto) visit(F&& f) {
        // `f` must accept every alternative, and under `std::visit` its return types must agree
        // across all eleven.
        return std::visit(std::forward<F>(f), value_);
    }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(std::forward<F>(f), value_);
    }

private:
    Variant value_;
};

}  // namespace velmora::tensor

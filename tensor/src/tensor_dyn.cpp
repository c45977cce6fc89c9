/*
 * Turns a runtime ElementType into the matching typed Tensor<T> and stores it in TensorDyn's
 * variant. Each factory passes its arguments to the corresponding detail::TensorCore constructor
 * through build. build dispatches on the element type, gives the resolved type back to that
 * constructor and wraps the resulting core in Tensor<T>. Accessors reach the held tensor through
 * std::visit, either as its TensorCore part or, for batch, as a typed tensor that is wrapped
 * again.
 */
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::tensor {

namespace {
// make receives the ElementType derived from the dispatched T rather than the caller's value, so
// the core is always built with the type that matches the Tensor<T> wrapping it; an error from
// make is passed on unchanged and no Tensor<T> is built.
template <class F>
TensorResult<TensorDyn> build(ElementType type, F&& make) {
    return dispatch_element(type, [&](auto tag) -> TensorResult<TensorDyn> {
        using T = decltype(tag);
        auto core = make(element_type_of<T>);
        if (!core) return std::unexpected(std::move(core).error());
        return TensorDyn(Tensor<T>(std::move(*core)));
    });
}
}  // namespace

TensorResult<TensorDyn> TensorDyn::create(const Shape& shape, ElementType type, std::optional<TensorMemory> memory,
                                          std::optional<std::string_view> name) {
    return build(type, [&](ElementType t) { return detail::TensorCore::create(t, shape, memory, name); });
}

TensorResult<TensorDyn> TensorDyn::from_foreign(void* ptr, const Shape& shape, ElementType type, ForeignOwner owner,
                                                std::optional<std::string_view> name) {
    return build(type, [&](ElementType t) {
        return detail::TensorCore::from_foreign(t, ptr, shape, std::move(owner), name);
    });
}

TensorResult<TensorDyn> TensorDyn::from_fd(UniqueFd fd, const Shape& shape, ElementType type,
                                           std::optional<std::string_view> name) {
    // The UniqueFd gives up the descriptor here, so its destructor will not close it; from this
    // point the raw int handed to TensorCore::from_fd is the only handle to it.
    const int raw = fd.release();
    return build(type, [&](ElementType t) { return detail::TensorCore::from_fd(t, raw, shape, name); });
}

TensorResult<TensorDyn> TensorDyn::from_pbo(std::uint32_t id, std::uint64_t size, const Shape& shape,
                                            ElementType type, std::optional<std::string_view> name,
                                            std::shared_ptr<PboOps> ops) {
    return build(type, [&](ElementType t) {
        return detail::TensorCore::from_pbo(t, id, size, shape, name, std::move(ops));
    });
}

TensorResult<TensorDyn> TensorDyn::image(std::uint64_t width, std::uint64_t height, PixelFormat format,
                                         ElementType type, std::optional<TensorMemory> memory, CpuAccess access) {
    return build(type, [&](ElementType t) {
        return detail::TensorCore::image(t, width, height, format, memory, access);
    });
}

TensorResult<TensorDyn> TensorDyn::image_with_stride(std::uint64_t width, std::uint64_t height, PixelFormat format,
                                                     ElementType type, std::uint64_t row_stride,
                                                     std::optional<TensorMemory> memory, CpuAccess access) {
    // A nullopt memory is refused before any dispatch; any kind that is present is passed on,
    // unwrapped, to TensorCore::image_with_stride.
    if (!memory) {
        return std::unexpected(
            TensorError::not_implemented("image_with_stride: only TensorMemory::Dma is supported, got None"));
    }
    return build(type, [&](ElementType t) {
        return detail::TensorCore::image_with_stride(t, width, height, format, row_stride, *memory, access);
    });
}

const detail::TensorCore& TensorDyn::core() const noexcept {
    // Each alternative is a Tensor<T> that binds to a TensorCore reference, so the caller gets the
    // shared untyped part whatever the element type.
    return std::visit([](const auto& t) -> const detail::TensorCore& { return t; }, value_);
}
detail::TensorCore& TensorDyn::core() noexcept {
    return std::visit([](auto& t) -> detail::TensorCore& { return t; }, value_);
}

TensorResult<TensorDyn> TensorDyn::batch(std::uint64_t index) const {
    return std::visit(
        [&](const auto& t) -> TensorResult<TensorDyn> {
            // The typed batch keeps T, so the view is wrapped again as a TensorDyn of the same
            // element type; errors pass through unchanged.
            auto item = t.batch(index);
            if (!item) return std::unexpected(std::move(item).error());
            return TensorDyn(std::move(*item));
        },
        value_);
}

std::expected<void, TensorError> TensorDyn::set_quantization(Quantization quantization) {
    const ElementType t = element_type();
    // Only integer element types accept quantization; f16, float and double are refused, with the
    // actual type name in the error, before the core is touched.
    if (!is_integer(t)) {
        return std::unexpected(TensorError::quantization_invalid(
            "dtype_is_integer", "integer tensor dtype (u8/i8/u16/i16/u32/i32/u64/i64)", std::string(element_type_name(t))));
    }
    return core().set_quantization(std::move(quantization));
}

// The typed tensors and maps are instantiated once here for all eleven element types.
template class Tensor<std::uint8_t>;
template class Tensor<std::int8_t>;
template class Tensor<std::uint16_t>;
template class Tensor<std::int16_t>;
template class Tensor<std::uint32_t>;
template class Tensor<std::int32_t>;
template class Tensor<std::uint64_t>;
template class Tensor<std::int64_t>;
template class Tensor<f16>;
template class Tensor<float>;
template class Tensor<double>;

}  // namespace velmora::tensor

// Prototype extraction for floating-point segmentation outputs.

#include "velmora/decoder/proto.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "elements.hpp"
#include "proto_pool.hpp"
#include "velmora/common/log.hpp"

namespace velmora::decoder {
namespace {

// Prints the message to stderr and aborts, so every allocation or mapping failure in this file
// ends the process instead of returning an error.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

/// A fresh heap tensor of `shape`; a tensor error ends the process with `what`.
template <class U>
tensor::Tensor<U> new_tensor(const tensor::Shape& shape, const char* what) {
    auto t = tensor::Tensor<U>::create(shape, tensor::TensorMemory::Mem);
    if (!t) fatal(std::string(what) + " " + t.error().display());
    return std::move(*t);
}

/// Calls `f(U*)` with the tensor's elements mapped for writing; nothing for an empty tensor.
template <class U, class F>
void write_into(tensor::Tensor<U>& t, std::uint64_t count, const char* what, F&& f) {
    // A zero count skips mapping and never runs the callback, so an empty candidate list or an
    // empty prototype view maps nothing.
    if (count == 0) return;
    auto map = t.map_write();
    if (!map) fatal(std::string(what) + " " + map.error().display());
    f(map->as_mut_slice().data());
}

constexpr const char* kCoefficients = "allocating mask_coefficients TensorDyn";
constexpr const char* kProtos = "allocating protos TensorDyn";

/// A fresh heap tensor holding the prototypes in row-major order of the view's logical axes: one
/// block copy for a standard-layout view, so a channel-major view comes out NHWC.
template <class T>
auto copied_protos(const View<T>& protos) {
    using Out = std::conditional_t<std::is_same_v<T, double>, float, T>;
    // The shape copies the view's dims; double input is narrowed to a float tensor, and every
    // other type keeps its own element type.
    tensor::Tensor<Out> t = new_tensor<Out>(tensor::Shape(protos.dims().begin(), protos.dims().end()), kProtos);
    write_into(t, protos.size(), kProtos, [&](Out* dst) {
        if constexpr (std::is_same_v<T, Out>) {
            // The single block copy needs both an unchanged element type and a standard-layout
            // view, so double input always takes the element-wise path with its narrowing cast.
            if (protos.is_standard_layout()) {
                std::memcpy(dst, protos.data, protos.size() * sizeof(T));
                return;
            }
        }
        protos.for_each([&](const T& v) { *dst++ = static_cast<Out>(v); });
    });
    return t;
}

/// The shared body of the floating-point extraction; `make_protos()` gives the prototype tensor.
template <class T, class MakeProtos>
ProtoData extract(std::vector<DetectBoxIndexed> candidates, const View<T>& mask_coefs, std::vector<DetectBox>& out,
                  MakeProtos&& make_protos) {
    using Out = std::conditional_t<std::is_same_v<T, double>, float, T>;
    const std::uint64_t n = candidates.size();
    const std::uint64_t num_protos = mask_coefs.shape[1];
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.decode_proto.extract_proto_data",
                       ::velmora::log::field("mode", "float"), ::velmora::log::field("n", n),
                       ::velmora::log::field("num_protos", num_protos), ::velmora::log::field("layout", "nhwc"));
    // Rejects n x num_protos x sizeof(Out) past size_t before the coefficient tensor is sized;
    // dividing first keeps the check from overflowing, and n == 0 skips it so nothing divides by
    // zero.
    if (n != 0 && num_protos > std::numeric_limits<std::size_t>::max() / sizeof(Out) / n) fatal("capacity overflow");
    out.clear();
    out.reserve(n);
    // Every index is checked against the coefficient rows before any tensor is allocated, so a bad
    // index aborts with nothing half written.
    for (const DetectBoxIndexed& c : candidates) {
        if (c.index >= mask_coefs.shape[0]) fatal("assertion failed: index < dim");
    }
    // The coefficient rows are gathered straight into the result tensor.
    auto coefficients = new_tensor<Out>({n, num_protos}, kCoefficients);
    write_into(coefficients, n * num_protos, kCoefficients, [&](Out* dst) {
        for (const DetectBoxIndexed& c : candidates) {
            const View<T> row = mask_coefs.index(0, c.index);
            if constexpr (std::is_same_v<T, Out>) {
                // A row of one or no elements, or of unit stride, is contiguous and copied as a
                // block; dst still advances by num_protos, so the next candidate's row starts
                // right after.
                if (num_protos < 2 || row.strides[0] == 1) {
                    if (num_protos != 0) std::memcpy(dst, row.data, num_protos * sizeof(T));
                    dst += num_protos;
                    continue;
                }
            }
            row.for_each([&](const T& v) { *dst++ = static_cast<Out>(v); });
        }
    });
    // Boxes go out in the same order as the coefficient rows, so out[k] belongs to row k of the
    // coefficient tensor.
    for (const DetectBoxIndexed& c : candidates) out.push_back(c.box);
    candidates = {};
    tensor::Tensor<Out> proto_tensor = make_protos();
    // The layout is Nhwc on every path through here, including a copied channel-major view.
    return ProtoData{tensor::TensorDyn(std::move(coefficients)), tensor::TensorDyn(std::move(proto_tensor)),
                     ProtoLayout::Nhwc};
}

}  // namespace

std::string_view debug_name(ProtoLayout layout) { return layout == ProtoLayout::Nhwc ? "Nhwc" : "Nchw"; }

template <class T>
ProtoData extract_proto_data(std::vector<DetectBoxIndexed> candidates, const View<T>& mask_coefs,
                             const View<T>& protos, std::vector<DetectBox>& out) {
    return extract<T>(std::move(candidates), mask_coefs, out, [&] { return copied_protos(protos); });
}

template ProtoData extract_proto_data<f16>(std::vector<DetectBoxIndexed>, const View<f16>&, const View<f16>&,
                                           std::vector<DetectBox>&);
template ProtoData extract_proto_data<float>(std::vector<DetectBoxIndexed>, const View<float>&,
                                             const View<float>&, std::vector<DetectBox>&);
template ProtoData extract_proto_data<double>(std::vector<DetectBoxIndexed>, const View<double>&,
                                              const View<double>&, std::vector<DetectBox>&);

namespace detail {

std::shared_ptr<ProtoBufferPool> ProtoBufferPool::create(std::size_t keep) {
    return std::shared_ptr<ProtoBufferPool>(new ProtoBufferPool(keep));
}

std::vector<float> ProtoBufferPool::take(std::size_t count) {
    {
        const std::lock_guard lock(mutex_);
        // A request for a different size empties the idle list and switches to that size, so a
        // buffer of the old size is never handed out; old-size buffers that come back later are
        // dropped by give_back.
        if (count != count_) {
            idle_.clear();
            count_ = count;
        }
        if (!idle_.empty()) {
            std::vector<float> v = std::move(idle_.back());
            idle_.pop_back();
            return v;
        }
    }
    // Built after the lock is released, so allocating and zero-filling a new buffer never blocks
    // threads returning buffers.
    return std::vector<float>(count);
}

tensor::Tensor<float> ProtoBufferPool::adopt(std::vector<float> values, const tensor::Shape& shape) {
    // The vector moves onto the heap so its element storage keeps one address for the tensor's
    // whole life.
    auto* held = new std::vector<float>(std::move(values));
    float* data = held->data();
    // The owner holds the pool, so a buffer can always come back, even after the decoder is gone.
    tensor::ForeignOwner owner(held, [pool = shared_from_this()](void* p) {
        auto* v = static_cast<std::vector<float>*>(p);
        pool->give_back(std::move(*v));
        delete v;
    });
    // Named as a fresh heap tensor is, so nothing downstream can tell the two apart.
    auto t = tensor::Tensor<float>::from_foreign(data, shape, std::move(owner), "mem_tensor");
    if (!t) fatal(std::string(kProtos) + " " + t.error().display());
    return std::move(*t);
}

void ProtoBufferPool::give_back(std::vector<float> values) noexcept {
    const std::lock_guard lock(mutex_);
    // Only buffers of the current size are kept, and only while fewer than keep_ are idle; with
    // keep_ = 2 and two idle, a third returning buffer is freed when `values` goes out of scope.
    if (values.size() == count_ && idle_.size() < keep_) idle_.push_back(std::move(values));
}

std::size_t ProtoBufferPool::idle() const {
    const std::lock_guard lock(mutex_);
    return idle_.size();
}

ProtoData extract_proto_data_adopting(std::vector<DetectBoxIndexed> candidates, const View<float>& mask_coefs,
                                      const View<float>& protos, std::vector<float> values,
                                      std::vector<DetectBox>& out, ProtoBufferPool& pool) {
    return extract<float>(std::move(candidates), mask_coefs, out, [&] {
        // Adoption needs a non-empty, standard-layout view that starts at the buffer's first
        // element and spans exactly values.size() elements; a view over part of the buffer, or
        // offset into it, is copied instead.
        if (protos.size() == 0 || values.size() != protos.size() || values.data() != protos.data ||
            !protos.is_standard_layout()) {
            return copied_protos(protos);
        }
        // When adopted, `values` moves into the pool-backed tensor; on the copy path it is
        // released when this function returns.
        return pool.adopt(std::move(values), tensor::Shape(protos.dims().begin(), protos.dims().end()));
    });
}

}  // namespace detail

}  // namespace velmora::decoder

// Prototype extraction for floating-point segmentation outputs.

#include "velmora/decoder/proto.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "elements.hpp"
#include "velmora/common/log.hpp"

namespace velmora::decoder {
namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

template <class U>
tensor::Tensor<U> new_tensor(const tensor::Shape& shape, const std::vector<U>& values, const char* what) {
    auto t = tensor::Tensor<U>::create(shape, tensor::TensorMemory::Mem);
    if (!t) fatal(std::string(what) + " " + t.error().display());
    if (!values.empty()) {
        auto map = t->map_write();
        if (!map) fatal(std::string(what) + " " + map.error().display());
        std::memcpy(map->as_mut_slice().data(), values.data(), values.size() * sizeof(U));
    }
    return std::move(*t);
}

}  // namespace

std::string_view debug_name(ProtoLayout layout) { return layout == ProtoLayout::Nhwc ? "Nhwc" : "Nchw"; }

template <class T>
ProtoData extract_proto_data(std::vector<DetectBoxIndexed> candidates, const View<T>& mask_coefs,
                             const View<T>& protos, std::vector<DetectBox>& out) {
    using Out = std::conditional_t<std::is_same_v<T, double>, float, T>;
    const std::uint64_t n = candidates.size();
    const std::uint64_t num_protos = mask_coefs.shape[1];
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, "velmora_decoder::yolo", "decoder.decode_proto.extract_proto_data",
                       ::velmora::log::field("mode", "float"), ::velmora::log::field("n", n),
                       ::velmora::log::field("num_protos", num_protos), ::velmora::log::field("layout", "nhwc"));
    std::vector<Out> gathered;
    gathered.reserve(n * num_protos);
    out.clear();
    for (const DetectBoxIndexed& c : candidates) {
        out.push_back(c.box);
        if (c.index >= mask_coefs.shape[0]) fatal("assertion failed: index < dim");
        const View<T> row = mask_coefs.index(0, c.index);
        row.for_each([&](const T& v) {
            if constexpr (std::is_same_v<T, double>) {
                gathered.push_back(static_cast<float>(v));
            } else {
                gathered.push_back(v);
            }
        });
    }
    candidates = {};
    std::vector<Out> proto_values;
    proto_values.reserve(protos.size());
    if constexpr (!std::is_same_v<T, double>) {
        if (protos.is_standard_layout() && protos.size() != 0) {
            proto_values.resize(protos.size());
            std::memcpy(proto_values.data(), protos.data, protos.size() * sizeof(T));
        }
    }
    if (proto_values.empty()) {
        protos.for_each([&](const T& v) {
            if constexpr (std::is_same_v<T, double>) {
                proto_values.push_back(static_cast<float>(v));
            } else {
                proto_values.push_back(v);
            }
        });
    }
    auto coefficients = new_tensor<Out>({n, num_protos}, gathered, "allocating mask_coefficients TensorDyn");
    auto proto_tensor = new_tensor<Out>(tensor::Shape(protos.dims().begin(), protos.dims().end()), proto_values,
                                        "allocating protos TensorDyn");
    return ProtoData{tensor::TensorDyn(std::move(coefficients)), tensor::TensorDyn(std::move(proto_tensor)),
                     ProtoLayout::Nhwc};
}

template ProtoData extract_proto_data<f16>(std::vector<DetectBoxIndexed>, const View<f16>&, const View<f16>&,
                                           std::vector<DetectBox>&);
template ProtoData extract_proto_data<float>(std::vector<DetectBoxIndexed>, const View<float>&,
                                             const View<float>&, std::vector<DetectBox>&);
template ProtoData extract_proto_data<double>(std::vector<DetectBoxIndexed>, const View<double>&,
                                              const View<double>&, std::vector<DetectBox>&);

}  // namespace velmora::decoder

#pragma once
// Recycled heap blocks for the prototype tensors of one decoder.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "velmora/decoder/records.hpp"
#include "velmora/decoder/view.hpp"
#include "velmora/tensor/tensor.hpp"

namespace velmora::decoder::detail {

/// Prototype buffers of one size that a decoder rotates with its own: each frame the filled
/// buffer becomes the storage of the returned prototype tensor, and the decoder continues with a
/// buffer taken from here. A buffer comes back when the last tensor, view or map over it goes, so
/// in steady state no frame copies its prototypes or faults in (and zeroes) fresh pages. At most
/// `keep` idle buffers are held; the rest are freed. Buffers may come back on any thread.
class ProtoBufferPool : public std::enable_shared_from_this<ProtoBufferPool> {
public:
    static std::shared_ptr<ProtoBufferPool> create(std::size_t keep);
    ProtoBufferPool(const ProtoBufferPool&) = delete;
    ProtoBufferPool& operator=(const ProtoBufferPool&) = delete;

    /// A buffer of `count` values: an idle one (contents unspecified), else a new zero-filled one.
    std::vector<float> take(std::size_t count);
    /// A heap tensor of `shape` (element count `values.size()`) over `values`, which come back to
    /// the pool with the tensor's storage.
    tensor::Tensor<float> adopt(std::vector<float> values, const tensor::Shape& shape);
    /// Idle buffers held now.
    std::size_t idle() const;

private:
    explicit ProtoBufferPool(std::size_t keep) : keep_(keep) {}
    void give_back(std::vector<float> values) noexcept;

    mutable std::mutex mutex_;
    std::size_t keep_;
    std::size_t count_ = 0;
    std::vector<std::vector<float>> idle_;
};

/// `extract_proto_data<float>` whose prototype tensor takes over `values`, the buffer `protos`
/// views (standard layout over all of it), instead of copying it: the same detections,
/// coefficients, prototype values, shape, element type, memory kind and layout. Any other view is
/// copied as `extract_proto_data` does.
ProtoData extract_proto_data_adopting(std::vector<DetectBoxIndexed> candidates, const View<float>& mask_coefs,
                                      const View<float>& protos, std::vector<float> values,
                                      std::vector<DetectBox>& out, ProtoBufferPool& pool);

}  // namespace velmora::decoder::detail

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

/// Heap blocks of one byte size handed out as the storage of prototype tensors and taken back when
/// the last tensor, view or map over a block goes. A decoder that returns fresh prototypes every
/// frame then writes into memory that is already mapped instead of faulting in (and zeroing) new
/// pages each frame. At most `keep` idle blocks are held; the rest are freed. Blocks may come back
/// on any thread.
class ProtoBufferPool : public std::enable_shared_from_this<ProtoBufferPool> {
public:
    static std::shared_ptr<ProtoBufferPool> create(std::size_t keep);
    ~ProtoBufferPool();
    ProtoBufferPool(const ProtoBufferPool&) = delete;
    ProtoBufferPool& operator=(const ProtoBufferPool&) = delete;

    /// A block of `bytes` (64-byte aligned, contents unspecified) and the owner that gives it back.
    /// Allocation failure ends the process with `what`.
    std::pair<void*, tensor::ForeignOwner> take(std::size_t bytes, const char* what);

    /// Idle blocks held now.
    std::size_t idle() const;

private:
    explicit ProtoBufferPool(std::size_t keep) : keep_(keep) {}
    void give_back(void* block, std::size_t bytes) noexcept;

    mutable std::mutex mutex_;
    std::size_t keep_;
    std::size_t bytes_ = 0;
    std::vector<void*> idle_;
};

/// `extract_proto_data<float>` with the prototype tensor's storage taken from `pool`: the same
/// detections, coefficient tensor, prototype values, shape, element type, memory kind and layout,
/// only the block under the prototypes is recycled.
ProtoData extract_proto_data_pooled(std::vector<DetectBoxIndexed> candidates, const View<float>& mask_coefs,
                                    const View<float>& protos, std::vector<DetectBox>& out, ProtoBufferPool& pool);

}  // namespace velmora::decoder::detail

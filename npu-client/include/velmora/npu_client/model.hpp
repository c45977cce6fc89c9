#pragma once

// The Ara240 client's input and output tensor sets: U8 tensors shaped after the runtime's model
// record, registered with the NPU session by descriptor when they are DMA-BUF or shared memory,
// and the per-request buffer records that name each tensor by registration or CPU address.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "velmora/npu_client/error.hpp"
#include "velmora/tensor/tensor.hpp"

namespace velmora::npu_client {

/// dv_shmfd_register(session, fd, size, offset, fd_type, out descriptor): 0 on success.
using DvShmfdRegister = int (*)(void* session, int fd, std::uint64_t size, std::uint64_t offset, int fd_type,
                                void** descriptor);

/// The client session as the tensor sets reach it: the runtime's session handle and the entry
/// points resolved from libaraclient.so.1.
struct Ara2Session {
    void* handle = nullptr;
    DvShmfdRegister dv_shmfd_register = nullptr;
};

/// One buffer of an input or output set. The registration (the runtime's dv_shm_descriptor) is
/// present exactly for Dma and Shm tensors; it belongs to the session, not to the entry.
struct SetEntry {
    tensor::Tensor<std::uint8_t> tensor;
    std::optional<void*> registration;
};

/// A loaded model: the runtime's model record (read at fixed byte offsets) and the model's own
/// entries.
struct Ara2Model {
    std::shared_ptr<const Ara2Session> session;
    const void* record = nullptr;
    std::vector<SetEntry> inputs;
    std::vector<SetEntry> outputs;
};

/// The runtime's per-tensor request record (dv_io_buffer), 32 bytes.
struct Ara2IoBuffer {
    std::uint64_t ptr = 0;     // registration handle (is_shm 1) or CPU address of the first element (0)
    std::uint64_t offset = 0;  // always 0
    std::uint64_t size = 0;    // element count of the tensor (bytes: its elements are U8)
    std::uint32_t is_shm = 0;
    std::uint32_t pad = 0;
};
static_assert(sizeof(Ara2IoBuffer) == 32);

/// Byte positions of the runtime's records.
namespace layout {
inline constexpr std::size_t kModelInputCount = 56;
inline constexpr std::size_t kModelOutputCount = 60;
inline constexpr std::size_t kModelInputs = 72;
inline constexpr std::size_t kModelOutputs = 80;
inline constexpr std::size_t kInputRecordSize = 88;
inline constexpr std::size_t kInputSize = 48;
inline constexpr std::size_t kInputChannels = 52;
inline constexpr std::size_t kInputWidth = 56;
inline constexpr std::size_t kInputHeight = 64;
inline constexpr std::size_t kOutputRecordSize = 112;
inline constexpr std::size_t kOutputSize = 64;
}  // namespace layout

/// Registers a duplicate of a Dma or Shm tensor's descriptor (with its byte count) with the
/// model's session; the runtime's descriptor address. The duplicate is closed whatever the outcome.
std::expected<void*, Ara240Error> shmfd_register(const Ara2Model& model, const tensor::Tensor<std::uint8_t>& tensor);

/// One U8 tensor [height, width, channels] per model input, in input order, registered when Dma or
/// Shm. Negative counts or dimensions in the record are refused (Shape) before anything is allocated.
std::expected<std::vector<SetEntry>, Ara240Error> make_input_entries(const Ara2Model& model,
                                                                     std::optional<tensor::TensorMemory> memory);
/// One U8 tensor [size] per model output, as make_input_entries.
std::expected<std::vector<SetEntry>, Ara240Error> make_output_entries(const Ara2Model& model,
                                                                      std::optional<tensor::TensorMemory> memory);

/// The request records of `entries`, in order. Unregistered tensors are mapped ReadWrite and their
/// maps appended to `maps`, which must outlive the request; on failure the maps made so far stay there.
std::expected<std::vector<Ara2IoBuffer>, Ara240Error> collect_io_buffers(
    const std::vector<SetEntry>& entries, std::vector<tensor::TensorMap<std::uint8_t>>& maps);

}  // namespace velmora::npu_client

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velmora/tflite-binding/error.hpp"
#include "velmora/tflite-binding/interpreter.hpp"

namespace velmora::tflite_binding {

/// What `hal_dmabuf_get_tensor_info` tells about one delegate tensor.
struct HalTensorInfo {
    std::vector<std::uint64_t> dims;
    std::uint64_t word0 = 0;
    std::uint64_t word1 = 0;  // the data offset of the buffer
    std::int32_t fd = -1;
    std::uint8_t flag = 0;
};

/// What `VxDelegateRequestDmaBuf` gave back.
struct RequestedDmabuf {
    std::int32_t handle = -1;
    std::optional<std::uint64_t> address;
    std::uint64_t size = 0;
    std::int32_t fd = -1;
};

/// The DMA-BUF face of a loaded delegate, for one call. HAL functions get the HAL instance when the
/// delegate has one, the delegate pointer otherwise; VxDelegate functions get the delegate pointer.
class DelegateDmabuf {
public:
    explicit DelegateDmabuf(const LoadedDelegate& delegate) noexcept : delegate_(&delegate) {}

    bool has_hal() const noexcept { return delegate_->hal_dmabuf.has_value(); }
    bool has_vx() const noexcept { return delegate_->vx_dmabuf.has_value(); }

    /// HAL only: "tensor_info requires the HAL Delegate DMA-BUF API" without it.
    TfliteResult<HalTensorInfo> tensor_info(int index) const;
    /// HAL when present, else VxDelegate through the active buffer, else "no DMA-BUF backend available".
    TfliteResult<void> sync_for_cpu(int index) const;
    TfliteResult<void> sync_for_device(int index) const;
    /// VxDelegate only.
    TfliteResult<RequestedDmabuf> request_dmabuf(int index, int ownership, std::uint64_t size) const;

private:
    void* hal_handle() const noexcept;
    TfliteResult<void> sync(int index, bool for_cpu) const;
    const LoadedDelegate* delegate_;
};

/// The camera-adaptor face of a loaded delegate, for one call.
class DelegateCameraAdaptor {
public:
    explicit DelegateCameraAdaptor(const LoadedDelegate& delegate) noexcept : delegate_(&delegate) {}

    /// VxCameraAdaptor only; the format must hold no NUL.
    TfliteResult<void> set_format(int index, std::string_view format) const;
    /// HAL when present (true for a return of 1), else VxCameraAdaptor, else false. Never an error.
    bool is_format_supported(std::string_view format) const;

private:
    const LoadedDelegate* delegate_;
};

}  // namespace velmora::tflite_binding

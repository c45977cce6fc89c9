/*
 * Carries out the DMA-BUF and camera-adaptor calls of a loaded delegate, choosing per call among
 * the vendor function groups bound on it. HAL functions receive the HAL instance when one is set,
 * else the raw delegate pointer, and VxDelegate functions receive the delegate pointer. A nonzero
 * HAL return becomes a DelegateError with errno text, VxDelegate returns go through check_status,
 * and a missing group is an InvalidArgument.
 */
#include "velmora/tflite-binding/dmabuf.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::tflite_binding {

namespace {

/// A HAL return of 0 is success; anything else reads as "delegate error" with the function name
/// and the operating system's error text.
TfliteResult<void> check_hal_status(int rc, const char* function) {
    if (rc == 0) return {};
    // errno is captured before building the message, so later calls cannot overwrite it.
    const int err = errno;
    return std::unexpected(
        TfliteError::status(TfliteStatus::DelegateError, std::string(function) + ": " + std::strerror(err)));
}

}  // namespace

void* DelegateDmabuf::hal_handle() const noexcept {
    return delegate_->hal_instance ? *delegate_->hal_instance : static_cast<void*>(delegate_->delegate());
}

TfliteResult<HalTensorInfo> DelegateDmabuf::tensor_info(int index) const {
    if (!delegate_->hal_dmabuf) {
        return std::unexpected(TfliteError::invalid_argument("tensor_info requires the HAL Delegate DMA-BUF API"));
    }
    HalTensorInfoRecord record;
    // Zeroing the record makes any field the HAL leaves unwritten read as 0.
    std::memset(&record, 0, sizeof record);
    // Cleared so a failure that sets no errno reports the text for 0 rather than an error left
    // over from an earlier call.
    errno = 0;
    const int rc = delegate_->hal_dmabuf->get_tensor_info(hal_handle(), index, &record, sizeof record);
    if (auto ok = check_hal_status(rc, "hal_dmabuf_get_tensor_info"); !ok) return std::unexpected(std::move(ok).error());
    HalTensorInfo info;
    // Caps the copied count at 8: a reported num_dims of 12 yields 8 dims, and 3 yields 3.
    const std::uint64_t n = std::min<std::uint64_t>(record.num_dims, 8);
    info.dims.assign(record.dims, record.dims + n);
    info.word0 = record.word0;
    info.word1 = record.word1;
    info.fd = record.fd;
    // Only the low 8 bits of the flag are kept.
    info.flag = static_cast<std::uint8_t>(record.flag & 0xFF);
    return info;
}

TfliteResult<void> DelegateDmabuf::sync(int index, bool for_cpu) const {
    if (const auto& hal = delegate_->hal_dmabuf) {
        errno = 0;
        // Both directions take the same handle and index; only the function differs.
        const int rc = (for_cpu ? hal->sync_for_cpu : hal->sync_for_device)(hal_handle(), index);
        return check_hal_status(rc, for_cpu ? "hal_dmabuf_sync_for_cpu" : "hal_dmabuf_sync_for_device");
    }
    if (const auto& vx = delegate_->vx_dmabuf) {
        // VxDelegate syncs by buffer handle, not tensor index, so the tensor's active buffer is
        // looked up first; -1 means none is bound.
        const std::int32_t buffer = vx->get_active_buffer(delegate_->delegate(), index);
        if (buffer == -1) {
            return std::unexpected(
                TfliteError::invalid_argument("no active DMA-BUF for tensor index " + std::to_string(index)));
        }
        // check_status maps 0 to success, 2..9 to the same status and any other nonzero code to
        // RuntimeError.
        return check_status((for_cpu ? vx->sync_for_cpu : vx->sync_for_device)(delegate_->delegate(), buffer));
    }
    return std::unexpected(TfliteError::invalid_argument("no DMA-BUF backend available"));
}

TfliteResult<void> DelegateDmabuf::sync_for_cpu(int index) const { return sync(index, true); }
TfliteResult<void> DelegateDmabuf::sync_for_device(int index) const { return sync(index, false); }

TfliteResult<RequestedDmabuf> DelegateDmabuf::request_dmabuf(int index, int ownership, std::uint64_t size) const {
    const auto& vx = delegate_->vx_dmabuf;
    if (!vx) {
        return std::unexpected(TfliteError::invalid_argument(
            "this method requires the `VxDelegate` DMA-BUF API, which is not available"));
    }
    // The requested size goes in through the record, and the library's answer comes back in the
    // same record.
    VxDmabufRequestRecord record{-1, 0, size, 0};
    const std::int32_t handle = vx->request_dmabuf(delegate_->delegate(), index, ownership, &record);
    // A handle of -1 is the only failure signal, reported as NullPointer.
    if (handle == -1) return std::unexpected(TfliteError::null_pointer("`VxDelegate`RequestDmaBuf returned null handle"));
    RequestedDmabuf out;
    out.handle = handle;
    // An address of 0 is left as no value.
    if (record.address != 0) out.address = record.address;
    out.size = record.size;
    out.fd = record.fd;
    return out;
}

TfliteResult<void> DelegateCameraAdaptor::set_format(int index, std::string_view format) const {
    const auto& vx = delegate_->vx_camera;
    if (!vx) {
        return std::unexpected(TfliteError::invalid_argument(
            "this method requires the `VxDelegate` CameraAdaptor API, which is not available"));
    }
    // c_str() would cut the text at an interior NUL, so such a format is rejected before the call.
    if (format.find('\0') != std::string_view::npos) {
        return std::unexpected(TfliteError::invalid_argument("format contains interior NUL byte"));
    }
    const std::string c_format(format);
    return check_status(vx->set_format(delegate_->delegate(), index, c_format.c_str()));
}

bool DelegateCameraAdaptor::is_format_supported(std::string_view format) const {
    // Rejected with false rather than an error, keeping the never-fails contract.
    if (format.find('\0') != std::string_view::npos) return false;
    const std::string c_format(format);
    if (const auto& hal = delegate_->hal_camera) {
        void* handle = delegate_->hal_instance ? *delegate_->hal_instance : static_cast<void*>(delegate_->delegate());
        // Only exactly 1 counts as supported; a return of 2 or -1 gives false.
        return hal->is_supported(handle, c_format.c_str()) == 1;
    }
    // HAL takes precedence; the VxCameraAdaptor answer is returned as given.
    if (const auto& vx = delegate_->vx_camera) return vx->is_supported(c_format.c_str());
    return false;
}

}  // namespace velmora::tflite_binding

// Stand-in external delegate plugins for tests. One source, built as several libraries:
//   FAKE_VX          the VxDelegate DMA-BUF (16) and VxCameraAdaptor (10) groups
//   FAKE_VX15        as FAKE_VX but without VxDelegateIsGraphCompiled (an incomplete group)
//   FAKE_NEUTRON     claims the NeutronGraph custom operator and prints "<EVENT>" lines on stdout
//   FAKE_HAL         the hal_dmabuf (5) and hal_camera_adaptor (2) groups
//   FAKE_HAL_NULL_INSTANCE   hal_dmabuf_get_instance returns null
//   FAKE_HAL_INFO_FAILS      hal_dmabuf_get_tensor_info fails (errno EIO)
//   FAKE_CREATE_NULL         tflite_plugin_create_delegate returns null
//   FAKE_NO_DESTROY          no tflite_plugin_destroy_delegate
// Zero-copy input: the DMA-BUF the delegate hands out (a memfd named as the tests' fake DMA heap
// names its buffers, so the tensor library takes it for a DMA-BUF) is copied into input 0 before
// each run, as an NPU would read it.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_abi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::size_t kHalBufferBytes = 4u << 20;
#ifdef FAKE_HAL
constexpr bool kHalBufferIsInput = true;
#else
constexpr bool kHalBufferIsInput = false;
#endif

struct Plugin {
    FakeDelegate base;
    std::string options;
    int fd = -1;
    void* map = nullptr;
    std::size_t size = 0;
    bool bound = false;
    bool hal_live = false;  // the HAL buffer was handed out and is still good
    int invocations = 0;
};

Plugin* self_of(FakeDelegate* d) { return reinterpret_cast<Plugin*>(d); }

[[maybe_unused]] int g_hal_instance;
[[maybe_unused]] Plugin* g_last_plugin = nullptr;

[[maybe_unused]] bool make_buffer(Plugin* p, std::size_t size) {
    if (p->fd >= 0) return p->size >= size;
    p->fd = memfd_create("velmora-fake-dmabuf", MFD_CLOEXEC);
    if (p->fd < 0 || ftruncate(p->fd, static_cast<off_t>(size)) != 0) return false;
    p->map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, p->fd, 0);
    if (p->map == MAP_FAILED) {
        p->map = nullptr;
        return false;
    }
    p->size = size;
    return true;
}

[[maybe_unused]] int claims_custom(FakeDelegate*, const char* name) {
#ifdef FAKE_NEUTRON
    return std::strcmp(name, "NeutronGraph") == 0;
#else
    (void)name;
    return 0;
#endif
}

[[maybe_unused]] int run_custom(FakeDelegate* d, const char*, const void* in, std::size_t in_len, void* out, std::size_t out_len) {
    std::memcpy(out, in, in_len < out_len ? in_len : out_len);
    (void)d;
    return 0;
}

[[maybe_unused]] void before_invoke(FakeDelegate* d, void* input0, std::size_t len) {
    Plugin* p = self_of(d);
    ++p->invocations;
#ifdef FAKE_NEUTRON
    std::printf("<EVENT> neutron invoke %d\n", p->invocations);
#endif
    if (p->map != nullptr && (p->bound || (kHalBufferIsInput && p->hal_live)) && input0 != nullptr) {
        std::memcpy(input0, p->map, len < p->size ? len : p->size);
    }
}

}  // namespace

FAKE_EXPORT FakeDelegate* tflite_plugin_create_delegate(char** keys, char** values, std::size_t count,
                                                        void (*)(const char*)) {
    std::string options;
    for (std::size_t i = 0; i < count; ++i) options += std::string(keys[i]) + "=" + values[i] + ";";
    fake_trace(("plugin_create " + std::to_string(count) + " " + options + (keys == nullptr ? " null-keys" : "")).c_str());
#ifdef FAKE_CREATE_NULL
    return nullptr;
#else
    auto* p = new Plugin{};
    p->base.magic = FAKE_DELEGATE_MAGIC;
    p->base.kind = FAKE_DELEGATE_PLUGIN;
    p->base.name = "plugin";
    p->base.claims_custom = &claims_custom;
    p->base.run_custom = &run_custom;
    p->base.before_invoke = &before_invoke;
    p->options = options;
    g_last_plugin = p;
    return &p->base;
#endif
}

#ifndef FAKE_NO_DESTROY
FAKE_EXPORT void tflite_plugin_destroy_delegate(FakeDelegate* d) {
    Plugin* p = self_of(d);
#ifdef FAKE_NEUTRON
    std::printf("<EVENT> neutron final dump\n");
#endif
    fake_trace(d->attached > 0 ? "plugin_destroy while attached" : "plugin_destroy");
    if (g_last_plugin == p) g_last_plugin = nullptr;
    if (p->map != nullptr) munmap(p->map, p->size);
    if (p->fd >= 0) close(p->fd);
    delete p;
}
#endif

#if defined(FAKE_HAL)
FAKE_EXPORT void* hal_dmabuf_get_instance() {
#ifdef FAKE_HAL_NULL_INSTANCE
    return nullptr;
#else
    return &g_hal_instance;
#endif
}
FAKE_EXPORT int hal_dmabuf_is_supported(void*) { return 1; }

// The HAL functions receive the instance when there is one, else the delegate: only the latter
// lets the stand-in find its buffer, so an instance-holding variant keeps one shared buffer.
namespace {
[[maybe_unused]] Plugin* plugin_of_handle(void* handle) {
    if (handle == &g_hal_instance) return g_last_plugin;
    return self_of(static_cast<FakeDelegate*>(handle));
}
}  // namespace

FAKE_EXPORT int hal_dmabuf_get_tensor_info(void* handle, int index, void* record, std::size_t size) {
    fake_trace(("hal_tensor_info " + std::to_string(index) + (handle == &g_hal_instance ? " instance" : " delegate")).c_str());
#ifdef FAKE_HAL_INFO_FAILS
    (void)record, (void)size;
    errno = EIO;
    return -1;
#else
    // FAKE_HAL_INFO_FAILS_AFTER=N: the first N calls answer, later ones fail (a reset NPU).
    static int calls = 0;
    Plugin* p = plugin_of_handle(handle);
    if (const char* after = std::getenv("FAKE_HAL_INFO_FAILS_AFTER"); after != nullptr && calls++ >= std::atoi(after)) {
        if (p != nullptr) p->hal_live = false;
        errno = EIO;
        return -1;
    }
    if (p == nullptr || size < 96 || index != 0 || !make_buffer(p, kHalBufferBytes)) {
        errno = EINVAL;
        return -1;
    }
    auto* words = static_cast<std::uint64_t*>(record);
    words[0] = 7;             // first word, carried only
    words[1] = 0;             // data offset
    words[2] = 1;             // dims
    words[3] = 4;
    words[4] = 4;
    words[5] = 3;
    words[10] = 4;            // dimension count
    auto* tail = reinterpret_cast<std::int32_t*>(static_cast<char*>(record) + 88);
    tail[0] = p->fd;
    tail[1] = 0x1ff;          // only the low byte is carried
    p->hal_live = true;
    return 0;
#endif
}
FAKE_EXPORT int hal_dmabuf_sync_for_device(void* handle, int index) {
    fake_trace(("hal_sync_for_device " + std::to_string(index)).c_str());
    (void)handle;
    return 0;
}
FAKE_EXPORT int hal_dmabuf_sync_for_cpu(void* handle, int index) {
    fake_trace(("hal_sync_for_cpu " + std::to_string(index)).c_str());
    (void)handle;
    return 0;
}
FAKE_EXPORT int hal_camera_adaptor_is_supported(void*, const char* format) { return std::strcmp(format, "rgba") == 0 ? 1 : 0; }
FAKE_EXPORT int hal_camera_adaptor_get_format_info(void*, const char*, void*) { return 0; }
#endif

#if defined(FAKE_VX) || defined(FAKE_VX15)
struct VxRequest {
    std::int32_t fd;
    std::uint32_t padding;
    std::uint64_t size;
    std::uint64_t address;
};
FAKE_EXPORT int VxDelegateGetInstance() { return 0; }
FAKE_EXPORT int VxDelegateRegisterDmaBuf() { return 0; }
FAKE_EXPORT int VxDelegateUnregisterDmaBuf() { return 0; }
FAKE_EXPORT std::int32_t VxDelegateRequestDmaBuf(FakeDelegate* d, int index, int ownership, VxRequest* request) {
    fake_trace(("vx_request " + std::to_string(index) + " " + std::to_string(ownership) + " " + std::to_string(request->size)).c_str());
    Plugin* p = self_of(d);
    if (!make_buffer(p, request->size)) return -1;
    request->fd = p->fd;
    return 1;
}
FAKE_EXPORT int VxDelegateReleaseDmaBuf() { return 0; }
FAKE_EXPORT int VxDelegateBeginCpuAccess() { return 0; }
FAKE_EXPORT int VxDelegateEndCpuAccess() { return 0; }
FAKE_EXPORT int VxDelegateBindDmaBufToTensor(FakeDelegate* d, std::int32_t handle, int index) {
    fake_trace(("vx_bind " + std::to_string(handle) + " " + std::to_string(index)).c_str());
    self_of(d)->bound = true;
    return 0;
}
FAKE_EXPORT int VxDelegateIsDmaBufSupported() { return 1; }
FAKE_EXPORT int VxDelegateGetDmaBufFd() { return -1; }
FAKE_EXPORT int VxDelegateSyncForDevice(FakeDelegate*, std::int32_t handle) {
    fake_trace(("vx_sync_for_device " + std::to_string(handle)).c_str());
    return 0;
}
FAKE_EXPORT int VxDelegateSyncForCpu(FakeDelegate*, std::int32_t handle) {
    fake_trace(("vx_sync_for_cpu " + std::to_string(handle)).c_str());
    return 0;
}
FAKE_EXPORT int VxDelegateSetActiveDmaBuf() { return 0; }
FAKE_EXPORT int VxDelegateInvalidateGraph(FakeDelegate*) {
    fake_trace("vx_invalidate");
    return 0;
}
#ifndef FAKE_VX15
FAKE_EXPORT int VxDelegateIsGraphCompiled() { return 1; }
#endif
FAKE_EXPORT std::int32_t VxDelegateGetActiveBuffer(FakeDelegate* d, int) { return self_of(d)->bound ? 1 : -1; }

FAKE_EXPORT int VxCameraAdaptorSetFormat(FakeDelegate*, int index, const char* format) {
    fake_trace(("vx_set_format " + std::to_string(index) + " " + format).c_str());
    return 0;
}
FAKE_EXPORT int VxCameraAdaptorSetFormatEx() { return 0; }
FAKE_EXPORT int VxCameraAdaptorSetFormats() { return 0; }
FAKE_EXPORT int VxCameraAdaptorSetFourCC() { return 0; }
FAKE_EXPORT int VxCameraAdaptorGetFormat() { return 0; }
FAKE_EXPORT bool VxCameraAdaptorIsSupported(const char* format) { return std::strcmp(format, "rgba") == 0; }
FAKE_EXPORT int VxCameraAdaptorGetInputChannels() { return 4; }
FAKE_EXPORT int VxCameraAdaptorGetOutputChannels() { return 3; }
FAKE_EXPORT int VxCameraAdaptorGetFourCC() { return 0; }
FAKE_EXPORT int VxCameraAdaptorFromFourCC() { return 0; }
#endif

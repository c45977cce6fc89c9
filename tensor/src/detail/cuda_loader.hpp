#pragma once

#include <initializer_list>
#include <memory>

#include "velmora/tensor/cuda.hpp"

namespace velmora::tensor::detail {

/// The library names tried, in order.
inline constexpr const char* kCudaLibraryNames[] = {"libcudart.so", "libcudart.so.12", "libcudart.so.11.0"};

/// One load attempt over `names`: the first name that opens is used; all 13 entry points must
/// resolve or the library is closed and none is returned (later names are not tried then).
std::unique_ptr<CudaRuntime> load_cuda_runtime(std::initializer_list<const char*> names);

/// Record layouts of the runtime's external-memory descriptors, zero-filled over their full size.
struct CudaExternalMemoryHandleDesc {
    int type;
    int pad0;
    union {
        int fd;
        struct {
            void* handle;
            const void* name;
        } win32;
        const void* object;
    } handle;
    unsigned long long size;
    unsigned flags;
    unsigned reserved[16];
};
struct CudaExternalMemoryBufferDesc {
    unsigned long long offset;
    unsigned long long size;
    unsigned flags;
    unsigned reserved[16];
};
inline constexpr int kCudaExternalMemoryHandleTypeOpaqueFd = 1;

/// Import through a given runtime (the process's one in production).
std::optional<std::pair<void*, void*>> cuda_import_dmabuf_with(const CudaRuntime* rt, int fd, std::uint64_t size);

}  // namespace velmora::tensor::detail

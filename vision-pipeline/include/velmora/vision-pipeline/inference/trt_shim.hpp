#pragma once

// The TensorRT shim libtrt_shim.so: plain C entry points over TensorRT and the few CUDA runtime
// calls the engine needs, opened at run time and resolved by name into one table.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmora/common/error.hpp"

namespace velmora::vision_pipeline::inference {

// The required entry points in table order (places 0 to 50), as (name, result, parameters).
#define VELMORA_TRT_REQUIRED(X)                                                        \
    X(trt_version, std::uint32_t, ())                                                  \
    X(trt_create_runtime, void*, (int))                                                \
    X(trt_destroy_runtime, void, (void*))                                              \
    X(trt_deserialize_engine, void*, (void*, const void*, std::size_t))                \
    X(trt_destroy_engine, void, (void*))                                               \
    X(trt_create_context, void*, (void*))                                              \
    X(trt_destroy_context, void, (void*))                                              \
    X(trt_engine_num_io, std::int32_t, (void*))                                        \
    X(trt_engine_io_name, const char*, (void*, std::int32_t))                          \
    X(trt_engine_tensor_ndims, std::int32_t, (void*, const char*))                     \
    X(trt_engine_tensor_shape, void, (void*, const char*, std::int64_t*, std::int32_t)) \
    X(trt_engine_tensor_dtype, std::int32_t, (void*, const char*))                     \
    X(trt_engine_tensor_io_mode, std::int32_t, (void*, const char*))                   \
    X(trt_context_set_tensor_address, int, (void*, const char*, std::uint64_t))        \
    X(trt_context_enqueue_v3, int, (void*, void*))                                     \
    X(trt_cuda_set_device, int, (int))                                                 \
    X(trt_cuda_stream_create, int, (void**))                                           \
    X(trt_cuda_stream_destroy, void, (void*))                                          \
    X(trt_cuda_stream_sync, int, (void*))                                              \
    X(trt_cuda_malloc, int, (std::uint64_t*, std::size_t))                             \
    X(trt_cuda_free, void, (std::uint64_t))                                            \
    X(trt_cuda_memcpy_h2d, int, (std::uint64_t, const void*, std::size_t, void*))      \
    X(trt_cuda_memcpy_d2h, int, (void*, std::uint64_t, std::size_t, void*))            \
    X(trt_cuda_event_create, int, (void**))                                            \
    X(trt_cuda_event_destroy, void, (void*))                                           \
    X(trt_cuda_event_record, int, (void*, void*))                                      \
    X(trt_cuda_event_elapsed_ms, int, (float*, void*, void*))                          \
    X(trt_create_builder, void*, (int))                                                \
    X(trt_destroy_builder, void, (void*))                                              \
    X(trt_builder_create_network, void*, (void*, std::uint32_t))                       \
    X(trt_destroy_network, void, (void*))                                              \
    X(trt_builder_create_config, void*, (void*))                                       \
    X(trt_destroy_config, void, (void*))                                               \
    X(trt_config_set_flag, void, (void*, int))                                         \
    X(trt_config_set_memory_pool_limit, void, (void*, int, std::uint64_t))             \
    X(trt_create_onnx_parser, void*, (void*, int))                                     \
    X(trt_destroy_parser, void, (void*))                                               \
    X(trt_parser_parse_from_file, int, (void*, const char*, int))                      \
    X(trt_parser_num_errors, std::int32_t, (void*))                                    \
    X(trt_parser_error_desc, const char*, (void*, std::int32_t))                       \
    X(trt_build_serialized_network, void*, (void*, void*, void*))                      \
    X(trt_host_memory_size, std::size_t, (void*))                                      \
    X(trt_host_memory_data, const void*, (void*))                                      \
    X(trt_destroy_host_memory, void, (void*))                                          \
    X(trt_create_profiler, void*, ())                                                  \
    X(trt_destroy_profiler, void, (void*))                                             \
    X(trt_context_set_profiler, int, (void*, void*))                                   \
    X(trt_profiler_num_events, std::int32_t, (void*))                                  \
    X(trt_profiler_get_event, int, (void*, std::int32_t, const char**, float*))        \
    X(trt_profiler_reset, void, (void*))                                               \
    X(trt_last_error, const char*, ())

// The optional entry points (places 52 to 54); their absence only disables zero-copy outputs.
#define VELMORA_TRT_OPTIONAL(X)                                          \
    X(trt_cuda_host_alloc, int, (void**, std::size_t))                   \
    X(trt_cuda_host_get_device_pointer, int, (std::uint64_t*, void*))    \
    X(trt_cuda_free_host, void, (void*))

/// The shim's entry points and the library that holds them. Copies share the library, which is
/// closed when the last copy (or any holder of `library`) is released.
struct TrtShim {
#define VELMORA_TRT_FIELD(name, result, params) result(*name) params = nullptr;
    VELMORA_TRT_REQUIRED(VELMORA_TRT_FIELD)
    VELMORA_TRT_OPTIONAL(VELMORA_TRT_FIELD)
#undef VELMORA_TRT_FIELD
    std::shared_ptr<void> library;

    /// The text of the shim's last failure; empty when it returns null.
    std::string last_error() const;
    /// True when all three host-memory entry points are present.
    bool has_host_alloc() const noexcept;
};

/// Opens the shim: `TRT_SHIM_PATH` when set (nothing else is tried), else beside the executable,
/// in ../lib from there, by bare name, in /usr/local/lib and /usr/lib. A missing required entry
/// point fails with "missing symbol: {}".
Result<TrtShim> load_trt_shim();

/// Builds a serialized engine from an ONNX file through the shim's builder and ONNX parser.
/// Parser errors fail with "ONNX parse failed:" followed by one line per parser error.
Result<std::vector<std::uint8_t>> build_engine_from_onnx(const TrtShim& shim, const std::filesystem::path& onnx_path,
                                                         bool fp16, std::uint64_t workspace_bytes);

}  // namespace velmora::vision_pipeline::inference

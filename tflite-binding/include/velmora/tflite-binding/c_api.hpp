#pragma once

// The C-level types and call signatures of the TFLite C API, its XNNPACK delegate, the external
// delegate plugin entry points and the NXP delegate extension functions, as the binding calls them.
// Only what the binding passes or reads is declared; objects the library owns stay opaque.

#include <cstddef>
#include <cstdint>

extern "C" {

struct TfLiteModel;
struct TfLiteInterpreterOptions;
struct TfLiteInterpreter;
struct TfLiteTensor;
struct TfLiteDelegate;

/// 0 is success; the library's failure codes are 1..9.
using TfLiteStatus = int;

/// The C API's tensor type enumeration (not the model file's numbering).
enum TfLiteType : int {
    kTfLiteNoType = 0,
    kTfLiteFloat32 = 1,
    kTfLiteInt32 = 2,
    kTfLiteUInt8 = 3,
    kTfLiteInt64 = 4,
    kTfLiteString = 5,
    kTfLiteBool = 6,
    kTfLiteInt16 = 7,
    kTfLiteComplex64 = 8,
    kTfLiteInt8 = 9,
    kTfLiteFloat16 = 10,
    kTfLiteFloat64 = 11,
    kTfLiteComplex128 = 12,
    kTfLiteUInt64 = 13,
    kTfLiteResource = 14,
    kTfLiteVariant = 15,
    kTfLiteUInt32 = 16,
    kTfLiteUInt16 = 17,
};

/// Per-tensor affine quantization, returned by value.
struct TfLiteQuantizationParams {
    float scale;
    std::int32_t zero_point;
};

/// The telemetry profiler callback record: seven pointer-sized words.
struct TfLiteTelemetryProfilerStruct {
    void* data;
    void (*ReportTelemetryEvent)(TfLiteTelemetryProfilerStruct* profiler, const char* event_name, std::uint64_t status);
    void (*ReportTelemetryOpEvent)(TfLiteTelemetryProfilerStruct* profiler, const char* event_name,
                                   std::int64_t op_idx, std::int64_t subgraph_idx, std::uint64_t status);
    void (*ReportSettings)(TfLiteTelemetryProfilerStruct* profiler, const char* setting_name, const void* settings);
    std::uint32_t (*ReportBeginOpInvokeEvent)(TfLiteTelemetryProfilerStruct* profiler, const char* op_name,
                                              std::int64_t op_idx, std::int64_t subgraph_idx);
    void (*ReportEndOpInvokeEvent)(TfLiteTelemetryProfilerStruct* profiler, std::uint32_t event_handle);
    void (*ReportOpInvokeEvent)(TfLiteTelemetryProfilerStruct* profiler, const char* op_name, std::uint64_t elapsed_us,
                                std::int64_t op_idx, std::int64_t subgraph_idx);
};

/// XNNPACK delegate options. Only the first field (the thread count) is ours to set; the rest
/// belongs to the library. The record is larger than any library's, so the by-value return of the
/// options-default function (through a caller-provided buffer on every 64-bit ABI we target, since
/// the record is far above two registers) always has room.
struct TfLiteXNNPackDelegateOptions {
    std::int32_t num_threads;
    std::uint8_t reserved[252];
};

/// The 96-byte HAL tensor-information record of `hal_dmabuf_get_tensor_info`.
struct HalTensorInfoRecord {
    std::uint64_t word0;
    std::uint64_t word1;
    std::uint64_t dims[8];
    std::uint64_t num_dims;
    std::int32_t fd;
    std::uint32_t flag;
};

/// The 24-byte request record of `VxDelegateRequestDmaBuf`.
struct VxDmabufRequestRecord {
    std::int32_t fd;
    std::uint32_t padding;
    std::uint64_t size;
    std::uint64_t address;
};

}  // extern "C"

static_assert(sizeof(TfLiteQuantizationParams) == 8);
static_assert(sizeof(TfLiteTelemetryProfilerStruct) == 7 * sizeof(void*));
static_assert(sizeof(HalTensorInfoRecord) == 96);
static_assert(offsetof(HalTensorInfoRecord, num_dims) == 80);
static_assert(offsetof(HalTensorInfoRecord, fd) == 88);
static_assert(sizeof(VxDmabufRequestRecord) == 24);
static_assert(kTfLiteFloat32 == 1 && kTfLiteInt8 == 9 && kTfLiteUInt16 == 17);

namespace velmora::tflite_binding::c {

// Call signatures of the functions the binding calls.
using ModelCreateFn = TfLiteModel* (*)(const void* data, std::size_t size);
using ModelDeleteFn = void (*)(TfLiteModel*);
using OptionsCreateFn = TfLiteInterpreterOptions* (*)();
using OptionsDeleteFn = void (*)(TfLiteInterpreterOptions*);
using OptionsSetNumThreadsFn = void (*)(TfLiteInterpreterOptions*, std::int32_t);
using OptionsAddDelegateFn = void (*)(TfLiteInterpreterOptions*, TfLiteDelegate*);
using OptionsSetTelemetryProfilerFn = void (*)(TfLiteInterpreterOptions*, TfLiteTelemetryProfilerStruct*);
using InterpreterCreateFn = TfLiteInterpreter* (*)(const TfLiteModel*, const TfLiteInterpreterOptions*);
using InterpreterDeleteFn = void (*)(TfLiteInterpreter*);
using InterpreterStatusFn = TfLiteStatus (*)(TfLiteInterpreter*);
using InterpreterCountFn = std::int32_t (*)(const TfLiteInterpreter*);
using InterpreterGetInputFn = TfLiteTensor* (*)(const TfLiteInterpreter*, std::int32_t);
using InterpreterGetOutputFn = const TfLiteTensor* (*)(const TfLiteInterpreter*, std::int32_t);
using TensorTypeFn = TfLiteType (*)(const TfLiteTensor*);
using TensorNumDimsFn = std::int32_t (*)(const TfLiteTensor*);
using TensorDimFn = std::int32_t (*)(const TfLiteTensor*, std::int32_t);
using TensorByteSizeFn = std::size_t (*)(const TfLiteTensor*);
using TensorDataFn = void* (*)(const TfLiteTensor*);
using TensorNameFn = const char* (*)(const TfLiteTensor*);
using TensorQuantizationParamsFn = TfLiteQuantizationParams (*)(const TfLiteTensor*);

using XnnpackOptionsDefaultFn = TfLiteXNNPackDelegateOptions (*)();
using XnnpackCreateFn = TfLiteDelegate* (*)(const TfLiteXNNPackDelegateOptions*);
using XnnpackDeleteFn = void (*)(TfLiteDelegate*);

using PluginCreateFn = TfLiteDelegate* (*)(char** keys, char** values, std::size_t count,
                                           void (*report_error)(const char*));
using PluginDestroyFn = void (*)(TfLiteDelegate*);

using HalGetInstanceFn = void* (*)();
using HalIsSupportedFn = int (*)(void* handle);
using HalGetTensorInfoFn = int (*)(void* handle, int index, HalTensorInfoRecord* info, std::size_t size);
using HalSyncFn = int (*)(void* handle, int index);
using HalCameraIsSupportedFn = int (*)(void* handle, const char* format);
using HalCameraGetFormatInfoFn = int (*)(void* handle, const char* format, void* info);

using VxRequestDmaBufFn = std::int32_t (*)(TfLiteDelegate*, int tensor_index, int ownership, VxDmabufRequestRecord*);
using VxBindDmaBufToTensorFn = TfLiteStatus (*)(TfLiteDelegate*, std::int32_t handle, int tensor_index);
using VxInvalidateGraphFn = TfLiteStatus (*)(TfLiteDelegate*);
using VxGetActiveBufferFn = std::int32_t (*)(TfLiteDelegate*, int tensor_index);
using VxSyncFn = TfLiteStatus (*)(TfLiteDelegate*, std::int32_t handle);
using VxCameraSetFormatFn = TfLiteStatus (*)(TfLiteDelegate*, int tensor_index, const char* format);
using VxCameraIsSupportedFn = bool (*)(const char* format);

}  // namespace velmora::tflite_binding::c

#pragma once

// The ONNX Runtime C API as this program calls it, declared from the library's public ABI: the
// exported `OrtGetApiBase`, the two-entry `OrtApiBase`, and the positional `OrtApi` function table
// (slot N at byte offset N * sizeof(void*); slots are append-only and never move once shipped).
// No ONNX Runtime header is used. All functions are plain C calls that never throw; those that
// return a status return null on success and an owned status object on failure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace velmora::vision_pipeline::inference::ort {

/// The C API version this program asks `GetApi` for. Every slot below belongs to version 11 or
/// earlier, so a table of version 17 holds all of them.
inline constexpr std::uint32_t kApiVersion = 17;

// Opaque ONNX Runtime objects.
struct Env;
struct Status;
struct SessionOptions;
struct Session;
struct Value;
struct TypeInfo;
struct TensorTypeAndShapeInfo;
struct MemoryInfo;
struct Allocator;
struct RunOptions;
struct IoBinding;
struct ModelMetadata;
struct CudaProviderOptionsV2;

// C enums: passed as int-sized values.
enum ElementType : int {
    kElemUndefined = 0,
    kElemFloat = 1,
    kElemUint8 = 2,
    kElemInt8 = 3,
    kElemUint16 = 4,
    kElemInt16 = 5,
    kElemInt32 = 6,
    kElemInt64 = 7,
    kElemString = 8,
    kElemBool = 9,
    kElemFloat16 = 10,
    kElemDouble = 11,
    kElemUint32 = 12,
    kElemUint64 = 13,
};
enum OnnxType : int { kTypeUnknown = 0, kTypeTensor = 1 };
enum LoggingLevel : int { kLogVerbose = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogFatal = 4 };
enum ErrorCode : int { kOk = 0, kFail = 1, kInvalidArgument = 2, kNoSuchFile = 3 };
enum AllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum MemType : int { kMemCpuOutput = -1, kMemDefault = 0 };
enum GraphOptimizationLevel : int { kOptDisableAll = 0, kOptEnableAll = 99 };

/// The library's entry table: never grows (16 bytes on a 64-bit target).
struct ApiBase {
    const void* const* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};
static_assert(sizeof(ApiBase) == 2 * sizeof(void*), "OrtApiBase holds exactly two function pointers");

// The functions used, as (name, slot, result, parameters). Slot numbers are ABI facts.
#define VELMORA_ORT_FUNCTIONS(X)                                                                            \
    X(GetErrorCode, 1, ErrorCode, (const Status*))                                                          \
    X(GetErrorMessage, 2, const char*, (const Status*))                                                     \
    X(CreateEnv, 3, Status*, (LoggingLevel, const char*, Env**))                                            \
    X(CreateSession, 7, Status*, (const Env*, const char*, const SessionOptions*, Session**))               \
    X(Run, 9, Status*,                                                                                      \
      (Session*, const RunOptions*, const char* const*, const Value* const*, std::size_t, const char* const*, \
       std::size_t, Value**))                                                                               \
    X(CreateSessionOptions, 10, Status*, (SessionOptions**))                                                \
    X(EnableProfiling, 14, Status*, (SessionOptions*, const char*))                                         \
    X(SetSessionGraphOptimizationLevel, 23, Status*, (SessionOptions*, GraphOptimizationLevel))             \
    X(SetIntraOpNumThreads, 24, Status*, (SessionOptions*, int))                                            \
    X(SetInterOpNumThreads, 25, Status*, (SessionOptions*, int))                                            \
    X(SessionGetInputCount, 30, Status*, (const Session*, std::size_t*))                                    \
    X(SessionGetOutputCount, 31, Status*, (const Session*, std::size_t*))                                   \
    X(SessionGetInputTypeInfo, 33, Status*, (const Session*, std::size_t, TypeInfo**))                      \
    X(SessionGetOutputTypeInfo, 34, Status*, (const Session*, std::size_t, TypeInfo**))                     \
    X(SessionGetInputName, 36, Status*, (const Session*, std::size_t, Allocator*, char**))                  \
    X(SessionGetOutputName, 37, Status*, (const Session*, std::size_t, Allocator*, char**))                 \
    X(CreateTensorAsOrtValue, 48, Status*, (Allocator*, const std::int64_t*, std::size_t, ElementType, Value**)) \
    X(CreateTensorWithDataAsOrtValue, 49, Status*,                                                          \
      (const MemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t, ElementType, Value**))      \
    X(GetTensorMutableData, 51, Status*, (Value*, void**))                                                  \
    X(CastTypeInfoToTensorInfo, 55, Status*, (const TypeInfo*, const TensorTypeAndShapeInfo**))             \
    X(GetOnnxTypeFromTypeInfo, 56, Status*, (const TypeInfo*, OnnxType*))                                   \
    X(GetTensorElementType, 60, Status*, (const TensorTypeAndShapeInfo*, ElementType*))                     \
    X(GetDimensionsCount, 61, Status*, (const TensorTypeAndShapeInfo*, std::size_t*))                       \
    X(GetDimensions, 62, Status*, (const TensorTypeAndShapeInfo*, std::int64_t*, std::size_t))              \
    X(GetTensorTypeAndShape, 65, Status*, (const Value*, TensorTypeAndShapeInfo**))                         \
    X(CreateMemoryInfo, 68, Status*, (const char*, AllocatorType, int, MemType, MemoryInfo**))              \
    X(CreateCpuMemoryInfo, 69, Status*, (AllocatorType, MemType, MemoryInfo**))                             \
    X(AllocatorFree, 76, Status*, (Allocator*, void*))                                                      \
    X(GetAllocatorWithDefaultOptions, 78, Status*, (Allocator**))                                           \
    X(ReleaseEnv, 92, void, (Env*))                                                                         \
    X(ReleaseStatus, 93, void, (Status*))                                                                   \
    X(ReleaseMemoryInfo, 94, void, (MemoryInfo*))                                                           \
    X(ReleaseSession, 95, void, (Session*))                                                                 \
    X(ReleaseValue, 96, void, (Value*))                                                                     \
    X(ReleaseTypeInfo, 98, void, (TypeInfo*))                                                               \
    X(ReleaseTensorTypeAndShapeInfo, 99, void, (TensorTypeAndShapeInfo*))                                   \
    X(ReleaseSessionOptions, 100, void, (SessionOptions*))                                                  \
    X(SessionEndProfiling, 110, Status*, (Session*, Allocator*, char**))                                    \
    X(SessionGetModelMetadata, 111, Status*, (const Session*, ModelMetadata**))                             \
    X(ModelMetadataGetGraphName, 113, Status*, (const ModelMetadata*, Allocator*, char**))                  \
    X(ModelMetadataLookupCustomMetadataMap, 116, Status*, (const ModelMetadata*, Allocator*, const char*, char**)) \
    X(ReleaseModelMetadata, 118, void, (ModelMetadata*))                                                    \
    X(AddSessionConfigEntry, 130, Status*, (SessionOptions*, const char*, const char*))                     \
    X(CreateAllocator, 131, Status*, (const Session*, const MemoryInfo*, Allocator**))                      \
    X(ReleaseAllocator, 132, void, (Allocator*))                                                            \
    X(RunWithBinding, 133, Status*, (Session*, const RunOptions*, const IoBinding*))                        \
    X(CreateIoBinding, 134, Status*, (Session*, IoBinding**))                                               \
    X(ReleaseIoBinding, 135, void, (IoBinding*))                                                            \
    X(BindInput, 136, Status*, (IoBinding*, const char*, const Value*))                                     \
    X(BindOutput, 137, Status*, (IoBinding*, const char*, const Value*))                                    \
    X(SessionOptionsAppendExecutionProvider_CUDA_V2, 204, Status*, (SessionOptions*, const CudaProviderOptionsV2*)) \
    X(CreateCUDAProviderOptions, 205, Status*, (CudaProviderOptionsV2**))                                   \
    X(UpdateCUDAProviderOptions, 206, Status*,                                                              \
      (CudaProviderOptionsV2*, const char* const*, const char* const*, std::size_t))                        \
    X(ReleaseCUDAProviderOptions, 208, void, (CudaProviderOptionsV2*))

/// The resolved function table, one typed pointer per function used.
struct Api {
#define VELMORA_ORT_FIELD(name, slot, result, params) result(*name) params = nullptr;
    VELMORA_ORT_FUNCTIONS(VELMORA_ORT_FIELD)
#undef VELMORA_ORT_FIELD
};

/// The highest slot this program reads from the table.
inline constexpr std::size_t kHighestSlot = 208;

/// Fills `api` from a table returned by `GetApi(kApiVersion)`.
void resolve_api(const void* const* table, Api& api) noexcept;

/// Why a library could not serve as ONNX Runtime.
struct LoadFailure {
    enum class Stage : std::uint8_t { Open, Symbol, Version } stage;
    std::string detail;  // the loader's error text, or the version refusal
};

/// An ONNX Runtime library opened for the life of the process (never closed).
struct Library {
    void* handle = nullptr;
    const ApiBase* base = nullptr;
    Api api;
    std::string version;  // GetVersionString()
};

/// Opens `name_or_path` with the dynamic loader, finds `OrtGetApiBase`, and checks that `GetApi`
/// returns a table for `kApiVersion`. On failure the library is closed again.
std::expected<Library, LoadFailure> open_library(const std::string& name_or_path);

}  // namespace velmora::vision_pipeline::inference::ort

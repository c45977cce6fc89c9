#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/tflite-binding/c_api.hpp"
#include "velmora/tflite-binding/error.hpp"
#include "velmora/tflite-binding/loader.hpp"

namespace velmora::tflite_binding {

class TelemetryProfiler;

/// A TFLite delegate the program owns: released with its delete function, then its library closed.
class LoadedDelegate {
public:
    using DeleteFn = void (*)(TfLiteDelegate*);

    LoadedDelegate(TfLiteDelegate* delegate, DeleteFn destroy, LibraryHandle library) noexcept
        : delegate_(delegate), destroy_(destroy), library_(std::move(library)) {}
    LoadedDelegate(LoadedDelegate&& other) noexcept;
    LoadedDelegate& operator=(LoadedDelegate&& other) noexcept;
    LoadedDelegate(const LoadedDelegate&) = delete;
    LoadedDelegate& operator=(const LoadedDelegate&) = delete;
    ~LoadedDelegate() { release(); }

    TfLiteDelegate* delegate() const noexcept { return delegate_; }
    const LibraryHandle& library() const noexcept { return library_; }

    std::optional<void*> hal_instance;
    std::optional<HalDmabufApi> hal_dmabuf;
    std::optional<VxDelegateApi> vx_dmabuf;
    std::optional<HalCameraAdaptorApi> hal_camera;
    std::optional<VxCameraAdaptorApi> vx_camera;

    /// Whether either DMA-BUF group is present.
    bool has_dmabuf() const noexcept { return hal_dmabuf.has_value() || vx_dmabuf.has_value(); }
    /// Whether either camera-adaptor group is present.
    bool has_camera_adaptor() const noexcept { return hal_camera.has_value() || vx_camera.has_value(); }

private:
    void release() noexcept;

    TfLiteDelegate* delegate_ = nullptr;
    DeleteFn destroy_ = nullptr;
    LibraryHandle library_;
};

/// A model: the whole file's bytes (read in place by the C model) and the C model object.
class Model {
public:
    /// Reads the file and creates the C model over its bytes. A read failure: InvalidArgument
    /// "{path}: {system error}"; a null model: NullPointer "TfLiteModelCreate returned null".
    static TfliteResult<std::shared_ptr<const Model>> from_file(std::shared_ptr<const TfliteLibrary> library,
                                                                const std::filesystem::path& path);
    /// As `from_file`, over bytes already read.
    static TfliteResult<std::shared_ptr<const Model>> from_bytes(std::shared_ptr<const TfliteLibrary> library,
                                                                 std::vector<std::uint8_t> bytes);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    const TfLiteModel* c_model() const noexcept { return model_; }
    const std::shared_ptr<const TfliteLibrary>& library() const noexcept { return library_; }

private:
    Model(std::shared_ptr<const TfliteLibrary> library, std::vector<std::uint8_t> bytes, TfLiteModel* model) noexcept
        : library_(std::move(library)), bytes_(std::move(bytes)), model_(model) {}
    std::shared_ptr<const TfliteLibrary> library_;
    std::vector<std::uint8_t> bytes_;
    TfLiteModel* model_;
};

/// Interpreter options under construction and the delegates added so far. Configured by value.
class InterpreterBuilder {
public:
    /// "TfLiteInterpreterOptionsCreate returned null" (NullPointer) on failure.
    static TfliteResult<InterpreterBuilder> create(std::shared_ptr<const TfliteLibrary> library);
    InterpreterBuilder(InterpreterBuilder&& other) noexcept;
    InterpreterBuilder& operator=(InterpreterBuilder&& other) noexcept;
    /// Deletes the options, then drops the delegates in order of addition.
    ~InterpreterBuilder();

    InterpreterBuilder set_num_threads(std::int32_t n) &&;
    InterpreterBuilder add_owned_delegate(LoadedDelegate delegate) &&;
    /// Installs the profiler through TfLiteInterpreterOptionsSetTelemetryProfiler, looked up in a
    /// second open of the library's path. On failure the builder is gone: "library path not
    /// available for reopen", the loading error, or "TfLiteInterpreterOptionsSetTelemetryProfiler
    /// symbol not found — the TFLite library may not support the telemetry profiler API".
    TfliteResult<InterpreterBuilder> set_telemetry_profiler(TelemetryProfiler& profiler) &&;

    const std::vector<LoadedDelegate>& delegates() const noexcept { return delegates_; }
    const std::shared_ptr<const TfliteLibrary>& library() const noexcept { return library_; }

private:
    friend class Interpreter;
    InterpreterBuilder(std::shared_ptr<const TfliteLibrary> library, TfLiteInterpreterOptions* options) noexcept
        : library_(std::move(library)), options_(options) {}
    void release() noexcept;

    std::shared_ptr<const TfliteLibrary> library_;
    TfLiteInterpreterOptions* options_ = nullptr;
    std::vector<LoadedDelegate> delegates_;
};

/// A read-only view of one interpreter tensor; valid while its interpreter lives.
class InterpreterTensor {
public:
    InterpreterTensor(const TfLiteTensor* tensor, const TfliteApi* api) noexcept : tensor_(tensor), api_(api) {}

    /// The name; "<invalid-utf8>" when the C string is not UTF-8.
    std::string_view name() const;
    /// The dimension count; InvalidArgument "tensor `{}` does not have dimensions set" when negative.
    TfliteResult<std::size_t> num_dims() const;
    /// The dimensions, each widened with its sign.
    TfliteResult<std::vector<std::int64_t>> shape() const;
    TfLiteType type() const;
    std::size_t byte_size() const;
    TfLiteQuantizationParams quantization() const;
    /// The whole contents; NullPointer "TfLiteTensorData returned null" for a null address.
    TfliteResult<std::span<const std::uint8_t>> bytes() const;

    const TfLiteTensor* c_tensor() const noexcept { return tensor_; }

protected:
    const TfLiteTensor* tensor_;
    const TfliteApi* api_;
};

/// A writable view of one interpreter tensor.
class InterpreterTensorMut : public InterpreterTensor {
public:
    using InterpreterTensor::InterpreterTensor;
    TfliteResult<std::span<std::uint8_t>> bytes_mut() const;
};

/// An interpreter and the delegates it uses; the delegates outlive the C interpreter.
class Interpreter {
public:
    /// Creates the interpreter, allocates its tensors and deletes the options, releasing everything
    /// on failure: NullPointer "TfLiteInterpreterCreate returned null", or the allocation status
    /// with the context "TfLiteInterpreterAllocateTensors".
    static TfliteResult<Interpreter> create(InterpreterBuilder builder, std::shared_ptr<const Model> model);
    Interpreter(Interpreter&& other) noexcept;
    Interpreter& operator=(Interpreter&& other) noexcept;
    /// TfLiteInterpreterDelete first, then each delegate in order.
    ~Interpreter();

    /// TfLiteInterpreterInvoke; a failure carries the context "TfLiteInterpreterInvoke".
    TfliteResult<void> invoke();
    TfliteResult<std::vector<InterpreterTensor>> inputs() const;
    TfliteResult<std::vector<InterpreterTensorMut>> inputs_mut();
    TfliteResult<std::vector<InterpreterTensor>> outputs() const;

    const std::vector<LoadedDelegate>& delegates() const noexcept { return delegates_; }
    const LoadedDelegate* first_delegate() const noexcept { return delegates_.empty() ? nullptr : &delegates_.front(); }
    const std::shared_ptr<const TfliteLibrary>& library() const noexcept { return library_; }
    TfLiteInterpreter* c_interpreter() const noexcept { return interpreter_; }

private:
    Interpreter(std::shared_ptr<const TfliteLibrary> library, std::shared_ptr<const Model> model,
                TfLiteInterpreter* interpreter, std::vector<LoadedDelegate> delegates) noexcept
        : library_(std::move(library)), model_(std::move(model)), interpreter_(interpreter),
          delegates_(std::move(delegates)) {}
    void release() noexcept;

    std::shared_ptr<const TfliteLibrary> library_;
    std::shared_ptr<const Model> model_;
    TfLiteInterpreter* interpreter_ = nullptr;
    std::vector<LoadedDelegate> delegates_;
};

/// The XNNPACK delegate of the TFLite library with `threads` threads. It holds a second open of the
/// library so the library stays loaded while the delegate lives. Errors: InvalidArgument "XNNPACK
/// delegate symbols not found — the TFLite library may not have been compiled with XNNPACK
/// support", NullPointer "TfLiteXNNPackDelegateCreate returned null", "library path not available
/// for reopen", or the reopen's loading error.
TfliteResult<LoadedDelegate> create_xnnpack_delegate(const TfliteLibrary& library, std::int32_t threads);

}  // namespace velmora::tflite_binding

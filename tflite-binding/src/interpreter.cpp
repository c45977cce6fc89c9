/*
 * Wraps TFLite C API objects in owning C++ types: a Model keeps the model bytes with the C model
 * handle, an InterpreterBuilder gathers options and delegates, and Interpreter::create consumes
 * both to build an interpreter and allocate its tensors. Every C call goes through the function
 * table of a shared TfliteLibrary, and each owner holds that library so the table is still there
 * when its own delete call runs. Tensor views pair a tensor pointer with the table and read name,
 * shape, type and data through it. Delegates are destroyed only after the options or interpreter
 * that use them.
 */
#include "velmora/tflite-binding/interpreter.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "velmora/common/text.hpp"
#include "velmora/tflite-binding/profiler.hpp"

namespace velmora::tflite_binding {

namespace {

const TfliteApi& api_of(const std::shared_ptr<const TfliteLibrary>& library) { return library->api; }

}  // namespace

// --- LoadedDelegate -------------------------------------------------------------------------

LoadedDelegate::LoadedDelegate(LoadedDelegate&& other) noexcept
    : hal_instance(std::exchange(other.hal_instance, std::nullopt)),
      hal_dmabuf(std::exchange(other.hal_dmabuf, std::nullopt)),
      vx_dmabuf(std::exchange(other.vx_dmabuf, std::nullopt)),
      hal_camera(std::exchange(other.hal_camera, std::nullopt)),
      vx_camera(std::exchange(other.vx_camera, std::nullopt)),
      delegate_(std::exchange(other.delegate_, nullptr)),
      destroy_(std::exchange(other.destroy_, nullptr)),
      library_(std::move(other.library_)) {}

// Releases this delegate first so that assigning over a live object does not leak its C delegate
// or library handle; the source is left with null pointers and empty optionals, so a later release
// of it does nothing.
LoadedDelegate& LoadedDelegate::operator=(LoadedDelegate&& other) noexcept {
    if (this != &other) {
        release();
        hal_instance = std::exchange(other.hal_instance, std::nullopt);
        hal_dmabuf = std::exchange(other.hal_dmabuf, std::nullopt);
        vx_dmabuf = std::exchange(other.vx_dmabuf, std::nullopt);
        hal_camera = std::exchange(other.hal_camera, std::nullopt);
        vx_camera = std::exchange(other.vx_camera, std::nullopt);
        delegate_ = std::exchange(other.delegate_, nullptr);
        destroy_ = std::exchange(other.destroy_, nullptr);
        library_ = std::move(other.library_);
    }
    return *this;
}

void LoadedDelegate::release() noexcept {
    // The destroy function runs before the handle is reset, because closing the handle could
    // unload the library that the destroy function lives in. Only delegate_ and library_ are
    // cleared; the hal_ and vx_ optionals are left as they are.
    if (delegate_ != nullptr && destroy_ != nullptr) destroy_(delegate_);
    delegate_ = nullptr;
    library_.reset();
}

// --- Model ----------------------------------------------------------------------------------

TfliteResult<std::shared_ptr<const Model>> Model::from_file(std::shared_ptr<const TfliteLibrary> library,
                                                            const std::filesystem::path& path) {
    // Reads the whole file: seek to the end to learn the size, seek back, then read that many
    // bytes. A negative size from tellg skips the read.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    if (in) {
        in.seekg(0, std::ios::end);
        const auto size = in.tellg();
        in.seekg(0, std::ios::beg);
        if (size >= 0) {
            bytes.resize(static_cast<std::size_t>(size));
            in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // Covers a failed open and a failed or short read alike; errno supplies the message, with EIO
    // used when errno is zero, so the error always names a reason.
    if (!in) {
        const int err = errno != 0 ? errno : EIO;
        return std::unexpected(TfliteError::invalid_argument(path.string() + ": " + std::generic_category().message(err)));
    }
    return from_bytes(std::move(library), std::move(bytes));
}

TfliteResult<std::shared_ptr<const Model>> Model::from_bytes(std::shared_ptr<const TfliteLibrary> library,
                                                             std::vector<std::uint8_t> bytes) {
    // The C model is created over the vector's buffer; moving a vector keeps its buffer, so after
    // the move into the Model the pointer given to TfLiteModelCreate stays valid as long as the
    // Model.
    const auto create = api_of(library).get<c::ModelCreateFn>(ApiFn::TfLiteModelCreate);
    TfLiteModel* model = create(bytes.data(), bytes.size());
    if (model == nullptr) return std::unexpected(TfliteError::null_pointer("TfLiteModelCreate returned null"));
    return std::shared_ptr<const Model>(new Model(std::move(library), std::move(bytes), model));
}

Model::~Model() {
    if (model_ != nullptr) library_->api.get<c::ModelDeleteFn>(ApiFn::TfLiteModelDelete)(model_);
}

// --- InterpreterBuilder ---------------------------------------------------------------------

TfliteResult<InterpreterBuilder> InterpreterBuilder::create(std::shared_ptr<const TfliteLibrary> library) {
    // The builder owns the options object and deletes it in release; a null result is returned as
    // an error and never stored.
    TfLiteInterpreterOptions* options =
        api_of(library).get<c::OptionsCreateFn>(ApiFn::TfLiteInterpreterOptionsCreate)();
    if (options == nullptr) return std::unexpected(TfliteError::null_pointer("TfLiteInterpreterOptionsCreate returned null"));
    return InterpreterBuilder(std::move(library), options);
}

InterpreterBuilder::InterpreterBuilder(InterpreterBuilder&& other) noexcept
    : library_(std::move(other.library_)),
      options_(std::exchange(other.options_, nullptr)),
      delegates_(std::move(other.delegates_)) {}

// Same release-then-take order as the delegate's move assignment: this builder's options and
// delegates go before the other's are taken.
InterpreterBuilder& InterpreterBuilder::operator=(InterpreterBuilder&& other) noexcept {
    if (this != &other) {
        release();
        library_ = std::move(other.library_);
        options_ = std::exchange(other.options_, nullptr);
        delegates_ = std::move(other.delegates_);
    }
    return *this;
}

InterpreterBuilder::~InterpreterBuilder() { release(); }

// Options are deleted before the delegates are destroyed; options_ is nulled so calling release
// again, as the destructor does, is harmless.
void InterpreterBuilder::release() noexcept {
    if (options_ != nullptr) {
        library_->api.get<c::OptionsDeleteFn>(ApiFn::TfLiteInterpreterOptionsDelete)(options_);
        options_ = nullptr;
    }
    delegates_.clear();  // in order of addition
}

// Builder methods are callable only on rvalues and move *this into their result, so calls chain as
// std::move(b).set_num_threads(4).add_owned_delegate(std::move(d)); the moved-from builder has
// null options and its release touches nothing in the C API.
InterpreterBuilder InterpreterBuilder::set_num_threads(std::int32_t n) && {
    library_->api.get<c::OptionsSetNumThreadsFn>(ApiFn::TfLiteInterpreterOptionsSetNumThreads)(options_, n);
    return std::move(*this);
}

InterpreterBuilder InterpreterBuilder::add_owned_delegate(LoadedDelegate delegate) && {
    // The options get only the raw delegate pointer; ownership goes into delegates_, which later
    // moves into the Interpreter, so the delegate outlives both the options and the interpreter
    // built from them.
    library_->api.get<c::OptionsAddDelegateFn>(ApiFn::TfLiteInterpreterOptionsAddDelegate)(options_, delegate.delegate());
    delegates_.push_back(std::move(delegate));
    return std::move(*this);
}

// Moved into a local first, so every early return destroys the builder with its options and
// delegates; the caller gets either the configured builder or an error.
TfliteResult<InterpreterBuilder> InterpreterBuilder::set_telemetry_profiler(TelemetryProfiler& profiler) && {
    // The setter is not in the table: look it up in a second open of the same library.
    InterpreterBuilder self = std::move(*this);
    // The second open needs the library's path; a library loaded without one cannot take a
    // telemetry profiler.
    if (!self.library_->path) return std::unexpected(TfliteError::invalid_argument("library path not available for reopen"));
    auto handle = open_library(*self.library_->path);
    if (!handle) return std::unexpected(TfliteError::library(std::move(handle).error()));
    auto setter = resolve_symbol(*handle, "TfLiteInterpreterOptionsSetTelemetryProfiler");
    if (!setter) {
        return std::unexpected(TfliteError::invalid_argument(
            "TfLiteInterpreterOptionsSetTelemetryProfiler symbol not found — the TFLite library may not support the "
            "telemetry profiler API"));
    }
    reinterpret_cast<c::OptionsSetTelemetryProfilerFn>(*setter)(self.options_, profiler.callbacks());
    return self;  // the reopened handle closes here; the table's handle keeps the library loaded
}

// --- Tensor views ---------------------------------------------------------------------------

std::string_view InterpreterTensor::name() const {
    // Returns "" when the C API gives no name and the fixed text "<invalid-utf8>" when the name
    // fails the UTF-8 check; otherwise the view points at the C string itself.
    const char* name = api_->get<c::TensorNameFn>(ApiFn::TfLiteTensorName)(tensor_);
    if (name == nullptr) return "";
    const std::string_view text(name);
    if (!is_valid_utf8(text)) return "<invalid-utf8>";
    return text;
}

TfliteResult<std::size_t> InterpreterTensor::num_dims() const {
    const std::int32_t n = api_->get<c::TensorNumDimsFn>(ApiFn::TfLiteTensorNumDims)(tensor_);
    // A negative count means the tensor's dimensions are not set; the error names the tensor, e.g.
    // "tensor `input` does not have dimensions set".
    if (n < 0) {
        return std::unexpected(
            TfliteError::invalid_argument("tensor `" + std::string(name()) + "` does not have dimensions set"));
    }
    return static_cast<std::size_t>(n);
}

// Builds the shape with one TfLiteTensorDim call per dimension, widening each to int64. Before
// each call the count is read again and the index checked against it, so an index at or above the
// current count ends with an out-of-bounds error. For a tensor with 4 dimensions the loop makes 4
// checked calls and returns e.g. {1, 224, 224, 3}.
TfliteResult<std::vector<std::int64_t>> InterpreterTensor::shape() const {
    auto n = num_dims();
    if (!n) return std::unexpected(std::move(n).error());
    std::vector<std::int64_t> dims;
    dims.reserve(*n);
    const auto dim = api_->get<c::TensorDimFn>(ApiFn::TfLiteTensorDim);
    for (std::size_t i = 0; i < *n; ++i) {
        auto count = num_dims();
        if (!count) return std::unexpected(std::move(count).error());
        if (i >= *count) {
            return std::unexpected(TfliteError::invalid_argument("dimension index " + std::to_string(i) +
                                                                 " out of bounds for tensor with " +
                                                                 std::to_string(*count) + " dimensions"));
        }
        dims.push_back(static_cast<std::int64_t>(dim(tensor_, static_cast<std::int32_t>(i))));
    }
    return dims;
}

TfLiteType InterpreterTensor::type() const { return api_->get<c::TensorTypeFn>(ApiFn::TfLiteTensorType)(tensor_); }

std::size_t InterpreterTensor::byte_size() const {
    return api_->get<c::TensorByteSizeFn>(ApiFn::TfLiteTensorByteSize)(tensor_);
}

TfLiteQuantizationParams InterpreterTensor::quantization() const {
    return api_->get<c::TensorQuantizationParamsFn>(ApiFn::TfLiteTensorQuantizationParams)(tensor_);
}

// Views the tensor's buffer as byte_size() bytes; a null data pointer becomes an error rather than
// an empty span.
TfliteResult<std::span<const std::uint8_t>> InterpreterTensor::bytes() const {
    void* data = api_->get<c::TensorDataFn>(ApiFn::TfLiteTensorData)(tensor_);
    if (data == nullptr) return std::unexpected(TfliteError::null_pointer("TfLiteTensorData returned null"));
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), byte_size());
}

TfliteResult<std::span<std::uint8_t>> InterpreterTensorMut::bytes_mut() const {
    void* data = api_->get<c::TensorDataFn>(ApiFn::TfLiteTensorData)(tensor_);
    if (data == nullptr) return std::unexpected(TfliteError::null_pointer("TfLiteTensorData returned null"));
    return std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), byte_size());
}

// --- Interpreter ----------------------------------------------------------------------------

TfliteResult<Interpreter> Interpreter::create(InterpreterBuilder builder, std::shared_ptr<const Model> model) {
    // The library pointer is copied, not moved, from the builder: the builder is destroyed when
    // this function ends and its release still needs the table to delete the options. The
    // delegates are moved out, so that release finds none to destroy.
    const TfliteApi& api = builder.library_->api;
    TfLiteInterpreter* interpreter =
        api.get<c::InterpreterCreateFn>(ApiFn::TfLiteInterpreterCreate)(model->c_model(), builder.options_);
    if (interpreter == nullptr) return std::unexpected(TfliteError::null_pointer("TfLiteInterpreterCreate returned null"));
    // The Interpreter takes ownership before tensors are allocated, so on allocation failure its
    // release tears down the interpreter and delegates in order.
    Interpreter result(builder.library_, std::move(model), interpreter, std::move(builder.delegates_));
    const int status = api.get<c::InterpreterStatusFn>(ApiFn::TfLiteInterpreterAllocateTensors)(interpreter);
    if (auto failed = convert_status(status)) {
        // Built before release from the status and a fixed context, e.g. code 1 gives "TFLite
        // status: runtime error (TfLiteInterpreterAllocateTensors)".
        const TfliteError error = TfliteError::status(*failed, "TfLiteInterpreterAllocateTensors");
        result.release();  // the interpreter, then its delegates
        return std::unexpected(error);  // the builder deletes the options as it goes
    }
    return result;  // the builder deletes the options as it goes
}

Interpreter::Interpreter(Interpreter&& other) noexcept
    : library_(std::move(other.library_)),
      model_(std::move(other.model_)),
      interpreter_(std::exchange(other.interpreter_, nullptr)),
      delegates_(std::move(other.delegates_)) {}

// Release then take, as in the other move assignments; the model's shared pointer moves too,
// keeping the model alive in whichever Interpreter holds it.
Interpreter& Interpreter::operator=(Interpreter&& other) noexcept {
    if (this != &other) {
        release();
        library_ = std::move(other.library_);
        model_ = std::move(other.model_);
        interpreter_ = std::exchange(other.interpreter_, nullptr);
        delegates_ = std::move(other.delegates_);
    }
    return *this;
}

Interpreter::~Interpreter() { release(); }

void Interpreter::release() noexcept {
    if (interpreter_ != nullptr) {
        library_->api.get<c::InterpreterDeleteFn>(ApiFn::TfLiteInterpreterDelete)(interpreter_);
        interpreter_ = nullptr;
    }
    // Cleared only after the interpreter is deleted, because the interpreter was created with
    // these delegates in its options.
    delegates_.clear();
}

TfliteResult<void> Interpreter::invoke() {
    const int status = library_->api.get<c::InterpreterStatusFn>(ApiFn::TfLiteInterpreterInvoke)(interpreter_);
    return check_status(status, "TfLiteInterpreterInvoke");
}

namespace {

// Shared body of inputs, inputs_mut and outputs: asks for the tensor count, fetches each tensor by
// index and wraps it in a View with the API table. A count of zero or below gives an empty list,
// and the first null tensor fails the whole call with its index, e.g.
// "TfLiteInterpreterGetInputTensor returned null for index 2".
template <class View, class Tensor>
TfliteResult<std::vector<View>> collect(const TfliteApi& api, const TfLiteInterpreter* interpreter, ApiFn count_fn,
                                        ApiFn get_fn, const char* what) {
    const std::int32_t count = api.get<c::InterpreterCountFn>(count_fn)(interpreter);
    std::vector<View> views;
    if (count <= 0) return views;
    views.reserve(static_cast<std::size_t>(count));
    using GetFn = Tensor* (*)(const TfLiteInterpreter*, std::int32_t);
    const auto get = api.get<GetFn>(get_fn);
    for (std::int32_t i = 0; i < count; ++i) {
        Tensor* t = get(interpreter, i);
        if (t == nullptr) {
            return std::unexpected(
                TfliteError::null_pointer(std::string(what) + " returned null for index " + std::to_string(i)));
        }
        views.emplace_back(t, &api);
    }
    return views;
}

}  // namespace

TfliteResult<std::vector<InterpreterTensor>> Interpreter::inputs() const {
    return collect<InterpreterTensor, TfLiteTensor>(library_->api, interpreter_, ApiFn::TfLiteInterpreterGetInputTensorCount,
                                                    ApiFn::TfLiteInterpreterGetInputTensor,
                                                    "TfLiteInterpreterGetInputTensor");
}

TfliteResult<std::vector<InterpreterTensorMut>> Interpreter::inputs_mut() {
    return collect<InterpreterTensorMut, TfLiteTensor>(library_->api, interpreter_,
                                                       ApiFn::TfLiteInterpreterGetInputTensorCount,
                                                       ApiFn::TfLiteInterpreterGetInputTensor,
                                                       "TfLiteInterpreterGetInputTensor");
}

// Output tensors are fetched as const TfLiteTensor and wrapped only in read-only views.
TfliteResult<std::vector<InterpreterTensor>> Interpreter::outputs() const {
    return collect<InterpreterTensor, const TfLiteTensor>(library_->api, interpreter_,
                                                          ApiFn::TfLiteInterpreterGetOutputTensorCount,
                                                          ApiFn::TfLiteInterpreterGetOutputTensor,
                                                          "TfLiteInterpreterGetOutputTensor");
}

// --- XNNPACK --------------------------------------------------------------------------------

TfliteResult<LoadedDelegate> create_xnnpack_delegate(const TfliteLibrary& library, std::int32_t threads) {
    // The XNNPACK symbols are looked up in the handle of the already loaded TFLite library.
    auto xnnpack = load_xnnpack_symbols(library.api.handle());
    if (!xnnpack) {
        return std::unexpected(TfliteError::invalid_argument(
            "XNNPACK delegate symbols not found — the TFLite library may not have been compiled with XNNPACK support"));
    }
    // Starts from the library's default options and overrides only the thread count.
    TfLiteXNNPackDelegateOptions options = xnnpack->options_default();
    options.num_threads = threads;
    TfLiteDelegate* delegate = xnnpack->create(&options);
    if (delegate == nullptr) return std::unexpected(TfliteError::null_pointer("TfLiteXNNPackDelegateCreate returned null"));
    // Each failure after creation destroys the delegate before returning, so no delegate is left
    // without an owner.
    if (!library.path) {
        xnnpack->destroy(delegate);
        return std::unexpected(TfliteError::invalid_argument("library path not available for reopen"));
    }
    // A second open of the same library adds a reference to it; the LoadedDelegate keeps this
    // handle, so the code behind the destroy function stays loaded as long as the delegate exists.
    auto handle = open_library(*library.path);
    if (!handle) {
        xnnpack->destroy(delegate);
        return std::unexpected(TfliteError::library(std::move(handle).error()));
    }
    return LoadedDelegate(delegate, xnnpack->destroy, std::move(*handle));
}

}  // namespace velmora::tflite_binding

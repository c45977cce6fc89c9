/*
 * Runs an ONNX model through ONNX Runtime with one worker thread per slot, each owning its own
 * session. create reads the model's inputs and outputs from a first session, allocates a host
 * input and output tensor set per slot, and starts the workers. Slot 0 takes over that first
 * session; the others build theirs on their own thread, without profiling. A caller fills a slot's
 * inputs, calls submit(slot) to post a run request on that slot's mailbox, then calls wait(slot)
 * to take the reply with any error, the phase durations and the output shapes. Destroying the
 * backend shuts down and joins every worker, then removes the profile directory.
 */
#include "velmora/vision-pipeline/inference/ort_backend.hpp"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "../mailbox.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"
#include "velmora/common/thread.hpp"
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"

namespace velmora::vision_pipeline::inference {

namespace {

constexpr const char* kLogTarget = "velmora_vision_pipeline::inference::ort_backend";
constexpr const char* kInitPanicPrefix = "ONNX Runtime initialization panicked: ";

using Clock = std::chrono::steady_clock;

// Spin budgets (pause iterations) before a receiver sleeps: a sleeping thread takes tens of
// microseconds to wake, more than a small model's whole run. The owner spins for the reply it is
// about to get; a worker spins briefly for the next frame of a steady stream.
constexpr int kReplySpin = 20000;
constexpr int kRequestSpin = 4000;

// The accessors report a bad index by printing to stderr and aborting the process, not by
// returning an error.
[[noreturn]] void index_out_of_range(const char* what, std::size_t index, std::size_t count) {
    std::fprintf(stderr, "%s index %zu out of range (count %zu)\n", what, index, count);
    std::abort();
}

// A unique_ptr whose deleter is one of the API's release functions, supplied when the handle is
// constructed.
template <class T>
using Handle = std::unique_ptr<T, void (*)(T*)>;

// Formats dimensions as "[1, 3, 640, 640]". The two overloads differ only in element type.
std::string shape_text(std::span<const std::int64_t> dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i != 0) s += ", ";
        s += std::to_string(dims[i]);
    }
    return s + "]";
}
std::string shape_text(std::span<const std::uint64_t> dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i != 0) s += ", ";
        s += std::to_string(dims[i]);
    }
    return s + "]";
}

/// The program's element type of an ONNX element type; types without one travel as bytes.
ElementType element_type_of(ort::ElementType t) noexcept {
    // Unlisted ONNX types map to U8, so their buffers are sized at one byte per element.
    switch (t) {
        case ort::kElemFloat: return ElementType::F32;
        case ort::kElemUint8: return ElementType::U8;
        case ort::kElemInt8: return ElementType::I8;
        case ort::kElemUint16: return ElementType::U16;
        case ort::kElemInt16: return ElementType::I16;
        case ort::kElemInt32: return ElementType::I32;
        case ort::kElemInt64: return ElementType::I64;
        case ort::kElemFloat16: return ElementType::F16;
        case ort::kElemDouble: return ElementType::F64;
        case ort::kElemUint32: return ElementType::U32;
        case ort::kElemUint64: return ElementType::U64;
        default: return ElementType::U8;
    }
}

/// Raises the calling thread to SCHED_FIFO priority 10 (clamped into the policy's range). Logs the
/// first success and the first failure of the process; a failure leaves normal scheduling.
void raise_to_realtime() {
    // On Linux the SCHED_FIFO range is 1 to 99, so the priority stays 10. The two once flags are
    // separate, so a success message and a failure message can each appear once.
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    sched_param param{};
    param.sched_priority = std::clamp(10, lo, hi);
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    static std::once_flag ok_once, fail_once;
    if (rc == 0) {
        std::call_once(ok_once, [&] {
            VELMORA_INFO("velmora_vision_pipeline::thread_sched", "Raised thread to SCHED_FIFO real-time priority")
                .field("priority", std::int64_t{param.sched_priority});
        });
    } else {
        std::call_once(fail_once, [&] {
            VELMORA_WARN("velmora_vision_pipeline::thread_sched",
                         "Could not raise thread to SCHED_FIFO real-time priority; continuing at normal scheduling")
                .field("error", std::string_view(std::strerror(rc)));
        });
    }
}

/// Descriptor lists shared read-only by the engine and every worker.
struct Descriptors {
    // Parallel vectors in model order, filled by create. Output shapes are kept in State instead,
    // because wait rewrites them.
    std::vector<std::vector<std::uint64_t>> input_shapes;
    std::vector<ElementType> input_dtypes;
    std::vector<ElementType> output_dtypes;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
};

// Times of one run: when the worker took the request, when inference started, and when output
// copying began. wait stores the record per slot and take_phase_starts hands it out once.
struct RunRecord {
    Clock::time_point taken_at;
    Clock::time_point run_started_at;
    Clock::time_point extract_started_at;
};

// Point at one slot's tensor vectors in State. They stay valid because those vectors are sized
// before the workers start and never resized.
struct RunRequest {
    std::vector<ByteTensor>* inputs;
    std::vector<ByteTensor>* outputs;
};
// Neither request carries data. A shutdown ends the worker loop without sending a reply.
struct EndProfilingRequest {};
struct ShutdownRequest {};
using Request = std::variant<RunRequest, EndProfilingRequest, ShutdownRequest>;

// A set error means the run failed and record stays empty. output_shapes stays null for profiling
// replies and for errors.
struct Reply {
    std::optional<ErrorReport> error;
    const std::vector<std::vector<std::int64_t>>* output_shapes = nullptr;  // owned by the worker
    std::optional<std::string> profile_path;
    PhaseDurations durations;
    std::optional<RunRecord> record;
};

// The settings a session is built from. create gives a copy to every worker, so slots 1 and up
// build matching sessions.
struct SessionSettings {
    std::filesystem::path model;
    std::optional<std::filesystem::path> profile_prefix;
    bool profiling = false;
    OrtProvider provider = OrtProvider::Cpu;
    std::uint64_t intra_threads = 0;
    std::uint64_t inter_threads = 0;
};

// Applies options in a fixed order: full graph optimisation, then profiling when both the flag and
// a prefix are set. Next come the intra-op and inter-op thread counts, only when nonzero (zero
// keeps the runtime's default), then the arm64 bf16 fast-math entry unless its environment switch
// is off. For CUDA, a preflight check runs and device 0 is registered. The options handle is
// released on every return; only the session outlives the call.
Result<Handle<ort::Session>> build_ort_session(const OrtRuntime& rt, const SessionSettings& settings) {
    const ort::Api& api = rt.api();
    // Joins a context line with the runtime's message, for example "Failed to set optimization
    // level: " followed by the status text.
    auto fail = [](std::string what, const std::string& cause) {
        return std::unexpected(ErrorReport(std::move(what) + cause));
    };
    ort::SessionOptions* raw = nullptr;
    if (auto e = take_status(api, api.CreateSessionOptions(&raw))) return fail("Failed to create ort session builder: ", *e);
    Handle<ort::SessionOptions> options(raw, api.ReleaseSessionOptions);
    if (auto e = take_status(api, api.SetSessionGraphOptimizationLevel(options.get(), ort::kOptEnableAll))) {
        return fail("Failed to set optimization level: ", *e);
    }
    if (settings.profiling && settings.profile_prefix) {
        if (auto e = take_status(api, api.EnableProfiling(options.get(), settings.profile_prefix->c_str()))) {
            return fail("Failed to enable ORT profiling: ", *e);
        }
    }
    if (settings.intra_threads != 0) {
        if (auto e = take_status(api, api.SetIntraOpNumThreads(options.get(), static_cast<int>(settings.intra_threads)))) {
            return fail("Failed to set intra-op thread count: ", *e);
        }
    }
    if (settings.inter_threads != 0) {
        if (auto e = take_status(api, api.SetInterOpNumThreads(options.get(), static_cast<int>(settings.inter_threads)))) {
            return fail("Failed to set inter-op thread count: ", *e);
        }
    }
    if (env_on_unless_off("VELMORA_ORT_BF16_FASTMATH")) {
        if (auto e = take_status(api, api.AddSessionConfigEntry(options.get(), "mlas.enable_gemm_fastmath_arm64_bfloat16", "1"))) {
            return fail("Failed to enable arm64 bf16 fast-math: ", *e);
        }
    }
    if (settings.provider == OrtProvider::Cuda) {
        if (auto ok = cuda_ep_preflight(); !ok) return std::unexpected(std::move(ok).error());
        VELMORA_INFO(kLogTarget, "CUDA EP enabled (device 0; override with CUDA_VISIBLE_DEVICES=N)");
        ort::CudaProviderOptionsV2* cuda = nullptr;
        if (auto e = take_status(api, api.CreateCUDAProviderOptions(&cuda))) return fail("CUDA EP registration failed: ", *e);
        Handle<ort::CudaProviderOptionsV2> cuda_options(cuda, api.ReleaseCUDAProviderOptions);
        // Only device_id is set, and it is fixed at "0". The log line above points at
        // CUDA_VISIBLE_DEVICES for selecting another GPU.
        const char* keys[] = {"device_id"};
        const char* values[] = {"0"};
        if (auto e = take_status(api, api.UpdateCUDAProviderOptions(cuda_options.get(), keys, values, 1))) {
            return fail("CUDA EP registration failed: ", *e);
        }
        if (auto e = take_status(api, api.SessionOptionsAppendExecutionProvider_CUDA_V2(options.get(), cuda_options.get()))) {
            return fail("CUDA EP registration failed: ", *e);
        }
    }
    std::error_code ec;
    // Checked before CreateSession, so a missing model gives a plain message instead of the
    // runtime's.
    if (!std::filesystem::exists(settings.model, ec)) {
        return fail("Failed to load model " + settings.model.string() + ": ", "File at `" + settings.model.string() + "` does not exist");
    }
    ort::Session* session = nullptr;
    if (auto e = take_status(api, api.CreateSession(rt.env, settings.model.c_str(), options.get(), &session))) {
        return fail("Failed to load model " + settings.model.string() + ": ", *e);
    }
    return Handle<ort::Session>(session, api.ReleaseSession);
}

/// One slot's worker: owns the session, the lazily built output binding and their buffers.
class Worker {
public:
    // Keeps references to the runtime and its API table, so the runtime must outlive the worker.
    // The session arrives later, through serve.
    Worker(const OrtRuntime& rt, std::size_t slot, std::shared_ptr<const Descriptors> descriptors)
        : rt_(rt), api_(rt.api()), slot_(slot), descriptors_(std::move(descriptors)) {}

    // release_binding does nothing a second time, so running it here after serve already did is
    // harmless.
    ~Worker() { release_binding(); }

    // Runs on the slot's thread until a shutdown request, a closed request channel or a closed
    // reply channel. Every other request gets exactly one reply. The binding and its buffers are
    // released before the session they were created from.
    void serve(Handle<ort::Session> session, detail::Mailbox<Request>& requests, detail::Mailbox<Reply>& replies) {
        session_ = std::move(session);
        raise_to_realtime();
        for (;;) {
            auto request = requests.receive(kRequestSpin);
            if (!request || std::holds_alternative<ShutdownRequest>(*request)) break;
            Reply reply;
            if (std::holds_alternative<EndProfilingRequest>(*request)) {
                // Profiling replies report zero for all three phases.
                reply.profile_path = end_profiling();
                reply.durations = PhaseDurations{std::chrono::nanoseconds{0}, std::chrono::nanoseconds{0},
                                                 std::chrono::nanoseconds{0}};
            } else {
                run(std::get<RunRequest>(*request), reply);
            }
            if (!replies.send(std::move(reply))) break;
        }
        VELMORA_DEBUG(kLogTarget, "ORT worker exiting").field("slot", std::uint64_t{slot_});
        release_binding();
        session_.reset();
    }

    /// Answers every request with the session build error until shut down.
    static void serve_unavailable(std::size_t slot, const std::string& error, detail::Mailbox<Request>& requests,
                                  detail::Mailbox<Reply>& replies) {
        // Used when a slot's session failed to build. Every request, whether a run or
        // end-profiling, gets an error naming the slot, and receive is called without the spin
        // budget.
        for (;;) {
            auto request = requests.receive();
            if (!request || std::holds_alternative<ShutdownRequest>(*request)) break;
            Reply reply;
            reply.error = ErrorReport("ORT slot " + std::to_string(slot) + " session unavailable: " + error);
            if (!replies.send(std::move(reply))) break;
        }
    }

private:
    // Any failed step returns an empty string. The file name that ONNX Runtime allocated is copied
    // and then freed with the same allocator.
    std::string end_profiling() {
        ort::Allocator* alloc = nullptr;
        if (take_status(api_, api_.GetAllocatorWithDefaultOptions(&alloc))) return {};
        char* name = nullptr;
        if (take_status(api_, api_.SessionEndProfiling(session_.get(), alloc, &name))) return {};
        std::string path = name != nullptr ? name : "";
        if (name != nullptr) take_status(api_, api_.AllocatorFree(alloc, name));
        return path;
    }

    // Releases the output values, the IO binding, the output allocator and both memory infos,
    // clearing each pointer so a second call does nothing. run calls it after a failed setup, so
    // the next run rebuilds everything from scratch.
    void release_binding() {
        for (ort::Value* v : out_values_) api_.ReleaseValue(v);
        out_values_.clear();
        out_data_.clear();
        out_bytes_.clear();
        out_shapes_.clear();
        if (binding_ != nullptr) api_.ReleaseIoBinding(std::exchange(binding_, nullptr));
        if (out_alloc_ != nullptr) api_.ReleaseAllocator(std::exchange(out_alloc_, nullptr));
        if (out_info_ != nullptr) api_.ReleaseMemoryInfo(std::exchange(out_info_, nullptr));
        if (in_info_ != nullptr) api_.ReleaseMemoryInfo(std::exchange(in_info_, nullptr));
    }

    /// Creates the IO binding and binds one buffer per output, allocated once for the worker's life.
    Result<void> set_up_binding() {
        // Builds, in order: the IO binding, then a CPU-output memory info with a session allocator
        // for it. Each output then gets a tensor allocated once, bound by name and recorded with
        // its data pointer, byte size and shape. The CPU input memory info comes last. A failure
        // partway leaves what was already made for run to release.
        auto fail = [](std::string message) { return std::unexpected(ErrorReport(std::move(message))); };
        if (auto e = take_status(api_, api_.CreateIoBinding(session_.get(), &binding_))) {
            return fail("Failed to create ORT IO binding: " + *e);
        }
        if (auto e = take_status(api_, api_.CreateMemoryInfo("Cpu", ort::kDeviceAllocator, 0, ort::kMemCpuOutput, &out_info_))) {
            return fail("Failed to build CPU-output MemoryInfo: " + *e);
        }
        if (auto e = take_status(api_, api_.CreateAllocator(session_.get(), out_info_, &out_alloc_))) {
            return fail("Failed to create CPU output allocator: " + *e);
        }
        const auto& names = descriptors_->output_names;
        for (std::size_t i = 0; i < names.size(); ++i) {
            ort::TypeInfo* type_raw = nullptr;
            if (auto e = take_status(api_, api_.SessionGetOutputTypeInfo(session_.get(), i, &type_raw))) return fail(*e);
            Handle<ort::TypeInfo> type(type_raw, api_.ReleaseTypeInfo);
            ort::OnnxType kind = ort::kTypeUnknown;
            const ort::TensorTypeAndShapeInfo* tensor_info = nullptr;
            // A non-tensor output and a failed type query both give the same error.
            if (take_status(api_, api_.GetOnnxTypeFromTypeInfo(type.get(), &kind)) || kind != ort::kTypeTensor ||
                take_status(api_, api_.CastTypeInfoToTensorInfo(type.get(), &tensor_info)) || tensor_info == nullptr) {
                return fail("Output is not a tensor type");
            }
            ort::ElementType elem = ort::kElemUndefined;
            std::size_t rank = 0;
            if (auto e = take_status(api_, api_.GetTensorElementType(tensor_info, &elem))) return fail(*e);
            if (auto e = take_status(api_, api_.GetDimensionsCount(tensor_info, &rank))) return fail(*e);
            std::vector<std::int64_t> dims(rank);
            if (auto e = take_status(api_, api_.GetDimensions(tensor_info, dims.data(), rank))) return fail(*e);
            // A dynamic batch dimension becomes 1 here; any other dynamic dimension fails the
            // setup.
            auto concrete = ort_concrete_shape(dims, "Output", names[i]);
            if (!concrete) return std::unexpected(std::move(concrete).error());
            std::vector<std::int64_t> shape(concrete->begin(), concrete->end());

            ort::ElementType alloc_type;
            const char* type_text;
            std::size_t elem_size;
            // Only f32, f16 and u8 buffers are allocated. The listed types are rejected, and every
            // unlisted type falls to a one-byte u8 buffer, matching element_type_of.
            switch (elem) {
                case ort::kElemFloat: alloc_type = ort::kElemFloat, type_text = "f32", elem_size = 4; break;
                case ort::kElemFloat16: alloc_type = ort::kElemFloat16, type_text = "f16", elem_size = 2; break;
                case ort::kElemInt8:
                case ort::kElemUint16:
                case ort::kElemInt16:
                case ort::kElemInt32:
                case ort::kElemInt64:
                case ort::kElemDouble:
                case ort::kElemUint32:
                case ort::kElemUint64:
                    return fail("Unsupported output dtype for bind_output: " +
                                std::string(tensor::element_type_name(element_type_of(elem))));
                default: alloc_type = ort::kElemUint8, type_text = "u8", elem_size = 1; break;
            }
            ort::Value* value = nullptr;
            if (auto e = take_status(api_, api_.CreateTensorAsOrtValue(out_alloc_, shape.data(), shape.size(), alloc_type, &value))) {
                return fail("Failed to allocate " + std::string(type_text) + " output '" + names[i] + "': " + *e);
            }
            out_values_.push_back(value);
            if (auto e = take_status(api_, api_.BindOutput(binding_, names[i].c_str(), value))) {
                return fail("Failed to bind output '" + names[i] + "': " + *e);
            }
            void* data = nullptr;
            if (auto e = take_status(api_, api_.GetTensorMutableData(value, &data))) return fail(*e);
            out_data_.push_back(data);
            // Byte size is the element count times the element size. An f32 output of [1, 84,
            // 8400] holds 705,600 elements, which is 2,822,400 bytes.
            out_bytes_.push_back(shape_element_count(*concrete) * elem_size);
            out_shapes_.push_back(std::move(shape));
        }
        if (auto e = take_status(api_, api_.CreateCpuMemoryInfo(ort::kDeviceAllocator, ort::kMemDefault, &in_info_))) {
            return fail("Failed to build CPU input MemoryInfo: " + *e);
        }
        return {};
    }

    // taken_at is read before the lazy setup, so the first run's bind phase also includes building
    // the binding.
    void run(RunRequest& request, Reply& reply) {
        const auto taken_at = Clock::now();
        // The binding is built on the first run and then kept. A failed build is torn down and
        // tried again on the next run.
        if (binding_ == nullptr) {
            if (auto ok = set_up_binding(); !ok) {
                release_binding();
                reply.error = std::move(ok).error().context("Failed to set up CPU-staging output IO binding");
                return;
            }
        }
        auto result = run_bound(request, taken_at, reply);
        if (!result) reply.error = std::move(result).error();
    }

    // Only the first input is bound. Its mapped host bytes are wrapped in place as an ONNX Runtime
    // value, so the map must stay open through RunWithBinding. Afterwards each output buffer is
    // copied into the slot's host tensor.
    Result<void> run_bound(RunRequest& request, Clock::time_point taken_at, Reply& reply) {
        auto fail = [](std::string message) { return std::unexpected(ErrorReport(std::move(message))); };
        const Descriptors& d = *descriptors_;
        if (d.input_shapes.empty() || d.input_dtypes.empty() || request.inputs->empty()) {
            return fail("Model has no inputs");
        }
        auto mapped = (*request.inputs)[0].map_mut();
        if (!mapped) return fail("Failed to map input tensor: " + mapped.error().display());
        std::optional<tensor::TensorMap<std::uint8_t>> map(std::move(*mapped));
        std::span<std::uint8_t> bytes = map->as_mut_slice();

        ort::ElementType onnx_type;
        std::size_t count;
        const char* tag;
        const char* run_tag;
        // count is how many elements the mapped bytes hold for the model's input type: the byte
        // count for u8, half of it for f16 and a quarter for f32.
        switch (d.input_dtypes[0]) {
            case ElementType::U8: onnx_type = ort::kElemUint8, count = bytes.size(), tag = "u8", run_tag = "u8"; break;
            case ElementType::F16: onnx_type = ort::kElemFloat16, count = bytes.size() / 2, tag = "f16", run_tag = "f16 input"; break;
            case ElementType::F32: onnx_type = ort::kElemFloat, count = bytes.size() / 4, tag = "f32", run_tag = "f32"; break;
            default:
                return fail("Unsupported input dtype for ORT: " + std::string(tensor::element_type_name(d.input_dtypes[0])));
        }
        const auto& model_shape = d.input_shapes[0];
        // Only the first four model dimensions are used, and the input must have at least four.
        if (model_shape.size() < 4) {
            return fail("CPU-staging input requires a 4-D input shape; got " + shape_text(std::span(model_shape)));
        }
        const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(model_shape[0]), static_cast<std::int64_t>(model_shape[1]),
                                                static_cast<std::int64_t>(model_shape[2]), static_cast<std::int64_t>(model_shape[3])};
        const std::string tensor_ref_error = "Failed to create " + std::string(tag) + " TensorRef";
        // The element count must equal the product of those four dimensions. A u8 input of [1, 3,
        // 640, 640] needs 1,228,800 bytes, while the same shape in f32 needs 4,915,200. Any other
        // size fails before a value is created.
        if (shape_element_count(std::span(model_shape).first(4)) != count) {
            return std::unexpected(ErrorReport("input holds " + std::to_string(count) + " elements, the shape " +
                                               shape_text(std::span(shape)) + " needs " +
                                               std::to_string(shape_element_count(std::span(model_shape).first(4))))
                                       .context(tensor_ref_error));
        }
        ort::Value* input = nullptr;
        if (auto e = take_status(api_, api_.CreateTensorWithDataAsOrtValue(in_info_, bytes.data(), bytes.size(), shape.data(),
                                                                          shape.size(), onnx_type, &input))) {
            return std::unexpected(ErrorReport(*e).context(tensor_ref_error));
        }
        Handle<ort::Value> input_value(input, api_.ReleaseValue);
        if (auto e = take_status(api_, api_.BindInput(binding_, d.input_names[0].c_str(), input))) {
            return fail("Failed to bind " + std::string(tag) + " input: " + *e);
        }
        // The bind phase runs from taking the request to the end of BindInput.
        const auto bind = Clock::now() - taken_at;
        const auto t1 = Clock::now();
        // Null run options mean a run with defaults. The outputs land in the buffers bound in
        // set_up_binding.
        ort::Status* status = api_.RunWithBinding(session_.get(), nullptr, binding_);
        const auto t2 = Clock::now();
        if (auto e = take_status(api_, status)) {
            return std::unexpected(ErrorReport(*e).context("Inference run failed (IO-binding, " + std::string(run_tag) + ")"));
        }
        input_value.reset();
        map.reset();  // the input mapping ends before the outputs are copied
        const auto extract_started_at = Clock::now();
        // Copies only as many outputs as both lists hold. An unsupported type, or a host buffer
        // smaller than out_bytes_[i], stops the copy with an error and leaves later outputs
        // uncopied.
        const std::size_t n = std::min(out_values_.size(), request.outputs->size());
        for (std::size_t i = 0; i < n; ++i) {
            const ElementType t = d.output_dtypes[i];
            if (t != ElementType::U8 && t != ElementType::F16 && t != ElementType::F32) {
                return fail("Unsupported output dtype for copy: " + std::string(tensor::element_type_name(t)));
            }
            ByteTensor& host = (*request.outputs)[i];
            auto out_map = host.map_mut();
            if (!out_map) return fail("Failed to map output tensor: " + out_map.error().display());
            std::span<std::uint8_t> dst = out_map->as_mut_slice();
            // A short host buffer would silently drop data while the reported shape grew.
            if (out_bytes_[i] > dst.size()) {
                return fail("Failed to copy output " + std::to_string(i) + ": " + std::to_string(out_bytes_[i]) +
                            " bytes do not fit its " + std::to_string(dst.size()) + "-byte host buffer");
            }
            if (out_bytes_[i] != 0) std::memcpy(dst.data(), out_data_[i], out_bytes_[i]);
        }
        const auto extract_end = Clock::now();
        // Points at the worker's own shapes; wait copies them out as soon as it receives the
        // reply.
        reply.output_shapes = &out_shapes_;
        reply.durations = PhaseDurations{bind, t2 - t1, extract_end - extract_started_at};
        // run_started_at is derived as taken_at plus the bind duration, not read from t1.
        reply.record = RunRecord{taken_at, taken_at + bind, extract_started_at};
        return {};
    }

    const OrtRuntime& rt_;
    const ort::Api& api_;
    std::size_t slot_;
    std::shared_ptr<const Descriptors> descriptors_;
    // Empty until serve receives the session.
    Handle<ort::Session> session_{nullptr, nullptr};
    // Null until the first run builds the binding; release_binding resets it to null.
    ort::IoBinding* binding_ = nullptr;
    ort::MemoryInfo* out_info_ = nullptr;
    ort::Allocator* out_alloc_ = nullptr;
    ort::MemoryInfo* in_info_ = nullptr;
    // These four vectors run in parallel, indexed by output number, and are filled together in
    // set_up_binding.
    std::vector<ort::Value*> out_values_;
    std::vector<void*> out_data_;
    std::vector<std::uint64_t> out_bytes_;
    std::vector<std::vector<std::int64_t>> out_shapes_;
};

// One slot's request and reply mailboxes and its worker thread. It is kept behind a unique_ptr, so
// the worker's raw pointer to it stays valid while State's vector grows.
struct SlotChannel {
    detail::Mailbox<Request> requests;
    detail::Mailbox<Reply> replies;
    std::thread thread;
};

}  // namespace

struct OrtBackend::State {
    const OrtRuntime* runtime = nullptr;
    // Capped by create at 4 for CUDA and 8 otherwise. Every per-slot vector below has this many
    // entries.
    std::size_t num_slots = 1;
    OrtProvider provider = OrtProvider::Cpu;
    std::uint64_t intra_threads = 0;
    std::uint64_t inter_threads = 0;
    // Three labels, in the order of the PhaseDurations fields.
    std::vector<std::string> phase_names;
    std::vector<std::unique_ptr<SlotChannel>> slots;
    std::vector<std::vector<ByteTensor>> slot_inputs;
    std::vector<std::vector<ByteTensor>> slot_outputs;
    std::shared_ptr<Descriptors> descriptors;
    // Starts as the model's output shapes and is rewritten by wait from each successful reply,
    // whichever slot it came from.
    std::vector<std::vector<std::uint64_t>> output_shapes;
    std::vector<std::optional<RunRecord>> run_records;
    BackendInfo info;
    // Set only when profiling. The directory is removed, with everything in it, when State is
    // destroyed.
    std::optional<std::filesystem::path> profile_dir;
    // Set after one successful end_profiling, so later calls return none.
    bool profiling_ended = false;

    // Every worker is told to stop before any is joined, so they wind down in parallel. The
    // profile directory is removed only after every worker, and with it every session, is gone.
    // Because State owns the threads, an early return from create after workers started still
    // stops and joins them here.
    ~State() {
        for (auto& s : slots) s->requests.send(ShutdownRequest{});
        for (auto& s : slots) {
            if (s->thread.joinable()) s->thread.join();
        }
        slots.clear();
        if (profile_dir) {
            std::error_code ec;
            std::filesystem::remove_all(*profile_dir, ec);
        }
    }
};

// Maps each provider to its text name. The trailing return covers values outside the enum.
std::string_view ort_provider_name(OrtProvider provider) noexcept {
    switch (provider) {
        case OrtProvider::Cpu: return "cpu";
        case OrtProvider::CoreMlCpu: return "coreml-cpu";
        case OrtProvider::CoreMlGpu: return "coreml-gpu";
        case OrtProvider::CoreMlAne: return "coreml-ane";
        case OrtProvider::Cuda: return "cuda";
    }
    return "cpu";
}

// Accepts only the exact names from ort_provider_name, so "CPU" or " cpu" is rejected. A bare
// "coreml" gets its own message.
Result<OrtProvider> parse_ort_provider(std::string_view text) {
    for (auto p : {OrtProvider::Cpu, OrtProvider::CoreMlCpu, OrtProvider::CoreMlGpu, OrtProvider::CoreMlAne, OrtProvider::Cuda}) {
        if (text == ort_provider_name(p)) return p;
    }
    if (text == "coreml") {
        return std::unexpected(ErrorReport(
            "'coreml' is no longer accepted \u2014 pick one of coreml-cpu (Apple's CPU kernels), coreml-gpu (Metal GPU), "
            "or coreml-ane (Neural Engine) to pin the compute unit. The previous behaviour let CoreML's scheduler decide "
            "per-subgraph, which made profiler measurements unreproducible."));
    }
    return std::unexpected(ErrorReport("Unknown ORT execution provider '" + std::string(text) +
                                       "'. Supported: cpu, coreml-cpu, coreml-gpu, coreml-ane, cuda."));
}

// Reads an unsigned variable up to UINT64_MAX, with Unicode white space trimmed. Callers fall back
// with value_or when it gives none.
std::optional<std::uint64_t> ort_env_usize(const char* name) {
    return env_unsigned(name, UINT64_MAX, EnvTrim::UnicodeWhiteSpace);
}

// Index 0 is the batch dimension: a value below 2, including a dynamic -1 or 0, becomes 1, and
// larger values stay. Every other dimension must be at least 1. So [-1, 3, 224, 224] gives [1, 3,
// 224, 224], [1, 3, -1, 224] is an error, and an empty list gives an empty shape.
Result<std::vector<std::uint64_t>> ort_concrete_shape(std::span<const std::int64_t> dims, std::string_view kind,
                                                      std::string_view name) {
    std::vector<std::uint64_t> out;
    out.reserve(dims.size());
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i == 0) {
            out.push_back(dims[0] < 2 ? 1 : static_cast<std::uint64_t>(dims[0]));
        } else if (dims[i] < 1) {
            return std::unexpected(ErrorReport(
                std::string(kind) + " tensor '" + std::string(name) + "' has dynamic dimension at index " +
                std::to_string(i) + " (shape=" + shape_text(dims) +
                "). Only the batch dimension (index 0) may be dynamic; non-batch dims must be frozen at export time."));
        } else {
            out.push_back(static_cast<std::uint64_t>(dims[i]));
        }
    }
    return out;
}

// Splits about five sixths of the CPUs among the slots, with at least one thread each. 12 CPUs and
// 2 slots give 10 / 2 = 5, and zero slots count as one.
std::uint64_t ort_default_intra_threads(std::uint64_t cpus, std::uint64_t slots) noexcept {
    if (slots == 0) slots = 1;
    return std::max<std::uint64_t>(1, (cpus - cpus / 6) / slots);
}

// Counts the CPUs in this thread's affinity mask. It falls back to the online processor count,
// then to 1.
std::uint64_t available_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::uint64_t>(n);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

namespace {

/// Reads one tensor description (element type and dimensions) of a session input or output.
Result<std::pair<ort::ElementType, std::vector<std::int64_t>>> describe(const ort::Api& api, ort::TypeInfo* type_raw,
                                                                       const char* not_tensor) {
    // Takes ownership of type_raw, so the type info is released on every return path.
    Handle<ort::TypeInfo> type(type_raw, api.ReleaseTypeInfo);
    ort::OnnxType kind = ort::kTypeUnknown;
    const ort::TensorTypeAndShapeInfo* info = nullptr;
    if (take_status(api, api.GetOnnxTypeFromTypeInfo(type.get(), &kind)) || kind != ort::kTypeTensor ||
        take_status(api, api.CastTypeInfoToTensorInfo(type.get(), &info)) || info == nullptr) {
        return std::unexpected(ErrorReport(not_tensor));
    }
    ort::ElementType elem = ort::kElemUndefined;
    std::size_t rank = 0;
    if (auto e = take_status(api, api.GetTensorElementType(info, &elem))) return std::unexpected(ErrorReport(*e));
    if (auto e = take_status(api, api.GetDimensionsCount(info, &rank))) return std::unexpected(ErrorReport(*e));
    std::vector<std::int64_t> dims(rank);
    if (auto e = take_status(api, api.GetDimensions(info, dims.data(), rank))) return std::unexpected(ErrorReport(*e));
    return std::pair{elem, std::move(dims)};
}

/// A string that ONNX Runtime allocated with `alloc`, copied and freed.
std::optional<std::string> take_string(const ort::Api& api, ort::Allocator* alloc, char* s) {
    // A null string yields none without calling free. Otherwise the text is copied before the
    // runtime's copy is freed.
    if (s == nullptr) return std::nullopt;
    std::string out = s;
    take_status(api, api.AllocatorFree(alloc, s));
    return out;
}

// Best effort: a failed runtime call leaves the remaining fields of info as they are, without
// reporting an error.
void read_model_metadata(const ort::Api& api, ort::Session* session, BackendInfo& info) {
    ort::ModelMetadata* raw = nullptr;
    if (take_status(api, api.SessionGetModelMetadata(session, &raw))) return;
    Handle<ort::ModelMetadata> meta(raw, api.ReleaseModelMetadata);
    ort::Allocator* alloc = nullptr;
    if (take_status(api, api.GetAllocatorWithDefaultOptions(&alloc))) return;
    auto lookup = [&](const char* key) -> std::optional<std::string> {
        char* value = nullptr;
        if (take_status(api, api.ModelMetadataLookupCustomMetadataMap(meta.get(), alloc, key, &value))) return std::nullopt;
        auto text = take_string(api, alloc, value);
        // An empty value counts as absent, so an empty "velmora" entry falls through to
        // "velmora.json".
        if (text && text->empty()) return std::nullopt;
        return text;
    };
    info.metadata = lookup("velmora");
    if (!info.metadata) info.metadata = lookup("velmora.json");
    if (auto labels = lookup("labels")) {
        // Parsed with exceptions off. Labels are taken only from an array whose every element is a
        // string; anything else adds none.
        auto json = nlohmann::json::parse(*labels, nullptr, false);
        if (!json.is_discarded() && json.is_array() &&
            std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); })) {
            for (const auto& v : json) info.labels.push_back(v.template get<std::string>());
        }
    }
    char* graph = nullptr;
    if (!take_status(api, api.ModelMetadataGetGraphName(meta.get(), alloc, &graph))) {
        auto name = take_string(api, alloc, graph);
        if (name && !name->empty()) info.name = std::move(name);
    }
    if (!info.labels.empty()) {
        VELMORA_INFO(kLogTarget, "Loaded class labels").field("count", std::uint64_t{info.labels.size()});
    }
    if (info.metadata) {
        VELMORA_INFO(kLogTarget, "Loaded velmora decoder configuration from ONNX metadata");
    }
}

/// A private directory (mode 0700, unpredictable name) for ONNX Runtime's profile files.
Result<std::filesystem::path> make_profile_dir() {
    // mkdtemp replaces the six X characters with a unique suffix and creates the directory itself.
    // An empty TMPDIR counts as unset.
    const auto tmp = env_text("TMPDIR");
    std::string templ = (std::filesystem::path(tmp && !tmp->empty() ? *tmp : "/tmp") / "velmora-profiler-ort-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        return std::unexpected(ErrorReport(std::strerror(errno)).context("Failed to create the ORT profile directory " + templ));
    }
    return std::filesystem::path(templ);
}

}  // namespace

// Runs in this order: library discovery, provider parsing, the slot and thread budget, the profile
// directory, runtime loading, and one session used to read the model's inputs and outputs. Then
// come the per-slot host tensors and one worker thread per slot. Slot 0's worker takes over that
// first session, and the others build their own on their thread. A slot whose build fails answers
// every request with an error rather than failing create.
Result<std::unique_ptr<OrtBackend>> OrtBackend::create(const std::filesystem::path& model_path, std::string_view provider_text,
                                                       std::uint64_t requested_slots, bool profile) {
    preload_venv_cuda_libraries();
    const auto dylib = env_text("ORT_DYLIB_PATH");
    // When ORT_DYLIB_PATH names a library, the search is skipped. Otherwise a failed search ends
    // creation, and the found result is not read here.
    if (!dylib || dylib->empty()) {
        if (auto found = find_onnxruntime_library(); !found) return std::unexpected(std::move(found).error());
    }
    auto parsed = parse_ort_provider(provider_text);
    if (!parsed) return std::unexpected(std::move(parsed).error());

    auto state = std::make_unique<State>();
    const std::uint64_t cpus = available_cpus();
    if (*parsed == OrtProvider::Cuda) {
        state->provider = OrtProvider::Cuda;
        // A request of 0 means one slot. CUDA caps requests at 4 and leaves intra-op threads to
        // the runtime unless VELMORA_ORT_INTRA_THREADS is set.
        state->num_slots = requested_slots == 0 ? 1 : std::min<std::uint64_t>(requested_slots, 4);
        state->intra_threads = ort_env_usize("VELMORA_ORT_INTRA_THREADS").value_or(0);
    } else {
        state->num_slots = requested_slots == 0 ? 1 : std::min<std::uint64_t>(requested_slots, 8);
        // Providers other than CPU and CUDA run on the CPU provider, since state->provider keeps
        // its Cpu default.
        if (*parsed != OrtProvider::Cpu) {
            VELMORA_INFO(kLogTarget, "Requested ORT provider has no meaning on this host; running the CPU EP")
                .field("requested", ort_provider_name(*parsed))
                .field("effective", std::string_view("cpu"));
        }
        // For example, 12 CPUs and 3 slots give (12 - 2) / 3 = 3 intra-op threads per session.
        state->intra_threads =
            ort_env_usize("VELMORA_ORT_INTRA_THREADS").value_or(ort_default_intra_threads(cpus, state->num_slots));
    }
    // Inter-op threads stay at the runtime's default unless the variable is set.
    state->inter_threads = ort_env_usize("VELMORA_ORT_INTER_THREADS").value_or(0);
    VELMORA_INFO(kLogTarget, "ORT session thread budget")
        .field("slots", std::uint64_t{state->num_slots})
        .field("intra_threads", state->intra_threads)
        .field("inter_threads", state->inter_threads)
        .field("provider", std::string_view(state->provider == OrtProvider::Cuda ? "cuda" : "cpu"));

    std::optional<std::filesystem::path> prefix;
    if (profile) {
        auto dir = make_profile_dir();
        if (!dir) return std::unexpected(std::move(dir).error());
        state->profile_dir = *dir;
        // Profiling output is written with this prefix inside the private directory, so it is
        // removed along with that directory.
        prefix = *dir / "velmora-profiler-ort";
    }

    auto runtime = ort_runtime();
    if (!runtime) {
        auto failure = std::move(runtime).error();
        // A shared-library failure is rebuilt so that its first chain entry carries the panic
        // prefix. With a chain [a, b, c, d], the new report starts from d, adds c and then b as
        // context, then the prefixed a. With a single entry, it is just the prefix plus that
        // entry. Other failures pass through unchanged.
        if (failure.dylib_failure) {
            // The stop message leads; the loader's own text stays as its cause.
            const auto& chain = failure.error.chain();
            ErrorReport stop(chain.back());
            for (std::size_t i = chain.size() - 1; i-- > 1;) stop.context(chain[i]);
            if (chain.size() > 1) {
                stop.context(kInitPanicPrefix + chain.front());
            } else {
                stop = ErrorReport(kInitPanicPrefix + chain.front());
            }
            return std::unexpected(std::move(stop));
        }
        return std::unexpected(std::move(failure.error));
    }
    state->runtime = *runtime;
    const ort::Api& api = state->runtime->api();

    // The profile flag takes effect only on this first session, which becomes slot 0's. Worker
    // sessions clear it.
    SessionSettings settings{model_path, prefix, profile, state->provider, state->intra_threads, state->inter_threads};
    auto session = build_ort_session(*state->runtime, settings);
    if (!session) return std::unexpected(std::move(session).error());

    ort::Allocator* alloc = nullptr;
    if (auto e = take_status(api, api.GetAllocatorWithDefaultOptions(&alloc))) return std::unexpected(ErrorReport(*e));
    auto descriptors = std::make_shared<Descriptors>();
    // The tensors are indexed [slot][input or output], with one flat byte tensor per model tensor
    // per slot.
    state->slot_inputs.resize(state->num_slots);
    state->slot_outputs.resize(state->num_slots);

    // Pass 0 reads the inputs and pass 1 the outputs, sharing the name, type, shape and allocation
    // steps.
    for (int pass = 0; pass < 2; ++pass) {
        const bool inputs = pass == 0;
        std::size_t count = 0;
        if (auto e = take_status(api, inputs ? api.SessionGetInputCount(session->get(), &count)
                                             : api.SessionGetOutputCount(session->get(), &count))) {
            return std::unexpected(ErrorReport(*e));
        }
        for (std::size_t i = 0; i < count; ++i) {
            char* raw_name = nullptr;
            if (auto e = take_status(api, inputs ? api.SessionGetInputName(session->get(), i, alloc, &raw_name)
                                                 : api.SessionGetOutputName(session->get(), i, alloc, &raw_name))) {
                return std::unexpected(ErrorReport(*e));
            }
            const std::string name = take_string(api, alloc, raw_name).value_or("");
            ort::TypeInfo* type = nullptr;
            if (auto e = take_status(api, inputs ? api.SessionGetInputTypeInfo(session->get(), i, &type)
                                                 : api.SessionGetOutputTypeInfo(session->get(), i, &type))) {
                return std::unexpected(ErrorReport(*e));
            }
            auto described = describe(api, type, inputs ? "Input is not a tensor type" : "Output is not a tensor type");
            if (!described) return std::unexpected(std::move(described).error());
            auto shape = ort_concrete_shape(described->second, inputs ? "Input" : "Output", name);
            if (!shape) return std::unexpected(std::move(shape).error());
            const ElementType dtype = element_type_of(described->first);
            std::uint64_t bytes = 0;
            // The byte size is the element count times the element size, rejected when the product
            // overflows 64 bits.
            if (__builtin_mul_overflow(shape_element_count(*shape), tensor::element_size(dtype), &bytes) ||
                shape_element_count(*shape) == UINT64_MAX) {
                return std::unexpected(ErrorReport("the shape " + shape_text(std::span(*shape)) + " of '" + name +
                                                   "' has more bytes than memory can hold")
                                           .context(inputs ? "Failed to allocate input tensor" : "Failed to allocate output tensor"));
            }
            for (std::size_t s = 0; s < state->num_slots; ++s) {
                // Each slot gets its own one-dimensional byte tensor of that size, so slots never
                // share buffers.
                auto t = ByteTensor::create({bytes});
                if (!t) {
                    return std::unexpected(ErrorReport(t.error().display())
                                               .context(inputs ? "Failed to allocate input tensor" : "Failed to allocate output tensor"));
                }
                (inputs ? state->slot_inputs : state->slot_outputs)[s].push_back(std::move(*t));
            }
            const std::string shape_str = shape_text(std::span(*shape));
            if (inputs) {
                VELMORA_INFO(kLogTarget, "Input tensor")
                    .field("input", std::string_view(name))
                    .field("shape", std::string_view(shape_str))
                    .field("dtype", tensor::element_type_name(dtype))
                    .field("bytes", bytes)
                    .field("slots", std::uint64_t{state->num_slots});
            } else {
                VELMORA_INFO(kLogTarget, "Output tensor")
                    .field("output", std::string_view(name))
                    .field("shape", std::string_view(shape_str))
                    .field("dtype", tensor::element_type_name(dtype))
                    .field("bytes", bytes)
                    .field("slots", std::uint64_t{state->num_slots});
            }
            if (inputs) {
                descriptors->input_names.push_back(name);
                descriptors->input_shapes.push_back(*shape);
                descriptors->input_dtypes.push_back(dtype);
            } else {
                descriptors->output_names.push_back(name);
                descriptors->output_dtypes.push_back(dtype);
                // Output shapes go to State rather than descriptors, because wait rewrites them
                // after runs.
                state->output_shapes.push_back(*shape);
            }
        }
    }
    // A model with no inputs or no outputs is rejected after both passes.
    if (descriptors->input_names.empty()) return std::unexpected(ErrorReport("Model has no inputs"));
    if (descriptors->output_names.empty()) return std::unexpected(ErrorReport("Model has no outputs"));

    state->info.metadata_source = MetadataSource::Onnx;
    read_model_metadata(api, session->get(), state->info);
    // The middle phase is named "run" for CUDA and "compute" for the CPU provider.
    state->phase_names = {"bind", state->provider == OrtProvider::Cuda ? "run" : "compute", "extract"};
    state->descriptors = descriptors;
    state->run_records.resize(state->num_slots);

    const OrtRuntime* rt = state->runtime;
    for (std::size_t s = 0; s < state->num_slots; ++s) {
        auto channel = std::make_unique<SlotChannel>();
        // The raw pointer given to the thread stays valid. The channel lives on the heap, only its
        // owning pointer moves into State, and State joins the thread before destroying it.
        SlotChannel* ch = channel.get();
        std::optional<Handle<ort::Session>> own_session;
        // Only slot 0 receives the session already built; own_session stays empty for every other
        // slot.
        if (s == 0) own_session.emplace(std::move(*session));
        try {
            // The lambda captures settings by value and descriptors by shared pointer, so each
            // thread holds what it needs independently of this stack frame.
            ch->thread = std::thread([rt, s, ch, descriptors, settings, own = std::move(own_session)]() mutable {
                set_current_thread_name("ort-slot-" + std::to_string(s));
                Worker worker(*rt, s, descriptors);
                if (own) {
                    worker.serve(std::move(*own), ch->requests, ch->replies);
                    return;
                }
                // Worker sessions never profile, so only slot 0's session writes profile files.
                SessionSettings slot_settings = settings;
                slot_settings.profiling = false;
                slot_settings.profile_prefix.reset();
                auto built = build_ort_session(*rt, slot_settings);
                if (!built) {
                    const std::string error = built.error().format_chain();
                    VELMORA_ERROR(kLogTarget, "ORT slot session build failed")
                        .field("error", std::string_view(error))
                        .field("slot", std::uint64_t{s});
                    Worker::serve_unavailable(s, error, ch->requests, ch->replies);
                    return;
                }
                worker.serve(std::move(*built), ch->requests, ch->replies);
            });
        } catch (const std::system_error& e) {
            // A thread creation failure returns an error. Threads already started are stopped by
            // State's destructor when state goes out of scope.
            return std::unexpected(ErrorReport(e.what()).context("Failed to spawn ORT worker thread"));
        }
        state->slots.push_back(std::move(channel));
    }
    VELMORA_INFO(kLogTarget, "ORT engine loaded")
        .field("model", std::string_view(model_path.native()))
        .field("inputs", std::uint64_t{descriptors->input_names.size()})
        .field("outputs", std::uint64_t{descriptors->output_names.size()})
        .field("slots", std::uint64_t{state->num_slots});
    return std::unique_ptr<OrtBackend>(new OrtBackend(std::move(state)));
}

OrtBackend::OrtBackend(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
OrtBackend::~OrtBackend() = default;

// One synchronous run on slot 0: submit, then wait.
Result<PhaseDurations> OrtBackend::invoke() {
    if (auto ok = submit(0); !ok) return std::unexpected(std::move(ok).error());
    return wait(0);
}

std::span<const std::string> OrtBackend::phase_names() const { return state_->phase_names; }
std::size_t OrtBackend::num_inputs() const { return state_->descriptors->input_names.size(); }
std::size_t OrtBackend::num_outputs() const { return state_->descriptors->output_names.size(); }

// The accessors without a slot address slot 0's tensors.
ByteTensor& OrtBackend::input(std::size_t index) { return slot_input(0, index); }
ByteTensor& OrtBackend::output(std::size_t index) { return slot_output(0, index); }

std::span<const std::uint64_t> OrtBackend::input_shape(std::size_t index) const {
    const auto& shapes = state_->descriptors->input_shapes;
    if (index >= shapes.size()) index_out_of_range("ORT input_shape", index, shapes.size());
    return shapes[index];
}
ElementType OrtBackend::input_dtype(std::size_t index) const {
    const auto& t = state_->descriptors->input_dtypes;
    if (index >= t.size()) index_out_of_range("ORT input_dtype", index, t.size());
    return t[index];
}
// Bounds-checked like the other accessors, but always none, as for outputs.
std::optional<Quantization> OrtBackend::input_quantization(std::size_t index) const {
    if (index >= num_inputs()) index_out_of_range("ORT input_quantization", index, num_inputs());
    return std::nullopt;
}
// Reflects the shapes copied by the latest successful wait on any slot, or the model's shapes
// before any run.
std::span<const std::uint64_t> OrtBackend::output_shape(std::size_t index) const {
    const auto& shapes = state_->output_shapes;
    if (index >= shapes.size()) index_out_of_range("ORT output_shape", index, shapes.size());
    return shapes[index];
}
ElementType OrtBackend::output_dtype(std::size_t index) const {
    const auto& t = state_->descriptors->output_dtypes;
    if (index >= t.size()) index_out_of_range("ORT output_dtype", index, t.size());
    return t[index];
}
std::optional<Quantization> OrtBackend::output_quantization(std::size_t index) const {
    if (index >= num_outputs()) index_out_of_range("ORT output_quantization", index, num_outputs());
    return std::nullopt;
}
const BackendInfo& OrtBackend::info() const { return state_->info; }
// The CUDA pixel-buffer input ring is not built on this host: no zero-copy input.
bool OrtBackend::input_zero_copy() const { return false; }
Result<std::optional<TensorDyn>> OrtBackend::zero_copy_input(image::ImageProcessor& processor, std::uint32_t width,
                                                             std::uint32_t height) {
    return zero_copy_input_for_slot(0, processor, width, height);
}
// Always succeeds with an empty optional; no slot has a zero-copy input.
Result<std::optional<TensorDyn>> OrtBackend::zero_copy_input_for_slot(std::size_t, image::ImageProcessor&, std::uint32_t,
                                                                      std::uint32_t) {
    return std::optional<TensorDyn>{};
}

// Sends the request over slot 0's channel and blocks for its reply. A failure or an error reply
// returns none and leaves profiling_ended false, so a later call can try again.
std::optional<std::string> OrtBackend::end_profiling() {
    if (state_->slots.empty() || state_->profiling_ended) return std::nullopt;
    SlotChannel& ch = *state_->slots[0];
    if (!ch.requests.send(EndProfilingRequest{})) return std::nullopt;
    auto reply = ch.replies.receive();
    if (!reply || reply->error) return std::nullopt;
    state_->profiling_ended = true;
    return reply->profile_path;
}

// These depths match the slot caps applied in create.
std::size_t OrtBackend::max_inference_depth() const { return state_->provider == OrtProvider::Cuda ? 4 : 8; }
std::size_t OrtBackend::preferred_buffer_sets() const { return state_->num_slots; }
std::size_t OrtBackend::num_slots() const { return state_->num_slots; }
// CUDA timings are labelled opaque, CPU timings host-isolated.
std::string_view OrtBackend::timing_basis() const {
    return state_->provider == OrtProvider::Cuda ? "opaque" : "host-isolated";
}
std::string_view OrtBackend::trace_track() const { return "ort"; }

// An out-of-range slot or index aborts the process instead of returning an error.
ByteTensor& OrtBackend::slot_input(std::size_t slot, std::size_t index) {
    if (slot >= state_->num_slots) index_out_of_range("ORT slot", slot, state_->num_slots);
    auto& list = state_->slot_inputs[slot];
    if (index >= list.size()) index_out_of_range("ORT input", index, list.size());
    return list[index];
}
ByteTensor& OrtBackend::slot_output(std::size_t slot, std::size_t index) {
    if (slot >= state_->num_slots) index_out_of_range("ORT slot", slot, state_->num_slots);
    auto& list = state_->slot_outputs[slot];
    if (index >= list.size()) index_out_of_range("ORT output", index, list.size());
    return list[index];
}

// The worker maps the slot's tensors during the run, so they stay in use until wait(slot) takes
// the reply. Each submit gets exactly one reply, which the matching wait must take.
Result<void> OrtBackend::submit(std::size_t slot) {
    if (slot >= state_->num_slots) {
        return std::unexpected(ErrorReport("ORT submit: slot " + std::to_string(slot) + " out of range (slots=" +
                                           std::to_string(state_->num_slots) + ")"));
    }
    if (!state_->slots[slot]->requests.send(RunRequest{&state_->slot_inputs[slot], &state_->slot_outputs[slot]})) {
        return std::unexpected(ErrorReport("ORT submit: slot " + std::to_string(slot) + " worker channel closed"));
    }
    return {};
}

// Blocks for the slot's next reply, spinning first. The run record is stored even for a failed
// run, where it is empty, so take_phase_starts then gives none.
Result<PhaseDurations> OrtBackend::wait(std::size_t slot) {
    if (slot >= state_->num_slots) {
        return std::unexpected(ErrorReport("ORT wait: slot " + std::to_string(slot) + " out of range (slots=" +
                                           std::to_string(state_->num_slots) + ")"));
    }
    auto reply = state_->slots[slot]->replies.receive(kReplySpin);
    if (!reply) return std::unexpected(ErrorReport("ORT wait: slot " + std::to_string(slot) + " worker channel closed"));
    state_->run_records[slot] = reply->record;
    if (reply->error) return std::unexpected(std::move(*reply->error));
    // Copies only as many shapes as both lists have, turning any negative dimension into 0.
    if (reply->output_shapes != nullptr) {
        const auto& shapes = *reply->output_shapes;
        for (std::size_t i = 0; i < shapes.size() && i < state_->output_shapes.size(); ++i) {
            auto& dst = state_->output_shapes[i];
            dst.resize(shapes[i].size());
            for (std::size_t k = 0; k < shapes[i].size(); ++k) {
                dst[k] = shapes[i][k] < 0 ? 0 : static_cast<std::uint64_t>(shapes[i][k]);
            }
        }
    }
    return reply->durations;
}

// Hands out the slot's stored record once. The next call gives none until another wait stores a
// new one.
std::optional<PhaseStarts> OrtBackend::take_phase_starts(std::size_t slot) {
    if (slot >= state_->num_slots) return std::nullopt;
    auto record = std::exchange(state_->run_records[slot], std::nullopt);
    if (!record) return std::nullopt;
    return PhaseStarts{record->taken_at, record->run_started_at, record->extract_started_at};
}

OrtProvider OrtBackend::provider() const noexcept { return state_->provider; }
std::uint64_t OrtBackend::intra_threads() const noexcept { return state_->intra_threads; }
std::uint64_t OrtBackend::inter_threads() const noexcept { return state_->inter_threads; }

}  // namespace velmora::vision_pipeline::inference

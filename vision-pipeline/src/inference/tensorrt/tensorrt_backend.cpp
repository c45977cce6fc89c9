/*
 * Loads a TensorRT engine through a dynamically loaded shim and runs it on CUDA device 0 across
 * one to four slots, each with its own execution context, stream, device bindings, host staging
 * tensors and a pair of timing events. create() gets the engine bytes (a .trt/.engine file, an
 * ONNX model built once and cached beside it, or any other file with the expected four-byte
 * header), deserializes them, discovers the IO tensors, picks an output mode and then builds the
 * slots; all of it lives in State, whose destructor releases the shim objects. Inference runs
 * either synchronously on slot 0 through invoke(), or per slot through submit() followed by
 * wait(), using host staging copies by default. Two optional paths avoid copies: a ring of
 * CUDA-mappable planar images feeds the input (bind_cuda_input before submit), and a pool of
 * mapped pinned host buffers takes the outputs (bind_output before submit, export_output_views to
 * read them).
 */
#include "velmora/vision-pipeline/inference/tensorrt_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"
#include "velmora/image/processor.hpp"
#include "velmora/tensor/cuda.hpp"
#include "velmora/vision-pipeline/inference/stage_depths.hpp"
#include "velmora/vision-pipeline/inference/support.hpp"
#include "velmora/vision-pipeline/inference/trt_shim.hpp"
#include "velmora/vision-pipeline/inference/zip_metadata.hpp"

namespace velmora::vision_pipeline::inference {

namespace {

constexpr const char* kLogTarget = "velmora_vision_pipeline::inference::tensorrt";
// Workspace limit handed to the ONNX engine build: 4294967296 bytes, which is 4 GiB.
constexpr std::uint64_t kBuildWorkspaceBytes = 4294967296;
using Clock = std::chrono::steady_clock;

// Formats dims for logs and errors, e.g. {1, 3, 640, 640} becomes "[1, 3, 640, 640]" and an empty
// span becomes "[]".
std::string dims_text(std::span<const std::uint64_t> dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

std::chrono::nanoseconds since(Clock::time_point t) {
    // Elapsed host time since t, clamped so the result is never negative.
    return std::max(Clock::now() - t, Clock::duration::zero());
}

/// Device milliseconds as a duration: whole microseconds, truncated; negative or NaN give zero.
std::chrono::nanoseconds device_ms(float ms) {
    // Example: 1.2345 ms becomes 1234.5 µs, which truncates to 1234 µs. The negated comparison
    // also catches NaN, because every comparison with NaN is false.
    const double us = static_cast<double>(ms) * 1000.0;
    if (!(us > 0)) return std::chrono::nanoseconds::zero();
    return std::chrono::microseconds(static_cast<std::uint64_t>(us));
}

/// Page-locked host memory of the shim, shared by the output pool and the views exported from it;
/// holds the library so that the release runs while it is still loaded.
struct PinnedHostBuffer {
    void* host = nullptr;
    void (*free_host)(void*) = nullptr;
    // Keeps the shim library loaded until the last owner of this buffer is gone, so that free_host
    // still points into mapped code.
    std::shared_ptr<void> library;
    PinnedHostBuffer(void* h, void (*f)(void*), std::shared_ptr<void> lib) : host(h), free_host(f), library(std::move(lib)) {}
    PinnedHostBuffer(const PinnedHostBuffer&) = delete;
    PinnedHostBuffer& operator=(const PinnedHostBuffer&) = delete;
    // Runs when the last shared_ptr goes away, which can be a TensorDyn view exported to the
    // caller long after the backend has been destroyed.
    ~PinnedHostBuffer() { free_host(host); }
};

struct TrtBinding {
    std::uint64_t device = 0;  // 0: memory of the pinned output pool, not owned here
    std::uint64_t byte_size = 0;
};

struct PendingCudaInput {
    // Device address of the mapped image. It is bound directly as the engine input, so mapping
    // must stay alive until the inference that reads it has been synchronized.
    std::uint64_t device_ptr = 0;
    tensor::CudaMapping mapping;
};

struct TrtSlotRecord {
    // Holds the input mapping from submit until wait, so the GPU never reads an unmapped buffer.
    std::optional<PendingCudaInput> cuda_input;
    std::chrono::nanoseconds h2d{};
    // Host time taken just before enqueue. wait() falls back to it when the event timing query
    // fails.
    Clock::time_point submitted_at;
};

/// One image of the zero-copy input ring; empty once handed out.
struct RingEntry {
    std::optional<TensorDyn> image;
};

/// Moves the value out of `o`, leaving it empty (CUDA mappings move but do not assign).
template <class T>
std::optional<T> take(std::optional<T>& o) {
    if (!o) return std::nullopt;
    // Move-constructs and then resets, rather than assigning, because the comment above notes that
    // CUDA mappings are not assignable.
    std::optional<T> out(std::move(*o));
    o.reset();
    return out;
}

Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path, std::string_view what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A failed ifstream need not set errno, so zero is replaced by ENOENT to make the report
        // name a concrete cause.
        const std::error_code ec(errno != 0 ? errno : ENOENT, std::generic_category());
        return std::unexpected(ErrorReport::from_io(ec).context(std::string(what) + path.string()));
    }
    // Reads the whole stream as raw bytes. The binary mode stops any newline translation.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool exists_stat(const std::filesystem::path& path) {
    struct stat st{};
    // Existence check through stat(). Any failure, including a permission error, counts as
    // "absent".
    return ::stat(path.c_str(), &st) == 0;
}

/// The label lines of a side file: split at "\n", a trailing "\r" dropped, empty lines kept.
std::vector<std::string> side_label_lines(std::string_view text) {
    std::vector<std::string> out;
    // Example: "a\r\n\nb\n" yields {"a", "", "b"}. The loop ends once the text is used up, so a
    // final newline adds no empty entry.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

Result<std::optional<std::string>> read_side_text(const std::filesystem::path& path) {
    // A missing side file is not an error; it yields nullopt. A file that exists but cannot be
    // read, or that is not valid UTF-8, is an error.
    if (!exists_stat(path)) return std::nullopt;
    auto bytes = read_whole(path, "Failed to read ");
    if (!bytes) return std::unexpected(std::move(bytes).error());
    std::string text(bytes->begin(), bytes->end());
    if (!is_valid_utf8(text))
        return std::unexpected(ErrorReport("stream did not contain valid UTF-8").context("Failed to read " + path.string()));
    return text;
}

std::optional<std::string> model_stem(const std::filesystem::path& path) {
    const std::string file = path.filename().string();
    if (file.empty() || file == "." || file == "..") return std::nullopt;
    const auto dot = file.rfind('.');
    // Examples: "yolo.onnx" gives "yolo", "a.b.c" gives "a.b", and ".hidden" keeps the whole name
    // because its only dot is at position 0.
    std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
    if (!is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

}  // namespace

// Maps the shim's data type codes to element types. Any code not listed falls back to U8.
ElementType trt_element_type(std::int32_t code) noexcept {
    switch (code) {
        case 0: return ElementType::F32;
        case 1: return ElementType::F16;
        case 2: return ElementType::I8;
        case 3: return ElementType::I32;
        default: return ElementType::U8;
    }
}

Result<std::uint64_t> trt_tensor_byte_size(std::string_view name, std::span<const std::uint64_t> dims,
                                           ElementType dtype) {
    // Multiplies the dims, then the element size, e.g. [1, 3, 640, 640] F16 gives 1228800 × 2 =
    // 2457600 bytes. Once overflow is set, the || short-circuits and skips the rest of the
    // multiplications.
    std::uint64_t n = 1;
    bool overflow = false;
    for (const auto d : dims) overflow = overflow || __builtin_mul_overflow(n, d, &n);
    // A zero product, from an empty shape or a zero dim, is treated as one element, so every
    // tensor is given at least one element's worth of memory.
    if (n == 0) n = 1;
    overflow = overflow || __builtin_mul_overflow(n, std::uint64_t{tensor::element_size(dtype)}, &n);
    if (overflow)
        return std::unexpected(ErrorReport("TRT tensor '" + std::string(name) + "' shape " + dims_text(dims) + " overflows"));
    return n;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // Shared by all threads. Together with the process id it gives each call a distinct temporary
    // name.
    static std::atomic<std::uint64_t> counter{0};
    const std::filesystem::path tmp =
        path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    // O_EXCL refuses to reuse an existing file and O_NOFOLLOW refuses a symlink at the temporary
    // path. The destination itself is only ever touched by rename().
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(ErrorReport::from_io(std::error_code(errno, std::generic_category())));
    auto fail = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(ErrorReport::from_io(std::error_code(err, std::generic_category())));
    };
    // Loops until everything is written, because write() may store fewer bytes than asked. EINTR
    // is retried, and a zero return is reported as EIO so the loop cannot spin forever.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // Flushes the data to disk before the rename, so the destination name never refers to a file
    // with partial contents.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(ErrorReport::from_io(std::error_code(err, std::generic_category())));
    }
    // rename() replaces the destination in one step, so readers see either the old file or the
    // complete new one. On every failure path the temporary file is unlinked.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(ErrorReport::from_io(std::error_code(err, std::generic_category())));
    }
    return {};
}

struct TensorRtBackend::State {
    TrtShim shim;
    void* runtime = nullptr;
    void* engine = nullptr;
    // Always between 1 and 4 once create() has run. Every per-slot vector below is indexed by
    // slot, from 0 up to num_slots − 1.
    std::size_t num_slots = 1;
    // IO tensors in the order the engine reports them. input_indices and output_indices hold
    // positions in io, in that same order.
    std::vector<TrtIoTensor> io;
    std::vector<std::size_t> input_indices, output_indices;
    std::vector<void*> contexts, streams, start_events, end_events;
    // Indexed as bindings[slot][io position]. A device value of 0 marks an output living in the
    // pinned pool, which is not freed here.
    std::vector<std::vector<TrtBinding>> bindings;
    // Host staging tensors per slot, indexed as host_inputs[slot][input number] and
    // host_outputs[slot][output number]. They are allocated even when a zero-copy path is active.
    std::vector<std::vector<ByteTensor>> host_inputs, host_outputs;
    // Set by submit and taken by wait. An empty entry means the slot has no inference in flight.
    std::vector<std::optional<TrtSlotRecord>> slot_records;
    std::vector<std::vector<std::uint64_t>> input_shapes, output_shapes;
    std::vector<ElementType> input_dtypes, output_dtypes;
    std::vector<std::string> phase_names{"h2d", "infer", "d2h"};
    BackendInfo info;
    // Only filled when zero-copy outputs are active: 2 × num_slots sets, each with one mapped
    // pinned buffer per output.
    std::vector<std::vector<std::shared_ptr<PinnedHostBuffer>>> pinned_output_sets;
    // Device aliases of pinned_output_sets, with the same [set][output] shape. These are the
    // addresses bound to the contexts.
    std::vector<std::vector<std::uint64_t>> device_output_sets;
    // Present only once set_up_ring has succeeded. Its presence is what turns on the zero-copy
    // input path.
    std::optional<std::vector<RingEntry>> pbo_ring;
    // Written by bind_cuda_input and consumed by the next submit or invoke.
    std::optional<PendingCudaInput> pending_cuda_input;
    void* layer_profiler = nullptr;
    bool zero_copy_outputs = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { release_shim_objects(); }

    void release_shim_objects() noexcept {
        // Contexts are destroyed before the engine, and the engine before the runtime, because
        // each depends on the one after it.
        for (void* c : contexts) shim.trt_destroy_context(c);
        contexts.clear();
        if (engine != nullptr) shim.trt_destroy_engine(engine);
        if (runtime != nullptr) shim.trt_destroy_runtime(runtime);
        engine = runtime = nullptr;
        // Only device memory this backend allocated is freed. Pinned pool outputs have device == 0
        // and are released through their PinnedHostBuffer owners instead.
        for (const auto& slot : bindings)
            for (const auto& b : slot)
                if (b.device != 0) shim.trt_cuda_free(b.device);
        bindings.clear();
        for (void* s : streams) shim.trt_cuda_stream_destroy(s);
        for (void* e : start_events) shim.trt_cuda_event_destroy(e);
        for (void* e : end_events) shim.trt_cuda_event_destroy(e);
        streams.clear();
        start_events.clear();
        end_events.clear();
        if (layer_profiler != nullptr) shim.trt_destroy_profiler(layer_profiler);
        layer_profiler = nullptr;
    }

    ErrorReport shim_error(std::string what) const { return ErrorReport(what + ": " + shim.last_error()); }
    static ErrorReport code_error(std::string what, int code) { return ErrorReport(what + " with error " + std::to_string(code)); }

    Result<TrailerMetadata> engine_bytes(const std::filesystem::path& path);
    Result<TrailerMetadata> onnx_engine_bytes(const std::filesystem::path& path);
    Result<void> discover_io();
    void choose_output_mode();
    bool build_pinned_pool();
    Result<void> create_slot(std::size_t s);
    Result<void> create_events(std::size_t s);
    Result<void> fill_info(const std::filesystem::path& path, TrailerMetadata& trailer);

    Result<void> copy_h2d(std::size_t s);
    Result<void> copy_d2h(std::size_t s);
    Result<void> sync(std::size_t s) const {
        if (const int c = shim.trt_cuda_stream_sync(streams[s]); c != 0)
            return std::unexpected(code_error("cudaStreamSynchronize slot " + std::to_string(s) + " failed", c));
        return {};
    }
    Result<std::optional<TensorDyn>> set_up_ring(std::size_t slot, image::ImageProcessor& processor, std::uint32_t w,
                                                 std::uint32_t h);
};

Result<TrailerMetadata> TensorRtBackend::State::onnx_engine_bytes(const std::filesystem::path& path) {
    // The cache sits beside the model with its extension swapped, e.g. "models/yolo.onnx" becomes
    // "models/yolo.engine". An existing cache file is used as it is.
    std::filesystem::path cache = path;
    cache.replace_extension("engine");
    if (exists_stat(cache)) {
        VELMORA_INFO(kLogTarget, "Using cached TensorRT engine: {}", cache.string());
        auto bytes = read_whole(cache, "failed to read cached engine: ");
        if (!bytes) return std::unexpected(std::move(bytes).error());
        return read_zip_trailer_metadata(std::move(*bytes));
    }
    VELMORA_INFO(kLogTarget, "Building TensorRT engine from: {}", path.string());
    // Passes the build workspace limit and a flag whose meaning is set by build_engine_from_onnx.
    auto built = build_engine_from_onnx(shim, path, true, kBuildWorkspaceBytes);
    if (!built) return std::unexpected(std::move(built).error());
    // Failing to write the cache only logs a warning; the freshly built engine is still used.
    if (auto w = write_file_atomically(cache, *built); !w) {
        VELMORA_WARN(kLogTarget, "Failed to cache engine to {}: {}", cache.string(), w.error().display());
    } else {
        VELMORA_INFO(kLogTarget, "Cached engine ({:.1f} MB) → {}", static_cast<double>(built->size()) / 1048576.0,
                     cache.string());
    }
    // A freshly built engine carries no embedded metadata or labels, so fill_info falls back to
    // the side files for those.
    TrailerMetadata t;
    t.model = std::move(*built);
    return t;
}

Result<TrailerMetadata> TensorRtBackend::State::engine_bytes(const std::filesystem::path& path) {
    const auto ext = model_extension(path.string());
    // Files with the .trt or .engine extension are read as plans without checking their header.
    if (ext && (*ext == "trt" || *ext == "engine")) {
        VELMORA_INFO(kLogTarget, "Loading TensorRT engine: {}", path.string());
        auto bytes = read_whole(path, "failed to read engine file: ");
        if (!bytes) return std::unexpected(std::move(bytes).error());
        return read_zip_trailer_metadata(std::move(*bytes));
    }
    // ONNX input goes through the cache, or through a build followed by an attempt to cache the
    // result.
    if (ext && *ext == "onnx") return onnx_engine_bytes(path);
    auto bytes = read_whole(path, "failed to read model file: ");
    if (!bytes) return std::unexpected(std::move(bytes).error());
    // Any other extension, or no extension at all, is accepted only when the file starts with
    // these four bytes.
    if (bytes->size() < 4 || std::memcmp(bytes->data(), "ftrt", 4) != 0)
        return std::unexpected(ErrorReport("Unrecognized TensorRT model format: " + path.string()));
    return read_zip_trailer_metadata(std::move(*bytes));
}

Result<void> TensorRtBackend::State::discover_io() {
    // Must run after deserialization. It fills io and the index lists that the pool, the slots and
    // the accessors all rely on.
    const std::int32_t n = shim.trt_engine_num_io(engine);
    for (std::int32_t i = 0; i < n; ++i) {
        auto name = shim_text(shim.trt_engine_io_name(engine, i));
        if (!name) return std::unexpected(ErrorReport("TRT returned null name for IO tensor " + std::to_string(i)));
        TrtIoTensor t;
        t.name = *name;
        const std::int32_t nd = shim.trt_engine_tensor_ndims(engine, t.name.c_str());
        // A tensor reported with no dimensions keeps empty dims, so its byte size is a single
        // element.
        if (nd >= 1) {
            std::vector<std::int64_t> raw(static_cast<std::size_t>(nd));
            shim.trt_engine_tensor_shape(engine, t.name.c_str(), raw.data(), nd);
            // Negative dims, which are dynamic, are fixed to 1. Example: [-1, 3, 640, 640] is
            // sized as [1, 3, 640, 640].
            for (const auto d : raw) t.dims.push_back(d < 0 ? 1 : static_cast<std::uint64_t>(d));
        }
        t.dtype = trt_element_type(shim.trt_engine_tensor_dtype(engine, t.name.c_str()));
        auto bytes = trt_tensor_byte_size(t.name, t.dims, t.dtype);
        if (!bytes) return std::unexpected(std::move(bytes).error());
        t.byte_size = *bytes;
        // The shim reports an io mode of 1 for inputs; any other value is treated as an output.
        t.is_input = shim.trt_engine_tensor_io_mode(engine, t.name.c_str()) == 1;
        (t.is_input ? input_indices : output_indices).push_back(io.size());
        VELMORA_INFO(kLogTarget, "  {}: {} {} {} ({} bytes)", t.is_input ? "input" : "output", t.name, dims_text(t.dims),
                     tensor::element_type_display(t.dtype), t.byte_size);
        io.push_back(std::move(t));
    }
    // An engine with no outputs is accepted, but one with no inputs is rejected.
    if (input_indices.empty()) return std::unexpected(ErrorReport("TensorRT engine has no input tensors"));
    return {};
}

bool TensorRtBackend::State::build_pinned_pool() {
    // Allocates two sets per slot. The same count is what output_buffer_sets() reports.
    const std::size_t sets = 2 * num_slots;
    for (std::size_t set = 0; set < sets; ++set) {
        std::vector<std::shared_ptr<PinnedHostBuffer>> pinned;
        std::vector<std::uint64_t> device;
        for (const auto k : output_indices) {
            void* host = nullptr;
            // A host allocation failure ends the pool build. Buffers already made sit in local
            // vectors and are freed when those vectors go out of scope.
            if (const int c = shim.trt_cuda_host_alloc(&host, io[k].byte_size); c != 0 || host == nullptr) {
                VELMORA_INFO(kLogTarget, "TRT zero-copy outputs: cudaHostAlloc failed — using staging D2H").field("error", std::int64_t{c});
                return false;
            }
            // Each buffer takes a reference to the shim library so that its free function stays
            // callable for as long as the buffer lives.
            pinned.push_back(std::make_shared<PinnedHostBuffer>(host, shim.trt_cuda_free_host, shim.library));
            std::uint64_t dev = 0;
            // Gets the device-side address of the mapped host buffer. This is what the engine
            // writes its outputs to, with no separate D2H copy.
            if (const int c = shim.trt_cuda_host_get_device_pointer(&dev, host); c != 0 || dev == 0) {
                VELMORA_INFO(kLogTarget, "TRT zero-copy outputs: cudaHostGetDevicePointer failed — using staging D2H")
                    .field("error", std::int64_t{c});
                return false;
            }
            device.push_back(dev);
        }
        pinned_output_sets.push_back(std::move(pinned));
        device_output_sets.push_back(std::move(device));
    }
    return true;
}

void TensorRtBackend::State::choose_output_mode() {
    // The checks run in order, and any failure leaves zero_copy_outputs false, which means the
    // staging D2H path is used.
    if (std::getenv("VELMORA_DISABLE_TRT_ZEROCOPY_OUTPUT") != nullptr) {
        VELMORA_INFO(kLogTarget, "TRT zero-copy outputs disabled via VELMORA_DISABLE_TRT_ZEROCOPY_OUTPUT — using staging D2H");
        return;
    }
    if (!tensor::is_cuda_available()) {
        VELMORA_INFO(kLogTarget, "TRT zero-copy outputs: libcudart unavailable (is_cuda_available=false) — using staging D2H");
        return;
    }
    if (!shim.has_host_alloc()) {
        VELMORA_INFO(kLogTarget, "TRT zero-copy outputs: shim lacks cudaHostAlloc symbols (rebuild libtrt_shim.so) — using staging D2H");
        return;
    }
    if (!build_pinned_pool()) {
        // Discards any sets built before the failure, so the pool is either complete or empty.
        pinned_output_sets.clear();
        device_output_sets.clear();
        return;
    }
    zero_copy_outputs = true;
    VELMORA_INFO(kLogTarget, "TRT zero-copy outputs active: rebindable mapped-pinned host output pool (no D2H)")
        .field("slots", std::uint64_t{num_slots})
        .field("buffer_sets", std::uint64_t{2 * num_slots})
        .field("outputs", std::uint64_t{output_indices.size()});
}

// Must be called for s = 0, 1, … in order, after choose_output_mode. The vectors grow with
// emplace_back, and the code reads device_output_sets[s].
Result<void> TensorRtBackend::State::create_slot(std::size_t s) {
    const std::string slot = std::to_string(s);
    void* context = shim.trt_create_context(engine);
    if (context == nullptr) return std::unexpected(shim_error("TRT createExecutionContext failed for slot " + slot));
    contexts.push_back(context);
    void* stream = nullptr;
    if (const int c = shim.trt_cuda_stream_create(&stream); c != 0)
        return std::unexpected(code_error("cudaStreamCreate failed for slot " + slot, c));
    streams.push_back(stream);
    auto& slot_bindings = bindings.emplace_back();
    for (std::size_t k = 0; k < io.size(); ++k) {
        const auto& t = io[k];
        std::uint64_t address = 0;
        // Inputs always get owned device memory. Outputs get owned memory only in staging mode.
        if (t.is_input || !zero_copy_outputs) {
            if (const int c = shim.trt_cuda_malloc(&address, t.byte_size); c != 0)
                return std::unexpected(code_error("cudaMalloc(" + std::to_string(t.byte_size) + " bytes) for tensor '" +
                                                      t.name + "' slot " + slot + " failed",
                                                  c));
            slot_bindings.push_back({address, t.byte_size});
        } else {
            // j is the output's position within output_indices. In zero-copy mode each slot starts
            // bound to pool set s, and bind_output can later move it to another set.
            const auto j = static_cast<std::size_t>(std::find(output_indices.begin(), output_indices.end(), k) - output_indices.begin());
            address = device_output_sets[s][j];
            slot_bindings.push_back({0, t.byte_size});
        }
        // The shim returns 0 on failure. A failure leaves any memory allocated so far in bindings,
        // where release_shim_objects frees it.
        if (shim.trt_context_set_tensor_address(context, t.name.c_str(), address) == 0)
            return std::unexpected(ErrorReport("setTensorAddress failed for '" + t.name + "' slot " + slot + " (binding " +
                                               std::to_string(k) + ")"));
    }
    auto& ins = host_inputs.emplace_back();
    auto& outs = host_outputs.emplace_back();
    for (const auto k : input_indices) {
        // Host staging buffers are sized from the engine's byte sizes. Their count follows
        // input_indices and output_indices.
        auto t = ByteTensor::create({io[k].byte_size});
        if (!t) return std::unexpected(ErrorReport(std::string(t.error().display())));
        ins.push_back(std::move(*t));
    }
    for (const auto k : output_indices) {
        auto t = ByteTensor::create({io[k].byte_size});
        if (!t) return std::unexpected(ErrorReport(std::string(t.error().display())));
        outs.push_back(std::move(*t));
    }
    return {};
}

Result<void> TensorRtBackend::State::create_events(std::size_t s) {
    void* start = nullptr;
    if (const int c = shim.trt_cuda_event_create(&start); c != 0)
        return std::unexpected(code_error("cudaEventCreate (infer_start) failed for slot " + std::to_string(s), c));
    start_events.push_back(start);
    void* end = nullptr;
    if (const int c = shim.trt_cuda_event_create(&end); c != 0)
        return std::unexpected(code_error("cudaEventCreate (infer_end) failed for slot " + std::to_string(s), c));
    end_events.push_back(end);
    return {};
}

Result<void> TensorRtBackend::State::fill_info(const std::filesystem::path& path, TrailerMetadata& trailer) {
    // Side files are searched for in the model's directory, or in "." when the path has no parent.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // Metadata and labels embedded in the engine take priority. The side files velmora.json and
    // labels.txt are read only when the engine carries none.
    if (trailer.metadata_json) {
        info.metadata = std::move(trailer.metadata_json);
    } else {
        auto side = read_side_text(dir / "velmora.json");
        if (!side) return std::unexpected(std::move(side).error());
        info.metadata = std::move(*side);
    }
    if (!trailer.labels.empty()) {
        info.labels = std::move(trailer.labels);
    } else {
        auto side = read_side_text(dir / "labels.txt");
        if (!side) return std::unexpected(std::move(side).error());
        if (*side) info.labels = side_label_lines(**side);
    }
    info.name = model_stem(path);
    info.metadata_source = MetadataSource::TensorRtPlan;
    return {};
}

Result<std::unique_ptr<TensorRtBackend>> TensorRtBackend::create(const std::filesystem::path& model_path,
                                                                 std::uint64_t requested_slots) {
    auto st = std::make_unique<State>();
    // Clamps the slot count to the range 1–4, e.g. 0 becomes 1 and 8 becomes 4.
    st->num_slots = requested_slots == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(requested_slots, 4));
    auto shim = load_trt_shim();
    if (!shim) return std::unexpected(std::move(shim).error());
    st->shim = std::move(*shim);
    // The version is packed as decimal digits, e.g. 100300 is logged as 10.3.0.
    const std::uint32_t v = st->shim.trt_version();
    VELMORA_INFO(kLogTarget, "TensorRT {}.{}.{} via libtrt_shim.so (slots={})", v / 10000, (v / 100) % 100, v % 100,
                 st->num_slots);
    // Selects device 0 before anything else is created, so the runtime, contexts, streams and
    // allocations all belong to it.
    if (const int c = st->shim.trt_cuda_set_device(0); c != 0)
        return std::unexpected(ErrorReport("cudaSetDevice(0) failed with error " + std::to_string(c)));
    auto trailer = st->engine_bytes(model_path);
    if (!trailer) return std::unexpected(std::move(trailer).error());
    // The argument 2 is passed to the shim unchanged.
    if ((st->runtime = st->shim.trt_create_runtime(2)) == nullptr)
        return std::unexpected(st->shim_error("TRT createInferRuntime failed"));
    st->engine = st->shim.trt_deserialize_engine(st->runtime, trailer->model.data(), trailer->model.size());
    if (st->engine == nullptr) return std::unexpected(st->shim_error("TRT deserializeCudaEngine failed"));
    // Frees the serialized plan once the engine has been deserialized from it.
    trailer->model = {};
    if (auto r = st->discover_io(); !r) return std::unexpected(std::move(r).error());
    // Must run after discover_io and before create_slot, since slot bindings depend on both the
    // output list and the chosen mode.
    st->choose_output_mode();
    // Any failure from here on returns early. The State owned by st is then destroyed, and its
    // destructor releases everything created so far.
    for (std::size_t s = 0; s < st->num_slots; ++s)
        if (auto r = st->create_slot(s); !r) return std::unexpected(std::move(r).error());
    for (std::size_t s = 0; s < st->num_slots; ++s)
        if (auto r = st->create_events(s); !r) return std::unexpected(std::move(r).error());
    for (const auto k : st->input_indices) {
        st->input_shapes.push_back(st->io[k].dims);
        st->input_dtypes.push_back(st->io[k].dtype);
    }
    for (const auto k : st->output_indices) {
        st->output_shapes.push_back(st->io[k].dims);
        st->output_dtypes.push_back(st->io[k].dtype);
    }
    if (auto r = st->fill_info(model_path, *trailer); !r) return std::unexpected(std::move(r).error());
    // Leaves every slot idle; wait() rejects a slot until it has been submitted.
    st->slot_records.resize(st->num_slots);
    return std::unique_ptr<TensorRtBackend>(new TensorRtBackend(std::move(st)));
}

TensorRtBackend::TensorRtBackend(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
TensorRtBackend::~TensorRtBackend() = default;

// --- Execution ------------------------------------------------------------------------------------

Result<void> TensorRtBackend::State::copy_h2d(std::size_t s) {
    // Queues an asynchronous copy of each slot's staging input into its device binding on the slot
    // stream. The caller must synchronize that stream before the host buffers are reused.
    for (std::size_t i = 0; i < input_indices.size(); ++i) {
        const auto& b = bindings[s][input_indices[i]];
        auto map = host_inputs[s][i].map_mut();
        if (!map) return std::unexpected(ErrorReport("H2D: map input tensor slot " + std::to_string(s) + ": " +
                                                     std::string(map.error().display())));
        const auto bytes = map->as_slice();
        // A host tensor larger than its device buffer is rejected. A smaller one copies only its
        // own length.
        if (bytes.size() > b.byte_size)
            return std::unexpected(ErrorReport("H2D slot " + std::to_string(s) + ": input " + std::to_string(i) + " (" +
                                               std::to_string(bytes.size()) + " bytes) > device buffer (" +
                                               std::to_string(b.byte_size) + " bytes)"));
        if (const int c = shim.trt_cuda_memcpy_h2d(b.device, bytes.data(), bytes.size(), streams[s]); c != 0)
            return std::unexpected(code_error("cudaMemcpyAsync H2D slot " + std::to_string(s) + " binding " + std::to_string(i) + " failed", c));
    }
    return {};
}

Result<void> TensorRtBackend::State::copy_d2h(std::size_t s) {
    // Only called in staging mode, where every output binding owns device memory. The copy is
    // queued on the slot stream and the caller synchronizes it.
    for (std::size_t i = 0; i < output_indices.size(); ++i) {
        const auto& b = bindings[s][output_indices[i]];
        auto map = host_outputs[s][i].map_mut();
        if (!map) return std::unexpected(ErrorReport("D2H: map output tensor slot " + std::to_string(s) + ": " +
                                                     std::string(map.error().display())));
        auto bytes = map->as_mut_slice();
        // Copies the smaller of the host and device sizes, so neither buffer is overrun.
        const std::size_t n = std::min<std::uint64_t>(bytes.size(), b.byte_size);
        if (const int c = shim.trt_cuda_memcpy_d2h(bytes.data(), b.device, n, streams[s]); c != 0)
            return std::unexpected(code_error("cudaMemcpyAsync D2H slot " + std::to_string(s) + " binding " + std::to_string(i) + " failed", c));
    }
    return {};
}

Result<void> TensorRtBackend::submit(std::size_t slot) {
    auto& st = *state_;
    if (slot >= st.num_slots)
        return std::unexpected(ErrorReport("TRT submit: slot " + std::to_string(slot) + " out of range (slots=" +
                                           std::to_string(st.num_slots) + ")"));
    // The profiler is attached only to the slot 0 context, so it is reset only when slot 0 is
    // submitted.
    if (slot == 0 && st.layer_profiler != nullptr) st.shim.trt_profiler_reset(st.layer_profiler);
    // Consumes any image bound by bind_cuda_input. That image feeds this submit only; later
    // submits use staging unless another image is bound.
    TrtSlotRecord record{take(st.pending_cuda_input), {}, {}};
    if (record.cuda_input) {
        // Binds the mapped image's device address to every input. The ring is built only for
        // single-input engines.
        for (const auto k : st.input_indices)
            if (st.shim.trt_context_set_tensor_address(st.contexts[slot], st.io[k].name.c_str(), record.cuda_input->device_ptr) == 0)
                return std::unexpected(st.shim_error("TRT setTensorAddress (zero-copy) slot " + std::to_string(slot) +
                                                     " input " + std::to_string(k) + " failed"));
    } else {
        // The staging H2D copy is synchronized here, so the h2d time covers the whole copy and the
        // staging buffers can be refilled as soon as submit returns.
        const auto t0 = Clock::now();
        if (auto r = st.copy_h2d(slot); !r) return r;
        if (auto r = st.sync(slot); !r) return r;
        record.h2d = since(t0);
    }
    // The start and end events bracket only the enqueued inference. wait() turns the gap between
    // them into device time.
    if (const int c = st.shim.trt_cuda_event_record(st.start_events[slot], st.streams[slot]); c != 0)
        return std::unexpected(State::code_error("cudaEventRecord (infer_start) slot " + std::to_string(slot) + " failed", c));
    record.submitted_at = Clock::now();
    if (st.shim.trt_context_enqueue_v3(st.contexts[slot], st.streams[slot]) == 0)
        return std::unexpected(st.shim_error("TRT enqueueV3 slot " + std::to_string(slot) + " failed"));
    if (const int c = st.shim.trt_cuda_event_record(st.end_events[slot], st.streams[slot]); c != 0)
        return std::unexpected(State::code_error("cudaEventRecord (infer_end) slot " + std::to_string(slot) + " failed", c));
    // Resets and then emplaces instead of assigning, because the record may hold a mapping that
    // cannot be assigned. A record left from an earlier submit without a wait is dropped.
    st.slot_records[slot].reset();
    st.slot_records[slot].emplace(std::move(record));
    return {};
}

Result<PhaseDurations> TensorRtBackend::wait(std::size_t slot) {
    auto& st = *state_;
    if (slot >= st.num_slots)
        return std::unexpected(ErrorReport("TRT wait: slot " + std::to_string(slot) + " out of range (slots=" +
                                           std::to_string(st.num_slots) + ")"));
    // Takes the record, so waiting twice, or waiting without a submit, returns an error.
    auto record = take(st.slot_records[slot]);
    if (!record) return std::unexpected(ErrorReport("TRT wait: slot " + std::to_string(slot) + " was not submitted"));
    if (auto r = st.sync(slot); !r) return std::unexpected(std::move(r).error());
    float ms = 0;
    // Uses the device event time when the query succeeds. Otherwise it falls back to host time
    // since the enqueue.
    const auto infer = st.shim.trt_cuda_event_elapsed_ms(&ms, st.start_events[slot], st.end_events[slot]) == 0
                           ? device_ms(ms)
                           : since(record->submitted_at);
    // The stream has been synchronized, so the input mapping can now be released.
    record->cuda_input.reset();
    std::chrono::nanoseconds d2h{};
    // With zero-copy outputs the results already sit in the pinned set bound to this slot, so d2h
    // stays zero.
    if (!st.zero_copy_outputs) {
        const auto t0 = Clock::now();
        if (auto r = st.copy_d2h(slot); !r) return std::unexpected(std::move(r).error());
        if (auto r = st.sync(slot); !r) return std::unexpected(std::move(r).error());
        d2h = since(t0);
    }
    return PhaseDurations{record->h2d, infer, d2h};
}

// A synchronous pass on slot 0 using the slot 0 staging tensors, or an input bound by
// bind_cuda_input. Unlike wait(), infer is host time measured up to the stream sync.
Result<PhaseDurations> TensorRtBackend::invoke() {
    auto& st = *state_;
    if (st.layer_profiler != nullptr) st.shim.trt_profiler_reset(st.layer_profiler);
    auto input = take(st.pending_cuda_input);
    std::chrono::nanoseconds h2d{};
    if (input) {
        for (const auto k : st.input_indices)
            if (st.shim.trt_context_set_tensor_address(st.contexts[0], st.io[k].name.c_str(), input->device_ptr) == 0)
                return std::unexpected(st.shim_error("TRT setTensorAddress (zero-copy invoke) input " + std::to_string(k) + " failed"));
    } else {
        const auto t0 = Clock::now();
        if (auto r = st.copy_h2d(0); !r) return std::unexpected(std::move(r).error());
        if (auto r = st.sync(0); !r) return std::unexpected(std::move(r).error());
        h2d = since(t0);
    }
    const auto t1 = Clock::now();
    if (st.shim.trt_context_enqueue_v3(st.contexts[0], st.streams[0]) == 0)
        return std::unexpected(st.shim_error("TRT enqueueV3 failed"));
    if (auto r = st.sync(0); !r) return std::unexpected(std::move(r).error());
    const auto infer = since(t1);
    std::chrono::nanoseconds d2h{};
    if (!st.zero_copy_outputs) {
        const auto t2 = Clock::now();
        if (auto r = st.copy_d2h(0); !r) return std::unexpected(std::move(r).error());
        if (auto r = st.sync(0); !r) return std::unexpected(std::move(r).error());
        d2h = since(t2);
    }
    return PhaseDurations{h2d, infer, d2h};
}

// --- Zero-copy input ring -----------------------------------------------------------------------------

Result<std::optional<TensorDyn>> TensorRtBackend::State::set_up_ring(std::size_t slot, image::ImageProcessor& processor,
                                                                    std::uint32_t width, std::uint32_t height) {
    // Each check that fails returns nullopt with no ring, which tells the caller to keep using
    // staging H2D.
    if (input_indices.size() != 1) {
        VELMORA_DEBUG(kLogTarget, "TRT PBO→CUDA zero-copy requires a single-input engine; falling back to staging H2D")
            .field("inputs", std::uint64_t{input_indices.size()});
        return std::nullopt;
    }
    const char* env = std::getenv("VELMORA_TRT_CUDA_ZEROCOPY");
    // Enabled only by "1" or, in any letter case, "true".
    if (env == nullptr || !(std::string_view(env) == "1" || ascii_lower(env) == "true")) {
        VELMORA_DEBUG(kLogTarget,
                      "TRT PBO→CUDA zero-copy disabled (set VELMORA_TRT_CUDA_ZEROCOPY=1 to enable). Using staging H2D "
                      "(faster on iGPU/Jetson where H2D is ~free).");
        return std::nullopt;
    }
    if (!tensor::is_cuda_available()) {
        VELMORA_INFO(kLogTarget, "TRT PBO→CUDA zero-copy unavailable: libcudart not found (is_cuda_available=false). "
                                 "Falling back to staging H2D.");
        return std::nullopt;
    }
    // The ring holds planar images of exactly the model's input size; anything else would be read
    // past its mapping or in the wrong layout.
    const auto& dims = input_shapes[0];
    // Requires four dims with 3 channels, and compares the area dims[2] × dims[3] against width ×
    // height, e.g. [1, 3, 480, 640] against a 640×480 image.
    if (dims.size() != 4 || dims[1] != 3 || dims[2] * dims[3] != std::uint64_t{width} * height) {
        VELMORA_INFO(kLogTarget, "TRT PBO→CUDA zero-copy needs a 4-D NCHW 3-channel input of the image size. "
                                 "Falling back to staging H2D.")
            .field("shape", dims_text(dims))
            .field("width", std::uint64_t{width})
            .field("height", std::uint64_t{height});
        return std::nullopt;
    }
    const ElementType dtype = input_dtypes[0];
    const std::string dtype_name(tensor::element_type_name(dtype));
    {
        auto src = processor.create_image(width, height, PixelFormat::Rgba, ElementType::U8, std::nullopt,
                                          tensor::CpuAccess::ReadWrite);
        if (!src) {
            VELMORA_WARN(kLogTarget, "TRT PBO probe: src alloc failed").field("error", std::string(src.error().display()));
            return std::nullopt;
        }
        auto dst = processor.create_image(width, height, PixelFormat::PlanarRgb, dtype, std::nullopt,
                                          tensor::CpuAccess::ReadWrite);
        if (!dst) {
            VELMORA_WARN(kLogTarget, "TRT PBO probe: dst alloc failed")
                .field("error", std::string(dst.error().display()))
                .field("dtype", dtype_name);
            return std::nullopt;
        }
        if (auto c = processor.convert(*src, *dst, image::Rotation::None, image::Flip::None, image::Crop{}); !c) {
            VELMORA_WARN(kLogTarget, "TRT PBO probe: convert() failed").field("error", std::string(c.error().display()));
            return std::nullopt;
        }
        if (!dst->cuda_map()) {
            VELMORA_INFO(kLogTarget, "TRT PBO→CUDA zero-copy probe failed (cuda_map returned None). GL-CUDA interop "
                                     "unavailable. Falling back to staging H2D.")
                .field("width", std::uint64_t{width})
                .field("height", std::uint64_t{height})
                .field("dtype", dtype_name);
            return std::nullopt;
        }
    }
    // The pipeline asks for one image per destination set, which exceeds the slot count with
    // zero-copy outputs.
    const std::size_t depth = std::max({num_slots, std::size_t{2}, zero_copy_outputs ? 2 * num_slots : 0});
    std::vector<RingEntry> ring;
    for (std::size_t i = 0; i < depth; ++i) {
        auto img = processor.create_image(width, height, PixelFormat::PlanarRgb, dtype, std::nullopt,
                                          tensor::CpuAccess::ReadWrite);
        // Once the probe has passed, an allocation failure is an error rather than a fallback.
        if (!img)
            return std::unexpected(ErrorReport("TRT PBO ring: failed to allocate slot " + std::to_string(i) + " (" +
                                               std::to_string(width) + "x" + std::to_string(height) + " " + dtype_name +
                                               " PlanarRgb): " + std::string(img.error().display())));
        ring.push_back({std::move(*img)});
    }
    pbo_ring = std::move(ring);
    VELMORA_INFO(kLogTarget, "TRT PBO→CUDA preprocessing ring active (zero-copy, per-slot)")
        .field("dtype", dtype_name)
        .field("depth", std::uint64_t{depth})
        .field("width", std::uint64_t{width})
        .field("height", std::uint64_t{height});
    (void)slot;
    // Returns nullopt even when it succeeds. Callers tell the outcome apart by whether pbo_ring is
    // now set.
    return std::nullopt;
}

Result<std::optional<TensorDyn>> TensorRtBackend::zero_copy_input_for_slot(std::size_t slot,
                                                                           image::ImageProcessor& processor,
                                                                           std::uint32_t width, std::uint32_t height) {
    auto& st = *state_;
    // The ring is built on the first call. When setup fails or falls back, its result is passed
    // straight through to the caller.
    if (!st.pbo_ring) {
        auto r = st.set_up_ring(slot, processor, width, height);
        if (!r || !st.pbo_ring) return r;
    }
    auto& ring = *st.pbo_ring;
    // The slot indexes the ring's depth, which can exceed num_slots.
    if (slot >= ring.size())
        return std::unexpected(ErrorReport("TrtPboRing: slot " + std::to_string(slot) + " out of range (depth=" +
                                           std::to_string(ring.size()) + ")"));
    if (!ring[slot].image) return std::unexpected(ErrorReport("TrtPboRing: slot " + std::to_string(slot) + " already taken"));
    // Each ring image is handed out only once. A second request for the same slot returns an
    // error.
    return take(ring[slot].image);
}

Result<std::optional<TensorDyn>> TensorRtBackend::zero_copy_input(image::ImageProcessor& processor, std::uint32_t width,
                                                                  std::uint32_t height) {
    return zero_copy_input_for_slot(0, processor, width, height);
}

Result<void> TensorRtBackend::bind_cuda_input(const TensorDyn& image) {
    auto& st = *state_;
    // Does nothing without a ring, so staging callers can call it freely.
    if (!st.pbo_ring) return {};
    auto mapping = image.cuda_map();
    if (!mapping)
        return std::unexpected(ErrorReport(
            "TRT zero-copy: cuda_map() returned None at runtime — PBO lost its CUDA registration (GL-CUDA interop "
            "broken?). The F16 input lives only in PBO memory; there is no CPU-staging fallback for this frame."));
    // Replaces any earlier pending mapping. Only the most recent bind reaches the next submit or
    // invoke.
    st.pending_cuda_input.reset();
    const std::uint64_t ptr = mapping->device_ptr();
    st.pending_cuda_input.emplace(PendingCudaInput{ptr, std::move(*mapping)});
    return {};
}

// --- Zero-copy outputs --------------------------------------------------------------------------------

Result<void> TensorRtBackend::bind_output(std::size_t buffer_set, std::size_t slot) {
    auto& st = *state_;
    if (!st.zero_copy_outputs) return std::unexpected(ErrorReport("TRT bind_output called without zero-copy outputs active"));
    for (std::size_t i = 0; i < st.output_indices.size(); ++i) {
        const auto& name = st.io[st.output_indices[i]].name;
        if (st.shim.trt_context_set_tensor_address(st.contexts[slot], name.c_str(), st.device_output_sets[buffer_set][i]) == 0)
            return std::unexpected(st.shim_error("TRT bind_output: setTensorAddress failed for buf " + std::to_string(buffer_set) +
                                                 " → slot " + std::to_string(slot) + " (output '" + name + "')"));
    }
    return {};
}

// Wraps each pinned buffer of a set without copying. Every view holds a reference to its
// PinnedHostBuffer, so the memory stays valid after the backend is gone.
Result<std::vector<TensorDyn>> TensorRtBackend::export_output_views(std::size_t buffer_set) {
    auto& st = *state_;
    if (!st.zero_copy_outputs)
        return std::unexpected(ErrorReport("TRT export_output_views called without zero-copy outputs active"));
    std::vector<TensorDyn> views;
    for (std::size_t i = 0; i < st.output_indices.size(); ++i) {
        const auto& pinned = st.pinned_output_sets[buffer_set][i];
        auto view = TensorDyn::from_foreign(pinned->host, st.output_shapes[i], st.output_dtypes[i],
                                            std::shared_ptr<void>(pinned), "trt_out_view");
        if (!view)
            return std::unexpected(ErrorReport("TRT from_foreign_ptr output view (buf " + std::to_string(buffer_set) + ", out " +
                                               std::to_string(i) + "): " + std::string(view.error().display())));
        views.push_back(std::move(*view));
    }
    return views;
}

// --- Layer profiling ------------------------------------------------------------------------------------

void TensorRtBackend::enable_layer_profiling() {
    auto& st = *state_;
    // Calling this again after a profiler is attached does nothing.
    if (st.layer_profiler != nullptr) return;
    void* profiler = st.shim.trt_create_profiler();
    if (profiler == nullptr) {
        VELMORA_WARN(kLogTarget, "Failed to create TensorRT layer profiler");
        return;
    }
    // Only the slot 0 context reports layer timings, so only slot 0 and invoke() runs fill them.
    if (st.shim.trt_context_set_profiler(st.contexts[0], profiler) == 0) {
        VELMORA_WARN(kLogTarget, "Failed to attach TensorRT layer profiler to context");
        st.shim.trt_destroy_profiler(profiler);
        return;
    }
    st.layer_profiler = profiler;
    VELMORA_INFO(kLogTarget, "TensorRT per-layer profiling enabled (slot 0)");
}

std::vector<LayerTiming> TensorRtBackend::layer_timings() {
    auto& st = *state_;
    std::vector<LayerTiming> out;
    if (st.layer_profiler == nullptr) return out;
    const std::int32_t n = st.shim.trt_profiler_num_events(st.layer_profiler);
    for (std::int32_t k = 0; k < n; ++k) {
        const char* name = nullptr;
        float ms = 0;
        // Skips events that the shim fails to return or that have no name, so the output can have
        // fewer entries than n.
        if (st.shim.trt_profiler_get_event(st.layer_profiler, k, &name, &ms) == 0 || name == nullptr) continue;
        // Layer times are converted to whole microseconds by truncation, and negative or NaN
        // values become 0.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(device_ms(ms)).count();
        out.push_back({*shim_text(name), k, 0, static_cast<std::uint64_t>(us)});
    }
    return out;
}

// --- Accessors --------------------------------------------------------------------------------------------

std::span<const std::string> TensorRtBackend::phase_names() const { return state_->phase_names; }
std::size_t TensorRtBackend::num_inputs() const { return state_->input_indices.size(); }
// input() and output() give the slot 0 staging tensors; slot_input and slot_output reach the other
// slots.
ByteTensor& TensorRtBackend::input(std::size_t i) { return state_->host_inputs[0].at(i); }
std::span<const std::uint64_t> TensorRtBackend::input_shape(std::size_t i) const { return state_->input_shapes.at(i); }
ElementType TensorRtBackend::input_dtype(std::size_t i) const { return state_->input_dtypes.at(i); }
std::optional<Quantization> TensorRtBackend::input_quantization(std::size_t) const { return std::nullopt; }
std::size_t TensorRtBackend::num_outputs() const { return state_->output_indices.size(); }
ByteTensor& TensorRtBackend::output(std::size_t i) { return state_->host_outputs[0].at(i); }
std::span<const std::uint64_t> TensorRtBackend::output_shape(std::size_t i) const { return state_->output_shapes.at(i); }
ElementType TensorRtBackend::output_dtype(std::size_t i) const { return state_->output_dtypes.at(i); }
std::optional<Quantization> TensorRtBackend::output_quantization(std::size_t) const { return std::nullopt; }
const BackendInfo& TensorRtBackend::info() const { return state_->info; }
// Becomes true only after zero_copy_input or zero_copy_input_for_slot has built the ring.
bool TensorRtBackend::input_zero_copy() const { return state_->pbo_ring.has_value(); }
std::size_t TensorRtBackend::max_inference_depth() const { return 4; }
std::size_t TensorRtBackend::preferred_buffer_sets() const { return 2; }
std::size_t TensorRtBackend::num_slots() const { return state_->num_slots; }
std::string_view TensorRtBackend::timing_basis() const { return "device-isolated"; }
std::string_view TensorRtBackend::trace_track() const { return "trt"; }
ByteTensor& TensorRtBackend::slot_input(std::size_t slot, std::size_t i) { return state_->host_inputs.at(slot).at(i); }
ByteTensor& TensorRtBackend::slot_output(std::size_t slot, std::size_t i) { return state_->host_outputs.at(slot).at(i); }
bool TensorRtBackend::output_zero_copy() const { return state_->zero_copy_outputs; }
bool TensorRtBackend::requires_output_binding() const { return state_->zero_copy_outputs; }
// Matches the number of sets made by build_pinned_pool, and is 0 in staging mode.
std::size_t TensorRtBackend::output_buffer_sets() const { return state_->zero_copy_outputs ? 2 * state_->num_slots : 0; }
std::span<const TrtIoTensor> TensorRtBackend::io_tensors() const { return state_->io; }

}  // namespace velmora::vision_pipeline::inference

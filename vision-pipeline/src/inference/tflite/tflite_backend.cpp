/*
 * Runs TensorFlow Lite models through its C API, either on the CPU, with XNNPACK, or with a
 * delegate plugin chosen by select_tflite_delegate. TfliteBackend::create loads the library and
 * model and attaches the delegate. For Neutron it redirects standard output into a private capture
 * file. It then builds the interpreter and records each input's and output's shape, type,
 * quantization and a host staging tensor. invoke copies staging inputs in, runs the model, copies
 * outputs back and times the three phases. With two or more slots on a Neutron delegate without
 * DMA-BUF, submit and wait instead pass buffers to one worker thread per slot, each with its own
 * interpreter, and callers must alternate submit and wait per slot.
 */
#include "velmora/vision-pipeline/inference/tflite_backend.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "../mailbox.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"
#include "velmora/common/thread.hpp"
#include "velmora/image/processor.hpp"
#include "velmora/tflite-binding/dmabuf.hpp"
#include "velmora/tflite-binding/interpreter.hpp"
#include "velmora/tflite-binding/loader.hpp"
#include "velmora/tflite-binding/metadata.hpp"
#include "velmora/tflite-binding/plugin.hpp"
#include "velmora/tflite-binding/profiler.hpp"

namespace velmora::vision_pipeline::inference {

namespace tfl = tflite_binding;

namespace {

constexpr const char* kLogTarget = "velmora_vision_pipeline::inference::tflite";
// Used for every interpreter and for the XNNPACK delegate.
constexpr std::int32_t kThreads = 4;
// Upper bound applied to the slot count requested in create.
constexpr std::size_t kMaxSlots = 8;
// File name inside the freshly made capture directory.
constexpr const char* kCaptureName = "velmora-neutron-capture.txt";

using Clock = std::chrono::steady_clock;

// Flushes the message to stderr before abort so it is not lost with the stdio buffers; used when
// the submit and wait order is broken.
[[noreturn]] void contract_violation(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

// Clamps to zero when the clock reads earlier than t, so a phase duration is never negative.
std::chrono::nanoseconds since(Clock::time_point t) {
    const auto d = Clock::now() - t;
    return d < Clock::duration::zero() ? std::chrono::nanoseconds(0)
                                       : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

/// The program's element type of a C API tensor type; every type without one travels as bytes.
ElementType element_type_of(TfLiteType t) noexcept {
    // Types not listed here, such as strings or booleans, fall to the default and are reported as
    // U8.
    switch (t) {
        case kTfLiteFloat32: return ElementType::F32;
        case kTfLiteInt32: return ElementType::I32;
        case kTfLiteUInt8: return ElementType::U8;
        case kTfLiteInt64: return ElementType::I64;
        case kTfLiteInt16: return ElementType::I16;
        case kTfLiteInt8: return ElementType::I8;
        case kTfLiteFloat16: return ElementType::F16;
        case kTfLiteFloat64: return ElementType::F64;
        case kTfLiteUInt64: return ElementType::U64;
        case kTfLiteUInt32: return ElementType::U32;
        case kTfLiteUInt16: return ElementType::U16;
        default: return ElementType::U8;
    }
}

/// Present unless the scale is zero (either sign) and the zero point 0.
std::optional<Quantization> quantization_of(TfLiteQuantizationParams q) noexcept {
    // Scale compares equal for both +0.0 and -0.0, so either one with zero point 0 means
    // unquantized; scale 0.5 with zero point 0 is kept.
    if (q.scale == 0.0f && q.zero_point == 0) return std::nullopt;
    return Quantization{q.scale, q.zero_point};
}

// Example: dims {1, 224, 224, 3} give "[1, 224, 224, 3]", and an empty span gives "[]".
std::string shape_text(std::span<const std::uint64_t> dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i != 0) s += ", ";
        s += std::to_string(dims[i]);
    }
    return s + "]";
}

ErrorReport report(const tfl::TfliteError& e) { return ErrorReport::from(e); }

/// A step's error: its context over the cause, which the chain shows as "{context}: {cause}".
ErrorReport step_error(const std::string& context, const std::string& cause) {
    // Example: context "slot invoke" over cause "timeout" displays as "slot invoke: timeout".
    return ErrorReport(cause).context(context);
}

// Each plugin load uses this single option, including the CPU-staging reload and every slot's
// delegate.
tfl::DelegateOptions plugin_options() {
    tfl::DelegateOptions options;
    options.add("camera_adaptor", "rgba");
    return options;
}

// stat follows links, so a link to a regular file counts; a missing path or a directory gives
// false.
bool is_regular_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// Standard output redirected into the capture file while the Neutron delegate is in use.
struct NeutronCapture {
    std::string path;
    // Bytes already consumed by read_neutron_capture; the next read starts here.
    std::uint64_t read_offset = 0;
    // Duplicate of the original stdout used to restore it; when empty, no redirect is active.
    tensor::UniqueFd saved_stdout;
    tensor::UniqueFd capture_fd;
};

// Returns at once when nothing was saved, so repeated calls change nothing. Flushing every C
// stream first pushes pending output into the capture file before fd 1 points back at the saved
// descriptor.
void restore_stdout(tensor::UniqueFd& saved, tensor::UniqueFd& capture) {
    if (!saved) return;
    std::fflush(nullptr);
    (void)::dup2(saved.get(), STDOUT_FILENO);
    saved.reset();
    capture.reset();
}

/// Starts the capture: a fresh private directory (mode 0700) under TMPDIR or /tmp holding the
/// capture file, created exclusively, without following links, mode 0600. Never fails the engine.
std::optional<NeutronCapture> start_neutron_capture() {
    // mkdtemp replaces the six X characters in place, which is why the template is passed as
    // mutable string data and then names the real directory.
    const std::string tmp = env_text("TMPDIR").value_or("/tmp");
    std::string dir_template = (std::filesystem::path(tmp) / "velmora-neutron-XXXXXX").string();
    int fd = -1;
    std::string path;
    if (::mkdtemp(dir_template.data()) != nullptr) {
        path = (std::filesystem::path(dir_template) / kCaptureName).string();
        // O_EXCL with O_NOFOLLOW refuses any existing file or link at the path, so the capture
        // file is always newly created.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    // Reached both when mkdtemp failed and when open failed; errno comes from whichever call
    // failed.
    if (fd < 0) {
        VELMORA_WARN(kLogTarget, "Cannot create Neutron capture file").field("error", std::string_view(std::strerror(errno)));
        return std::nullopt;
    }
    tensor::UniqueFd capture(fd);
    // Pending stdio output is flushed first so it reaches the real stdout, not the capture file.
    std::fflush(nullptr);
    // F_DUPFD_CLOEXEC keeps the saved copy from being inherited by child processes.
    tensor::UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!saved) {
        VELMORA_WARN(kLogTarget, "Failed to dup(1) for Neutron capture");
        return std::nullopt;
    }
    // On failure both descriptors close as their owners leave scope, and fd 1 is left as it was.
    if (::dup2(capture.get(), STDOUT_FILENO) < 0) {
        VELMORA_WARN(kLogTarget, "Failed to redirect stdout for Neutron capture");
        return std::nullopt;
    }
    VELMORA_INFO(kLogTarget, "Neutron stdout capture: active (fd 1 → {})", path);
    return NeutronCapture{path, 0, std::move(saved), std::move(capture)};
}

// Shared by all engines in the process, so the untagged-content warning is logged at most once.
std::atomic<bool> g_untagged_warned{false};

/// What is new in the capture file since the last read, when it holds "<EVENT>".
std::optional<std::string> read_neutron_capture(NeutronCapture& capture) {
    // Flushes this process's stdio so its buffered output reaches the file before it is read.
    std::fflush(nullptr);
    // The file is reopened read-only on each call, because capture_fd was opened write-only.
    const int fd = ::open(capture.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    tensor::UniqueFd in(fd);
    if (::lseek(fd, static_cast<off_t>(capture.read_offset), SEEK_SET) < 0) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Interrupted reads are retried; any other read error discards the chunk without moving
        // the offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Invalid UTF-8 returns empty without advancing read_offset, so the same bytes are read again
    // on the next call.
    if (!is_valid_utf8(text)) return std::nullopt;
    if (text.empty()) return std::nullopt;
    // The offset advances even when the text is then dropped for lacking tags, so untagged output
    // is not read twice.
    capture.read_offset += text.size();
    if (text.find("<EVENT>") != std::string::npos) return text;
    if (!g_untagged_warned.exchange(true)) {
        // Takes at most 128 bytes and steps back over UTF-8 continuation bytes (top bits 10), so
        // the logged prefix never splits a character. Example: a two-byte character at bytes 127
        // and 128 moves cut from 128 to 127.
        std::size_t cut = std::min<std::size_t>(text.size(), 128);
        while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        VELMORA_WARN(kLogTarget, "Neutron stdout capture: content present but no <EVENT> tags")
            .field("bytes", std::uint64_t{text.size()})
            .field("first_128", std::string_view(text).substr(0, cut));
    }
    return std::nullopt;
}

// --- Slots ------------------------------------------------------------------------------------

struct SlotJob {
    std::vector<std::vector<std::uint8_t>> staging;  // one per model input
    // One per model output; the worker writes into these and returns them.
    std::vector<ByteTensor> output_bufs;
};

// What a worker sends back: the same buffers that came in the job, plus either an error or the
// phase durations.
struct SlotResult {
    std::optional<ErrorReport> error;
    PhaseDurations durations;
    std::vector<std::vector<std::uint8_t>> staging;
    std::vector<ByteTensor> output_bufs;
};

// Held by both the engine and one worker through a shared_ptr, so the channels last until both
// sides have let go.
struct SlotChannels {
    detail::Mailbox<SlotJob> jobs;
    detail::Mailbox<SlotResult> results;
};

/// One job on a slot's interpreter. The buffers always go back with the result, so a failed
/// frame leaves the slot ready for the next one.
std::optional<ErrorReport> run_slot_job(tfl::Interpreter& interpreter, SlotJob& job, PhaseDurations& durations) {
    const auto t0 = Clock::now();
    auto inputs = interpreter.inputs_mut();
    if (!inputs) return step_error("slot inputs_mut", inputs.error().display());
    // Copies as many inputs as both sides have, and each must match the interpreter's byte size
    // exactly, whereas invoke copies the smaller size.
    for (std::size_t i = 0; i < inputs->size() && i < job.staging.size(); ++i) {
        auto view = (*inputs)[i].bytes_mut();
        if (!view) return step_error("slot input slice", view.error().display());
        if (view->size() != job.staging[i].size()) {
            return ErrorReport("slot input size mismatch: interpreter expects " + std::to_string(view->size()) +
                               " bytes, staging has " + std::to_string(job.staging[i].size()));
        }
        if (!view->empty()) std::memcpy(view->data(), job.staging[i].data(), view->size());
    }
    // One duration is pushed per finished phase, so an error leaves only the phases completed
    // before it.
    durations.push_back(since(t0));
    const auto t1 = Clock::now();
    if (auto ok = interpreter.invoke(); !ok) return step_error("slot invoke", ok.error().display());
    durations.push_back(since(t1));
    const auto t2 = Clock::now();
    auto outputs = interpreter.outputs();
    if (!outputs) return step_error("slot outputs", outputs.error().display());
    for (std::size_t i = 0; i < outputs->size() && i < job.output_bufs.size(); ++i) {
        const std::size_t n = (*outputs)[i].byte_size();
        auto view = (*outputs)[i].bytes();
        if (!view) return step_error("slot output " + std::to_string(i), view.error().display());
        auto map = job.output_bufs[i].map_mut();
        if (!map) return step_error("slot output_buf " + std::to_string(i) + " map", map.error().display());
        auto dst = map->as_mut_slice();
        // The source must hold at least byte_size bytes and the destination exactly byte_size.
        // Example: a 1000-byte output into a 1000-byte buffer passes, while a 1024-byte buffer is
        // refused.
        if (view->size() < n || n != dst.size()) {
            return ErrorReport("slot output " + std::to_string(i) + " size mismatch: buf=" + std::to_string(dst.size()) +
                               " byte_size=" + std::to_string(n) + " src=" + std::to_string(view->size()));
        }
        if (n != 0) std::memcpy(dst.data(), view->data(), n);
    }
    durations.push_back(since(t2));
    return std::nullopt;
}

/// The worker of one slot: runs jobs until its job channel closes, then deletes its interpreter
/// (and with it, after it, the slot's delegate).
void run_npu_slot_worker(std::shared_ptr<SlotChannels> channels, tfl::Interpreter interpreter) {
    // receive yields empty once the job channel is closed, which ends the loop; the interpreter is
    // destroyed when the function returns.
    while (auto job = channels->jobs.receive()) {
        SlotResult result;
        result.error = run_slot_job(interpreter, *job, result.durations);
        result.staging = std::move(job->staging);
        result.output_bufs = std::move(job->output_bufs);
        // A failed send ends the worker without waiting for further jobs.
        if (!channels->results.send(std::move(result))) break;
    }
}

// The engine's side of a slot: input_staging and output_bufs are present only while the slot is
// idle, because submit moves them into the job and wait puts them back.
struct NpuSlot {
    std::vector<ByteTensor> input_tensors;  // one per model input
    std::shared_ptr<SlotChannels> channels;
    std::optional<std::vector<std::vector<std::uint8_t>>> input_staging;
    std::optional<std::vector<ByteTensor>> output_bufs;
    // Joined by State's destructor, or by build_npu_slots' unwind when a later slot fails.
    std::thread worker;
};

// A host-memory tensor with one dimension equal to the byte count.
Result<ByteTensor> staging_tensor(std::uint64_t bytes) {
    auto t = ByteTensor::create({bytes}, tensor::TensorMemory::Mem);
    if (!t) return std::unexpected(ErrorReport(std::string(t.error().display())));
    return std::move(*t);
}

}  // namespace

// --- Delegate selection -------------------------------------------------------------------------

bool has_neutron_graph(std::span<const std::uint8_t> model) noexcept {
    // The marker includes a zero byte on each side, so only the name delimited by zero bytes
    // matches, not a longer name that contains it.
    static constexpr std::uint8_t kMarker[] = {0, 'N', 'e', 'u', 't', 'r', 'o', 'n', 'G', 'r', 'a', 'p', 'h', 0};
    // A model shorter than the marker cannot contain it; this also covers an empty model.
    if (model.size() < sizeof kMarker) return false;
    return std::search(model.begin(), model.end(), std::begin(kMarker), std::end(kMarker)) != model.end();
}

// Empty or "auto" picks the Neutron plugin when the model needs it and fails if that file is
// absent; otherwise it picks the paths.vx plugin if present, else XNNPACK. "cpu", "none" and
// "xnnpack" are refused for models that need Neutron. Any other text is taken as a plugin path
// without checking that it exists; example: "/opt/d.so" gives Plugin with label "path:/opt/d.so".
Result<TfliteDelegateChoice> select_tflite_delegate(std::string_view d, bool neutron_graph,
                                                    const TfliteDelegatePaths& paths) {
    // Built only on the two refusal branches that need the message.
    const auto e1 = [&] {
        return ErrorReport("model contains a `NeutronGraph` custom op which only the Neutron delegate can execute, but "
                           "`--delegate " +
                           std::string(d) + "` was selected. Use `--delegate auto` (default) so the profiler can pick " +
                           paths.neutron + ", or pass that path explicitly.");
    };
    if (d.empty() || d == "auto") {
        if (neutron_graph) {
            if (is_regular_file(paths.neutron)) return TfliteDelegateChoice{TfliteDelegateKind::Plugin, paths.neutron, "auto:neutron-required"};
            return std::unexpected(ErrorReport(
                "model contains a `NeutronGraph` custom op but " + paths.neutron +
                " is not present. The Neutron delegate is required to run this model — install it (NXP imx-nxp-libs / "
                "neutron-delegate package) or pick a different model."));
        }
        if (is_regular_file(paths.vx)) return TfliteDelegateChoice{TfliteDelegateKind::Plugin, paths.vx, "auto:libvx_delegate.so"};
        return TfliteDelegateChoice{TfliteDelegateKind::Xnnpack, "", "auto:xnnpack"};
    }
    if (d == "cpu" || d == "none") {
        if (neutron_graph) return std::unexpected(e1());
        return TfliteDelegateChoice{TfliteDelegateKind::None, "", "none"};
    }
    if (d == "xnnpack") {
        if (neutron_graph) return std::unexpected(e1());
        return TfliteDelegateChoice{TfliteDelegateKind::Xnnpack, "", "xnnpack"};
    }
    return TfliteDelegateChoice{TfliteDelegateKind::Plugin, std::string(d), "path:" + std::string(d)};
}

// --- The engine ---------------------------------------------------------------------------------

struct TfliteBackend::State {
    std::shared_ptr<const tfl::TfliteLibrary> library;
    std::shared_ptr<const tfl::Model> model;
    std::optional<tfl::Interpreter> interpreter;
    std::vector<std::string> phase_names;
    std::vector<std::vector<std::uint64_t>> input_shapes;
    std::vector<ElementType> input_dtypes;
    std::vector<std::optional<Quantization>> input_quant;
    std::vector<ByteTensor> input_tensors;
    std::vector<std::vector<std::uint64_t>> output_shapes;
    std::vector<ElementType> output_dtypes;
    std::vector<std::optional<Quantization>> output_quant;
    std::vector<ByteTensor> output_tensors;
    BackendInfo info;
    std::vector<LayerTiming> op_timings;
    std::optional<std::string> delegate_report;
    std::optional<NeutronCapture> capture;
    std::optional<std::vector<NpuSlot>> npu_slots;
    std::optional<tfl::TelemetryProfiler> profiler;
    std::optional<std::string> camera_format;
    std::string label;
    std::string plugin_path;
    bool dmabuf = false;
    bool is_vx = false;
    bool is_neutron = false;
    bool builtin = false;
    bool profiling = false;

    /// Releases in the engine's order: the interpreter (and its delegates) first, the capture after
    /// the delegates so their last output still lands in the file, the slots last.
    ~State() {
        // The order below carries out the comment above; the capture's restore comes only after
        // the interpreter and tensors are gone.
        interpreter.reset();
        profiler.reset();
        input_tensors.clear();
        output_tensors.clear();
        delegate_report.reset();
        if (capture) restore_stdout(capture->saved_stdout, capture->capture_fd);
        capture.reset();
        op_timings.clear();
        if (npu_slots) {
            // Every job channel is closed before any join, so all workers can leave their loops
            // together instead of one at a time.
            for (auto& slot : *npu_slots) slot.channels->jobs.close();
            for (auto& slot : *npu_slots) {
                // Results are closed before each join; a worker whose send then fails leaves its
                // loop.
                slot.channels->results.close();
                if (slot.worker.joinable()) slot.worker.join();
            }
        }
    }

    // Null when no interpreter exists or it has no delegate.
    const tfl::LoadedDelegate* first_delegate() const { return interpreter ? interpreter->first_delegate() : nullptr; }
};

namespace {

/// A builder with the engine's thread count.
Result<tfl::InterpreterBuilder> new_builder(const std::shared_ptr<const tfl::TfliteLibrary>& library,
                                            const char* context) {
    auto b = tfl::InterpreterBuilder::create(library);
    if (!b) return std::unexpected(step_error(context, b.error().display()));
    // Consumes the new builder and returns it with the thread count set.
    return std::move(*b).set_num_threads(kThreads);
}

/// Attaches the choice to the builder and sets the delegate flags.
Result<tfl::InterpreterBuilder> attach_delegate(TfliteBackend::State& s, const TfliteDelegateChoice& choice,
                                                tfl::InterpreterBuilder builder) {
    switch (choice.kind) {
        case TfliteDelegateKind::None:
            VELMORA_INFO(kLogTarget, "TFLite delegate: none (CPU reference kernels)").field("label", std::string_view(choice.label));
            return builder;
        case TfliteDelegateKind::Xnnpack: {
            auto d = tfl::create_xnnpack_delegate(*s.library, kThreads);
            if (!d) return std::unexpected(step_error("Failed to create XNNPACK delegate", d.error().display()));
            // The builder takes ownership of the delegate, so the delegate lives as long as the
            // interpreter built from it.
            builder = std::move(builder).add_owned_delegate(std::move(*d));
            VELMORA_INFO(kLogTarget, "TFLite delegate: XNNPACK (4 threads)").field("label", std::string_view(choice.label));
            return builder;
        }
        case TfliteDelegateKind::Plugin: {
            auto d = tfl::load_delegate_plugin(choice.path, plugin_options());
            if (!d) return std::unexpected(step_error("Failed to load delegate '" + choice.path + "'", d.error().display()));
            // DMA-BUF and camera-adaptor support are recorded on the state before the delegate
            // moves into the builder.
            s.dmabuf = d->has_dmabuf();
            // camera_format is set only when the adaptor accepts rgba; otherwise it stays empty
            // and zero_copy_input imports RGB.
            if (d->has_camera_adaptor() && tfl::DelegateCameraAdaptor(*d).is_format_supported("rgba")) s.camera_format = "rgba";
            VELMORA_INFO(kLogTarget, "TFLite delegate loaded")
                .field("label", std::string_view(choice.label))
                .field("path", std::string_view(choice.path))
                .field("dmabuf", s.dmabuf)
                .field("camera_adaptor", s.camera_format.has_value());
            return std::move(builder).add_owned_delegate(std::move(*d));
        }
    }
    // Reached only for a kind value outside the three cases, returning the builder unchanged.
    return builder;
}

/// Whether the Neutron delegate's DMA-BUF input answers for tensor 0 with a usable descriptor.
bool probe_neutron_dmabuf(const tfl::Interpreter& interpreter) {
    // Tensor 0 is checked only; a failed call or a descriptor of -1 makes the probe fail.
    const tfl::LoadedDelegate* d = interpreter.first_delegate();
    if (d == nullptr || !d->has_dmabuf()) return false;
    auto info = tfl::DelegateDmabuf(*d).tensor_info(0);
    return info && info->fd >= 0;
}

Result<tfl::Interpreter> rebuild_with_cpu_staging(TfliteBackend::State& s) {
    // If NEUTRON_ENABLE_ZERO_COPY is already "0" this only logs; otherwise it is set to "0" for
    // the whole process, overwriting any other value, before the plugin reloads.
    const auto zero_copy = env_raw("NEUTRON_ENABLE_ZERO_COPY");
    if (zero_copy && *zero_copy == "0") {
        VELMORA_INFO(kLogTarget, "Neutron DMABUF probe: tensor_info(0) failed — rebuilding with CPU staging")
            .field("path", std::string_view(s.plugin_path));
    } else {
        VELMORA_INFO(kLogTarget,
                     "Neutron DMABUF probe: tensor_info(0) failed — kernel not patched; setting "
                     "NEUTRON_ENABLE_ZERO_COPY=0 and rebuilding with CPU staging")
            .field("path", std::string_view(s.plugin_path));
        ::setenv("NEUTRON_ENABLE_ZERO_COPY", "0", 1);
    }
    // A fresh delegate instance is loaded after the variable is set. The rebuilt interpreter has
    // no telemetry profiler, so create drops the profiler after this call.
    auto d = tfl::load_delegate_plugin(s.plugin_path, plugin_options());
    if (!d) return std::unexpected(step_error("Neutron delegate reload (CPU staging)", d.error().display()));
    auto b = tfl::InterpreterBuilder::create(s.library);
    if (!b) return std::unexpected(step_error("interpreter builder (CPU staging retry)", b.error().display()));
    auto interp = tfl::Interpreter::create(std::move(*b).set_num_threads(kThreads).add_owned_delegate(std::move(*d)), s.model);
    if (!interp) return std::unexpected(step_error("TFLite rebuild (CPU staging)", interp.error().display()));
    return std::move(*interp);
}

/// Reads the inputs or outputs and makes one staging tensor each.
Result<void> describe_tensors(TfliteBackend::State& s, bool inputs) {
    const char* kind = inputs ? "input" : "output";
    // The same code describes both sides; the bool picks which interpreter list and which four
    // state vectors are filled.
    auto views = inputs ? s.interpreter->inputs() : s.interpreter->outputs();
    if (!views) {
        return std::unexpected(step_error(inputs ? "Failed to get input tensors" : "Failed to get output tensors",
                                          views.error().display()));
    }
    auto& shapes = inputs ? s.input_shapes : s.output_shapes;
    auto& dtypes = inputs ? s.input_dtypes : s.output_dtypes;
    auto& quant = inputs ? s.input_quant : s.output_quant;
    auto& tensors = inputs ? s.input_tensors : s.output_tensors;
    for (std::size_t i = 0; i < views->size(); ++i) {
        const auto& v = (*views)[i];
        auto dims = v.shape();
        if (!dims) {
            return std::unexpected(step_error("Failed to get " + std::string(kind) + " " + std::to_string(i) + " shape",
                                              dims.error().display()));
        }
        std::vector<std::uint64_t> shape;
        // Shape dimensions are stored as unsigned values.
        for (std::int64_t d : *dims) shape.push_back(static_cast<std::uint64_t>(d));
        const ElementType dtype = element_type_of(v.type());
        const std::size_t bytes = v.byte_size();
        const auto q = quantization_of(v.quantization());
        // Each staging tensor is sized to the tensor's byte size at this point.
        auto t = staging_tensor(bytes);
        if (!t) return std::unexpected(std::move(t).error().context(inputs ? "Failed to allocate input tensor" : "Failed to allocate output tensor"));
        const std::string shape_str = shape_text(shape);
        const std::string quant_str = q ? "(" + std::to_string(q->scale) + ", " + std::to_string(q->zero_point) + ")" : "None";
        // The element type is logged as its numeric enum code.
        const std::uint64_t code = static_cast<std::uint8_t>(dtype);
        if (inputs) {
            VELMORA_INFO(kLogTarget, "TFLite input tensor")
                .field("input", v.name())
                .field("shape", std::string_view(shape_str))
                .field("dtype", code)
                .field("bytes", std::uint64_t{bytes})
                .field("quant", std::string_view(quant_str));
        } else {
            VELMORA_INFO(kLogTarget, "TFLite output tensor")
                .field("output", v.name())
                .field("shape", std::string_view(shape_str))
                .field("dtype", code)
                .field("bytes", std::uint64_t{bytes})
                .field("quant", std::string_view(quant_str));
        }
        // The four vectors grow together, so index i names the same tensor in each; a failure
        // partway leaves them partly filled, and create returns that error.
        shapes.push_back(std::move(shape));
        dtypes.push_back(dtype);
        quant.push_back(q);
        tensors.push_back(std::move(*t));
    }
    return {};
}

// Builds n slots, each with its own freshly loaded delegate and interpreter on the shared model,
// zero-filled input staging, output buffers sized like the engine's tensors, and a named worker
// thread.
Result<std::vector<NpuSlot>> build_npu_slots(TfliteBackend::State& s, std::size_t n) {
    std::vector<NpuSlot> slots;
    slots.reserve(n);
    // Closes what was built when a later slot fails.
    struct Unwind {
        std::vector<NpuSlot>* slots;
        ~Unwind() {
            if (slots == nullptr) return;
            // Closing all job channels first lets every started worker leave its loop before the
            // joins.
            for (auto& slot : *slots) slot.channels->jobs.close();
            for (auto& slot : *slots) {
                if (slot.worker.joinable()) slot.worker.join();
            }
        }
    } unwind{&slots};
    for (std::size_t i = 0; i < n; ++i) {
        auto d = tfl::load_delegate_plugin(s.plugin_path, plugin_options());
        if (!d) return std::unexpected(step_error("Neutron slot " + std::to_string(i) + " delegate", d.error().display()));
        auto b = tfl::InterpreterBuilder::create(s.library);
        if (!b) return std::unexpected(step_error("slot " + std::to_string(i) + " builder", b.error().display()));
        auto interp = tfl::Interpreter::create(std::move(*b).set_num_threads(kThreads).add_owned_delegate(std::move(*d)), s.model);
        if (!interp) return std::unexpected(step_error("slot " + std::to_string(i) + " interpreter", interp.error().display()));
        NpuSlot slot;
        std::vector<std::vector<std::uint8_t>> staging;
        for (const auto& t : s.input_tensors) {
            auto copy = staging_tensor(t.byte_size());
            if (!copy) return std::unexpected(std::move(copy).error().context("slot input tensor alloc"));
            slot.input_tensors.push_back(std::move(*copy));
            // Staging starts zero-filled at the engine tensor's byte size, the size run_slot_job
            // requires.
            staging.emplace_back(t.byte_size(), 0);
        }
        std::vector<ByteTensor> outs;
        for (const auto& t : s.output_tensors) {
            auto out = staging_tensor(t.byte_size());
            if (!out) return std::unexpected(std::move(out).error().context("slot output tensor alloc"));
            outs.push_back(std::move(*out));
        }
        slot.channels = std::make_shared<SlotChannels>();
        slot.input_staging = std::move(staging);
        slot.output_bufs = std::move(outs);
        const std::string name = "npu-slot-" + std::to_string(i);
        try {
            // The interpreter moves into the thread, so from here only the worker uses it; only
            // the channels stay shared.
            slot.worker = std::thread([channels = slot.channels, interpreter = std::move(*interp)]() mutable {
                run_npu_slot_worker(std::move(channels), std::move(interpreter));
            });
            // Named from here, so the name is in place before the engine is handed out.
            (void)::pthread_setname_np(slot.worker.native_handle(), std::string(truncate_thread_name(name)).c_str());
        } catch (const std::system_error& e) {
            // Thread creation failure becomes an error, and the unwind joins the slots already
            // built.
            return std::unexpected(ErrorReport(e.what()));
        }
        VELMORA_INFO(kLogTarget, "Neutron CPU-staging slot ready").field("slot", std::uint64_t{i});
        slots.push_back(std::move(slot));
    }
    VELMORA_INFO(kLogTarget, "Neutron CPU-staging multi-slot inference enabled").field("slots", std::uint64_t{n});
    // Clears the unwind's pointer so the finished slots survive the return.
    unwind.slots = nullptr;
    return slots;
}

}  // namespace

// Each step returns its error on failure, and the State destructor releases whatever was built so
// far.
Result<std::unique_ptr<TfliteBackend>> TfliteBackend::create(const std::filesystem::path& model_path,
                                                             std::string_view delegate, std::uint64_t slots,
                                                             const TfliteDelegatePaths& paths) {
    auto s = std::make_unique<State>();
    auto library = tfl::discover_tflite_library();
    if (!library) {
        return std::unexpected(ErrorReport(
            "Failed to load TFLite library: " + tfl::TfliteError::library(library.error()).display() +
            ". The profiler needs the TensorFlow Lite runtime library with its C API at run time: "
            "libtensorflowlite_c.so, or a libtensorflow-lite.so build that exports the C API (often a versioned file "
            "such as libtensorflow-lite.so.2.19.0). This is the native library, not the Python tflite or "
            "tflite_runtime package, so installing those into the environment does not help. Set "
            "TFLITE_LIBRARY_PATH to the runtime library, or place it on the system library search path. The prebuilt "
            "container images already bundle it."));
    }
    // Shared so the model, builders and slot interpreters can each hold the library.
    s->library = std::make_shared<const tfl::TfliteLibrary>(std::move(*library));

    auto model = tfl::Model::from_file(s->library, model_path);
    if (!model) return std::unexpected(report(model.error()).context("Failed to load TFLite model"));
    s->model = std::move(*model);

    // The profiler is moved into the state only at the end, and only if it is still attached then.
    tfl::TelemetryProfiler profiler;
    auto builder = new_builder(s->library, "Failed to create interpreter builder");
    if (!builder) return std::unexpected(std::move(builder).error());
    bool profiler_attached = false;
    // The builder is moved into the call, so when profiling is unavailable a new builder replaces
    // it.
    if (auto with_profiler = std::move(*builder).set_telemetry_profiler(profiler)) {
        builder = std::move(*with_profiler);
        profiler_attached = true;
    } else {
        VELMORA_WARN(kLogTarget, "TFLite profiling not available: {}", with_profiler.error().display());
        builder = new_builder(s->library, "Failed to create interpreter builder");
        if (!builder) return std::unexpected(std::move(builder).error());
    }

    const bool neutron_graph = has_neutron_graph(s->model->bytes());
    // Surrounding Unicode whitespace is trimmed, so " auto " selects auto.
    auto choice = select_tflite_delegate(trim_unicode_whitespace(delegate), neutron_graph, paths);
    if (!choice) return std::unexpected(std::move(choice).error());
    s->label = choice->label;
    s->builtin = choice->kind != TfliteDelegateKind::Plugin;
    if (choice->kind == TfliteDelegateKind::Plugin) {
        s->plugin_path = choice->path;
        // Vx and Neutron are recognized by substrings of the path; the auto choice also matches
        // Neutron through its label "auto:neutron-required".
        s->is_vx = choice->path.find("vx_delegate") != std::string::npos;
        s->is_neutron = choice->path.find("neutron_delegate") != std::string::npos ||
                        choice->label.find("neutron") != std::string::npos;
    }
    auto attached = attach_delegate(*s, *choice, std::move(*builder));
    if (!attached) return std::unexpected(std::move(attached).error());

    // Capture starts before the interpreter is built, so output printed while the delegate
    // prepares the graph is caught; if starting fails, capture stays empty and loading continues.
    if (s->label.find("neutron") != std::string::npos) s->capture = start_neutron_capture();

    auto interp = tfl::Interpreter::create(std::move(*attached), s->model);
    if (!interp) return std::unexpected(step_error("Failed to build interpreter", interp.error().display()));
    s->interpreter = std::move(*interp);

    // If a Neutron plugin claims DMA-BUF but tensor 0 has no usable descriptor, the engine
    // rebuilds with CPU staging, which drops DMA-BUF, the camera format and the profiler.
    if (s->is_neutron && s->dmabuf && !probe_neutron_dmabuf(*s->interpreter)) {
        auto rebuilt = rebuild_with_cpu_staging(*s);
        if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
        s->interpreter = std::move(*rebuilt);  // the old interpreter and its delegate go only now
        s->dmabuf = false;
        s->camera_format.reset();
        profiler_attached = false;
    }

    // Inputs are described before outputs; the checks for at least one input and one output come
    // only after both.
    if (auto ok = describe_tensors(*s, true); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = describe_tensors(*s, false); !ok) return std::unexpected(std::move(ok).error());
    if (s->input_tensors.empty()) return std::unexpected(ErrorReport("Model has no inputs"));
    if (s->output_tensors.empty()) return std::unexpected(ErrorReport("Model has no outputs"));

    // Example: XNNPACK gives input_copy, compute, cache_outputs; a plugin gives input_copy,
    // invoke, cache_outputs.
    s->phase_names = {"input_copy", s->builtin ? "compute" : "invoke", "cache_outputs"};

    // Metadata is optional: without an archive, the JSON file or labels, the defaults stay and no
    // error is raised.
    if (auto archive = tfl::open_metadata_archive(s->model->bytes())) {
        if (auto json = tfl::read_metadata_file(*archive, "velmora.json")) s->info.metadata = std::move(*json);
        if (auto labels = tfl::read_model_labels(*archive)) s->info.labels = std::move(*labels);
    }
    s->info.metadata_source = MetadataSource::Tflite;

    VELMORA_INFO(kLogTarget, "TFLite engine loaded")
        .field("model", model_path.string())
        .field("inputs", std::uint64_t{s->input_tensors.size()})
        .field("outputs", std::uint64_t{s->output_tensors.size()})
        .field("dmabuf", s->dmabuf);

    // Example: 0 slots gives 1, 3 gives 3, 20 gives 8. Workers are built only for 2 or more on a
    // Neutron plugin without DMA-BUF; otherwise the count has no further effect.
    const std::size_t n = slots == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(slots, kMaxSlots));
    if (n >= 2 && s->is_neutron && !s->dmabuf) {
        auto built = build_npu_slots(*s, n);
        if (!built) return std::unexpected(std::move(built).error());
        s->npu_slots = std::move(*built);
    }
    if (profiler_attached) s->profiler = std::move(profiler);
    return std::unique_ptr<TfliteBackend>(new TfliteBackend(std::move(s)));
}

TfliteBackend::TfliteBackend(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
TfliteBackend::~TfliteBackend() = default;

// Runs one synchronous inference on the main interpreter and returns input copy, invoke and output
// copy durations in that order.
Result<PhaseDurations> TfliteBackend::invoke() {
    State& s = *state_;
    PhaseDurations durations;
    auto run = [&]() -> Result<void> {
        const auto t0 = Clock::now();
        auto inputs = s.interpreter->inputs_mut();
        if (!inputs) return std::unexpected(step_error("Failed to get mutable inputs", inputs.error().display()));
        // Every input is copied; input 0 stays in place when the delegate reads it from its DMA-BUF.
        for (std::size_t i = s.dmabuf ? 1 : 0; i < s.input_tensors.size() && i < inputs->size(); ++i) {
            auto map = s.input_tensors[i].map_mut();
            if (!map) return std::unexpected(step_error("Failed to map input tensor", std::string(map.error().display())));
            auto dst = (*inputs)[i].bytes_mut();
            if (!dst) return std::unexpected(step_error("Failed to get input slice", dst.error().display()));
            const auto src = map->as_slice();
            // Copies the smaller of the two sizes; example: 600 staging bytes into a 512-byte
            // input copies 512.
            const std::size_t n = std::min(src.size(), dst->size());
            if (n != 0) std::memcpy(dst->data(), src.data(), n);
        }
        durations.push_back(since(t0));
        const auto t1 = Clock::now();
        if (auto ok = s.interpreter->invoke(); !ok) return std::unexpected(step_error("TFLite invoke failed", ok.error().display()));
        durations.push_back(since(t1));
        const auto t2 = Clock::now();
        auto outputs = s.interpreter->outputs();
        if (!outputs) return std::unexpected(step_error("Failed to get output tensors", outputs.error().display()));
        for (std::size_t i = 0; i < outputs->size() && i < s.output_tensors.size(); ++i) {
            const std::size_t n = (*outputs)[i].byte_size();
            auto view = (*outputs)[i].bytes();
            if (!view) return std::unexpected(step_error("Failed to read output " + std::to_string(i) + " as bytes", view.error().display()));
            auto map = s.output_tensors[i].map_mut();
            if (!map) return std::unexpected(step_error("Failed to map output tensor " + std::to_string(i), std::string(map.error().display())));
            auto dst = map->as_mut_slice();
            // The three-way minimum covers the view, the reported byte size and the staging
            // buffer, so no copy runs past any of them.
            const std::size_t copied = std::min({view->size(), n, dst.size()});
            if (copied != 0) std::memcpy(dst.data(), view->data(), copied);
        }
        durations.push_back(since(t2));
        return {};
    };
    auto result = run();
    // Profiler records and the capture are read even when the run failed, so data from the last
    // attempt is kept.
    if (s.profiler) {
        auto records = s.profiler->take_records();
        s.op_timings.clear();
        s.op_timings.reserve(records.size());
        for (auto& r : records) s.op_timings.push_back({std::move(r.name), r.op_index, r.subgraph_index, r.elapsed_us});
    }
    // The report is replaced on every invoke and becomes empty when no tagged output arrived.
    if (s.profiling && s.capture) s.delegate_report = read_neutron_capture(*s.capture);
    if (!result) return std::unexpected(std::move(result).error());
    return durations;
}

// Without slots this does nothing, and wait runs the inference. With slots it copies each slot
// input tensor into the staging buffers and sends them, with the output buffers, to the slot's
// worker.
Result<void> TfliteBackend::submit(std::size_t slot) {
    State& s = *state_;
    if (!s.npu_slots) return {};
    // slot must be below num_slots().
    NpuSlot& sl = (*s.npu_slots)[slot];
    // Missing staging means the previous submit on this slot had no wait; the process aborts.
    if (!sl.input_staging) contract_violation("input_staging must be held at submit() — missing wait()?");
    auto staging = std::move(*sl.input_staging);
    sl.input_staging.reset();
    for (std::size_t i = 0; i < sl.input_tensors.size(); ++i) {
        auto map = sl.input_tensors[i].map_mut();
        if (!map) {
            sl.input_staging = std::move(staging);  // the slot keeps its buffers for the next frame
            return std::unexpected(step_error("submit slot " + std::to_string(slot) + " map", std::string(map.error().display())));
        }
        const auto src = map->as_slice();
        staging[i].assign(src.begin(), src.end());
    }
    if (!sl.output_bufs) contract_violation("output_bufs must be held at submit() — missing wait()?");
    auto outs = std::move(*sl.output_bufs);
    sl.output_bufs.reset();
    // A refused send means the slot's worker has exited.
    if (!sl.channels->jobs.send(SlotJob{std::move(staging), std::move(outs)})) {
        return std::unexpected(ErrorReport("npu-slot-" + std::to_string(slot) + " thread died"));
    }
    return {};
}

// Without slots this runs invoke. Otherwise it blocks for the slot's result and puts the buffers
// back before reporting any job error, so the slot can be submitted again.
Result<PhaseDurations> TfliteBackend::wait(std::size_t slot) {
    State& s = *state_;
    if (!s.npu_slots) return invoke();
    NpuSlot& sl = (*s.npu_slots)[slot];
    auto result = sl.channels->results.receive();
    if (!result) return std::unexpected(ErrorReport("npu-slot-" + std::to_string(slot) + " thread died"));
    sl.output_bufs = std::move(result->output_bufs);
    sl.input_staging = std::move(result->staging);
    if (result->error) return std::unexpected(std::move(*result->error));
    return result->durations;
}

// With slots this is the slot's output buffer, present only between wait and the next submit;
// without slots it is the shared output tensor.
ByteTensor& TfliteBackend::slot_output(std::size_t slot, std::size_t index) {
    State& s = *state_;
    if (!s.npu_slots) return s.output_tensors.at(index);
    NpuSlot& sl = (*s.npu_slots)[slot];
    if (!sl.output_bufs) contract_violation("output_bufs must be present after wait()");
    if (index >= sl.output_bufs->size()) contract_violation("output index out of range for slot");
    return (*sl.output_bufs)[index];
}

ByteTensor& TfliteBackend::slot_input(std::size_t slot, std::size_t index) {
    State& s = *state_;
    // Without slots every slot index maps to the main input tensors.
    if (!s.npu_slots) return s.input_tensors.at(index);
    return (*s.npu_slots)[slot].input_tensors.at(index);
}

// Empty when DMA-BUF is off. Otherwise wraps the delegate's input buffer as an image the processor
// can write into: Neutron supplies a descriptor and offset from tensor_info(0), and the vx plugin
// falls back to requesting and binding a new buffer. A lost handle turns DMA-BUF off before the
// error returns, so later frames use copying.
Result<std::optional<TensorDyn>> TfliteBackend::zero_copy_input(image::ImageProcessor& processor, std::uint32_t width,
                                                                std::uint32_t height) {
    State& s = *state_;
    if (!s.dmabuf) return std::optional<TensorDyn>();
    const bool rgba = s.camera_format == "rgba";
    const PixelFormat format = rgba ? PixelFormat::Rgba : PixelFormat::Rgb;
    // I8 is chosen only for RGB import when model input 0 is I8; RGBA always imports as U8.
    const ElementType dtype = !rgba && s.input_dtypes.at(0) == ElementType::I8 ? ElementType::I8 : ElementType::U8;
    const tfl::LoadedDelegate* d = s.first_delegate();
    if (d == nullptr || !d->has_dmabuf()) {
        VELMORA_WARN(kLogTarget).field("message", std::string_view("delegate.has_dmabuf=true but DmaBuf API handle missing — NPU may have been reset"));
        s.dmabuf = false;
        return std::unexpected(ErrorReport("Neutron delegate DMA-BUF handle lost; NPU may have been reset"));
    }
    const tfl::DelegateDmabuf dmabuf(*d);
    int fd = -1;
    std::uint64_t offset = 0;
    auto info = dmabuf.tensor_info(0);
    // A descriptor of -1 is no descriptor: treated as a failed answer.
    if (info && info->fd >= 0) {
        fd = info->fd;
        // The tensor info's word1 serves as the plane offset.
        offset = info->word1;
    } else if (!s.is_vx) {
        VELMORA_WARN(kLogTarget).field("message", std::string_view("Neutron: tensor_info(0) failed after successful load probe — NPU may have been reset"));
        s.dmabuf = false;
        return std::unexpected(ErrorReport("Neutron delegate: tensor_info(0) failed — NPU may have been reset"));
    } else {
        if (rgba && d->has_camera_adaptor()) {
            if (auto ok = tfl::DelegateCameraAdaptor(*d).set_format(0, "rgba"); !ok) {
                return std::unexpected(step_error("VxDelegate camera_adaptor.set_format(0, rgba)", ok.error().display()));
            }
        }
        // Example: 640x480 RGBA needs 640*480*4 = 1228800 bytes, and RGB uses 3 bytes per pixel;
        // the product is taken in 64 bits.
        const std::uint64_t size = std::uint64_t{width} * height * (rgba ? 4 : 3);
        auto req = dmabuf.request_dmabuf(0, 1, size);
        if (!req) {
            return std::unexpected(step_error("VxDelegate dmabuf.request(0, Delegate, " + std::to_string(size) + ")",
                                              req.error().display()));
        }
        if (auto ok = tfl::check_status(d->vx_dmabuf->bind_dmabuf_to_tensor(d->delegate(), req->handle, 0)); !ok) {
            return std::unexpected(step_error("VxDelegate dmabuf.bind_to_tensor(handle, 0)", ok.error().display()));
        }
        if (auto ok = tfl::check_status(d->vx_dmabuf->invalidate_graph(d->delegate())); !ok) {
            return std::unexpected(step_error("VxDelegate dmabuf.invalidate_graph()", ok.error().display()));
        }
        if (req->fd < 0) return std::unexpected(ErrorReport("VxDelegate dmabuf.request(0, Delegate, " + std::to_string(size) + ") gave no descriptor"));
        VELMORA_INFO(kLogTarget).field("message", std::string_view("VxDelegate legacy DMA-BUF path active (input fd=" +
                                                                   std::to_string(req->fd) + ", size=" + std::to_string(size) + "B)"));
        fd = req->fd;
        offset = 0;
    }
    // fd and offset come from whichever branch above succeeded.
    auto plane = image::PlaneDescriptor::create(fd, std::nullopt, offset);
    if (!plane) {
        return std::unexpected(ErrorReport("PlaneDescriptor::new(fd=" + std::to_string(fd) + ", offset=" + std::to_string(offset) +
                                           ") failed: " + std::string(plane.error().display())));
    }
    auto image = processor.import_image(std::move(*plane), std::nullopt, width, height, format, dtype, {0, 0, 0, 0});
    if (!image) {
        return std::unexpected(ErrorReport("ImageProcessor::import_image(" + std::to_string(width) + "x" + std::to_string(height) +
                                           " " + std::string(tensor::pixel_format_name(format)) + " " +
                                           std::string(tensor::element_type_name(dtype)) + ") failed: " +
                                           std::string(image.error().display())));
    }
    return std::optional<TensorDyn>(std::move(*image));
}

// The slot index is not used; every slot gets the main delegate's input buffer.
Result<std::optional<TensorDyn>> TfliteBackend::zero_copy_input_for_slot(std::size_t, image::ImageProcessor& processor,
                                                                         std::uint32_t width, std::uint32_t height) {
    return zero_copy_input(processor, width, height);
}

// The descriptor of the delegate's buffer for input index, or empty when DMA-BUF is off, no
// delegate API exists or the lookup fails.
std::optional<int> TfliteBackend::input_is_dmabuf(std::size_t index) const {
    const State& s = *state_;
    if (!s.dmabuf) return std::nullopt;
    const tfl::LoadedDelegate* d = s.first_delegate();
    if (d == nullptr || !d->has_dmabuf()) return std::nullopt;
    auto info = tfl::DelegateDmabuf(*d).tensor_info(static_cast<int>(index));
    if (!info || info->fd < 0) return std::nullopt;
    return info->fd;
}

namespace {
// Does nothing without DMA-BUF. Otherwise it syncs tensor 0 only, in the chosen direction; a
// missing delegate or DMA-BUF API is an error, not a skip.
Result<void> sync_delegate(const TfliteBackend::State& s, bool for_cpu) {
    if (!s.dmabuf) return {};
    const tfl::LoadedDelegate* d = s.first_delegate();
    if (d == nullptr) return std::unexpected(ErrorReport("DMA-BUF active but no delegate present"));
    if (!d->has_dmabuf()) return std::unexpected(ErrorReport("DMA-BUF active but delegate has no DMA-BUF API"));
    const tfl::DelegateDmabuf dmabuf(*d);
    auto ok = for_cpu ? dmabuf.sync_for_cpu(0) : dmabuf.sync_for_device(0);
    if (!ok) return std::unexpected(step_error(for_cpu ? "sync_for_cpu(0)" : "sync_for_device(0)", ok.error().display()));
    return {};
}
}  // namespace

Result<void> TfliteBackend::sync_inputs_for_device() { return sync_delegate(*state_, false); }
Result<void> TfliteBackend::sync_outputs_for_cpu() { return sync_delegate(*state_, true); }

void TfliteBackend::enable_layer_profiling() { state_->profiling = true; }
// Hands over the latest report and clears it, so a second call returns empty.
std::optional<std::string> TfliteBackend::take_delegate_report() { return std::exchange(state_->delegate_report, std::nullopt); }

// Reads any remaining tagged output while leaving stdout redirected; the offset advances, so later
// reads skip it.
std::optional<std::string> TfliteBackend::finish_stdout_capture() {
    if (!state_->capture) return std::nullopt;
    std::fflush(nullptr);
    return read_neutron_capture(*state_->capture);
}

// Moves the capture out with stdout still redirected; the State destructor then no longer restores
// stdout, leaving that to whoever holds the returned descriptors.
std::optional<CaptureHandle> TfliteBackend::take_captured_output() {
    if (!state_->capture) return std::nullopt;
    NeutronCapture c = std::move(*state_->capture);
    state_->capture.reset();
    return CaptureHandle(std::move(c.path), std::move(c.saved_stdout), std::move(c.capture_fd));
}

// Hands over the latest per-op timings and leaves the list empty.
std::vector<LayerTiming> TfliteBackend::layer_timings() { return std::exchange(state_->op_timings, {}); }

std::span<const std::string> TfliteBackend::phase_names() const { return state_->phase_names; }
std::size_t TfliteBackend::num_inputs() const { return state_->input_tensors.size(); }
ByteTensor& TfliteBackend::input(std::size_t index) { return state_->input_tensors.at(index); }
std::span<const std::uint64_t> TfliteBackend::input_shape(std::size_t index) const { return state_->input_shapes.at(index); }
ElementType TfliteBackend::input_dtype(std::size_t index) const { return state_->input_dtypes.at(index); }
std::optional<Quantization> TfliteBackend::input_quantization(std::size_t index) const { return state_->input_quant.at(index); }
std::size_t TfliteBackend::num_outputs() const { return state_->output_tensors.size(); }
ByteTensor& TfliteBackend::output(std::size_t index) { return state_->output_tensors.at(index); }
std::span<const std::uint64_t> TfliteBackend::output_shape(std::size_t index) const { return state_->output_shapes.at(index); }
ElementType TfliteBackend::output_dtype(std::size_t index) const { return state_->output_dtypes.at(index); }
std::optional<Quantization> TfliteBackend::output_quantization(std::size_t index) const { return state_->output_quant.at(index); }
const BackendInfo& TfliteBackend::info() const { return state_->info; }
bool TfliteBackend::input_zero_copy() const { return state_->dmabuf; }

// With slots the depth is 8 whatever number of slots was built.
std::size_t TfliteBackend::max_inference_depth() const {
    if (state_->dmabuf && state_->is_vx) return 1;
    return state_->npu_slots ? 8 : 2;
}
std::size_t TfliteBackend::preferred_buffer_sets() const {
    // One buffer set for Neutron on DMA-BUF or for any vx plugin; two otherwise.
    return (state_->dmabuf && state_->is_neutron) || state_->is_vx ? 1 : 2;
}
std::size_t TfliteBackend::num_slots() const { return state_->npu_slots ? state_->npu_slots->size() : 1; }
// Built-in kernels report host-isolated timing; plugin delegates report opaque timing.
std::string_view TfliteBackend::timing_basis() const { return state_->builtin ? "host-isolated" : "opaque"; }
std::string_view TfliteBackend::trace_track() const { return "device"; }

std::string_view TfliteBackend::delegate_label() const noexcept { return state_->label; }
bool TfliteBackend::is_vx() const noexcept { return state_->is_vx; }
bool TfliteBackend::is_neutron() const noexcept { return state_->is_neutron; }
bool TfliteBackend::builtin() const noexcept { return state_->builtin; }
bool TfliteBackend::has_profiler() const noexcept { return state_->profiler.has_value(); }
std::optional<std::string_view> TfliteBackend::camera_format() const noexcept {
    if (!state_->camera_format) return std::nullopt;
    return std::string_view(*state_->camera_format);
}

}  // namespace velmora::vision_pipeline::inference

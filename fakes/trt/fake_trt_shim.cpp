// A stand-in TensorRT shim that computes with ONNX Runtime. Engine files are "ftrt" + a u32
// little-endian header length + a JSON header ({"io": [{"name", "dims", "dtype", "mode"}]}) + an
// ONNX model. Device memory is host memory; an enqueue runs the model synchronously on the
// addresses bound at that moment; events read the monotonic clock; the profiler gets one event
// per ONNX node. Knobs: FAKE_TRT_FAIL=<entry point> makes that entry fail, FAKE_TRT_NULL_LAST_ERROR
// makes trt_last_error return null, FAKE_TRT_VERSION replaces 100300, FAKE_TRT_NO_COMPUTE skips the
// model run. Built as variants without trt_profiler_reset or without the three host-memory entries.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/vision-pipeline/inference/ort_api.hpp"

// Gives each entry point C linkage and default visibility, so the trt_* and fake_trt_* symbols
// keep unmangled names and are exported from the shared object.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace ort = velmora::vision_pipeline::inference::ort;

namespace {

// Per thread, so each thread's trt_last_error shows the failure of its own last failing call; the
// returned pointer points into this string and stays valid until the same thread's next failure
// overwrites it.
thread_local std::string g_last_error;
// A semicolon-separated record of destroy and free calls and of builder config settings, in call
// order, e.g. "destroy_context;destroy_engine;". fake_trt_log reads it and fake_trt_clear_log
// empties it; appends go through g_log_mutex.
std::string g_log;
std::mutex g_log_mutex;

void note(const std::string& what) {
    std::lock_guard lock(g_log_mutex);
    g_log += what;
    g_log += ';';
}

// True only when FAKE_TRT_FAIL equals the entry name exactly; e.g. FAKE_TRT_FAIL=trt_cuda_malloc
// fails just that entry. The variable is read on every call, so a test can change it between
// calls. A match also sets the last error.
bool fails(const char* entry) {
    const char* f = std::getenv("FAKE_TRT_FAIL");
    if (f == nullptr || std::strcmp(f, entry) != 0) return false;
    g_last_error = std::string("fake failure in ") + entry;
    return true;
}

// Milliseconds on the monotonic clock. Its epoch is unspecified, so only differences between two
// readings mean anything (event timings and profiler shares).
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One loaded ONNX Runtime, with its raw API table, a single environment and a single CPU memory
// description, shared by every engine, network and context in the process.
struct OrtState {
    ort::Library lib;
    const void* const* table = nullptr;
    ort::Env* env = nullptr;
    ort::MemoryInfo* cpu = nullptr;
};

OrtState* ort_state() {
    // Built once, on the first call, by a thread-safe static initialiser. ORT_DYLIB_PATH overrides
    // the library name unless it is empty. If the library cannot be opened, this and every later
    // call return null, which session_from_bytes reports as "ONNX Runtime not available".
    static OrtState* state = [] {
        auto* s = new OrtState;
        const char* path = std::getenv("ORT_DYLIB_PATH");
        auto lib = ort::open_library(path != nullptr && *path != '\0' ? path : "libonnxruntime.so.1");
        if (!lib) return static_cast<OrtState*>(nullptr);
        s->lib = std::move(*lib);
        // The table is kept as a raw array of entry points so that session_from_bytes can reach a
        // function through it by index.
        s->table = s->lib.base->GetApi(ort::kApiVersion);
        s->lib.api.CreateEnv(ort::kLogError, "fake-trt", &s->env);
        s->lib.api.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemDefault, &s->cpu);
        return s;
    }();
    return state;
}

/// Takes an ONNX Runtime status: true on success, else the message becomes the last error.
bool ok(ort::Status* status) {
    // A null status means success. A failing status is released once its message is copied, so the
    // caller must not touch it afterwards.
    if (status == nullptr) return true;
    g_last_error = ort_state()->lib.api.GetErrorMessage(status);
    ort_state()->lib.api.ReleaseStatus(status);
    return false;
}

// Builds a session from an in-memory ONNX model. It returns null and sets the last error when the
// runtime is missing or the model is rejected. The options are released on both paths.
ort::Session* session_from_bytes(const std::vector<std::uint8_t>& onnx) {
    OrtState* s = ort_state();
    if (s == nullptr) {
        g_last_error = "ONNX Runtime not available";
        return nullptr;
    }
    using FromArray = ort::Status* (*)(const ort::Env*, const void*, std::size_t, const ort::SessionOptions*,
                                       ort::Session**);
    // The table entry is cast to FromArray's signature: environment, model bytes, byte count,
    // options, out session.
    auto from_array = reinterpret_cast<FromArray>(const_cast<void*>(s->table[8]));
    ort::SessionOptions* options = nullptr;
    s->lib.api.CreateSessionOptions(&options);
    s->lib.api.SetIntraOpNumThreads(options, 1);
    ort::Session* session = nullptr;
    const bool good = ok(from_array(s->env, onnx.data(), onnx.size(), options, &session));
    s->lib.api.ReleaseSessionOptions(options);
    return good ? session : nullptr;
}

// --- ONNX node names, read straight from the protobuf wire format ---------------------------------

bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
    // Decodes a protobuf base-128 varint, least significant 7-bit group first, and stops at the
    // first byte with a clear high bit. For example, 0x96 0x01 gives 0x16 | (0x01 << 7) = 150. It
    // returns false when the input ends, or when ten bytes pass without a terminator. Either way,
    // p is left past the bytes it consumed.
    v = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
        const std::uint8_t b = *p++;
        v |= std::uint64_t(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

/// Calls `on(field, bytes, len)` for each length-delimited field of a message; skips the others.
template <class F>
void for_each_field(const std::uint8_t* p, const std::uint8_t* end, F on) {
    // Each key is field number << 3 | wire type. Varints (0) are decoded and dropped, and fixed
    // 64-bit (1) and 32-bit (5) values are skipped by width. Group wire types and unknown ones
    // stop the walk, as does any failed read.
    while (p < end) {
        std::uint64_t key = 0, v = 0;
        if (!read_varint(p, end, key)) return;
        switch (key & 7) {
            case 0: if (!read_varint(p, end, v)) return; break;
            case 1: p += 8; break;
            case 5: p += 4; break;
            case 2:
                // A declared length longer than the remaining bytes ends the walk, so `on` is
                // never given a span that reaches past `end`. For example, key 0x3A is 7 << 3 | 2:
                // field 7, length-delimited.
                if (!read_varint(p, end, v) || v > std::uint64_t(end - p)) return;
                on(key >> 3, p, v);
                p += v;
                break;
            default: return;
        }
    }
}

// Walks ModelProto field 7 (graph), then GraphProto field 1 (each node), reading node fields 3
// (name) and 4 (op_type). Names come out in graph order and become the layer names the profiler
// reports.
std::vector<std::string> node_names(const std::vector<std::uint8_t>& onnx) {
    std::vector<std::string> names;
    for_each_field(onnx.data(), onnx.data() + onnx.size(), [&](std::uint64_t f, const std::uint8_t* g, std::uint64_t n) {
        if (f != 7) return;  // ModelProto.graph
        for_each_field(g, g + n, [&](std::uint64_t gf, const std::uint8_t* node, std::uint64_t nn) {
            if (gf != 1) return;  // GraphProto.node
            std::string name, op;
            for_each_field(node, node + nn, [&](std::uint64_t nf, const std::uint8_t* t, std::uint64_t tn) {
                // If a field repeats, the last occurrence wins.
                if (nf == 3) name.assign(reinterpret_cast<const char*>(t), tn);
                if (nf == 4) op.assign(reinterpret_cast<const char*>(t), tn);
            });
            // An unnamed node gets its op_type plus its index among the nodes collected so far.
            // For example, an unnamed Conv that is the third node becomes "Conv_2".
            names.push_back(name.empty() ? op + "_" + std::to_string(names.size()) : name);
        });
    });
    return names;
}

// --- Objects --------------------------------------------------------------------------------------

struct IoTensor {
    // Names are matched exactly by find_io and run, and are also the keys of Context::addresses.
    std::string name;
    // May hold negative entries for dynamic dimensions; run treats them as 1.
    std::vector<std::int64_t> dims;
    // Codes: 0 float, 1 half, 2 int8, 3 int32; ort_type reads every other code as uint8.
    int dtype = 0;
    // 1 marks an input. run treats any other value as an output, and io_header writes 2 for
    // outputs.
    int mode = 0;
};

// io comes from the engine's JSON header and layers from its ONNX bytes. The session is owned here
// and released by trt_destroy_engine.
struct Engine {
    std::vector<IoTensor> io;
    std::vector<std::string> layers;
    ort::Session* session = nullptr;
};

// Events accumulate across enqueues until trt_profiler_reset clears them.
struct Profiler {
    std::vector<std::pair<std::string, float>> events;
};

// Owns neither the engine nor the profiler, and destroying the context deletes neither. The engine
// must outlive the context because run reads its session and io. Addresses are keyed by tensor
// name, and the last one set wins.
struct Context {
    Engine* engine = nullptr;
    std::map<std::string, void*> addresses;
    Profiler* profiler = nullptr;
};

// Stays unrecorded until trt_cuda_event_record, and elapsed time refuses an unrecorded event.
struct Event {
    double ms = 0;
    bool recorded = false;
};

// The parser fills onnx and session. trt_build_serialized_network reads both, and
// trt_destroy_network releases the session.
struct Network {
    std::vector<std::uint8_t> onnx;
    ort::Session* session = nullptr;
};

// Does not own the network. errors is filled only by a failed parse.
struct Parser {
    Network* network = nullptr;
    std::vector<std::string> errors;
};

// Holds nothing; flag and pool settings go only to the log.
struct Config {};
using HostMemory = std::vector<std::uint8_t>;

// Every code other than 0 to 3 maps to uint8, so 5 and unknown codes behave the same.
ort::ElementType ort_type(int trt) {
    switch (trt) {
        case 0: return ort::kElemFloat;
        case 1: return ort::kElemFloat16;
        case 2: return ort::kElemInt8;
        case 3: return ort::kElemInt32;
        default: return ort::kElemUint8;
    }
}

// Element types outside the four become 5, which ort_type reads back as uint8.
int trt_type(ort::ElementType t) {
    switch (t) {
        case ort::kElemFloat: return 0;
        case ort::kElemFloat16: return 1;
        case ort::kElemInt8: return 2;
        case ort::kElemInt32: return 3;
        default: return 5;
    }
}

// Bytes per element: 4 for float and int32, 2 for half, 1 for everything else.
std::size_t elem_size(int trt) { return trt == 0 || trt == 3 ? 4 : trt == 1 ? 2 : 1; }

// Linear search by exact name; the first match wins. When the name is absent, the tensor getters
// return -1 or 0, or leave the caller's buffer untouched.
const IoTensor* find_io(const Engine* e, const char* name) {
    for (const auto& t : e->io)
        if (t.name == name) return &t;
    return nullptr;
}

// Wraps each bound address as an ONNX Runtime tensor over the caller's own buffer, so outputs are
// written straight into the bound memory. The size comes from dims, with negative entries taken as
// 1. For example, float [-1,3,224,224] gives 4*1*3*224*224 = 602112 bytes. Every io tensor needs
// an address first, and the first missing one stops the run.
bool run(Context* c) {
    OrtState* s = ort_state();
    std::vector<const char*> in_names, out_names;
    std::vector<ort::Value*> in_vals, out_vals;
    bool good = true;
    for (const auto& t : c->engine->io) {
        std::vector<std::int64_t> dims = t.dims;
        std::size_t bytes = elem_size(t.dtype);
        for (auto& d : dims) {
            if (d < 0) d = 1;
            bytes *= static_cast<std::size_t>(d);
        }
        auto it = c->addresses.find(t.name);
        if (it == c->addresses.end()) {
            g_last_error = "tensor '" + t.name + "' has no address";
            good = false;
            break;
        }
        ort::Value* v = nullptr;
        if (!ok(s->lib.api.CreateTensorWithDataAsOrtValue(s->cpu, it->second, bytes, dims.data(), dims.size(),
                                                          ort_type(t.dtype), &v))) {
            good = false;
            break;
        }
        (t.mode == 1 ? in_names : out_names).push_back(t.name.c_str());
        (t.mode == 1 ? in_vals : out_vals).push_back(v);
    }
    // Runs only when every tensor was wrapped. The values made before a failure are still released
    // below.
    if (good)
        good = ok(s->lib.api.Run(c->engine->session, nullptr, in_names.data(), in_vals.data(), in_vals.size(),
                                 out_names.data(), out_names.size(), out_vals.data()));
    // Releasing these values does not free the caller's buffers, which the values only wrap.
    for (auto* v : in_vals) s->lib.api.ReleaseValue(v);
    for (auto* v : out_vals) s->lib.api.ReleaseValue(v);
    return good;
}

// A missing or unreadable file gives an empty vector.
std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Asks for the dimension count first, then fills a vector of exactly that size. Dynamic dimensions
// are kept as the runtime reports them.
std::vector<std::int64_t> dims_of(const ort::TensorTypeAndShapeInfo* info) {
    std::size_t n = 0;
    ort_state()->lib.api.GetDimensionsCount(info, &n);
    std::vector<std::int64_t> dims(n);
    ort_state()->lib.api.GetDimensions(info, dims.data(), n);
    return dims;
}

// Lists the inputs first with mode 1, then the outputs with mode 2, each in session order. This is
// the JSON that trt_deserialize_engine reads back into Engine::io.
nlohmann::json io_header(ort::Session* session) {
    auto& api = ort_state()->lib.api;
    ort::Allocator* alloc = nullptr;
    api.GetAllocatorWithDefaultOptions(&alloc);
    nlohmann::json io = nlohmann::json::array();
    for (int mode : {1, 2}) {
        std::size_t n = 0;
        mode == 1 ? api.SessionGetInputCount(session, &n) : api.SessionGetOutputCount(session, &n);
        for (std::size_t i = 0; i < n; ++i) {
            char* name = nullptr;
            ort::TypeInfo* type = nullptr;
            if (mode == 1) {
                api.SessionGetInputName(session, i, alloc, &name);
                api.SessionGetInputTypeInfo(session, i, &type);
            } else {
                api.SessionGetOutputName(session, i, alloc, &name);
                api.SessionGetOutputTypeInfo(session, i, &type);
            }
            const ort::TensorTypeAndShapeInfo* info = nullptr;
            api.CastTypeInfoToTensorInfo(type, &info);
            ort::ElementType et{};
            api.GetTensorElementType(info, &et);
            // The name is copied into the JSON here, which is why it can be freed with the same
            // allocator just below.
            io.push_back({{"name", name}, {"dims", dims_of(info)}, {"dtype", trt_type(et)}, {"mode", mode}});
            api.ReleaseTypeInfo(type);
            api.AllocatorFree(alloc, name);
        }
    }
    return {{"io", io}};
}

}  // namespace

// --- Runtime, engine, context -----------------------------------------------------------------------

EXPORT const char* fake_trt_log() { return g_log.c_str(); }
EXPORT void fake_trt_clear_log() { std::lock_guard lock(g_log_mutex); g_log.clear(); }

// The value is parsed as base 10, and text that is not a number gives 0.
EXPORT std::uint32_t trt_version() {
    const char* v = std::getenv("FAKE_TRT_VERSION");
    return v != nullptr ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 100300;
}
// Returns this thread's message, which is empty until a call on this thread has failed.
EXPORT const char* trt_last_error() {
    if (std::getenv("FAKE_TRT_NULL_LAST_ERROR") != nullptr) return nullptr;
    return g_last_error.c_str();
}
// The runtime is a placeholder int. Its argument and the runtime passed to deserialisation are
// ignored.
EXPORT void* trt_create_runtime(int) {
    if (fails("trt_create_runtime")) return nullptr;
    return new int(0);
}
EXPORT void trt_destroy_runtime(void* r) { delete static_cast<int*>(r); note("destroy_runtime"); }

// Layout: "ftrt", a 4-byte header length, that many bytes of JSON, then the ONNX model. The
// header-length check subtracts only after size >= 8 is known, so it cannot wrap. For example,
// with size 100, a header of 92 is accepted (leaving an empty model) and 93 is rejected.
EXPORT void* trt_deserialize_engine(void*, const void* data, std::size_t size) {
    if (fails("trt_deserialize_engine")) return nullptr;
    const auto* b = static_cast<const std::uint8_t*>(data);
    std::uint32_t header = 0;
    if (size < 8 || std::memcmp(b, "ftrt", 4) != 0) {
        g_last_error = "not an ftrt engine";
        return nullptr;
    }
    std::memcpy(&header, b + 4, 4);
    if (header > size - 8) {
        g_last_error = "engine header runs past the end of the file";
        return nullptr;
    }
    // Parses without exceptions; invalid JSON yields a discarded value instead of throwing.
    auto json = nlohmann::json::parse(b + 8, b + 8 + header, nullptr, false);
    if (json.is_discarded() || !json.contains("io")) {
        g_last_error = "engine header is not valid JSON";
        return nullptr;
    }
    auto engine = std::make_unique<Engine>();
    // Each io entry must carry name, dims, dtype and mode.
    for (const auto& t : json["io"])
        engine->io.push_back({t.at("name"), t.at("dims").get<std::vector<std::int64_t>>(), t.at("dtype"), t.at("mode")});
    std::vector<std::uint8_t> onnx(b + 8 + header, b + size);
    engine->layers = node_names(onnx);
    engine->session = session_from_bytes(onnx);
    // The unique_ptr deletes the half-built engine on this path.
    if (engine->session == nullptr) return nullptr;
    return engine.release();
}
// Releases the session, so contexts made from this engine must not be enqueued afterwards.
EXPORT void trt_destroy_engine(void* e) {
    auto* engine = static_cast<Engine*>(e);
    if (engine->session != nullptr) ort_state()->lib.api.ReleaseSession(engine->session);
    delete engine;
    note("destroy_engine");
}
EXPORT void* trt_create_context(void* e) {
    if (fails("trt_create_context")) return nullptr;
    auto* c = new Context;
    c->engine = static_cast<Engine*>(e);
    return c;
}
EXPORT void trt_destroy_context(void* c) { delete static_cast<Context*>(c); note("destroy_context"); }
EXPORT int trt_engine_num_io(void* e) { return static_cast<int>(static_cast<Engine*>(e)->io.size()); }
EXPORT const char* trt_engine_io_name(void* e, int i) {
    if (fails("trt_engine_io_name")) return nullptr;
    auto* engine = static_cast<Engine*>(e);
    // Returns null for an index out of range.
    return i >= 0 && static_cast<std::size_t>(i) < engine->io.size() ? engine->io[i].name.c_str() : nullptr;
}
EXPORT int trt_engine_tensor_ndims(void* e, const char* name) {
    const IoTensor* t = find_io(static_cast<Engine*>(e), name);
    return t != nullptr ? static_cast<int>(t->dims.size()) : -1;
}
// Writes at most min(capacity, ndims) values, and writes nothing for an unknown name.
EXPORT void trt_engine_tensor_shape(void* e, const char* name, std::int64_t* out, int capacity) {
    const IoTensor* t = find_io(static_cast<Engine*>(e), name);
    for (int i = 0; t != nullptr && i < capacity && static_cast<std::size_t>(i) < t->dims.size(); ++i) out[i] = t->dims[i];
}
EXPORT int trt_engine_tensor_dtype(void* e, const char* name) {
    const IoTensor* t = find_io(static_cast<Engine*>(e), name);
    // An unknown name gives 0, which is also the code for float.
    return t != nullptr ? t->dtype : 0;
}
EXPORT int trt_engine_tensor_io_mode(void* e, const char* name) {
    const IoTensor* t = find_io(static_cast<Engine*>(e), name);
    return t != nullptr ? t->mode : 0;
}
// The name is copied into the map key, so the caller's string need not outlive the call. Setting
// the same name again replaces the address.
EXPORT int trt_context_set_tensor_address(void* c, const char* name, std::uint64_t address) {
    if (fails("trt_context_set_tensor_address")) return 0;
    static_cast<Context*>(c)->addresses[name] = reinterpret_cast<void*>(address);
    return 1;
}
// Ignores the stream and runs to completion before returning. The measured time is split evenly
// over the layers; for example, 6 ms over 3 nodes gives three 2 ms events, appended on each
// enqueue.
EXPORT int trt_context_enqueue_v3(void* c, void*) {
    if (fails("trt_context_enqueue_v3")) return 0;
    auto* ctx = static_cast<Context*>(c);
    const double start = now_ms();
    // A failed run returns before any profiler events are added. With FAKE_TRT_NO_COMPUTE set,
    // events are still added, with near-zero times.
    if (std::getenv("FAKE_TRT_NO_COMPUTE") == nullptr && !run(ctx)) return 0;
    if (ctx->profiler != nullptr && !ctx->engine->layers.empty()) {
        const float each = static_cast<float>((now_ms() - start) / double(ctx->engine->layers.size()));
        for (const auto& name : ctx->engine->layers) ctx->profiler->events.emplace_back(name, each);
    }
    return 1;
}

// --- CUDA: device memory is host memory, streams are synchronous -----------------------------------

EXPORT int trt_cuda_set_device(int) { return fails("trt_cuda_set_device") ? 101 : 0; }
// The stream is a placeholder int.
EXPORT int trt_cuda_stream_create(void** s) {
    if (fails("trt_cuda_stream_create")) return 2;
    *s = new int(0);
    return 0;
}
EXPORT void trt_cuda_stream_destroy(void* s) { delete static_cast<int*>(s); note("stream_destroy"); }
// Nothing is ever pending, because enqueue and the copies finish before they return.
EXPORT int trt_cuda_stream_sync(void*) { return fails("trt_cuda_stream_sync") ? 700 : 0; }
// Zeroed host memory, handed back as an integer address of the kind trt_context_set_tensor_address
// takes. A zero-byte request gets one byte, so the address is non-null.
EXPORT int trt_cuda_malloc(std::uint64_t* p, std::size_t n) {
    if (fails("trt_cuda_malloc")) return 2;
    *p = reinterpret_cast<std::uint64_t>(std::calloc(1, n == 0 ? 1 : n));
    return 0;
}
EXPORT void trt_cuda_free(std::uint64_t p) { std::free(reinterpret_cast<void*>(p)); note("cuda_free"); }
// Copies immediately and ignores the stream, so the data is in place when the call returns.
EXPORT int trt_cuda_memcpy_h2d(std::uint64_t dst, const void* src, std::size_t n, void*) {
    if (fails("trt_cuda_memcpy_h2d")) return 1;
    std::memcpy(reinterpret_cast<void*>(dst), src, n);
    return 0;
}
EXPORT int trt_cuda_memcpy_d2h(void* dst, std::uint64_t src, std::size_t n, void*) {
    if (fails("trt_cuda_memcpy_d2h")) return 1;
    std::memcpy(dst, reinterpret_cast<const void*>(src), n);
    return 0;
}
EXPORT int trt_cuda_event_create(void** e) {
    if (fails("trt_cuda_event_create")) return 2;
    *e = new Event;
    return 0;
}
EXPORT void trt_cuda_event_destroy(void* e) { delete static_cast<Event*>(e); }
// Ignores the stream and stamps the current time. Since all work finishes at call time, the stamp
// marks the moment after the preceding calls have finished.
EXPORT int trt_cuda_event_record(void* e, void*) {
    if (fails("trt_cuda_event_record")) return 400;
    *static_cast<Event*>(e) = {now_ms(), true};
    return 0;
}
// end minus start; negative when end was recorded before start.
EXPORT int trt_cuda_event_elapsed_ms(float* ms, void* a, void* b) {
    const auto* start = static_cast<Event*>(a);
    const auto* end = static_cast<Event*>(b);
    if (fails("trt_cuda_event_elapsed_ms") || !start->recorded || !end->recorded) return 600;
    *ms = static_cast<float>(end->ms - start->ms);
    return 0;
}
#ifndef FAKE_TRT_NO_HOST_ALLOC
// Zeroed memory; a zero-byte request gets one byte.
EXPORT int trt_cuda_host_alloc(void** p, std::size_t n) {
    if (fails("trt_cuda_host_alloc")) return 2;
    *p = std::calloc(1, n == 0 ? 1 : n);
    return 0;
}
// The device pointer is the host address itself.
EXPORT int trt_cuda_host_get_device_pointer(std::uint64_t* d, void* h) {
    if (fails("trt_cuda_host_get_device_pointer")) return 1;
    *d = reinterpret_cast<std::uint64_t>(h);
    return 0;
}
EXPORT void trt_cuda_free_host(void* p) { std::free(p); note("cuda_free_host"); }
#endif

// --- Builder: the ONNX parser loads the model with ONNX Runtime ------------------------------------

EXPORT void* trt_create_builder(int) { return fails("trt_create_builder") ? nullptr : new int(0); }
EXPORT void trt_destroy_builder(void* b) { delete static_cast<int*>(b); }
// The flags are ignored.
EXPORT void* trt_builder_create_network(void*, std::uint32_t) { return fails("trt_builder_create_network") ? nullptr : new Network; }
EXPORT void trt_destroy_network(void* n) {
    auto* net = static_cast<Network*>(n);
    if (net->session != nullptr) ort_state()->lib.api.ReleaseSession(net->session);
    delete net;
}
EXPORT void* trt_builder_create_config(void*) { return fails("trt_builder_create_config") ? nullptr : new Config; }
EXPORT void trt_destroy_config(void* c) { delete static_cast<Config*>(c); }
// Flag 0 is logged as "fp16" and any other as "flag=N"; the config itself is not changed.
EXPORT void trt_config_set_flag(void*, int flag) { note(flag == 0 ? "fp16" : "flag=" + std::to_string(flag)); }
// Logged as, for example, "pool0=1073741824".
EXPORT void trt_config_set_memory_pool_limit(void*, int pool, std::uint64_t limit) {
    note("pool" + std::to_string(pool) + "=" + std::to_string(limit));
}
// The flag argument is ignored. The parser keeps the network pointer without owning it.
EXPORT void* trt_create_onnx_parser(void* n, int) {
    if (fails("trt_create_onnx_parser")) return nullptr;
    auto* p = new Parser;
    p->network = static_cast<Network*>(n);
    return p;
}
EXPORT void trt_destroy_parser(void* p) { delete static_cast<Parser*>(p); }
// Replaces the network's model bytes and builds a session from them. On failure it leaves three
// errors: a fixed message, the path, and the runtime's message.
EXPORT int trt_parser_parse_from_file(void* p, const char* path, int) {
    auto* parser = static_cast<Parser*>(p);
    parser->network->onnx = read_file(path);
    parser->network->session = session_from_bytes(parser->network->onnx);
    if (parser->network->session != nullptr) return 1;
    parser->errors = {"ONNX Runtime could not load the model", std::string("file: ") + path, g_last_error};
    return 0;
}
EXPORT int trt_parser_num_errors(void* p) { return static_cast<int>(static_cast<Parser*>(p)->errors.size()); }
EXPORT const char* trt_parser_error_desc(void* p, int i) {
    auto* parser = static_cast<Parser*>(p);
    // Returns null for an index out of range.
    return i >= 0 && static_cast<std::size_t>(i) < parser->errors.size() ? parser->errors[i].c_str() : nullptr;
}
// Needs a network with a session from a successful parse, because io_header reads it. The caller
// owns the result and frees it with trt_destroy_host_memory.
EXPORT void* trt_build_serialized_network(void*, void* n, void*) {
    if (fails("trt_build_serialized_network")) return nullptr;
    auto* net = static_cast<Network*>(n);
    const std::string header = io_header(net->session).dump();
    auto* out = new HostMemory;
    const auto len = static_cast<std::uint32_t>(header.size());
    out->insert(out->end(), {'f', 't', 'r', 't'});
    // The length is written in host byte order, which is how trt_deserialize_engine reads it back
    // with memcpy. For example, a 40-byte header gives 8 + 40 + the model's size in total.
    out->insert(out->end(), reinterpret_cast<const std::uint8_t*>(&len), reinterpret_cast<const std::uint8_t*>(&len) + 4);
    out->insert(out->end(), header.begin(), header.end());
    out->insert(out->end(), net->onnx.begin(), net->onnx.end());
    return out;
}
EXPORT std::size_t trt_host_memory_size(void* h) { return static_cast<HostMemory*>(h)->size(); }
EXPORT const void* trt_host_memory_data(void* h) { return static_cast<HostMemory*>(h)->data(); }
EXPORT void trt_destroy_host_memory(void* h) { delete static_cast<HostMemory*>(h); }

// --- Layer profiler --------------------------------------------------------------------------------

EXPORT void* trt_create_profiler() { return fails("trt_create_profiler") ? nullptr : new Profiler; }
// Contexts keep their pointer, so each context must get another profiler or be destroyed before
// this call.
EXPORT void trt_destroy_profiler(void* p) { delete static_cast<Profiler*>(p); }
EXPORT int trt_context_set_profiler(void* c, void* p) {
    if (fails("trt_context_set_profiler")) return 0;
    // A null profiler turns event collection off, since enqueue checks for null.
    static_cast<Context*>(c)->profiler = static_cast<Profiler*>(p);
    return 1;
}
EXPORT int trt_profiler_num_events(void* p) { return static_cast<int>(static_cast<Profiler*>(p)->events.size()); }
// The name points into the event list and stays valid until the list changes, on the next enqueue
// or a reset.
EXPORT int trt_profiler_get_event(void* p, int i, const char** name, float* ms) {
    auto& events = static_cast<Profiler*>(p)->events;
    if (i < 0 || static_cast<std::size_t>(i) >= events.size()) return 0;
    *name = events[i].first.c_str();
    *ms = events[i].second;
    return 1;
}
#ifndef FAKE_TRT_NO_PROFILER_RESET
// Clears the events so that the next enqueue starts a fresh list.
EXPORT void trt_profiler_reset(void* p) { static_cast<Profiler*>(p)->events.clear(); }
#endif

/*
 * Loads a separately built shared library that wraps TensorRT behind plain C entry points, and
 * uses it to turn an ONNX file into a serialized engine. open_shim picks the library from
 * TRT_SHIM_PATH, or else tries a fixed list of locations beside the executable and on system
 * paths. load_trt_shim then fills each function pointer in TrtShim by name: it fails on the first
 * required one that is absent and leaves absent optional ones null. build_engine_from_onnx drives
 * builder, network, parser and config through those pointers, and BuildObjects releases them on
 * every exit. The library stays open while any copy of the shim's shared handle lives.
 */
#include "velmora/vision-pipeline/inference/trt_shim.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"
#include "velmora/vision-pipeline/inference/support.hpp"

namespace velmora::vision_pipeline::inference {

namespace {

#define VELMORA_TRT_COUNT(name, result, params) +1
// Each list entry expands to +1, so 0 followed by the expansion counts the entries; changing a
// list without updating these numbers stops the build.
static_assert(0 VELMORA_TRT_REQUIRED(VELMORA_TRT_COUNT) == 51, "the shim has 51 required entry points");
static_assert(0 VELMORA_TRT_OPTIONAL(VELMORA_TRT_COUNT) == 3, "the shim has 3 optional entry points");
#undef VELMORA_TRT_COUNT

std::string loader_error() {
    const char* e = ::dlerror();
    // dlerror returns null when no error is pending, so a fixed message takes its place.
    return e != nullptr ? std::string(e) : std::string("unknown dynamic loader error");
}

std::string executable_dir() {
    std::array<char, 4096> buf{};
    // readlink does not terminate its output, so one byte is kept spare and the returned length
    // builds the string; a result of 0 or -1 gives an empty directory, which drops the
    // executable-relative candidates.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    const std::string exe(buf.data(), static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    // Example: /opt/app/bin/tool gives /opt/app/bin, while a path with no slash gives an empty
    // string.
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

std::vector<std::string> shim_candidates() {
    std::vector<std::string> names;
    if (const std::string dir = executable_dir(); !dir.empty()) {
        names.push_back(dir + "/libtrt_shim.so");
        names.push_back(dir + "/../lib/libtrt_shim.so");
    }
    // The bare name lets dlopen search its usual library path before the two fixed locations; this
    // list's order is the order tried.
    names.insert(names.end(), {"libtrt_shim.so", "/usr/local/lib/libtrt_shim.so", "/usr/lib/libtrt_shim.so"});
    return names;
}

Result<void*> open_shim() {
    // An explicit TRT_SHIM_PATH is tried alone: if it fails, the candidate list is not consulted.
    if (const char* path = std::getenv("TRT_SHIM_PATH"); path != nullptr) {
        ::dlerror();
        // The dlerror call just before clears any stale message, so loader_error reports this
        // dlopen; RTLD_LOCAL keeps the shim's symbols reachable only through dlsym on this handle.
        void* handle = ::dlopen(path, RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr)
            return std::unexpected(ErrorReport(loader_error()).context(std::string("failed to load TRT shim from TRT_SHIM_PATH=") + path));
        return handle;
    }
    std::string last;
    for (const auto& name : shim_candidates()) {
        ::dlerror();
        if (void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL); handle != nullptr) return handle;
        // Only the last candidate's failure message survives into the final report.
        last = loader_error();
    }
    return std::unexpected(ErrorReport(
        "TensorRT shim (libtrt_shim.so) not found.\n"
        "Install the Velmora Profiler from a release archive or via `pip install velmora-profiler` to get the "
        "prebuilt shim,\n"
        "or build it on the Jetson — see shims/trt-shim/README.md.\n"
        "Or set TRT_SHIM_PATH=/path/to/libtrt_shim.so\n"
        "Last error: " + last));
}

}  // namespace

std::string TrtShim::last_error() const {
    // Null is passed to shim_text when the optional entry point did not resolve; an absent result
    // becomes an empty string.
    return shim_text(trt_last_error != nullptr ? trt_last_error() : nullptr).value_or("");
}

bool TrtShim::has_host_alloc() const noexcept {
    // Host allocation counts as available only when all three optional entry points resolved; any
    // one missing disables the feature as a whole.
    return trt_cuda_host_alloc != nullptr && trt_cuda_host_get_device_pointer != nullptr && trt_cuda_free_host != nullptr;
}

Result<TrtShim> load_trt_shim() {
    auto handle = open_shim();
    if (!handle) return std::unexpected(std::move(handle).error());
    TrtShim shim;
    // The handle is owned from here, so every early return below closes the library through this
    // deleter.
    shim.library = std::shared_ptr<void>(*handle, [](void* h) { ::dlclose(h); });
    const char* missing = nullptr;
// Once a required name is missing, later names are not looked up, so the error names the first
// missing symbol in list order.
#define VELMORA_TRT_RESOLVE(name, result, params)                                                 \
    if (missing == nullptr) {                                                                     \
        shim.name = reinterpret_cast<decltype(shim.name)>(::dlsym(shim.library.get(), #name));    \
        if (shim.name == nullptr) missing = #name;                                                \
    }
    VELMORA_TRT_REQUIRED(VELMORA_TRT_RESOLVE)
#undef VELMORA_TRT_RESOLVE
    if (missing != nullptr) return std::unexpected(ErrorReport(std::string("missing symbol: ") + missing));
// Optional symbols are looked up without checks; an absent one stays null for callers such as
// has_host_alloc to test.
#define VELMORA_TRT_RESOLVE_OPTIONAL(name, result, params) \
    shim.name = reinterpret_cast<decltype(shim.name)>(::dlsym(shim.library.get(), #name));
    VELMORA_TRT_OPTIONAL(VELMORA_TRT_RESOLVE_OPTIONAL)
#undef VELMORA_TRT_RESOLVE_OPTIONAL
    return shim;
}

namespace {

/// The builder objects of one build, destroyed in reverse order of creation.
struct BuildObjects {
    // The shim must outlive this object because the destructor calls through it.
    const TrtShim& shim;
    void* builder = nullptr;
    void* network = nullptr;
    void* parser = nullptr;
    void* config = nullptr;
    void* memory = nullptr;
    // Each object is released only if it was created, so a build that stops partway frees exactly
    // what it made; the parser goes before the network it parses into, and the builder goes last.
    ~BuildObjects() {
        if (memory != nullptr) shim.trt_destroy_host_memory(memory);
        if (parser != nullptr) shim.trt_destroy_parser(parser);
        if (config != nullptr) shim.trt_destroy_config(config);
        if (network != nullptr) shim.trt_destroy_network(network);
        if (builder != nullptr) shim.trt_destroy_builder(builder);
    }
};

ErrorReport shim_failure(const TrtShim& shim, std::string_view what) {
    return ErrorReport(std::string(what) + ": " + shim.last_error());
}

ErrorReport parse_failure(const TrtShim& shim, void* parser) {
    std::string joined;
    // Every parser error description that shim_text can read is joined with newlines; with zero
    // errors the message is only the header line.
    const std::int32_t n = shim.trt_parser_num_errors(parser);
    for (std::int32_t i = 0; i < n; ++i) {
        auto desc = shim_text(shim.trt_parser_error_desc(parser, i));
        if (!desc) continue;
        if (!joined.empty()) joined += '\n';
        joined += *desc;
    }
    return ErrorReport("ONNX parse failed:\n" + joined);
}

}  // namespace

Result<std::vector<std::uint8_t>> build_engine_from_onnx(const TrtShim& shim, const std::filesystem::path& onnx_path,
                                                         bool fp16, std::uint64_t workspace_bytes) {
    // The path reaches the shim as a C string, so it must be UTF-8 and free of NUL bytes, which
    // would cut it short.
    const std::string path = onnx_path.native();
    if (!is_valid_utf8(path)) return std::unexpected(ErrorReport("ONNX path is not valid UTF-8"));
    if (path.find('\0') != std::string::npos)
        return std::unexpected(ErrorReport("nul byte found in provided data at position: " + std::to_string(path.find('\0'))));
    // Declared before the first create call so every failure return below runs the destructor.
    BuildObjects b{shim};
    if ((b.builder = shim.trt_create_builder(2)) == nullptr)
        return std::unexpected(shim_failure(shim, "TRT createInferBuilder failed"));
    if ((b.network = shim.trt_builder_create_network(b.builder, 0)) == nullptr)
        return std::unexpected(shim_failure(shim, "TRT createNetworkV2 failed"));
    if ((b.parser = shim.trt_create_onnx_parser(b.network, 2)) == nullptr)
        return std::unexpected(shim_failure(shim, "TRT createParser failed"));
    // A zero return means parsing failed, and the parser's own error list then gives the reasons.
    if (shim.trt_parser_parse_from_file(b.parser, path.c_str(), 2) == 0)
        return std::unexpected(parse_failure(shim, b.parser));
    if ((b.config = shim.trt_builder_create_config(b.builder)) == nullptr)
        return std::unexpected(shim_failure(shim, "TRT createBuilderConfig failed"));
    if (fp16) shim.trt_config_set_flag(b.config, 0);
    // The workspace limit is applied on every build; fp16 only adds a flag to the config.
    shim.trt_config_set_memory_pool_limit(b.config, 0, workspace_bytes);
    VELMORA_INFO("velmora_vision_pipeline::inference::tensorrt_ffi",
                 "Building TensorRT engine from ONNX (this may take several minutes)...");
    if ((b.memory = shim.trt_build_serialized_network(b.builder, b.network, b.config)) == nullptr)
        return std::unexpected(shim_failure(shim, "TRT buildSerializedNetwork failed"));
    // The bytes are copied out of shim-owned host memory before returning, because b's destructor
    // frees that memory when the function exits.
    const auto* data = static_cast<const std::uint8_t*>(shim.trt_host_memory_data(b.memory));
    return std::vector<std::uint8_t>(data, data + shim.trt_host_memory_size(b.memory));
}

}  // namespace velmora::vision_pipeline::inference

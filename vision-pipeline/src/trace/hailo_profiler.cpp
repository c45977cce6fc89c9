/*
 * Loads an optional profiling shim library at run time and uses it to profile a HEF model.
 * load_hailo_profiler opens the library, resolves its five entry points and checks that it reports
 * ABI version 1; a library that cannot be opened is not an error and yields an empty optional.
 * collect_hailo_profile then passes the model file's bytes to the shim's create, collect,
 * result-free and destroy calls in that order. It copies the shim's result into a HailoProfile
 * before the result is freed. HailoProfiler owns the library handle and closes it on destruction.
 */
#include "velmora/vision-pipeline/trace/hailo_profiler.hpp"

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"

namespace velmora::vision_pipeline::trace {

namespace {

// Copies text as UTF-8, replacing each byte that does not start a valid sequence with U+FFFD and
// advancing one byte. A 0xFF byte between a and b becomes a, U+FFFD, b.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4.
        // Continuation and other bytes give 0 and are replaced.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len > 0 && i + len <= in.size() && is_valid_utf8(in.substr(i, len))) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace

// Ownership of the library handle moves, and the source is left null so only one object calls
// dlclose. The function pointers are copied.
HailoProfiler::HailoProfiler(HailoProfiler&& o) noexcept
    : library_(std::exchange(o.library_, nullptr)),
      version_(o.version_),
      create_(o.create_),
      collect_(o.collect_),
      result_free_(o.result_free_),
      destroy_(o.destroy_) {}

HailoProfiler::~HailoProfiler() {
    if (library_ != nullptr) ::dlclose(library_);
}

Result<std::optional<HailoProfiler>> load_hailo_profiler(std::string_view library) {
    const std::string name(library);
    // RTLD_NOW resolves all of the shim's symbols at load time, and RTLD_LOCAL keeps them out of
    // the global symbol namespace.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        VELMORA_DEBUG("velmora_vision_pipeline::trace_emit", "HailoRT profiler shim not found (optional)").field("lib", name);
        return std::optional<HailoProfiler>();
    }
    HailoProfiler p;
    p.library_ = handle;  // closed by p on every path below
    const auto resolve = [&](const char* symbol, auto& slot) -> bool {
        void* f = ::dlsym(handle, symbol);
        if (f == nullptr) return false;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(f);
        return true;
    };
    // All five lookups run while the list is built, before any result is checked. The first
    // missing symbol in list order is reported, and returning destroys p, which closes the
    // library.
    for (const auto& [symbol, ok] : {std::pair{"hailo_profiler_version", resolve("hailo_profiler_version", p.version_)},
                                     std::pair{"hailo_profiler_create", resolve("hailo_profiler_create", p.create_)},
                                     std::pair{"hailo_profiler_collect", resolve("hailo_profiler_collect", p.collect_)},
                                     std::pair{"hailo_profiler_result_free", resolve("hailo_profiler_result_free", p.result_free_)},
                                     std::pair{"hailo_profiler_destroy", resolve("hailo_profiler_destroy", p.destroy_)}}) {
        if (!ok) {
            return std::unexpected(ErrorReport(fmt::format("Symbol \"{}\\0\" not found in {}", symbol, name)));
        }
    }
    // The version entry point is called only after every symbol has resolved.
    const std::uint32_t version = p.version_();
    if (version != 1) {
        return std::unexpected(
            ErrorReport(fmt::format("HailoRT profiler shim ABI version mismatch: got {}, expected {}", version, 1)));
    }
    VELMORA_INFO("velmora_vision_pipeline::trace_emit", "HailoRT profiler shim loaded (ABI v{})", version);
    return std::optional<HailoProfiler>(std::move(p));
}

Result<HailoProfile> collect_hailo_profile(const HailoProfiler& p, const std::filesystem::path& model_path,
                                           std::uint32_t count) {
    std::ifstream in(model_path, std::ios::binary);
    if (!in) return std::unexpected(ErrorReport("Failed to read HEF: " + model_path.string()));
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(ErrorReport("Failed to read HEF: " + model_path.string()));
    void* handle = nullptr;
    // When create fails, no handle exists, so destroy is not called.
    if (const std::int32_t status = p.create_(bytes.data(), bytes.size(), 3, &handle); status != 0) {
        return std::unexpected(ErrorReport(fmt::format("hailo_profiler_create failed (status={})", status)));
    }
    detail::ShimResult result{};
    // The result is copied and freed, and the handle destroyed, even when collect fails. The
    // status is checked only afterwards, so the shim's resources are released on both paths.
    const std::int32_t status = p.collect_(handle, count, &result);
    HailoProfile profile;
    profile.hw_latency_ms = result.hw_latency_ms;
    for (int i = 0; i < 3; ++i) profile.extra[i] = result.extra[i];
    profile.flags = result.flags;
    profile.context_count = result.context_count;
    if (result.contexts != nullptr) {
        for (std::uint32_t i = 0; i < result.entries; ++i) {
            const detail::ShimContext& c = result.contexts[i];
            HailoContextTiming t;
            // A context without a name gets context_<i>. Names pass through utf8_lossy, so every
            // context name is valid UTF-8.
            t.name = c.name != nullptr ? utf8_lossy(c.name) : "context_" + std::to_string(i);
            t.duration_ms = c.duration_ms;
            t.extra_f64 = c.extra_f64;
            t.extra_i64 = c.extra_i64;
            t.index = c.index;
            t.extra_u8 = c.extra_u8;
            profile.contexts.push_back(std::move(t));
        }
    }
    p.result_free_(&result);
    p.destroy_(handle);
    if (status != 0) return std::unexpected(ErrorReport(fmt::format("hailo_profiler_collect failed (status={})", status)));
    return profile;
}

}  // namespace velmora::vision_pipeline::trace

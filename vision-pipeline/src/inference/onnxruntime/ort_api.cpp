/*
 * Loads the ONNX Runtime shared library at run time and fills an Api structure of function
 * pointers from the C API table of the version this build requests. open_library opens the
 * library, finds its entry symbol and asks for the table. On success it hands back the open handle
 * with the resolved API and version string. Each failure reports the stage that failed and closes
 * the handle first.
 */
#include "velmora/vision-pipeline/inference/ort_api.hpp"

#include <dlfcn.h>

namespace velmora::vision_pipeline::inference::ort {

void resolve_api(const void* const* table, Api& api) noexcept {
// Each listed function is copied out of its table slot. The static_assert rejects, at compile
// time, any slot past kHighestSlot.
#define VELMORA_ORT_RESOLVE(name, slot, result, params)                                  \
    static_assert(slot <= kHighestSlot);                                                \
    api.name = reinterpret_cast<decltype(api.name)>(const_cast<void*>(table[slot]));
    VELMORA_ORT_FUNCTIONS(VELMORA_ORT_RESOLVE)
#undef VELMORA_ORT_RESOLVE
}

namespace {
std::string loader_error() {
    const char* e = ::dlerror();
    return e != nullptr ? std::string(e) : std::string("unknown dynamic loader error");
}
}  // namespace

std::expected<Library, LoadFailure> open_library(const std::string& name_or_path) {
    ::dlerror();
    void* handle = ::dlopen(name_or_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return std::unexpected(LoadFailure{LoadFailure::Stage::Open, loader_error()});
    using GetApiBaseFn = const ApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
    if (get_base == nullptr) {
        LoadFailure failure{LoadFailure::Stage::Symbol, loader_error()};
        ::dlclose(handle);
        return std::unexpected(std::move(failure));
    }
    const ApiBase* base = get_base();
    const void* const* table = base != nullptr ? base->GetApi(kApiVersion) : nullptr;
    if (table == nullptr) {
        const char* v = base != nullptr && base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
        LoadFailure failure{LoadFailure::Stage::Version,
                            "ONNX Runtime " + std::string(v != nullptr ? v : "(unknown version)") +
                                " does not provide C API version " + std::to_string(kApiVersion) +
                                " (GetApi returned no table)"};
        ::dlclose(handle);
        return std::unexpected(std::move(failure));
    }
    Library lib;
    lib.handle = handle;
    lib.base = base;
    resolve_api(table, lib.api);
    const char* v = base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
    lib.version = v != nullptr ? v : "";
    return lib;
}

}  // namespace velmora::vision_pipeline::inference::ort

/*
 * Finds and opens the TensorFlow Lite shared library with dlopen and resolves its C API into a
 * table indexed by ApiFn. Every listed function is looked up once at load time, and a missing one
 * is stored as its lookup error, so opening succeeds even when some functions are absent. Optional
 * symbol groups, such as the XNNPACK delegate functions, are resolved all-or-nothing into records
 * of function pointers. discover_tflite_library tries an environment override, then versioned file
 * names, then two plain names.
 */
#include "velmora/tflite-binding/loader.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"

namespace velmora::tflite_binding {

namespace {

constexpr const char* kDiscoveryTarget = "velmora_tflite_sys::discovery";

// Names with their terminating NUL, passed to the loader as they are.
constexpr const char* kApiNames[kApiFunctionCount] = {
#define VELMORA_TFLITE_NAME(name) #name,
    VELMORA_TFLITE_API_FUNCTIONS(VELMORA_TFLITE_NAME)
#undef VELMORA_TFLITE_NAME
};

/// The loader's pending error text, consumed.
std::optional<std::string> take_dlerror() {
    // dlerror returns the pending text and clears it, so each text is taken at most once.
    const char* text = ::dlerror();
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

/// Resolves every name of a group in order; the first missing one drops the whole group.
template <std::size_t N>
bool resolve_group(const LibraryHandle& handle, const char* const (&names)[N], void* (&out)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        auto address = resolve_symbol(handle, names[i]);
        if (!address) return false;
        out[i] = *address;
    }
    return true;
}

template <class Group, std::size_t N>
std::optional<Group> load_group(const LibraryHandle& handle, const char* const (&names)[N]) {
    // The memcpy below treats Group as exactly N addresses laid out in the order of names, so a
    // group's name list must follow its record's field order.
    static_assert(sizeof(Group) == N * sizeof(void*), "a group record is its functions' addresses in order");
    void* addresses[N] = {};
    if (!resolve_group(handle, names, addresses)) return std::nullopt;
    Group group;
    std::memcpy(&group, addresses, sizeof group);
    return group;
}

}  // namespace

std::string_view DynamicLoadError::display() const noexcept {
    switch (kind_) {
        case Kind::OpenFailed: return "dlopen failed";
        case Kind::OpenFailedUnreported: return "dlopen failed, but system did not report the error";
        case Kind::LookupFailed: return "dlsym failed";
        case Kind::LookupFailedUnreported: return "dlsym failed, but system did not report the error";
        case Kind::InteriorNul: return "interior zero element in parameter";
    }
    // Reached only for a kind_ value outside the enumerators.
    return "dlopen failed";
}

std::string DynamicLoadError::full_text() const {
    std::string text(display());
    if (cause_) text += ": " + *cause_;
    return text;
}

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
    if (this != &other) {
        // Closes the held library before taking the other's handle; the other is left empty so its
        // reset does nothing.
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void LibraryHandle::reset() noexcept {
    if (handle_ != nullptr) {
        (void)::dlclose(handle_);
        handle_ = nullptr;
    }
}

std::expected<LibraryHandle, DynamicLoadError> open_library(std::string_view name, int flags) {
    // An embedded NUL would cut the name short once passed as a C string, so such a name is
    // refused before dlopen.
    if (name.find('\0') != std::string_view::npos) return std::unexpected(DynamicLoadError(DynamicLoadError::Kind::InteriorNul));
    const std::string c_name(name);
    (void)::dlerror();
    void* handle = ::dlopen(c_name.c_str(), flags);
    if (handle == nullptr) {
        if (auto text = take_dlerror()) return std::unexpected(DynamicLoadError(DynamicLoadError::Kind::OpenFailed, std::move(text)));
        return std::unexpected(DynamicLoadError(DynamicLoadError::Kind::OpenFailedUnreported));
    }
    return LibraryHandle(handle);
}

std::expected<void*, DynamicLoadError> resolve_symbol(const LibraryHandle& handle, const char* name) {
    (void)::dlerror();  // a text left over from an earlier call never counts
    void* address = ::dlsym(handle.get(), name);
    // A null address with no pending error text is reported as LookupFailedUnreported.
    if (address != nullptr) return address;
    if (auto text = take_dlerror()) return std::unexpected(DynamicLoadError(DynamicLoadError::Kind::LookupFailed, std::move(text)));
    return std::unexpected(DynamicLoadError(DynamicLoadError::Kind::LookupFailedUnreported));
}

// Only a name that is an existing regular file, absolute or relative to the working directory,
// becomes a canonical path; a bare soname found through the loader's search, or any filesystem
// error, returns the name unchanged.
std::string resolve_library_path(std::string_view name) {
    std::error_code ec;
    const std::filesystem::path p{std::string(name)};
    if (!std::filesystem::is_regular_file(p, ec) || ec) return std::string(name);
    auto canonical = std::filesystem::canonical(p, ec);
    if (ec) return std::string(name);
    return canonical.string();
}

std::string_view api_function_name(ApiFn fn) noexcept { return kApiNames[static_cast<std::size_t>(fn)]; }

// Every entry starts as a LookupFailedUnreported error; the index sequence expands one Entry per
// ApiFn, kApiFunctionCount in all.
std::array<TfliteApi::Entry, kApiFunctionCount> TfliteApi::make_empty() {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Entry, kApiFunctionCount>{
            ((void)I, Entry(DynamicLoadError(DynamicLoadError::Kind::LookupFailedUnreported)))...};
    }(std::make_index_sequence<kApiFunctionCount>{});
}

TfliteApi TfliteApi::load(LibraryHandle handle) {
    TfliteApi api;
    // Each name is tried, and a failure stores its error in that slot instead of stopping the
    // load.
    for (std::size_t i = 0; i < kApiFunctionCount; ++i) {
        auto address = resolve_symbol(handle, kApiNames[i]);
        if (address) {
            api.entries_[i] = *address;
        } else {
            api.entries_[i] = std::move(address).error();
        }
    }
    // The handle is stored after all lookups, so the table owns the library its addresses point
    // into.
    api.handle_ = std::move(handle);
    return api;
}

TfliteApi::~TfliteApi() {
    // The handle is closed before the entries' error texts are freed.
    handle_.reset();
}

// Prints the lookup error and the function's name to stderr, flushes, then aborts the process; it
// never returns.
void TfliteApi::missing_function(ApiFn fn, const DynamicLoadError& error) {
    std::fprintf(stderr, "Expected function, got error.: %s (%.*s)\n", error.full_text().c_str(),
                 static_cast<int>(api_function_name(fn).size()), api_function_name(fn).data());
    std::fflush(stderr);
    std::abort();
}

std::expected<TfliteApi, DynamicLoadError> open_tflite_library(std::string_view name) {
    auto handle = open_library(name);
    if (!handle) return std::unexpected(std::move(handle).error());
    return TfliteApi::load(std::move(*handle));
}

// Lists 49 × 10 = 490 names from newest to oldest: names[0] is libtensorflow-lite.so.2.49.9,
// names[9] is 2.49.0, names[10] is 2.48.9 and names[489] is 2.1.0, so the highest installed
// version in that range is found first.
std::array<std::string, 490> versioned_library_names() {
    std::array<std::string, 490> names;
    std::size_t k = 0;
    for (int m = 49; m >= 1; --m) {
        for (int n = 9; n >= 0; --n) {
            names[k++] = "libtensorflow-lite.so.2." + std::to_string(m) + "." + std::to_string(n);
        }
    }
    return names;
}

std::expected<TfliteLibrary, DynamicLoadError> discover_tflite_library() {
    // When TFLITE_LIBRARY_PATH is set, only that value is tried and its open error is returned
    // with no fallback.
    if (auto value = env_text("TFLITE_LIBRARY_PATH")) {
        VELMORA_DEBUG(kDiscoveryTarget, "TFLITE_LIBRARY_PATH={}", *value);
        auto handle = open_library(*value);
        if (!handle) return std::unexpected(std::move(handle).error());
        return TfliteLibrary{resolve_library_path(*value), TfliteApi::load(std::move(*handle))};
    }
    for (const std::string& name : versioned_library_names()) {
        auto handle = open_library(name);
        // Versioned names that fail to open are skipped silently; the first that opens is used.
        if (!handle) continue;
        auto api = TfliteApi::load(std::move(*handle));
        VELMORA_DEBUG(kDiscoveryTarget, "Found TFLite library: {}", name);
        return TfliteLibrary{resolve_library_path(name), std::move(api)};
    }
    constexpr std::string_view kCApi = "libtensorflowlite_c.so";
    // If the C API library fails to open, its error is dropped and only the final fallback's error
    // can reach the caller.
    if (auto api = open_tflite_library(kCApi)) {
        VELMORA_DEBUG(kDiscoveryTarget, "Found TFLite library: {}", kCApi);
        return TfliteLibrary{resolve_library_path(kCApi), std::move(*api)};
    }
    constexpr std::string_view kFallback = "libtensorflow-lite.so";
    VELMORA_DEBUG(kDiscoveryTarget, "Trying fallback: {}", kFallback);
    auto api = open_tflite_library(kFallback);
    if (!api) return std::unexpected(std::move(api).error());
    return TfliteLibrary{resolve_library_path(kFallback), std::move(*api)};
}

std::optional<XnnpackApi> load_xnnpack_symbols(const LibraryHandle& handle) {
    static constexpr const char* kNames[] = {"TfLiteXNNPackDelegateOptionsDefault", "TfLiteXNNPackDelegateCreate",
                                             "TfLiteXNNPackDelegateDelete"};
    // load_group copies these three addresses in this order into XnnpackApi; the groups below
    // likewise fill records of 16, 10, 5 and 2 addresses in the order of their name lists.
    return load_group<XnnpackApi>(handle, kNames);
}

std::optional<VxDelegateApi> load_vx_delegate_symbols(const LibraryHandle& handle) {
    static constexpr const char* kNames[] = {
        "VxDelegateGetInstance",       "VxDelegateRegisterDmaBuf",  "VxDelegateUnregisterDmaBuf",
        "VxDelegateRequestDmaBuf",     "VxDelegateReleaseDmaBuf",   "VxDelegateBeginCpuAccess",
        "VxDelegateEndCpuAccess",      "VxDelegateBindDmaBufToTensor", "VxDelegateIsDmaBufSupported",
        "VxDelegateGetDmaBufFd",       "VxDelegateSyncForDevice",   "VxDelegateSyncForCpu",
        "VxDelegateSetActiveDmaBuf",   "VxDelegateInvalidateGraph", "VxDelegateIsGraphCompiled",
        "VxDelegateGetActiveBuffer"};
    return load_group<VxDelegateApi>(handle, kNames);
}

std::optional<VxCameraAdaptorApi> load_vx_camera_adaptor_symbols(const LibraryHandle& handle) {
    static constexpr const char* kNames[] = {
        "VxCameraAdaptorSetFormat",        "VxCameraAdaptorSetFormatEx",       "VxCameraAdaptorSetFormats",
        "VxCameraAdaptorSetFourCC",        "VxCameraAdaptorGetFormat",         "VxCameraAdaptorIsSupported",
        "VxCameraAdaptorGetInputChannels", "VxCameraAdaptorGetOutputChannels", "VxCameraAdaptorGetFourCC",
        "VxCameraAdaptorFromFourCC"};
    return load_group<VxCameraAdaptorApi>(handle, kNames);
}

std::optional<HalDmabufApi> load_hal_dmabuf_symbols(const LibraryHandle& handle) {
    static constexpr const char* kNames[] = {"hal_dmabuf_get_instance", "hal_dmabuf_is_supported",
                                             "hal_dmabuf_get_tensor_info", "hal_dmabuf_sync_for_device",
                                             "hal_dmabuf_sync_for_cpu"};
    return load_group<HalDmabufApi>(handle, kNames);
}

std::optional<HalCameraAdaptorApi> load_hal_camera_adaptor_symbols(const LibraryHandle& handle) {
    static constexpr const char* kNames[] = {"hal_camera_adaptor_is_supported", "hal_camera_adaptor_get_format_info"};
    return load_group<HalCameraAdaptorApi>(handle, kNames);
}

}  // namespace velmora::tflite_binding

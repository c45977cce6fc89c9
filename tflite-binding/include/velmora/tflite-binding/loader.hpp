#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velmora/tflite-binding/api_functions.hpp"
#include "velmora/tflite-binding/c_api.hpp"

namespace velmora::tflite_binding {

/// The error of opening a shared library or looking up a function in one.
class DynamicLoadError {
public:
    enum class Kind : std::uint8_t { OpenFailed, OpenFailedUnreported, LookupFailed, LookupFailedUnreported, InteriorNul };

    DynamicLoadError(Kind kind, std::optional<std::string> cause = std::nullopt)
        : kind_(kind), cause_(std::move(cause)) {}

    Kind kind() const noexcept { return kind_; }
    /// The loader's own text, for the kinds that carry one.
    const std::optional<std::string>& cause() const noexcept { return cause_; }
    /// "dlopen failed", "dlopen failed, but system did not report the error", "dlsym failed",
    /// "dlsym failed, but system did not report the error", "interior zero element in parameter".
    std::string_view display() const noexcept;
    /// The display text followed by ": " and the loader's text when there is one.
    std::string full_text() const;

private:
    Kind kind_;
    std::optional<std::string> cause_;
};

/// A dynamic loader handle, closed (result ignored) when dropped.
class LibraryHandle {
public:
    LibraryHandle() noexcept = default;
    explicit LibraryHandle(void* handle) noexcept : handle_(handle) {}
    LibraryHandle(LibraryHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    LibraryHandle& operator=(LibraryHandle&& other) noexcept;
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;
    ~LibraryHandle() { reset(); }

    void* get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    void reset() noexcept;

private:
    void* handle_ = nullptr;
};

/// The loader flag every open uses: lazy binding, local symbol scope.
inline constexpr int kOpenFlags = 1;

/// Opens a library by file name (searched by the loader) or by path. A name with a NUL before its
/// end gives InteriorNul without reaching the loader.
std::expected<LibraryHandle, DynamicLoadError> open_library(std::string_view name, int flags = kOpenFlags);

/// Looks up a function; present only for a non-null address. A stale loader error text from an
/// earlier call never counts.
std::expected<void*, DynamicLoadError> resolve_symbol(const LibraryHandle& handle, const char* name);

/// The path recorded for a library name: the canonical absolute path when the name is an existing
/// regular file (relative names against the current directory), else the name unchanged.
std::string resolve_library_path(std::string_view name);

/// Index of each function of the table.
enum class ApiFn : std::uint16_t {
#define VELMORA_TFLITE_ENUM(name) name,
    VELMORA_TFLITE_API_FUNCTIONS(VELMORA_TFLITE_ENUM)
#undef VELMORA_TFLITE_ENUM
};
inline constexpr std::size_t kApiFunctionCount = 161;

/// The C name of a table entry.
std::string_view api_function_name(ApiFn fn) noexcept;

/// The TFLite C API function table: one entry per function, each the resolved address or the
/// lookup error, and the library handle, which it owns (closed first when the table goes).
class TfliteApi {
public:
    using Entry = std::variant<void*, DynamicLoadError>;

    /// Resolves every entry on the handle, taking ownership of it. Never fails.
    static TfliteApi load(LibraryHandle handle);

    TfliteApi(TfliteApi&&) noexcept = default;
    TfliteApi& operator=(TfliteApi&&) noexcept = default;
    ~TfliteApi();

    const Entry& entry(ApiFn fn) const noexcept { return entries_[static_cast<std::size_t>(fn)]; }
    bool has(ApiFn fn) const noexcept { return std::holds_alternative<void*>(entry(fn)); }
    const LibraryHandle& handle() const noexcept { return handle_; }

    /// The function of an entry as type F. A missing entry stops the program with "Expected
    /// function, got error." and the lookup error: callers check nothing and never call null.
    template <class F>
    F get(ApiFn fn) const {
        const Entry& e = entry(fn);
        if (const auto* p = std::get_if<void*>(&e)) return reinterpret_cast<F>(*p);
        missing_function(fn, std::get<DynamicLoadError>(e));
    }

private:
    TfliteApi() = default;
    [[noreturn]] static void missing_function(ApiFn fn, const DynamicLoadError& error);

    std::array<Entry, kApiFunctionCount> entries_ = make_empty();
    LibraryHandle handle_;
    static std::array<Entry, kApiFunctionCount> make_empty();
};

/// `open_library` with lazy binding, then `TfliteApi::load`.
std::expected<TfliteApi, DynamicLoadError> open_tflite_library(std::string_view name);

/// The opened TFLite C library: the path it was found at and its function table.
struct TfliteLibrary {
    std::optional<std::string> path;
    TfliteApi api;
};

/// Finds the TFLite C library: `TFLITE_LIBRARY_PATH` alone when set (and valid UTF-8); else
/// libtensorflow-lite.so.2.M.N for M 49..1, N 9..0; then libtensorflowlite_c.so; then
/// libtensorflow-lite.so. Fails with the error of the last attempt (or of TFLITE_LIBRARY_PATH).
/// Logs at debug level under `velmora_tflite_sys::discovery`.
std::expected<TfliteLibrary, DynamicLoadError> discover_tflite_library();

/// The versioned library names discovery tries, in order (490 names).
std::array<std::string, 490> versioned_library_names();

// Optional all-or-nothing function groups; each borrows the handle it was looked up in.
struct XnnpackApi {
    c::XnnpackOptionsDefaultFn options_default;
    c::XnnpackCreateFn create;
    c::XnnpackDeleteFn destroy;
};

struct VxDelegateApi {
    void* get_instance;
    void* register_dmabuf;
    void* unregister_dmabuf;
    c::VxRequestDmaBufFn request_dmabuf;
    void* release_dmabuf;
    void* begin_cpu_access;
    void* end_cpu_access;
    c::VxBindDmaBufToTensorFn bind_dmabuf_to_tensor;
    void* is_dmabuf_supported;
    void* get_dmabuf_fd;
    c::VxSyncFn sync_for_device;
    c::VxSyncFn sync_for_cpu;
    void* set_active_dmabuf;
    c::VxInvalidateGraphFn invalidate_graph;
    void* is_graph_compiled;
    c::VxGetActiveBufferFn get_active_buffer;
};

struct VxCameraAdaptorApi {
    c::VxCameraSetFormatFn set_format;
    void* set_format_ex;
    void* set_formats;
    void* set_fourcc;
    void* get_format;
    c::VxCameraIsSupportedFn is_supported;
    void* get_input_channels;
    void* get_output_channels;
    void* get_fourcc;
    void* from_fourcc;
};

struct HalDmabufApi {
    c::HalGetInstanceFn get_instance;
    c::HalIsSupportedFn is_supported;
    c::HalGetTensorInfoFn get_tensor_info;
    c::HalSyncFn sync_for_device;
    c::HalSyncFn sync_for_cpu;
};

struct HalCameraAdaptorApi {
    c::HalCameraIsSupportedFn is_supported;
    c::HalCameraGetFormatInfoFn get_format_info;
};

std::optional<XnnpackApi> load_xnnpack_symbols(const LibraryHandle& handle);
std::optional<VxDelegateApi> load_vx_delegate_symbols(const LibraryHandle& handle);
std::optional<VxCameraAdaptorApi> load_vx_camera_adaptor_symbols(const LibraryHandle& handle);
std::optional<HalDmabufApi> load_hal_dmabuf_symbols(const LibraryHandle& handle);
std::optional<HalCameraAdaptorApi> load_hal_camera_adaptor_symbols(const LibraryHandle& handle);

}  // namespace velmora::tflite_binding

#pragma once

// The EGL entry-point table, filled from libEGL in version groups, and the EGL error value.

#ifndef EGL_EGL_PROTOTYPES
#define EGL_EGL_PROTOTYPES 0
#endif
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::gl {

/// The EGL version whose entry-point group (and every group below it) resolved completely.
enum class EglVersion : std::uint8_t { EGL1_0 = 0, EGL1_1, EGL1_2, EGL1_3, EGL1_4, EGL1_5 };
std::string_view egl_version_name(EglVersion v) noexcept;

/// An EGL error code as a value, in this order.
enum class EglError : std::uint8_t {
    NotInitialized = 0,
    BadAccess,
    BadAlloc,
    BadAttribute,
    BadContext,
    BadConfig,
    BadCurrentSurface,
    BadDisplay,
    BadSurface,
    BadMatch,
    BadParameter,
    BadNativePixmap,
    BadNativeWindow,
    ContextLost,
};
std::string_view egl_error_name(EglError e) noexcept;
/// The error for an EGL code; none for EGL_SUCCESS and for codes outside the table.
std::optional<EglError> egl_error_from_code(EGLint code) noexcept;

/// A failed EGL call as eglGetError reported it; an empty value means it reported EGL_SUCCESS
/// (or a code outside the table).
using EglFailure = std::optional<EglError>;

/// Failure to build the table.
struct EglLoadError {
    struct Library {
        std::string message;
    };
    struct InvalidVersion {
        EglVersion provided;
        EglVersion required;
    };
    std::variant<Library, InvalidVersion> value;

    /// `Library("...")` or `InvalidVersion { provided: EGL1_3, required: EGL1_4 }`.
    std::string debug() const;
};

/// One slot per EGL function, grouped by the version that introduced it.
struct EglFunctions {
    std::shared_ptr<void> library;  // the dlopen handle, shared
    EglVersion version = EglVersion::EGL1_0;

    // EGL 1.0
    PFNEGLCHOOSECONFIGPROC eglChooseConfig = nullptr;
    PFNEGLCOPYBUFFERSPROC eglCopyBuffers = nullptr;
    PFNEGLCREATECONTEXTPROC eglCreateContext = nullptr;
    PFNEGLCREATEPBUFFERSURFACEPROC eglCreatePbufferSurface = nullptr;
    PFNEGLCREATEPIXMAPSURFACEPROC eglCreatePixmapSurface = nullptr;
    PFNEGLCREATEWINDOWSURFACEPROC eglCreateWindowSurface = nullptr;
    PFNEGLDESTROYCONTEXTPROC eglDestroyContext = nullptr;
    PFNEGLDESTROYSURFACEPROC eglDestroySurface = nullptr;
    PFNEGLGETCONFIGATTRIBPROC eglGetConfigAttrib = nullptr;
    PFNEGLGETCONFIGSPROC eglGetConfigs = nullptr;
    PFNEGLGETCURRENTDISPLAYPROC eglGetCurrentDisplay = nullptr;
    PFNEGLGETCURRENTSURFACEPROC eglGetCurrentSurface = nullptr;
    PFNEGLGETDISPLAYPROC eglGetDisplay = nullptr;
    PFNEGLGETERRORPROC eglGetError = nullptr;
    PFNEGLGETPROCADDRESSPROC eglGetProcAddress = nullptr;
    PFNEGLINITIALIZEPROC eglInitialize = nullptr;
    PFNEGLMAKECURRENTPROC eglMakeCurrent = nullptr;
    PFNEGLQUERYCONTEXTPROC eglQueryContext = nullptr;
    PFNEGLQUERYSTRINGPROC eglQueryString = nullptr;
    PFNEGLQUERYSURFACEPROC eglQuerySurface = nullptr;
    PFNEGLSWAPBUFFERSPROC eglSwapBuffers = nullptr;
    PFNEGLTERMINATEPROC eglTerminate = nullptr;
    PFNEGLWAITGLPROC eglWaitGL = nullptr;
    PFNEGLWAITNATIVEPROC eglWaitNative = nullptr;
    // EGL 1.1
    PFNEGLBINDTEXIMAGEPROC eglBindTexImage = nullptr;
    PFNEGLRELEASETEXIMAGEPROC eglReleaseTexImage = nullptr;
    PFNEGLSURFACEATTRIBPROC eglSurfaceAttrib = nullptr;
    PFNEGLSWAPINTERVALPROC eglSwapInterval = nullptr;
    // EGL 1.2
    PFNEGLBINDAPIPROC eglBindAPI = nullptr;
    PFNEGLQUERYAPIPROC eglQueryAPI = nullptr;
    PFNEGLCREATEPBUFFERFROMCLIENTBUFFERPROC eglCreatePbufferFromClientBuffer = nullptr;
    PFNEGLRELEASETHREADPROC eglReleaseThread = nullptr;
    PFNEGLWAITCLIENTPROC eglWaitClient = nullptr;
    // EGL 1.4
    PFNEGLGETCURRENTCONTEXTPROC eglGetCurrentContext = nullptr;
    // EGL 1.5
    PFNEGLCREATESYNCPROC eglCreateSync = nullptr;
    PFNEGLDESTROYSYNCPROC eglDestroySync = nullptr;
    PFNEGLCLIENTWAITSYNCPROC eglClientWaitSync = nullptr;
    PFNEGLGETSYNCATTRIBPROC eglGetSyncAttrib = nullptr;
    PFNEGLCREATEIMAGEPROC eglCreateImage = nullptr;
    PFNEGLDESTROYIMAGEPROC eglDestroyImage = nullptr;
    PFNEGLGETPLATFORMDISPLAYPROC eglGetPlatformDisplay = nullptr;
    PFNEGLCREATEPLATFORMWINDOWSURFACEPROC eglCreatePlatformWindowSurface = nullptr;
    PFNEGLCREATEPLATFORMPIXMAPSURFACEPROC eglCreatePlatformPixmapSurface = nullptr;
    PFNEGLWAITSYNCPROC eglWaitSync = nullptr;
};

/// Resolves a symbol of an open library; the loader's error text on failure.
using SymbolLookup = void* (*)(void* library, const char* name, std::string* error);

// Group loaders: fill the group's slots in order, or fail with the first name that did not resolve.
std::expected<void, EglLoadError> load_egl_1_0(EglFunctions& t, void* library);
std::expected<void, EglLoadError> load_egl_1_1(EglFunctions& t, void* library);
std::expected<void, EglLoadError> load_egl_1_2(EglFunctions& t, void* library);
std::expected<void, EglLoadError> load_egl_1_4(EglFunctions& t, void* library);
std::expected<void, EglLoadError> load_egl_1_5(EglFunctions& t, void* library);

/// Runs the group loaders in order over an open library and requires EGL 1.4.
std::expected<std::shared_ptr<EglFunctions>, EglLoadError> load_egl_functions(std::shared_ptr<void> library);

/// Opens "libEGL.so.1" (RTLD_LAZY) once per process; the loader's error text on failure (retried next call).
std::expected<std::shared_ptr<void>, std::string> open_egl_library();

/// eglGetProcAddress with a NUL-terminated copy of `name`.
void* egl_get_proc_address(const EglFunctions& t, std::string_view name);

/// The error of the failed call just made: one eglGetError.
EglFailure egl_last_failure(const EglFunctions& t);

/// eglCreateContext with a checked attribute list (must end with EGL_NONE, else BadParameter
/// without calling EGL).
std::expected<EGLContext, EglFailure> egl_create_context_checked(const EglFunctions& t, EGLDisplay display,
                                                                 EGLConfig config,
                                                                 std::optional<EGLContext> share,
                                                                 std::span<const EGLint> attributes);

}  // namespace velmora::gl

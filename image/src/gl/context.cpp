// The headless EGL display (platform device, GBM or default) and the GLES context.

#include "context.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gbm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "velmora/common/log.hpp"
#include "velmora/gl_binding/gbm.hpp"

namespace velmora::image::gl {

using velmora::gl::EglFunctions;

// Maps the kind to the name used in logs and error texts; the return after the switch covers a
// value outside the enumerators.
std::string_view display_kind_name(EglDisplayKind k) noexcept {
    switch (k) {
        case EglDisplayKind::Gbm:
            return "GBM";
        case EglDisplayKind::PlatformDevice:
            return "PlatformDevice";
        case EglDisplayKind::Default:
            return "Default";
    }
    return "Default";
}

// An empty failure means EGL gave no error code, so it becomes an internal error rather than an
// EGL one.
ImageError egl_failure(velmora::gl::EglFailure f) {
    if (!f) return ImageError::internal("EGL failed but no error was reported");
    return ImageError::wrap(ImageError::Kind::EGL, std::string(velmora::gl::egl_error_name(*f)));
}

namespace {

ImageError gl_error_text(const char* t) { return ImageError::text(ImageError::Kind::OpenGl, t); }

// Formats errno e with its strerror text; the doubled braces in the format string print literal
// braces.
ImageError io_error(int e) {
    return ImageError::wrap(ImageError::Kind::Io,
                            fmt::format("Os {{ code: {}, message: {} }}", e, debug_quote(std::strerror(e))));
}

// Guards the candidate node list, which set_drm_node_paths can replace from another thread while a
// GBM display is being opened.
std::mutex g_nodes_lock;
std::vector<std::string> g_nodes = {"/dev/dri/renderD128", "/dev/dri/card0", "/dev/dri/card1"};

// Keeps the GBM device and the DRM node open while the display lives; the device goes first.
struct GbmHolder {
    // Keeps the library loaded, so gbm_device_destroy can still be resolved and called in the
    // destructor.
    std::shared_ptr<velmora::gl::GbmLibrary> library;
    tensor::UniqueFd fd;
    gbm_device* device = nullptr;
    // The device is destroyed before fd is reset, so it never outlives the descriptor it was
    // created on; the library member is released only afterwards.
    ~GbmHolder() {
        if (device) {
            if (auto f = library->function("gbm_device_destroy")) {
                reinterpret_cast<void (*)(gbm_device*)> (*f)(device);
            }
        }
        fd.reset();
    }
};

// holder keeps native objects, such as the GBM holder, alive with the display; it is null for
// kinds with no native state.
struct DisplayResult {
    EGLDisplay display;
    std::shared_ptr<void> holder;
};

// EGL 1.5 has eglGetPlatformDisplay, which takes EGLAttrib attributes; older EGL needs the
// extension entry point, which takes EGLint attributes, hence the two separate empty lists.
std::expected<EGLDisplay, ImageError> get_platform_display(const EglFunctions& egl, EGLenum platform,
                                                           void* native) {
    EGLDisplay d = EGL_NO_DISPLAY;
    if (egl.version == velmora::gl::EglVersion::EGL1_5) {
        const EGLAttrib attrs[] = {EGL_NONE};
        d = egl.eglGetPlatformDisplay(platform, native, attrs);
    } else {
        auto fn = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            velmora::gl::egl_get_proc_address(egl, "eglGetPlatformDisplayEXT"));
        if (!fn) return std::unexpected(ImageError::internal("eglGetPlatformDisplayEXT is not available"));
        const EGLint attrs[] = {EGL_NONE};
        d = fn(platform, native, attrs);
    }
    if (d == EGL_NO_DISPLAY) return std::unexpected(egl_failure(velmora::gl::egl_last_failure(egl)));
    return d;
}

std::expected<DisplayResult, ImageError> open_gbm_display(const EglFunctions& egl) {
    // Copies the list under the lock, so the lock is not held while nodes are opened and the
    // device is created.
    std::vector<std::string> nodes;
    {
        std::lock_guard g(g_nodes_lock);
        nodes = g_nodes;
    }
    // Only the first node's failure is kept: if renderD128 is missing, card0 is denied and no node
    // opens, the NotFound for renderD128 is reported.
    std::optional<ImageError> first;
    tensor::UniqueFd fd;
    for (const auto& n : nodes) {
        auto r = open_device_node(n);
        if (r) {
            fd = std::move(*r);
            break;
        }
        if (!first) first = r.error();
    }
    // An empty node list leaves fd invalid with no error recorded, hence the internal error.
    if (!fd.valid()) return std::unexpected(first.value_or(ImageError::internal("no DRM node configured")));
    auto lib = velmora::gl::gbm_library();
    if (!lib)
        return std::unexpected(
            ImageError::wrap(ImageError::Kind::Io, "Other(" + debug_quote(lib.error()) + ")"));
    // The holder exists before the device is made, so once the device is created, any later
    // failing step destroys it through the holder.
    auto holder = std::make_shared<GbmHolder>();
    holder->library = *lib;
    auto create = (*lib)->function("gbm_create_device");
    if (!create) return std::unexpected(ImageError::internal(create.error()));
    holder->device = reinterpret_cast<gbm_device* (*)(int)>(*create)(fd.get());
    // errno is read right after the failed call, before later calls can overwrite it.
    if (!holder->device) return std::unexpected(io_error(errno));
    // The descriptor moves into the holder only once the device exists; on an earlier return the
    // local fd closes it.
    holder->fd = std::move(fd);
    VELMORA_DEBUG(kLogContext, "gbm: Device {{ ptr: {} }}", static_cast<const void*>(holder->device));
    auto d = get_platform_display(egl, EGL_PLATFORM_GBM_KHR, holder->device);
    if (!d) return std::unexpected(d.error());
    return DisplayResult{*d, holder};
}

std::expected<DisplayResult, ImageError> open_platform_device_display(const EglFunctions& egl) {
    // Querying with EGL_NO_DISPLAY returns the client extensions, which list the device and
    // platform extensions checked below.
    const char* ext = egl.eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!ext) return std::unexpected(egl_failure(velmora::gl::egl_last_failure(egl)));
    VELMORA_DEBUG(kLogContext, "EGL Extensions: {}", ext);
    std::string_view list(ext);
    auto gl_version = [](const char* t) { return ImageError::text(ImageError::Kind::GLVersion, t); };
    if (list.find("EGL_EXT_device_enumeration") == std::string_view::npos) {
        return std::unexpected(gl_version("EGL doesn't supported EGL_EXT_device_enumeration extension"));
    }
    auto query = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(
        velmora::gl::egl_get_proc_address(egl, "eglQueryDevicesEXT"));
    // At most 10 devices are enumerated, and only the first is used for the display.
    EGLDeviceEXT devices[10];
    EGLint count = 0;
    // A missing entry point and a failed query give the same error.
    if (!query || !query(10, devices, &count))
        return std::unexpected(gl_version("eglQueryDevicesEXT failed"));
    for (EGLint i = 0; i < count; ++i)
        VELMORA_DEBUG(kLogContext, "EGL device: {}", static_cast<const void*>(devices[i]));
    // This is checked after enumeration, so the devices are logged even when no display can be
    // made from them.
    if (list.find("EGL_EXT_platform_device") == std::string_view::npos) {
        return std::unexpected(gl_version("EGL doesn't supported EGL_EXT_platform_device extension"));
    }
    if (count == 0) return std::unexpected(gl_version("EGL_EXT_device_enumeration returned 0 devices"));
    auto d = get_platform_display(egl, EGL_PLATFORM_DEVICE_EXT, devices[0]);
    if (!d) return std::unexpected(d.error());
    return DisplayResult{*d, nullptr};
}

// Uses plain eglGetDisplay; no native holder is needed.
std::expected<DisplayResult, ImageError> open_default_display(const EglFunctions& egl) {
    EGLDisplay d = egl.eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (d == EGL_NO_DISPLAY) return std::unexpected(gl_error_text("Could not obtain EGL Default Display"));
    VELMORA_DEBUG(kLogContext, "default display: {}", static_cast<const void*>(d));
    return DisplayResult{d, nullptr};
}

std::expected<DisplayResult, ImageError> open_display(const EglFunctions& egl, EglDisplayKind k) {
    switch (k) {
        case EglDisplayKind::Gbm:
            return open_gbm_display(egl);
        case EglDisplayKind::PlatformDevice:
            return open_platform_device_display(egl);
        case EglDisplayKind::Default:
            return open_default_display(egl);
    }
    // Reached only for a value outside the enumerators.
    return std::unexpected(ImageError::internal("unknown display kind"));
}

// Initialises one candidate; on failure the display is given up (terminated when initialised).
std::optional<SharedDisplay> try_display(const EglFunctions& egl, EglDisplayKind k) {
    // Failures are logged at debug level and turned into nullopt, so the caller can try the next
    // kind.
    auto d = open_display(egl, k);
    if (!d) {
        VELMORA_DEBUG(kLogContext, "Shared display: {} display creation failed: {}", display_kind_name(k),
                      d.error().debug());
        return std::nullopt;
    }
    EGLint major = 0, minor = 0;
    // Nothing has been initialised yet when this fails, which is why give_up is defined only after
    // this check.
    if (!egl.eglInitialize(d->display, &major, &minor)) {
        VELMORA_DEBUG(kLogContext, "Shared display: eglInitialize failed for {}: {}", display_kind_name(k),
                      egl_failure(velmora::gl::egl_last_failure(egl)).debug());
        return std::nullopt;
    }
    auto give_up = [&] {
        egl.eglTerminate(d->display);
        // Reading the error after eglTerminate clears whatever it raised, so it is not taken as
        // the cause of a later failure.
        egl.eglGetError();
    };
    const char* ext = egl.eglQueryString(d->display, EGL_EXTENSIONS);
    if (!ext) {
        VELMORA_DEBUG(kLogContext, "Shared display: eglQueryString failed for {}: {}", display_kind_name(k),
                      egl_failure(velmora::gl::egl_last_failure(egl)).debug());
        give_up();
        return std::nullopt;
    }
    std::string_view list(ext);
    // Both extensions are needed because the context is created without a config and made current
    // without a surface.
    if (list.find("EGL_KHR_surfaceless_context") == std::string_view::npos ||
        list.find("EGL_KHR_no_config_context") == std::string_view::npos) {
        VELMORA_DEBUG(kLogContext, "Shared display: {} missing required extensions", display_kind_name(k));
        give_up();
        return std::nullopt;
    }
    if (!egl.eglBindAPI(EGL_OPENGL_ES_API)) {
        VELMORA_DEBUG(kLogContext, "Shared display: eglBindApi failed for {}", display_kind_name(k));
        give_up();
        return std::nullopt;
    }
    // Transfer starts as Sync and becomes DmaBuf only if the display lists DMA-BUF import.
    SharedDisplay s{d->holder, d->display, k, TransferBackend::Sync};
    // If this second query fails, it is not fatal: the pending error is cleared and Sync is kept.
    if (const char* again = egl.eglQueryString(d->display, EGL_EXTENSIONS)) {
        VELMORA_DEBUG(kLogContext, "EGL Display Extensions (DMA check): {}", again);
        if (std::string_view(again).find("EGL_EXT_image_dma_buf_import") != std::string_view::npos) {
            s.transfer = TransferBackend::DmaBuf;
        }
    } else {
        egl.eglGetError();
    }
    VELMORA_INFO(kLogContext, "Shared EGL display initialized: kind={}, transfer={}", display_kind_name(k),
                 transfer_backend_name(s.transfer));
    return s;
}

// A requested kind is the only candidate. Otherwise PlatformDevice, GBM and Default are tried in
// that order, and the first to initialise wins.
std::expected<SharedDisplay, std::string> init_shared_display(const EglFunctions& egl,
                                                              std::optional<EglDisplayKind> requested) {
    std::vector<EglDisplayKind> kinds;
    if (requested) {
        kinds = {*requested};
    } else {
        kinds = {EglDisplayKind::PlatformDevice, EglDisplayKind::Gbm, EglDisplayKind::Default};
    }
    for (auto k : kinds) {
        if (auto s = try_display(egl, k)) return *s;
    }
    return std::unexpected(std::string("Could not initialize EGL with any known method"));
}

// g_display starts as an empty error and is assigned only inside call_once, so every later create
// call sees the first result, failure included.
std::once_flag g_display_once;
std::expected<SharedDisplay, std::string> g_display = std::unexpected(std::string());

}  // namespace

std::expected<std::unique_ptr<GlContext>, ImageError> GlContext::create(
    std::optional<EglDisplayKind> requested) {
    auto lib = velmora::gl::open_egl_library();
    if (!lib)
        return std::unexpected(
            ImageError::wrap(ImageError::Kind::Library, "DlOpen { desc: " + debug_quote(lib.error()) + " }"));
    auto egl = velmora::gl::load_egl_functions(*lib);
    if (!egl) return std::unexpected(ImageError::wrap(ImageError::Kind::EGLLoad, egl.error().debug()));
    const EglFunctions& e = **egl;
    // The first caller's requested kind decides the display for the whole process, and a failed
    // initialisation is never retried.
    std::call_once(g_display_once, [&] { g_display = init_shared_display(e, requested); });
    if (!g_display) return std::unexpected(gl_error_text(g_display.error().c_str()));
    // A later request for a different kind fails instead of opening a second display: asking for
    // Default after a GBM display was made returns an OpenGl error naming both kinds.
    if (requested && *requested != g_display->kind) {
        return std::unexpected(gl_error_text(
            fmt::format(
                "Requested EGL display kind {} but shared display is {} (only one display type can be active "
                "per process to avoid Vivante galcore deadlocks)",
                display_kind_name(*requested), display_kind_name(g_display->kind))
                .c_str()));
    }
    EGLDisplay d = g_display->display;
    // The bound API is per thread in EGL, so each creation binds GLES again on the calling thread.
    if (!e.eglBindAPI(EGL_OPENGL_ES_API))
        return std::unexpected(egl_failure(velmora::gl::egl_last_failure(e)));
    auto ctx = std::unique_ptr<GlContext>(new GlContext());
    // A 3.1 context is tried first, and compute_ records whether it worked.
    const EGLint v31[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 1, EGL_NONE};
    ctx->context_ = e.eglCreateContext(d, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, v31);
    if (ctx->context_ != EGL_NO_CONTEXT) {
        VELMORA_DEBUG(kLogContext, "Created GLES 3.1 context (compute shaders available)");
        ctx->compute_ = true;
    } else {
        // Clears the error left by the failed 3.1 attempt, so a failure of the 3.0 attempt is
        // reported on its own.
        e.eglGetError();
        const EGLint v30[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        auto c = velmora::gl::egl_create_context_checked(e, d, EGL_NO_CONFIG_KHR, std::nullopt, v30);
        if (!c) return std::unexpected(egl_failure(c.error()));
        ctx->context_ = *c;
        VELMORA_DEBUG(kLogContext, "Created GLES 3.0 context (no compute shaders)");
    }
    // The fields are filled before eglMakeCurrent, so if that call fails, ctx's destructor can
    // still release and destroy the context.
    ctx->display_ = d;
    ctx->egl_ = *egl;
    ctx->transfer_ = g_display->transfer;
    ctx->kind_ = g_display->kind;
    VELMORA_DEBUG(kLogContext, "ctx: {}", static_cast<const void*>(ctx->context_));
    if (!e.eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx->context_)) {
        return std::unexpected(egl_failure(velmora::gl::egl_last_failure(e)));
    }
    return ctx;
}

GlContext::~GlContext() {
    // A context whose table was never set, or that was never created, has nothing to destroy.
    if (!egl_ || context_ == EGL_NO_CONTEXT) return;
    VELMORA_DEBUG(kLogContext, "ctx: {} destroyed", static_cast<const void*>(context_));
    // The context is released from the thread before it is destroyed; the error after each call is
    // cleared and ignored.
    egl_->eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    egl_->eglGetError();
    egl_->eglDestroyContext(display_, context_);
    egl_->eglGetError();
}

std::expected<tensor::UniqueFd, ImageError> open_device_node(const std::string& path) {
    // An embedded NUL would cut the path short at c_str(), so it is rejected first.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(ImageError::wrap(
            ImageError::Kind::Io,
            "Custom { kind: InvalidInput, error: \"file name contained an unexpected NUL byte\" }"));
    }
    // O_CLOEXEC keeps the node's descriptor from being inherited by child processes across exec.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        // ENOENT gives a NotFound error naming the path; every other errno becomes an Io error.
        if (e == ENOENT)
            return std::unexpected(ImageError::text(ImageError::Kind::NotFound, "File not found: " + path));
        return std::unexpected(io_error(e));
    }
    return tensor::UniqueFd(fd);
}

namespace detail {
// Replaces the whole list. It affects only GBM displays opened later, and the display is opened at
// most once per process.
void set_drm_node_paths(std::vector<std::string> paths) {
    std::lock_guard g(g_nodes_lock);
    g_nodes = std::move(paths);
}
}  // namespace detail

}  // namespace velmora::image::gl

#pragma once

// The process-wide headless EGL display and the per-processor GLES context.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/gl_binding/egl.hpp"
#include "velmora/image/error.hpp"
#include "velmora/image/gl_converter.hpp"
#include "velmora/image/types.hpp"
#include "velmora/tensor/fd.hpp"

namespace velmora::image::gl {

inline constexpr const char* kLogContext = "velmora_image::opengl_headless::context";

/// "GBM", "PlatformDevice", "Default".
std::string_view display_kind_name(EglDisplayKind k) noexcept;

/// `EGL(kind)`, or `Internal("EGL failed but no error was reported")` when EGL reported success.
ImageError egl_failure(velmora::gl::EglFailure f);

/// The one EGL display of the process.
struct SharedDisplay {
    std::shared_ptr<void> native_holder;  // the GBM device holder for a GBM display
    EGLDisplay display = EGL_NO_DISPLAY;
    EglDisplayKind kind = EglDisplayKind::PlatformDevice;
    TransferBackend transfer = TransferBackend::Sync;
};

/// One GLES context, current on the thread that made it; destroyed with its owner.
class GlContext {
  public:
    /// Opens libEGL, resolves the table, obtains the shared display (made on the first call with
    /// `requested`), creates a 3.1 context (else 3.0) without config and makes it current.
    static std::expected<std::unique_ptr<GlContext>, ImageError> create(
        std::optional<EglDisplayKind> requested);
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;
    /// Releases the current context and destroys it; errors are ignored.
    ~GlContext();

    EGLDisplay display() const { return display_; }
    EGLContext context() const { return context_; }
    const std::shared_ptr<velmora::gl::EglFunctions>& egl() const { return egl_; }
    TransferBackend transfer() const { return transfer_; }
    EglDisplayKind kind() const { return kind_; }
    bool compute() const { return compute_; }

  private:
    GlContext() = default;
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    std::shared_ptr<velmora::gl::EglFunctions> egl_;
    TransferBackend transfer_ = TransferBackend::Sync;
    EglDisplayKind kind_ = EglDisplayKind::PlatformDevice;
    bool compute_ = false;
};

/// Opens a device node for reading and writing: `NotFound("File not found: {path}")` when it does
/// not exist, `Io` otherwise.
std::expected<tensor::UniqueFd, ImageError> open_device_node(const std::string& path);

namespace detail {
/// The DRM nodes the GBM display tries, in order (default: renderD128, card0, card1). Set before
/// the first context of the process.
void set_drm_node_paths(std::vector<std::string> paths);
}  // namespace detail

}  // namespace velmora::image::gl

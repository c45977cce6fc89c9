/*
 * Declares the per-worker GLES engine GLProcessorST, together with the settings and records it
 * keeps. An engine can only be built through create, which runs init once on the calling thread.
 * init creates the context, loads the GLES entry points, reads GlSettings from the environment,
 * probes the renderer and extensions, compiles six programs, creates textures, buffers,
 * framebuffers and import caches, and finally picks the transfer backend. The conversion and
 * pixel-buffer methods then share those GL objects, so calls must come from the thread whose
 * context is current. The pixel-buffer methods keep mapped_pbos_ and pbo_ids_ in step with the GL
 * buffers they create, map and delete.
 */
#pragma once

// GLProcessorST: the single-threaded GLES engine of one GL worker.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache.hpp"
#include "context.hpp"
#include "import.hpp"
#include "shaders.hpp"
#include "velmora/common/log.hpp"
#include "velmora/gl_binding/gles.hpp"
#include "velmora/image/gl_converter.hpp"
#include "velmora/image/types.hpp"
#include "velmora/tensor/format.hpp"

namespace velmora::tensor {
class TensorDyn;
namespace detail {
class TensorCore;
}
}  // namespace velmora::tensor

namespace velmora::image::gl {

// Log target used by every message of the processor.
inline constexpr const char* kLogProcessor = "velmora_image::opengl_headless::processor";

enum class ConvertPlan : std::uint8_t { SinglePass, TwoPassPackedRgb, TwoPassNvPlanar };
enum class DstLowering : std::uint8_t { ZeroCopy, TextureMem, TexturePbo };
std::string_view plan_name(ConvertPlan p) noexcept;
std::string_view lowering_name(DstLowering l) noexcept;

/// Settings read from the environment when an engine is built.
struct GlSettings {
    // Set only when VELMORA_ALLOW_SOFTWARE_GL is exactly "1"; it lets a software renderer pass
    // probe_renderer.
    bool allow_software = false;
    // Capacity given to each of the three import caches. It is never 0, because the parser maps 0
    // to 64.
    std::size_t cache_capacity = 64;
    // Applied in choose_transfer after the Sync-to-Pbo upgrade, so it takes precedence over both.
    std::optional<TransferBackend> force_transfer;
    // When set, it pins colorimetry_ and turns set_colorimetry into a no-op.
    std::optional<ColorimetryMode> colorimetry;
    // Chooses a renderbuffer rather than a texture as the attachment for DMA destinations, as init
    // logs. Set only by VELMORA_OPENGL_RENDERSURFACE=1.
    bool renderbuffer_destinations = false;
    // Forces float_linear_ to false even when GL_OES_texture_float_linear is advertised.
    bool no_float_linear = false;
};
/// Unsigned decimal with an optional leading "+", nothing else; unset, unparsable or 0 gives 64.
std::size_t parse_cache_capacity(const std::optional<std::string>& value);
/// "dmabuf"/"dma", "pbo", "sync" (any case); anything else is none (logged by the caller).
std::optional<TransferBackend> parse_transfer(const std::string& value);
GlSettings read_gl_settings();

/// What the renderer string says (lower-cased substring tests).
struct RendererClass {
    // Only causes a warning at probe time; the value is reported by is_vivante.
    bool vivante = false;
    // Makes probe_renderer fail unless GlSettings::allow_software is set.
    bool software = false;
    // Reported by is_virtualized and not consulted during construction.
    bool virtualized = false;
};
RendererClass classify_renderer(std::string_view renderer);

/// A texture that may hold an attached EGL image (its bound key) or storage of its own.
struct TexRecord {
    // GL texture name, generated in create_objects and deleted by the destructor. A value of 0
    // means it was never generated.
    GLuint name = 0;
    std::optional<EglImageKey> bound;
    std::uint64_t width = 0, height = 0;
    GLenum target = 0, format = 0;
    // Clears the recorded size, target and format, but keeps the GL name and the bound key.
    void forget_storage() { width = height = 0, target = format = 0; }
};

/// Where a single-pass conversion renders.
struct RenderTarget {
    DstLowering lowering = DstLowering::TextureMem;
    GLuint pbo = 0;
    std::shared_ptr<EglImage> image;  // ZeroCopy
};

// Owns the context and every GL object it creates, so it can be neither copied nor constructed
// outside create. Callers hold it through the unique_ptr that create returns.
class GLProcessorST {
  public:
    /// Builds the engine on the calling thread (the GL worker); the context is current there.
    static std::expected<std::unique_ptr<GLProcessorST>, ImageError> create(
        std::optional<EglDisplayKind> display);
    // A copy would let two objects delete the same GL names and caches.
    GLProcessorST(const GLProcessorST&) = delete;
    GLProcessorST& operator=(const GLProcessorST&) = delete;
    /// Deletes the GL objects, releases the source and destination caches, the rest, the R8 cache,
    /// and destroys the context last.
    ~GLProcessorST();

    /// The conversion entry: admission of element types and formats, then the engine.
    std::expected<void, ImageError> convert_impl(const tensor::TensorDyn& src, tensor::TensorDyn& dst,
                                                 Rotation rotation, Flip flip, const Crop& crop);
    // Ignored when VELMORA_COLORIMETRY pinned a mode at construction.
    void set_colorimetry(ColorimetryMode mode);

    // Statistics of the source, destination and R8 import caches, in that order.
    std::array<ImportCacheStats, 3> cache_stats() const;
    FeedStats feed_stats() const { return feed_; }
    // The backend chosen at construction: the context's own, upgraded from Sync to Pbo, then
    // replaced by VELMORA_FORCE_TRANSFER if that is set.
    TransferBackend transfer() const { return transfer_; }
    // True when GL_EXT_color_buffer_float was advertised at probe time.
    bool float_color_buffers() const { return color_buffer_float_; }
    bool half_float_color_buffers() const { return color_buffer_half_float_; }
    bool is_vivante() const { return renderer_.vivante; }
    bool is_virtualized() const { return renderer_.virtualized; }
    bool skip_finish = false;
    bool pending = false;
    // Reports the allocated capacity of the scratch vector, not its size.
    std::size_t scratch_capacity() const { return scratch_.capacity(); }

    // Pixel buffers of this engine (the worker's PBO requests).
    std::expected<GLuint, ImageError> pbo_create(std::uint64_t size);
    // Returns a pointer that stays valid until pbo_unmap or pbo_delete is called with the same id.
    // size must not exceed the size the buffer was created with, or GL returns null and the call
    // fails.
    std::expected<void*, ImageError> pbo_map(GLuint id, std::uint64_t size);
    std::expected<void, ImageError> pbo_unmap(GLuint id);
    // Also drops the id from mapped_pbos_ and from every pbo_register entry that points to it.
    void pbo_delete(GLuint id);
    /// Records which pixel buffer a PBO tensor of this engine's converter holds.
    void pbo_register(std::uint64_t buffer_identity, GLuint id) { pbo_ids_[buffer_identity] = id; }

  private:
    // Private, so that only create, which runs init, can produce an engine.
    GLProcessorST() = default;
    // Runs once from create. On failure, the partly built object is left for the destructor to
    // dismantle.
    std::expected<void, ImageError> init(std::optional<EglDisplayKind> display);
    std::expected<void, ImageError> probe_renderer();
    std::expected<void, ImageError> build_programs();
    void create_objects();
    void choose_transfer();

    // Engine (engine.cpp).
    std::expected<void, ImageError> admit_formats(tensor::PixelFormat sf, tensor::PixelFormat df,
                                                  bool import_src) const;
    std::expected<void, ImageError> convert_engine(tensor::TensorDyn& dst, tensor::PixelFormat d,
                                                   const tensor::TensorDyn& src, tensor::PixelFormat s,
                                                   bool is_int8, Rotation rotation, Flip flip,
                                                   const ResolvedCrop& crop);
    std::expected<void, ImageError> single_pass(tensor::TensorDyn& dst, tensor::PixelFormat d,
                                                const tensor::TensorDyn& src, tensor::PixelFormat s,
                                                bool is_int8, Rotation rotation, Flip flip,
                                                ResolvedCrop crop);
    std::expected<void, ImageError> convert_to_packed_rgb(tensor::TensorDyn& dst, tensor::PixelFormat d,
                                                          const tensor::TensorDyn& src, tensor::PixelFormat s,
                                                          bool is_int8, Rotation rotation, Flip flip,
                                                          const ResolvedCrop& crop);
    std::expected<void, ImageError> convert_to_dims(const tensor::TensorDyn& src, tensor::PixelFormat s,
                                                    std::uint64_t dw, std::uint64_t dh,
                                                    const tensor::TensorDyn& dst, bool is_int8,
                                                    Rotation rotation, Flip flip, const ResolvedCrop& crop);
    std::expected<void, ImageError> draw_src_texture(const tensor::TensorDyn& src, tensor::PixelFormat s,
                                                     const std::array<float, 4>& tex,
                                                     const std::array<float, 4>& quad, Rotation rotation,
                                                     Flip flip, bool is_int8);
    std::expected<void, ImageError> draw_camera_texture_eglimage(const EglImageKey& key,
                                                                 const EglImage& image,
                                                                 const std::array<float, 4>& tex,
                                                                 const std::array<float, 4>& quad,
                                                                 Rotation rotation, Flip flip, bool is_int8);
    std::expected<void, ImageError> draw_src_texture_from_pbo(const tensor::TensorDyn& src,
                                                              tensor::PixelFormat s, std::uint64_t dw,
                                                              std::uint64_t dh, const tensor::TensorDyn& dst,
                                                              bool is_int8, Rotation rotation, Flip flip,
                                                              const ResolvedCrop& crop);
    std::expected<RenderTarget, ImageError> setup_render_target(tensor::TensorDyn& dst, tensor::PixelFormat d,
                                                                const ResolvedCrop& crop);
    std::expected<void, ImageError> setup_non_dma(tensor::TensorDyn& dst, tensor::PixelFormat d,
                                                  const ResolvedCrop& crop);
    std::expected<void, ImageError> setup_from_pbo(tensor::TensorDyn& dst, tensor::PixelFormat d, GLuint pbo);
    std::expected<RenderTarget, ImageError> setup_zero_copy(tensor::TensorDyn& dst, tensor::PixelFormat d);
    std::expected<void, ImageError> ensure_packed_rgb_intermediate(std::uint64_t w, std::uint64_t h);
    std::expected<void, ImageError> readback_rendered(tensor::TensorDyn& dst, tensor::PixelFormat d,
                                                      const RenderTarget& target);
    std::expected<void, ImageError> read_pixels_into(std::uint64_t w, std::uint64_t h, GLenum format,
                                                     std::uint8_t* out, std::uint64_t out_stride,
                                                     std::uint64_t out_bytes);
    std::expected<void, ImageError> pack_rgb_into_pbo(std::uint64_t w, std::uint64_t h, GLuint pbo);
    bool rgb_read_supported();
    std::expected<std::shared_ptr<EglImage>, ImageError> get_or_create_egl_image(
        bool for_destination, const tensor::detail::TensorCore& t, tensor::PixelFormat format);
    std::expected<std::shared_ptr<EglImage>, ImageError> get_or_create_egl_image_rgb(
        const tensor::detail::TensorCore& t, tensor::PixelFormat format, std::uint64_t width_texels,
        std::uint64_t height);
    void reset_bound_keys(bool destination);
    std::expected<GLuint, ImageError> pbo_of(const tensor::detail::TensorCore& t) const;
    std::expected<void, ImageError> attach_image(TexRecord& tex, GLenum target, const EglImageKey& key,
                                                 const EglImage& image);
    void write_quad(const std::array<float, 4>& tex, const std::array<float, 4>& quad, Rotation rotation,
                    Flip flip);
    std::expected<void, ImageError> finish_draw(const char* name);
    // Records nothing when convert_span_ is null.
    void record_feed(std::string_view feed) const {
        if (convert_span_) convert_span_->record("src_feed", feed);
    }

    // Owns the EGL context. It is destroyed last in the destructor and is null only when init
    // failed before creating it.
    std::unique_ptr<GlContext> ctx_;
    std::shared_ptr<EglImageImporter> importer_;
    // Read once in init, so later changes to the environment do not affect this engine.
    GlSettings settings_;
    RendererClass renderer_;
    // Replaced by choose_transfer at the end of init.
    TransferBackend transfer_ = TransferBackend::Sync;
    // Stays Fast unless VELMORA_COLORIMETRY pinned another mode.
    ColorimetryMode colorimetry_ = ColorimetryMode::Fast;
    // Extension flags filled in by probe_renderer; float_linear_ also honours no_float_linear.
    bool has_bgra8888_ = false, color_buffer_float_ = false, color_buffer_half_float_ = false,
         float_linear_ = false;
    bool bgra_warning_given_ = false;

    // The six programs built by build_programs. The pack pair samples texture unit 1; the others
    // sample unit 0.
    GlProgram ext_copy_, ext_copy_i8_, copy_, copy_i8_, pack_, pack_i8_;
    // Five textures whose names are generated in create_objects.
    TexRecord ext_tex_, src_tex_, dst_tex_, packed_tex_, pack_out_tex_;
    GLuint render_fbo_ = 0, intermediate_fbo_ = 0;
    // Vertex buffers for attribute 0 (three floats per vertex) and attribute 1 (two floats per
    // vertex).
    GLuint pos_vbo_ = 0, tc_vbo_ = 0;
    std::vector<std::uint8_t> scratch_;
    // Each is created with settings_.cache_capacity and released in the destructor before the
    // context goes away.
    std::unique_ptr<ImportCache> src_cache_, dst_cache_, r8_cache_;
    std::unordered_set<std::uint64_t> import_failures_;
    FeedStats feed_;
    const log::Span* convert_span_ = nullptr;
    // Maps a tensor buffer identity to the PBO name registered for it. A second registration for
    // the same identity replaces the first, and pbo_delete removes entries by PBO name.
    std::unordered_map<std::uint64_t, GLuint> pbo_ids_;
    // PBO names mapped by pbo_map that have not yet been unmapped or deleted.
    std::unordered_set<GLuint> mapped_pbos_;
};

namespace detail {
/// Replaces the eglGetProcAddress loader of the GLES table (tests; before the first engine).
void set_gles_loader(velmora::gl::GlesLoader loader);
}  // namespace detail

}  // namespace velmora::image::gl

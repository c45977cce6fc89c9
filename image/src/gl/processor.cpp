// GLProcessorST construction, settings, pixel buffers and teardown.

#include "processor.hpp"

#include <fmt/format.h>

#include <mutex>
#include <sstream>
#include <unordered_set>

#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"

namespace velmora::image::gl {

using namespace velmora::gl;

// Maps each plan to its enumerator name. A value outside the three enumerators, such as one cast
// from a raw byte, falls through the switch and is reported as "SinglePass".
std::string_view plan_name(ConvertPlan p) noexcept {
    switch (p) {
        case ConvertPlan::SinglePass:
            return "SinglePass";
        case ConvertPlan::TwoPassPackedRgb:
            return "TwoPassPackedRgb";
        case ConvertPlan::TwoPassNvPlanar:
            return "TwoPassNvPlanar";
    }
    return "SinglePass";
}

// Works like plan_name: a value outside the enumerators is reported as "TextureMem".
std::string_view lowering_name(DstLowering l) noexcept {
    switch (l) {
        case DstLowering::ZeroCopy:
            return "ZeroCopy";
        case DstLowering::TextureMem:
            return "TextureMem";
        case DstLowering::TexturePbo:
            return "TexturePbo";
    }
    return "TextureMem";
}

// Returns the value of a plain decimal digit string, or 64 for any rejected input. Examples:
// "+128" gives 128, "0" gives 64, and "-5", "12a", an empty string and an unset variable all give
// 64.
std::size_t parse_cache_capacity(const std::optional<std::string>& value) {
    if (!value) return 64;
    std::string_view v = *value;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    // Twenty characters is the length of the largest 64-bit value, so longer strings are rejected
    // before parsing. This also rejects long zero-padded numbers, such as twenty zeros followed by
    // "1".
    if (v.empty() || v.size() > 20) return 64;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 64;
        // Both steps are checked for overflow. A 20-digit value above 18446744073709551615
        // therefore returns 64 instead of wrapping around to a small capacity.
        if (__builtin_mul_overflow(n, 10, &n) ||
            __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
            return 64;
        }
    }
    return n == 0 ? 64 : static_cast<std::size_t>(n);
}

std::optional<TransferBackend> parse_transfer(const std::string& value) {
    std::string v = ascii_lower(value);
    if (v == "dmabuf" || v == "dma") return TransferBackend::DmaBuf;
    if (v == "pbo") return TransferBackend::Pbo;
    if (v == "sync") return TransferBackend::Sync;
    return std::nullopt;
}

// Each boolean flag is set only when its variable is exactly "1", so "true" or "yes" leave it
// false. The enum-valued variables are lower-cased first, so "EXACT" and "Pbo" are accepted. An
// unrecognised value is logged and leaves the optional empty, which later means no override.
GlSettings read_gl_settings() {
    GlSettings s;
    s.allow_software = env_raw("VELMORA_ALLOW_SOFTWARE_GL") == std::optional<std::string>("1");
    s.cache_capacity = parse_cache_capacity(env_raw("VELMORA_EGL_CACHE_CAPACITY"));
    s.renderbuffer_destinations = env_raw("VELMORA_OPENGL_RENDERSURFACE") == std::optional<std::string>("1");
    s.no_float_linear = env_raw("VELMORA_GL_NO_FLOAT_LINEAR") == std::optional<std::string>("1");
    if (auto c = env_raw("VELMORA_COLORIMETRY")) {
        std::string v = ascii_lower(*c);
        if (v == "fast") {
            s.colorimetry = ColorimetryMode::Fast;
        } else if (v == "exact") {
            s.colorimetry = ColorimetryMode::Exact;
        } else {
            VELMORA_WARN(kLogProcessor,
                         "VELMORA_COLORIMETRY={} not recognised (expected fast|exact), ignoring", v);
        }
        // After an unrecognised value, colorimetry is still empty, so only an accepted value is
        // logged as an override.
        if (s.colorimetry)
            VELMORA_INFO(kLogProcessor, "VELMORA_COLORIMETRY override: {}", debug_string(*s.colorimetry));
    }
    if (auto t = env_raw("VELMORA_FORCE_TRANSFER")) {
        s.force_transfer = parse_transfer(*t);
        if (!s.force_transfer) {
            VELMORA_WARN(kLogProcessor,
                         "VELMORA_FORCE_TRANSFER={} not recognised (expected dmabuf|pbo|sync), ignoring",
                         ascii_lower(*t));
        }
    }
    return s;
}

// Lower-cases the renderer string and tests substrings for each of the three flags on its own, so
// one string may set several flags. Example: "Vivante GC7000" sets only vivante, and "llvmpipe
// (LLVM, 256 bits)" sets only software.
RendererClass classify_renderer(std::string_view renderer) {
    std::string r = ascii_lower(std::string(renderer));
    auto has = [&](std::initializer_list<const char*> words) {
        for (const char* w : words) {
            if (r.find(w) != std::string::npos) return true;
        }
        return false;
    };
    return {has({"vivante", "gc7000", "galcore"}),
            has({"llvmpipe", "softpipe", "swrast", "software rasterizer"}), has({"paravirtual", "virtio"})};
}

namespace {

// Guards g_loader, which set_gles_loader writes and init reads while loading the GLES table.
std::mutex g_loader_lock;
// When this loader is empty, init falls back to resolving entry points through the new context's
// EGL functions.
GlesLoader g_loader;

}  // namespace

namespace detail {
void set_gles_loader(GlesLoader loader) {
    std::lock_guard g(g_loader_lock);
    g_loader = std::move(loader);
}
}  // namespace detail

std::expected<std::unique_ptr<GLProcessorST>, ImageError> GLProcessorST::create(
    std::optional<EglDisplayKind> display) {
    // Constructed with new because the constructor is private and std::make_unique cannot reach
    // it. If init fails, the unique_ptr destroys the partly built engine, and the destructor copes
    // with a missing context or an unloaded GLES table.
    std::unique_ptr<GLProcessorST> p(new GLProcessorST());
    if (auto r = p->init(display); !r) return std::unexpected(r.error());
    return p;
}

// The order of steps matters. The context must exist before GLES entry points can be resolved
// through its EGL functions. Those entry points must be loaded before probe_renderer makes any GL
// call. Settings must be read before probing, because allow_software and no_float_linear are
// consulted there.
std::expected<void, ImageError> GLProcessorST::init(std::optional<EglDisplayKind> display) {
    auto ctx = GlContext::create(display);
    if (!ctx) return std::unexpected(ctx.error());
    ctx_ = std::move(*ctx);
    {
        std::lock_guard g(g_loader_lock);
        // The lambda captures this raw pointer, which stays valid while ctx_ owns the context.
        const EglFunctions* egl = ctx_->egl().get();
        load_gles_functions(
            g_loader ? g_loader : GlesLoader([egl](const char* n) { return egl_get_proc_address(*egl, n); }));
    }
    settings_ = read_gl_settings();
    importer_ = egl_image_importer();
    if (auto r = probe_renderer(); !r) return r;
    // An alignment of 1 lets rows of any byte width, such as 3-byte RGB rows of odd width, be read
    // and written without padding.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (auto r = build_programs(); !r) return r;
    create_objects();
    // The environment pin replaces the default Fast here, and set_colorimetry refuses to change it
    // later.
    if (settings_.colorimetry) colorimetry_ = *settings_.colorimetry;
    VELMORA_GL_CHECK("new");
    VELMORA_DEBUG(kLogProcessor, "GLProcessorST: DMA destination attachment mode: {}",
                  settings_.renderbuffer_destinations ? "renderbuffer (VELMORA_OPENGL_RENDERSURFACE=1)"
                                                      : "texture (default)");
    choose_transfer();
    return {};
}

std::expected<void, ImageError> GLProcessorST::probe_renderer() {
    if (const auto* v = glGetString(GL_SHADING_LANGUAGE_VERSION)) {
        VELMORA_DEBUG(kLogProcessor, "GL Shading Language Version: {}", reinterpret_cast<const char*>(v));
    } else {
        // Clears the error flag left by the failed query, so that a later GL error check does not
        // report it.
        glGetError();
        VELMORA_WARN(kLogProcessor, "Could not get GL Shading Language Version");
    }
    if (const auto* r = glGetString(GL_RENDERER)) {
        const char* name = reinterpret_cast<const char*>(r);
        VELMORA_INFO(kLogProcessor, "GL_RENDERER: {}", name);
        renderer_ = classify_renderer(name);
    } else {
        glGetError();
    }
    // Only a warning is given here. The flag stays in renderer_ and is reported by is_vivante.
    if (renderer_.vivante) {
        VELMORA_WARN(kLogProcessor,
                     "Vivante GPU detected — NV12 → planar RGB conversions will use two-pass "
                     "workaround to avoid GPU hang (KESTRA-1180)");
    }
    if (renderer_.software) {
        VELMORA_WARN(kLogProcessor,
                     "Software OpenGL renderer detected — GPU backend will be disabled. Image "
                     "processing will use the CPU backend instead. Check EGL ICD configuration if a "
                     "hardware GPU is expected.");
    }
    const auto* ext = glGetString(GL_EXTENSIONS);
    // A null extension string is a hard failure, unlike a null version or renderer string, which
    // is only logged.
    if (!ext)
        return std::unexpected(
            ImageError::text(ImageError::Kind::GLVersion, "GL returned no supported extensions"));
    VELMORA_DEBUG(kLogProcessor, "GL Extensions: {}", reinterpret_cast<const char*>(ext));
    // The space-separated list is split into a set, so each test below matches a whole extension
    // name rather than a substring.
    std::unordered_set<std::string> names;
    std::istringstream in(reinterpret_cast<const char*>(ext));
    for (std::string n; in >> n;) names.insert(n);
    if (!names.contains("GL_OES_EGL_image_external_essl3")) {
        return std::unexpected(ImageError::text(
            ImageError::Kind::GLVersion, "GL does not support GL_OES_EGL_image_external_essl3 extension"));
    }
    // Linear filtering of float textures counts as available only when the extension is present
    // and VELMORA_GL_NO_FLOAT_LINEAR is not "1".
    float_linear_ = names.contains("GL_OES_texture_float_linear") && !settings_.no_float_linear;
    has_bgra8888_ = names.contains("GL_EXT_texture_format_BGRA8888");
    color_buffer_float_ = names.contains("GL_EXT_color_buffer_float");
    color_buffer_half_float_ = names.contains("GL_EXT_color_buffer_half_float");
    if (settings_.no_float_linear) {
        VELMORA_INFO(kLogProcessor, "GL_OES_texture_float_linear forced OFF via VELMORA_GL_NO_FLOAT_LINEAR");
    }
    VELMORA_DEBUG(kLogProcessor, "GL_OES_texture_float_linear: {}", float_linear_);
    VELMORA_DEBUG(kLogProcessor, "GL_EXT_texture_format_BGRA8888: {}", has_bgra8888_);
    VELMORA_DEBUG(kLogProcessor, "GL_EXT_color_buffer_float: {}", color_buffer_float_);
    VELMORA_DEBUG(kLogProcessor, "GL_EXT_color_buffer_half_float: {}", color_buffer_half_float_);
    // A software renderer makes creation fail unless VELMORA_ALLOW_SOFTWARE_GL is exactly "1".
    // With that override the engine is built and only a warning follows.
    if (renderer_.software && !settings_.allow_software) {
        return std::unexpected(
            ImageError::not_supported("software OpenGL renderer detected (llvmpipe/softpipe/swrast); GL "
                                      "backend disabled — check EGL ICD "
                                      "configuration if a hardware GPU is expected (set "
                                      "VELMORA_ALLOW_SOFTWARE_GL=1 to override, e.g. for "
                                      "coverage on Mesa llvmpipe)"));
    }
    if (renderer_.software) {
        VELMORA_WARN(kLogProcessor,
                     "software OpenGL renderer in use (VELMORA_ALLOW_SOFTWARE_GL=1); slower than the "
                     "CPU backend — intended for CI coverage only");
    }
    return {};
}

// Compiles each fragment source, together with the shared vertex shader, into its member slot. The
// first failure returns at once; slots filled before it are released by the destructor.
std::expected<void, ImageError> GLProcessorST::build_programs() {
    struct Build {
        GlProgram* slot;
        std::string_view source;
    };
    const Build builds[] = {{&ext_copy_, sources::kExternalCopy}, {&copy_, sources::kCopy2d},
                            {&copy_i8_, sources::kCopy2dInt8},    {&ext_copy_i8_, sources::kExternalCopyInt8},
                            {&pack_, sources::kPackRgb},          {&pack_i8_, sources::kPackRgbInt8}};
    for (const auto& b : builds) {
        auto p = GlProgram::create(b.source);
        if (!p) return std::unexpected(p.error());
        *b.slot = std::move(*p);
    }
    // The pack programs read the intermediate on unit 1; the others use unit 0.
    for (const GlProgram* p : {&pack_, &pack_i8_}) {
        // glUniform1i writes into the program in use, so each pack program is made current before
        // its sampler is pointed at unit 1.
        glUseProgram(p->id());
        glUniform1i(glGetUniformLocation(p->id(), "tex"), 1);
    }
    return {};
}

// Needs a current context with the GLES table loaded. Texture and framebuffer names stay 0 until
// this runs, which is what the destructor's zero checks rely on when creation failed earlier.
void GLProcessorST::create_objects() {
    for (TexRecord* t : {&ext_tex_, &src_tex_, &dst_tex_, &packed_tex_, &pack_out_tex_})
        glGenTextures(1, &t->name);
    struct Attr {
        GLuint* vbo;
        GLuint index;
        GLint components;
    };
    // The buffer is bound before glVertexAttribPointer because the attribute captures the buffer
    // bound at that call. Attribute 0 takes three floats per vertex and attribute 1 takes two,
    // matching the vertex shader's locations.
    for (const Attr& a : {Attr{&pos_vbo_, 0, 3}, Attr{&tc_vbo_, 1, 2}}) {
        glEnableVertexAttribArray(a.index);
        glGenBuffers(1, a.vbo);
        glBindBuffer(GL_ARRAY_BUFFER, *a.vbo);
        glVertexAttribPointer(a.index, a.components, GL_FLOAT, GL_FALSE, 0, nullptr);
        // components * 400 bytes leaves room for 100 vertices of floats, for example 1200 bytes
        // for positions. The contents stay undefined until a draw writes them.
        glBufferData(GL_ARRAY_BUFFER, a.components * 400, nullptr, GL_DYNAMIC_DRAW);
    }
    glGenFramebuffers(1, &render_fbo_);
    glGenFramebuffers(1, &intermediate_fbo_);
    // All three import caches get the same capacity from VELMORA_EGL_CACHE_CAPACITY, which
    // defaults to 64.
    src_cache_ = std::make_unique<ImportCache>(settings_.cache_capacity);
    dst_cache_ = std::make_unique<ImportCache>(settings_.cache_capacity);
    r8_cache_ = std::make_unique<ImportCache>(settings_.cache_capacity);
}

// Starts from the context's backend and upgrades Sync to Pbo. A forced backend is applied after
// that upgrade, so VELMORA_FORCE_TRANSFER=sync still ends as Sync.
void GLProcessorST::choose_transfer() {
    transfer_ = ctx_->transfer();
    if (transfer_ == TransferBackend::Sync) {
        VELMORA_INFO(kLogProcessor, "Upgrading transfer backend from Sync to Pbo (GL context available)");
        transfer_ = TransferBackend::Pbo;
    }
    // The DMA-BUF round-trip verification of a DmaBuf context belongs to the self-test, which is
    // not built yet: such a context keeps DmaBuf.
    if (settings_.force_transfer) {
        VELMORA_INFO(kLogProcessor, "VELMORA_FORCE_TRANSFER override: {} → {}",
                     transfer_backend_name(transfer_), transfer_backend_name(*settings_.force_transfer));
        transfer_ = *settings_.force_transfer;
    }
    VELMORA_DEBUG(kLogProcessor, "GLConverter created (transfer={})", transfer_backend_name(transfer_));
}

// When VELMORA_COLORIMETRY pinned a mode, every request is ignored. A request for a different mode
// is logged; a request for the same mode returns silently.
void GLProcessorST::set_colorimetry(ColorimetryMode mode) {
    if (settings_.colorimetry) {
        if (mode != *settings_.colorimetry) {
            VELMORA_INFO(
                kLogProcessor,
                "ColorimetryMode::{} requested but VELMORA_COLORIMETRY pins {} — keeping the env override",
                debug_string(mode), debug_string(*settings_.colorimetry));
        }
        return;
    }
    colorimetry_ = mode;
    VELMORA_DEBUG(kLogProcessor, "Colorimetry mode set to {}", debug_string(mode));
}

std::array<ImportCacheStats, 3> GLProcessorST::cache_stats() const {
    // The order is source, destination, R8. The caches exist once create_objects has run, so this
    // is valid on any engine that create returned.
    return {src_cache_->stats(), dst_cache_->stats(), r8_cache_->stats()};
}

// Allocates size bytes with undefined contents and leaves no buffer bound to
// GL_PIXEL_UNPACK_BUFFER. If a GL error is pending afterwards, the new buffer is deleted and the
// error is returned.
std::expected<GLuint, ImageError> GLProcessorST::pbo_create(std::uint64_t size) {
    GLuint id = 0;
    glGenBuffers(1, &id);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, id);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(size), nullptr, GL_STREAM_DRAW);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    if (auto r = check_gl_error("PboCreate", 0); !r) {
        glDeleteBuffers(1, &id);
        return std::unexpected(r.error());
    }
    return id;
}

// The mapping belongs to the buffer object, so unbinding right afterwards keeps the pointer valid
// until pbo_unmap. Only a successful map adds the id to mapped_pbos_.
std::expected<void*, ImageError> GLProcessorST::pbo_map(GLuint id, std::uint64_t size) {
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, id);
    void* p = glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, static_cast<GLsizeiptr>(size),
                               GL_MAP_READ_BIT | GL_MAP_WRITE_BIT);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    if (!p) return std::unexpected(gl_error("glMapBufferRange returned null"));
    mapped_pbos_.insert(id);
    return p;
}

// The id leaves mapped_pbos_ even when unmapping fails. GL_FALSE from glUnmapBuffer means the
// buffer's contents became undefined while it was mapped; otherwise any pending GL error is
// returned.
std::expected<void, ImageError> GLProcessorST::pbo_unmap(GLuint id) {
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, id);
    GLboolean ok = glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    mapped_pbos_.erase(id);
    if (ok == GL_FALSE) return std::unexpected(gl_error("PBO data was corrupted during mapping"));
    return check_gl_error("PboUnmap", 0);
}

// GL unmaps a buffer that is deleted while mapped, so the id also leaves mapped_pbos_. Every
// tensor identity registered to this id is dropped, which may be more than one entry.
void GLProcessorST::pbo_delete(GLuint id) {
    glDeleteBuffers(1, &id);
    mapped_pbos_.erase(id);
    std::erase_if(pbo_ids_, [id](const auto& kv) { return kv.second == id; });
}

// A null context means creation failed before any GL object existed, so there is nothing to
// delete.
GLProcessorST::~GLProcessorST() {
    if (!ctx_) return;
    // GL objects first, each framebuffer after binding framebuffer 0; then the source and
    // destination caches, the programs, the R8 cache, and the context last.
    if (gles_functions_loaded()) {
        // Without a loaded GLES table no GL call can be made, so this block is skipped; the caches
        // and the context are still reset below.
        const GLuint vbos[] = {pos_vbo_, tc_vbo_};
        glDeleteBuffers(2, vbos);
        for (TexRecord* t : {&ext_tex_, &src_tex_, &dst_tex_, &packed_tex_, &pack_out_tex_}) {
            if (t->name) glDeleteTextures(1, &t->name);
        }
        for (GLuint* f : {&render_fbo_, &intermediate_fbo_}) {
            // Binding framebuffer 0 first ensures that neither framebuffer is bound while it is
            // deleted.
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            if (*f) glDeleteFramebuffers(1, f);
        }
        if (src_cache_) src_cache_->release();
        if (dst_cache_) dst_cache_->release();
        // Assigning an empty GlProgram deletes the held program through the move assignment.
        ext_copy_ = {};
        ext_copy_i8_ = {};
        copy_ = {};
        copy_i8_ = {};
        pack_ = {};
        pack_i8_ = {};
        if (r8_cache_) r8_cache_->release();
    }
    src_cache_.reset();
    dst_cache_.reset();
    r8_cache_.reset();
    ctx_.reset();
}

}  // namespace velmora::image::gl

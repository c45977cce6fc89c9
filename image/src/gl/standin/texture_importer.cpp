// The texture-backed stand-in DMA-BUF importer.

#include "texture_importer.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>

#include "velmora/common/f16.hpp"
#include "velmora/gl_binding/gles.hpp"

namespace velmora::image::gl::standin {

using namespace velmora::gl;

namespace {

// Per-fourcc description of the GL texture that backs a buffer: the sized internal format for
// storage, the format and type used for uploads, the byte width of one pixel in the buffer, and
// whether the buffer keeps red and blue in swapped order compared with the GL layout.
struct Twin {
    GLenum internal;
    GLenum format;
    GLenum type;
    std::uint64_t bpp;  // bytes per pixel in the buffer
    bool swap_rb;       // buffer bytes B, G, R, A
};

// Maps a fourcc to its texture layout. AB24 and AR24 both use RGBA8 at 4 bytes per pixel and
// differ only in swap_rb; AB4H uses RGBA16F at 8 bytes. Any other fourcc, including YUV ones,
// gives nullopt, which create turns into BadParameter.
std::optional<Twin> twin_of(std::uint32_t fourcc) {
    switch (fourcc) {
        case kFourccAB24:
            return Twin{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, false};
        case kFourccAR24:
            return Twin{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, true};
        case kFourccBG24:
            return Twin{GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 3, false};
        case kFourccR8:
            return Twin{GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1, false};
        case kFourccAB4H:
            return Twin{GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8, false};
        default:
            return std::nullopt;
    }
}

// Tells the buffers this importer handles from real DMA-BUFs by the target of the fd's /proc link,
// which for a memfd reads "/memfd:" followed by its name. readlink does not NUL-terminate, so only
// the returned length is compared. A failed or empty read counts as not handled.
bool is_fake_dmabuf(int fd) {
    char link[256];
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    return std::string_view(link, static_cast<std::size_t>(n)).starts_with("/memfd:velmora-fake-dmabuf");
}

// Keeps the bindings the engine relies on across the importer's own GL work.
struct SavedBindings {
    // Holds the 2D texture, framebuffer, both pixel-buffer bindings and both row lengths as they
    // were before this importer's GL calls.
    GLint texture = 0, framebuffer = 0, unpack = 0, pack = 0, unpack_row = 0, pack_row = 0;
    // After saving, it unbinds the pack and unpack buffers and zeroes the row lengths. The
    // pointers passed to glTexSubImage2D and glReadPixels then address client memory with tightly
    // packed rows, not offsets into whatever buffer the engine had bound.
    SavedBindings() {
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
        glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack);
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &unpack_row);
        glGetIntegerv(GL_PACK_ROW_LENGTH, &pack_row);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    }
    // Restores every saved value when the scope ends, including on early returns.
    ~SavedBindings() {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack));
        glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack));
        glPixelStorei(GL_UNPACK_ROW_LENGTH, unpack_row);
        glPixelStorei(GL_PACK_ROW_LENGTH, pack_row);
    }
};

// The whole buffer mapped for the duration of one copy.
struct Mapping {
    // MAP_FAILED, not nullptr, marks the unmapped state, so ok() and the destructor test one
    // sentinel.
    void* base = MAP_FAILED;
    std::size_t size = 0;
    // Maps the whole file, sized by fstat, with MAP_SHARED so that writes reach the memfd. If
    // fstat fails or the size is zero or less, base stays MAP_FAILED.
    Mapping(int fd, bool write) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_size <= 0) return;
        size = static_cast<std::size_t>(st.st_size);
        base = mmap(nullptr, size, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    }
    ~Mapping() {
        if (base != MAP_FAILED) munmap(base, size);
    }
    bool ok() const { return base != MAP_FAILED; }
};

}  // namespace

// What create keeps per image: the backing texture, its own duplicate of the buffer fd, and the
// plane geometry and layout needed to copy in and out.
struct TextureBackedImporter::Backing {
    GLuint texture = 0;
    tensor::UniqueFd fd;
    std::uint64_t width = 0, height = 0, pitch = 0, offset = 0;
    Twin twin{};
    // True when the last row ends inside the buffer; that end is offset + (height - 1) * pitch +
    // width * bpp. Example: width 4, height 2, pitch 16, bpp 4, offset 0 needs 16 + 16 = 32 bytes.
    // A zero height never fits.
    bool fits(std::size_t size) const {
        return height > 0 && offset + (height - 1) * pitch + width * twin.bpp <= size;
    }
};

// `real` receives every descriptor this importer does not back itself.
TextureBackedImporter::TextureBackedImporter(std::shared_ptr<EglImageImporter> real)
    : real_(std::move(real)) {}
TextureBackedImporter::~TextureBackedImporter() = default;

// Each attribute list is recorded before anything else, so lists that are forwarded or refused
// also appear in attribute_lists.
std::expected<EGLImage, ImageError> TextureBackedImporter::create(const GlContext& ctx, EGLenum target,
                                                                  std::span<const EGLAttrib> attributes) {
    {
        std::lock_guard g(lock_);
        lists_.emplace_back(attributes.begin(), attributes.end());
    }
    std::map<EGLAttrib, EGLAttrib> a;
    // Reads key/value pairs. The i + 1 bound drops a trailing unpaired element such as the closing
    // EGL_NONE. A later duplicate key overwrites an earlier one.
    for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) a[attributes[i]] = attributes[i + 1];
    auto fd_it = a.find(EGL_DMA_BUF_PLANE0_FD_EXT);
    if (target != EGL_LINUX_DMA_BUF_EXT || fd_it == a.end() ||
        !is_fake_dmabuf(static_cast<int>(fd_it->second))) {
        return real_->create(ctx, target, attributes);
    }
    // operator[] yields 0 for an absent key, so a missing fourcc, width, height, pitch or offset
    // reads as zero.
    auto twin = twin_of(static_cast<std::uint32_t>(a[EGL_LINUX_DRM_FOURCC_EXT]));
    if (!twin || a.contains(EGL_DMA_BUF_PLANE1_FD_EXT))
        return std::unexpected(egl_failure(EglError::BadParameter));
    auto b = std::make_unique<Backing>();
    b->width = static_cast<std::uint64_t>(a[EGL_WIDTH]);
    b->height = static_cast<std::uint64_t>(a[EGL_HEIGHT]);
    b->pitch = static_cast<std::uint64_t>(a[EGL_DMA_BUF_PLANE0_PITCH_EXT]);
    b->offset = static_cast<std::uint64_t>(a[EGL_DMA_BUF_PLANE0_OFFSET_EXT]);
    b->twin = *twin;
    // The fd is duplicated so the backing stays valid after the caller closes its own descriptor.
    b->fd = tensor::UniqueFd(dup(static_cast<int>(fd_it->second)));
    // Rows must hold whole pixels. For BG24 at 3 bytes, a 1920-wide row with pitch 5760 passes,
    // but a pitch of 5764 is refused.
    if (b->pitch % twin->bpp != 0) return std::unexpected(egl_failure(EglError::BadAccess));
    {
        // The probe mapping lives in its own scope, so it is unmapped before any GL work begins.
        Mapping m(b->fd.get(), false);
        if (!m.ok() || !b->fits(m.size)) return std::unexpected(egl_failure(EglError::BadAccess));
    }
    // Bindings are saved before glBindTexture changes the 2D binding.
    SavedBindings saved;
    glGenTextures(1, &b->texture);
    glBindTexture(GL_TEXTURE_2D, b->texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, twin->internal, static_cast<GLsizei>(b->width),
                   static_cast<GLsizei>(b->height));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // EGL_IMAGE_PRESERVED_KHR keeps the texture contents when the image is created, so data
    // uploaded by before_use remains visible through the image.
    const EGLAttrib image_attrs[] = {EGL_GL_TEXTURE_LEVEL, 0, EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE};
    const EglFunctions& egl = *ctx.egl();
    EGLImage image = egl.eglCreateImage(
        ctx.display(), ctx.context(), EGL_GL_TEXTURE_2D,
        reinterpret_cast<EGLClientBuffer>(static_cast<std::uintptr_t>(b->texture)), image_attrs);
    // The EGL failure is read before glDeleteTextures, so the GL call cannot disturb it. The
    // Backing, with its duplicated fd, is released on return.
    if (image == EGL_NO_IMAGE) {
        auto f = egl_last_failure(egl);
        glDeleteTextures(1, &b->texture);
        return std::unexpected(egl_failure(f));
    }
    std::lock_guard g(lock_);
    images_[image] = std::move(b);
    return image;
}

// The entry is taken out under the lock, and EGL and GL are called after the lock is released. An
// image this importer does not know is passed to the real importer.
std::optional<ImageError> TextureBackedImporter::destroy(const EglFunctions& egl, EGLDisplay display,
                                                         EGLImage image) {
    std::unique_ptr<Backing> b;
    {
        std::lock_guard g(lock_);
        auto it = images_.find(image);
        if (it == images_.end()) return real_->destroy(egl, display, image);
        b = std::move(it->second);
        images_.erase(it);
    }
    bool ok = egl.eglDestroyImage(display, image);
    // The texture is deleted even when eglDestroyImage fails, since the entry is already gone.
    glDeleteTextures(1, &b->texture);
    if (ok) return std::nullopt;
    return egl_failure(egl_last_failure(egl));
}

// Copies the current buffer contents into the texture. An unknown image, or a buffer that no
// longer maps or no longer fits, is skipped without an error.
void TextureBackedImporter::before_use(EGLImage image) {
    std::lock_guard g(lock_);
    auto it = images_.find(image);
    if (it == images_.end()) return;
    Backing& b = *it->second;
    Mapping m(b.fd.get(), false);
    if (!m.ok() || !b.fits(m.size)) return;
    // Strips the pitch padding. Since the unpack row length is 0, GL expects rows of exactly width
    // * bpp bytes.
    std::vector<std::uint8_t> tight(b.width * b.height * b.twin.bpp);
    const auto* in = static_cast<const std::uint8_t*>(m.base) + b.offset;
    std::size_t row = b.width * b.twin.bpp;
    for (std::uint64_t y = 0; y < b.height; ++y) std::memcpy(&tight[y * row], in + y * b.pitch, row);
    if (b.twin.swap_rb) {
        // Swaps bytes 0 and 2 of every 4-byte pixel. Only 4-byte layouts set swap_rb.
        for (std::size_t i = 0; i + 3 < tight.size(); i += 4) std::swap(tight[i], tight[i + 2]);
    }
    SavedBindings saved;
    glBindTexture(GL_TEXTURE_2D, b.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(b.width), static_cast<GLsizei>(b.height),
                    b.twin.format, b.twin.type, tight.data());
    ++uploads_;
}

// Writes the texture back into the buffer through a temporary framebuffer. The mapping is
// writable, and the same skips as before_use apply.
void TextureBackedImporter::after_finish(EGLImage image) {
    std::lock_guard g(lock_);
    auto it = images_.find(image);
    if (it == images_.end()) return;
    Backing& b = *it->second;
    Mapping m(b.fd.get(), true);
    if (!m.ok() || !b.fits(m.size)) return;
    SavedBindings saved;
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, b.texture, 0);
    std::size_t n = b.width * b.height;
    auto* out = static_cast<std::uint8_t*>(m.base) + b.offset;
    // The half-float texture is read as 32-bit floats and each channel is narrowed to 16-bit half
    // bits. Each row of width * 4 halves is written at its pitch.
    if (b.twin.type == GL_HALF_FLOAT) {
        std::vector<float> px(n * 4);
        glReadPixels(0, 0, static_cast<GLsizei>(b.width), static_cast<GLsizei>(b.height), GL_RGBA, GL_FLOAT,
                     px.data());
        for (std::uint64_t y = 0; y < b.height; ++y) {
            auto* row = reinterpret_cast<std::uint16_t*>(out + y * b.pitch);
            for (std::uint64_t i = 0; i < b.width * 4; ++i)
                row[i] = f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(px[y * b.width * 4 + i]));
        }
    } else {
        // Reads RGBA bytes and keeps the first bpp of each pixel. R8 keeps R, BG24 keeps R, G and
        // B, and AR24 then swaps R and B back into buffer order.
        std::vector<std::uint8_t> px(n * 4);
        glReadPixels(0, 0, static_cast<GLsizei>(b.width), static_cast<GLsizei>(b.height), GL_RGBA,
                     GL_UNSIGNED_BYTE, px.data());
        for (std::uint64_t y = 0; y < b.height; ++y) {
            std::uint8_t* row = out + y * b.pitch;
            for (std::uint64_t x = 0; x < b.width; ++x) {
                const std::uint8_t* p = &px[(y * b.width + x) * 4];
                std::uint8_t* q = row + x * b.twin.bpp;
                std::memcpy(q, p, b.twin.bpp);
                if (b.twin.swap_rb) std::swap(q[0], q[2]);
            }
        }
    }
    glDeleteFramebuffers(1, &fbo);
    ++write_backs_;
}

// Returns a copy under the lock, so callers never see the live vector.
std::vector<std::vector<EGLAttrib>> TextureBackedImporter::attribute_lists() const {
    std::lock_guard g(lock_);
    return lists_;
}
std::size_t TextureBackedImporter::live_images() const {
    std::lock_guard g(lock_);
    return images_.size();
}
std::size_t TextureBackedImporter::uploads() const {
    std::lock_guard g(lock_);
    return uploads_;
}
std::size_t TextureBackedImporter::write_backs() const {
    std::lock_guard g(lock_);
    return write_backs_;
}

// Wraps the importer that is installed at construction as the real one, then installs the wrapper
// in its place.
ScopedTextureImporter::ScopedTextureImporter()
    : importer_(std::make_shared<TextureBackedImporter>(egl_image_importer())) {
    detail::set_egl_image_importer(importer_);
}
ScopedTextureImporter::~ScopedTextureImporter() { detail::set_egl_image_importer(nullptr); }

}  // namespace velmora::image::gl::standin

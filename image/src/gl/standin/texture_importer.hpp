#pragma once

// A stand-in DMA-BUF importer for tests on a GL without EGL_EXT_image_dma_buf_import: for the
// memfds of the fake DMA heap it backs each image with a GL texture of the fourcc's GL twin (made
// an EGL image through EGL_GL_TEXTURE_2D), uploads the buffer at each use and writes destinations
// back after the final glFinish. YUV formats and second planes are refused; other descriptors go
// to the real importer. Every attribute list it is given is recorded.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "gl/import.hpp"

namespace velmora::image::gl::standin {

class TextureBackedImporter final : public EglImageImporter {
  public:
    explicit TextureBackedImporter(std::shared_ptr<EglImageImporter> real);
    ~TextureBackedImporter() override;

    std::expected<EGLImage, ImageError> create(const GlContext& ctx, EGLenum target,
                                               std::span<const EGLAttrib> attributes) override;
    std::optional<ImageError> destroy(const velmora::gl::EglFunctions& egl, EGLDisplay display,
                                      EGLImage image) override;
    void before_use(EGLImage image) override;
    void after_finish(EGLImage image) override;

    /// The attribute lists of every create call, in order.
    std::vector<std::vector<EGLAttrib>> attribute_lists() const;
    std::size_t live_images() const;
    std::size_t uploads() const;
    std::size_t write_backs() const;

  private:
    struct Backing;
    std::shared_ptr<EglImageImporter> real_;
    mutable std::mutex lock_;
    std::map<EGLImage, std::unique_ptr<Backing>> images_;
    std::vector<std::vector<EGLAttrib>> lists_;
    std::size_t uploads_ = 0, write_backs_ = 0;
};

/// Installs a TextureBackedImporter for the engines built while it lives.
class ScopedTextureImporter {
  public:
    ScopedTextureImporter();
    ~ScopedTextureImporter();
    TextureBackedImporter& operator*() { return *importer_; }
    TextureBackedImporter* operator->() { return importer_.get(); }

  private:
    std::shared_ptr<TextureBackedImporter> importer_;
};

}  // namespace velmora::image::gl::standin

#pragma once

// EGL images and the per-processor import caches.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "velmora/gl_binding/egl.hpp"
#include "velmora/gl_binding/gles.hpp"
#include "velmora/image/gl_converter.hpp"

namespace velmora::image::gl {

inline constexpr const char* kLogCache = "velmora_image::opengl_headless::cache";

class EglImageImporter;

/// An imported EGL image; destroyed through its importer (under the process-wide EGL image lock)
/// when the last handle goes.
class EglImage {
  public:
    EglImage(EGLImage image, EGLDisplay display, std::shared_ptr<velmora::gl::EglFunctions> egl,
             std::shared_ptr<EglImageImporter> importer)
        : image_(image), display_(display), egl_(std::move(egl)), importer_(std::move(importer)) {}
    EglImage(const EglImage&) = delete;
    EglImage& operator=(const EglImage&) = delete;
    ~EglImage();
    EGLImage get() const { return image_; }
    EglImageImporter& importer() const { return *importer_; }

  private:
    EGLImage image_;
    EGLDisplay display_;
    std::shared_ptr<velmora::gl::EglFunctions> egl_;
    std::shared_ptr<EglImageImporter> importer_;
};

/// Identifies one imported image; `packed` marks the RGBA re-description of a packed-RGB destination.
struct EglImageKey {
    std::uint64_t buffer_id = 0;
    std::optional<std::uint64_t> chroma_id;
    std::uint64_t offset = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t row_stride = 0;
    std::uint8_t format = 0;
    bool packed = false;
    bool operator==(const EglImageKey&) const = default;
};

struct EglImageKeyHash {
    std::size_t operator()(const EglImageKey& k) const noexcept;
};

/// A bounded map from key to image with least-recently-used eviction and a sweep of entries whose
/// buffer is gone. Lives on one GL thread.
class ImportCache {
  public:
    struct Entry {
        bool has_renderbuffer = false;
        GLuint renderbuffer = 0;
        std::shared_ptr<EglImage> image;
        std::weak_ptr<const void> storage;
        std::uint64_t last_used = 0;
    };

    /// At least capacity 1; the table reserves at most 1024 slots up front.
    explicit ImportCache(std::size_t capacity);
    ImportCache(const ImportCache&) = delete;
    ImportCache& operator=(const ImportCache&) = delete;
    ~ImportCache();

    /// Removes the entries whose buffer is gone; true when any was removed.
    bool sweep_dead();
    /// Advances the clock; a hit is stamped and counted, a miss counted.
    Entry* get(const EglImageKey& key);
    /// Evicts the least recently used entry when full, then stores the entry with a new stamp.
    void insert(const EglImageKey& key, Entry entry);
    const Entry* peek(const EglImageKey& key) const;
    void evict_lru();
    /// Deletes every renderbuffer, logs "ImportCache stats: {} hits, {} misses, {} entries remaining"
    /// and drops the entries; needs the GL context current. Idempotent.
    void release();

    ImportCacheStats stats() const { return {hits_, misses_, entries_.size()}; }
    std::size_t capacity() const { return capacity_; }
    std::uint64_t clock() const { return clock_; }

  private:
    std::unordered_map<EglImageKey, Entry, EglImageKeyHash> entries_;
    std::size_t capacity_;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
    std::uint64_t clock_ = 0;
    bool released_ = false;
};

}  // namespace velmora::image::gl

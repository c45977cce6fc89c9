// The import cache.

#include "cache.hpp"

#include <algorithm>

#include "import.hpp"
#include "velmora/common/log.hpp"

namespace velmora::image::gl {

using namespace velmora::gl;

// An image that was never imported is skipped; a failed destroy can only be logged, because a
// destructor cannot report it.
EglImage::~EglImage() {
    if (image_ == EGL_NO_IMAGE) return;
    if (auto f = importer_->destroy(*egl_, display_, image_); f) {
        VELMORA_ERROR("velmora_image::opengl_headless::platform::linux", "Could not destroy EGL image: {}",
                      f->debug());
    }
}

// Each key field in turn is XORed into the running value, which is then multiplied, so keys that
// differ in any field, the packed flag included, usually hash apart.
std::size_t EglImageKeyHash::operator()(const EglImageKey& k) const noexcept {
    std::size_t h = 1469598103934665603ull;
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix(k.buffer_id);
    // An absent chroma plane hashes as all ones, which keeps it apart from a chroma id of zero.
    mix(k.chroma_id.value_or(~0ull));
    mix(k.offset);
    mix(k.width);
    mix(k.height);
    mix(k.row_stride);
    // The packed flag sets bit 8, above the 8-bit format, so format 3 gives 0x103 when packed and
    // 0x003 when not.
    mix(k.format | (k.packed ? 0x100u : 0u));
    return h;
}

ImportCache::ImportCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    // The capacity comes from the environment: a huge value must not allocate a huge table.
    entries_.reserve(std::min<std::size_t>(capacity_, 1024));
}

ImportCache::~ImportCache() { release(); }

namespace {
void delete_renderbuffer(const ImportCache::Entry& e) {
    if (e.has_renderbuffer) glDeleteRenderbuffers(1, &e.renderbuffer);
}
}  // namespace

// An entry is dead once every owner of its buffer storage has let go. Its renderbuffer is deleted
// before the entry is erased, so the GL context must be current.
bool ImportCache::sweep_dead() {
    std::size_t before = entries_.size();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.storage.expired()) {
            delete_renderbuffer(it->second);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    std::size_t removed = before - entries_.size();
    if (removed == 0) return false;
    VELMORA_DEBUG(kLogCache, "ImportCache: swept {} dead entries", removed);
    return true;
}

ImportCache::Entry* ImportCache::get(const EglImageKey& key) {
    // The clock also advances on misses, so stamps keep increasing strictly across get and insert
    // calls.
    ++clock_;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        ++misses_;
        return nullptr;
    }
    ++hits_;
    it->second.last_used = clock_;
    return &it->second;
}

void ImportCache::insert(const EglImageKey& key, Entry entry) {
    // Eviction runs before the store even when the key is already present, so replacing a key in a
    // full cache still drops the oldest entry.
    if (entries_.size() >= capacity_) evict_lru();
    entry.last_used = ++clock_;
    entries_.insert_or_assign(key, std::move(entry));
}

const ImportCache::Entry* ImportCache::peek(const EglImageKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

void ImportCache::evict_lru() {
    if (entries_.empty()) return;
    // A linear scan for the smallest stamp, so each eviction costs time in proportion to the
    // number of entries.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.last_used < b.second.last_used;
    });
    delete_renderbuffer(oldest->second);
    entries_.erase(oldest);
}

void ImportCache::release() {
    // The flag makes the teardown run once, whether release is called explicitly, from the
    // destructor or both.
    if (released_) return;
    released_ = true;
    for (const auto& [k, e] : entries_) delete_renderbuffer(e);
    VELMORA_DEBUG(kLogCache, "ImportCache stats: {} hits, {} misses, {} entries remaining", hits_, misses_,
                  entries_.size());
    entries_.clear();
}

}  // namespace velmora::image::gl

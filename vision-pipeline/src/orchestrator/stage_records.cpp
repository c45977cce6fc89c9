/*
 * Shared stage bookkeeping: a bounded, locked registry of abandoned parent frames, the normalised
 * letterbox content box, and ids for tiles.
 */
#include "velmora/vision-pipeline/orchestrator/stage_records.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::vision_pipeline {

bool AbandonedParents::mark(std::uint64_t parent_id) {
    std::lock_guard lock(mutex_);
    // A duplicate id returns false, so only the first mark reports true. Past kCapacity, ids are
    // evicted oldest first, and an evicted id can then be marked again.
    if (!ids_.insert(parent_id).second) return false;
    order_.push_back(parent_id);
    while (order_.size() > kCapacity) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

bool AbandonedParents::contains(std::uint64_t parent_id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(parent_id);
}

std::size_t AbandonedParents::size() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
}

std::array<float, 4> letterbox_content(std::uint64_t input_width, std::uint64_t input_height, std::uint64_t width,
                                       std::uint64_t height) {
    const float W = static_cast<float>(input_width), H = static_cast<float>(input_height);
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    // A zero size on either side gives the full box 0, 0, 1, 1.
    if (w <= 0.0f || h <= 0.0f || W <= 0.0f || H <= 0.0f) return {0.0f, 0.0f, 1.0f, 1.0f};
    const float scale = std::min(W / w, H / h);
    const float new_w = std::round(scale * w);
    const float new_h = std::round(scale * h);
    const float left = std::floor((W - new_w) / 2.0f);
    const float top = std::floor((H - new_h) / 2.0f);
    // Example: a 640 × 640 input and a 1920 × 1080 frame give scale 1/3, content 640 × 360 and top
    // floor(140) = 140, so the box is {0, 0.21875, 1, 0.78125}.
    return {left / W, top / H, (left + new_w) / W, (top + new_h) / H};
}

std::uint64_t tile_frame_id(std::uint64_t parent_id, std::uint64_t index) noexcept {
    constexpr std::uint64_t kStride = 100000;
    // Saturates to UINT64_MAX instead of overflowing. Otherwise parent 42 and index 3 give
    // 4200003.
    if (parent_id > (UINT64_MAX - index) / kStride) return UINT64_MAX;
    return parent_id * kStride + index;
}

}  // namespace velmora::vision_pipeline

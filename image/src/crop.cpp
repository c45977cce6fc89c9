/*
 * Checks optional source and destination rectangles against image sizes and turns a Crop request
 * into a ResolvedCrop. resolve_crop copies the source rectangle. When a letterbox colour is given,
 * it also computes a destination rectangle centred in the output that keeps the source aspect
 * ratio. It then runs check_crop on the result, so both the given and the computed rectangles are
 * validated. check_crop reports whether the source, the destination or both failed.
 */
#include "velmora/image/crop.hpp"

#include <cmath>

namespace velmora::image {
namespace {

// An absent rectangle stands for the whole image and fits. An edge sum that overflows 64 bits
// fails. Example: left 10 with width 20 fits a width of 30, because right is exactly 30.
bool rect_fits(const std::optional<Rect>& r, std::uint64_t w, std::uint64_t h) {
    if (!r) return true;
    std::uint64_t right = 0;
    std::uint64_t bottom = 0;
    if (__builtin_add_overflow(r->left, r->width, &right)) return false;
    if (__builtin_add_overflow(r->top, r->height, &bottom)) return false;
    return right <= w && bottom <= h;
}

// Nearest integer, halves away from zero, raised to at least 1.
std::uint64_t round_at_least_one(double v) {
    // For example, 2.5 becomes 3, while 0.4 rounds to 0 and is raised to 1, so a very flat source
    // still gets a one-pixel band.
    double r = std::round(v);
    return r < 1.0 ? 1 : static_cast<std::uint64_t>(r);
}

}  // namespace

std::expected<void, ImageError> check_crop(const ResolvedCrop& crop, std::uint64_t src_width,
                                           std::uint64_t src_height, std::uint64_t dst_width,
                                           std::uint64_t dst_height) {
    bool src_ok = rect_fits(crop.src_rect, src_width, src_height);
    bool dst_ok = rect_fits(crop.dst_rect, dst_width, dst_height);
    if (src_ok && dst_ok) return {};
    if (!src_ok && !dst_ok) {
        return std::unexpected(ImageError::crop_invalid("Dest and Src crop invalid: " +
                                                        debug_string(crop.dst_rect) + " " +
                                                        debug_string(crop.src_rect)));
    }
    if (!src_ok) return std::unexpected(ImageError::crop_invalid("Src crop invalid: " + debug_string(crop.src_rect)));
    return std::unexpected(ImageError::crop_invalid("Dest crop invalid: " + debug_string(crop.dst_rect)));
}

std::expected<ResolvedCrop, ImageError> resolve_crop(const Crop& crop, std::uint64_t src_width,
                                                     std::uint64_t src_height, std::uint64_t dst_width,
                                                     std::uint64_t dst_height) {
    ResolvedCrop out;
    out.src_rect = crop.src_rect;
    if (crop.letterbox) {
        // The effective source size is the crop size when a crop is given.
        std::uint64_t ew = crop.src_rect ? crop.src_rect->width : src_width;
        std::uint64_t eh = crop.src_rect ? crop.src_rect->height : src_height;
        Rect dst{0, 0, dst_width, dst_height};
        // A zero-sized source keeps the full destination as the rectangle and avoids dividing by
        // zero.
        if (ew != 0 && eh != 0) {
            double as = static_cast<double>(ew) / static_cast<double>(eh);
            double ad = static_cast<double>(dst_width) / static_cast<double>(dst_height);
            std::uint64_t cw = 0;
            std::uint64_t ch = 0;
            // A wider source fills the width and shrinks the height. Example: 1920×1080 into
            // 640×640 gives as ≈ 1.778 > 1, so cw = 640, ch = round(640 / 1.778) = 360, top = (640
            // − 360) / 2 = 140 and left = 0.
            if (as > ad) {
                cw = dst_width;
                ch = round_at_least_one(static_cast<double>(dst_width) / as);
            } else {
                cw = round_at_least_one(as * static_cast<double>(dst_height));
                ch = dst_height;
            }
            // When the leftover space is odd, the division truncates, so the extra pixel ends up
            // on the right or bottom.
            dst.left = cw < dst_width ? (dst_width - cw) / 2 : 0;
            dst.top = ch < dst_height ? (dst_height - ch) / 2 : 0;
            dst.width = cw;
            dst.height = ch;
        }
        out.dst_rect = dst;
        // Without a letterbox, neither dst_rect nor fill_color is set here.
        out.fill_color = crop.letterbox;
    }
    if (auto ok = check_crop(out, src_width, src_height, dst_width, dst_height); !ok) {
        return std::unexpected(ok.error());
    }
    return out;
}

}  // namespace velmora::image

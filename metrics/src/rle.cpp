/*
 * Builds and compares run-length masks, where each Rle holds alternating background and foreground
 * run lengths that start with background. The crop, polygon and box code read a run position t as
 * column t / height and row t % height, which is column-major order. Masks come from raw bytes,
 * from a row-major crop placed on a canvas, or from polygon rings rasterised on a five-times finer
 * grid; truth_mask_to_rle picks among these and unions polygon rings with rle_merge. Area,
 * bounding box and pixel overlap are computed straight from the runs, and rle_iou_matrix fills box
 * IoU first and then refines only the pairs whose boxes overlap. The last helpers turn normalised
 * centre boxes into rounded pixel coordinates.
 */
#include "velmora/metrics/rle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velmora::metrics {

namespace {

// Canvases must hold fewer than 2^32 pixels so every run length and the total pixel count fit in
// std::uint32_t.
constexpr std::uint64_t kMaxCanvas = std::uint64_t{1} << 32;

// Multiplies in 64 bits so the check itself cannot wrap; a zero height or width always fits.
bool canvas_fits(std::uint32_t height, std::uint32_t width) {
    return std::uint64_t{height} * std::uint64_t{width} < kMaxCanvas;
}

// Appends runs of a given kind, merging neighbours of the same kind. Starts on background.
class RunBuilder {
public:
    // A zero length is dropped so it never opens an empty run. A change of kind closes the pending
    // run, so a list whose first added run is foreground gets a leading 0 count.
    void add(bool foreground, std::uint32_t length) {
        if (length == 0) return;
        if (foreground != kind_) {
            counts_.push_back(pending_);
            pending_ = 0;
            kind_ = foreground;
        }
        pending_ += length;
    }
    // Rvalue-qualified because it moves the counts out. The final pending run is always pushed, so
    // the result has at least one count even when nothing was added.
    std::vector<std::uint32_t> finish() && {
        counts_.push_back(pending_);
        return std::move(counts_);
    }

private:
    std::vector<std::uint32_t> counts_;
    // Length of the run still being extended and not yet stored in counts_.
    std::uint32_t pending_ = 0;
    bool kind_ = false;
};

// Saturating conversion toward zero; NaN gives 0.
std::int64_t trunc_to_i64(double v) {
    // The bounds at plus and minus 2^63 catch values whose cast would be undefined. Between them,
    // static_cast truncates toward zero, so -2.7 gives -2.
    if (std::isnan(v)) return 0;
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace

// Any nonzero byte counts as foreground, and runs follow byte order. For bytes {1,1,0} the loop
// pushes 0 on the first switch and 2 on the second, then pushes the trailing 1 at the end, giving
// {0,2,1}. canvas_fits guarantees no run exceeds std::uint32_t.
Expected<Rle> rle_encode(std::span<const std::uint8_t> bytes, std::uint32_t height, std::uint32_t width) {
    if (!canvas_fits(height, width)) return std::unexpected(Error::Kind::CanvasTooLarge);
    if (bytes.size() != std::uint64_t{height} * width) return std::unexpected(Error::Kind::MaskLengthMismatch);
    Rle out{{}, height, width};
    bool kind = false;
    std::uint32_t run = 0;
    for (std::uint8_t b : bytes) {
        const bool fg = b != 0;
        if (fg != kind) {
            out.counts.push_back(run);
            run = 0;
            kind = fg;
        }
        ++run;
    }
    out.counts.push_back(run);
    return out;
}

// Reads the crop row-major, with byte cx + cy*crop_width, but emits canvas runs column by column.
// The order is background left of the crop, then for each crop column the rows above, the crop's
// own runs and the rows below, then the columns to the right; RunBuilder merges neighbouring
// background runs. For a 3x3 canvas with a single set byte at x=1, y=1 this yields {4,1,4}.
Expected<Rle> rle_crop(std::span<const std::uint8_t> bytes, std::uint32_t crop_width, std::uint32_t crop_height,
                       std::uint32_t x, std::uint32_t y, std::uint32_t canvas_height, std::uint32_t canvas_width) {
    if (bytes.size() != std::uint64_t{crop_width} * crop_height) {
        return std::unexpected(Error::Kind::CropLengthMismatch);
    }
    // The bounds are summed in 64 bits so a large offset cannot wrap past the check. Passing the
    // check also keeps the subtractions for below and for the right-hand columns from going
    // negative.
    if (std::uint64_t{x} + crop_width > canvas_width || std::uint64_t{y} + crop_height > canvas_height) {
        return std::unexpected(Error::Kind::CropExceedsCanvas);
    }
    if (!canvas_fits(canvas_height, canvas_width)) return std::unexpected(Error::Kind::CanvasTooLarge);
    Rle out{{}, canvas_height, canvas_width};
    // An empty crop yields one background run covering the whole canvas; canvas_fits keeps the
    // 32-bit product from wrapping.
    if (crop_width == 0 || crop_height == 0) {
        out.counts = {canvas_width * canvas_height};
        return out;
    }
    RunBuilder runs;
    runs.add(false, x * canvas_height);
    const std::uint32_t below = canvas_height - y - crop_height;
    for (std::uint32_t cx = 0; cx < crop_width; ++cx) {
        runs.add(false, y);
        const std::uint8_t* p = bytes.data() + cx;
        std::uint32_t cy = 0;
        while (cy < crop_height) {
            const bool fg = p[std::size_t{cy} * crop_width] != 0;
            // Extends len down the column while the byte keeps the same foreground state, stepping
            // by crop_width to reach the next row.
            std::uint32_t len = 1;
            while (cy + len < crop_height && (p[std::size_t{cy + len} * crop_width] != 0) == fg) ++len;
            runs.add(fg, len);
            cy += len;
        }
        runs.add(false, below);
    }
    runs.add(false, (canvas_width - x - crop_width) * canvas_height);
    out.counts = std::move(runs).finish();
    return out;
}

// Takes interleaved x,y vertices, ignoring an odd trailing value, and rasterises the closed ring.
// Vertices are scaled by 5 and rounded, and every edge is walked into a dense chain of points.
// Each place the chain crosses the centre of a pixel column records a toggle position, and sorting
// those positions and taking differences gives the run counts.
Expected<Rle> rle_from_polygon(std::span<const double> xy, std::uint32_t height, std::uint32_t width) {
    if (!canvas_fits(height, width)) return std::unexpected(Error::Kind::CanvasTooLarge);
    const std::size_t k = xy.size() / 2;
    Rle out{{}, height, width};
    // No vertices means an all-background mask of one run.
    if (k == 0) {
        out.counts = {height * width};
        return out;
    }
    constexpr double kScale = 5.0;
    std::vector<std::int64_t> X(k + 1), Y(k + 1);
    for (std::size_t j = 0; j < k; ++j) {
        // Adds 0.5 and then truncates toward zero, which rounds to nearest for non-negative
        // coordinates; trunc_to_i64 saturates on huge or infinite input instead of overflowing.
        X[j] = trunc_to_i64(kScale * xy[2 * j] + 0.5);
        Y[j] = trunc_to_i64(kScale * xy[2 * j + 1] + 0.5);
    }
    // Repeating the first vertex closes the ring, so edge k-1 runs back to vertex 0.
    X[k] = X[0];
    Y[k] = Y[0];

    // Dense boundary on the upsampled grid: each edge walked along its longer axis.
    std::vector<std::int64_t> u, v;
    for (std::size_t j = 0; j < k; ++j) {
        std::int64_t xs = X[j], xe = X[j + 1], ys = Y[j], ye = Y[j + 1];
        const std::int64_t dx = std::llabs(xe - xs);
        const std::int64_t dy = std::llabs(ys - ye);
        // Swapping makes interpolation always start from the lower end along the walking axis, so
        // the rounded points do not depend on edge direction. When flipped, t counts back from the
        // far end, so points are still emitted from the original start to the original end.
        const bool flip = (dx >= dy && xs > xe) || (dx < dy && ys > ye);
        if (flip) {
            std::swap(xs, xe);
            std::swap(ys, ye);
        }
        if (dx >= dy) {
            // dx == 0 here implies dy == 0, a degenerate edge that emits a single point.
            const double s = dx == 0 ? 0.0 : static_cast<double>(ye - ys) / static_cast<double>(dx);
            for (std::int64_t d = 0; d <= dx; ++d) {
                const std::int64_t t = flip ? dx - d : d;
                u.push_back(t + xs);
                v.push_back(trunc_to_i64(static_cast<double>(ys) + s * static_cast<double>(t) + 0.5));
            }
        } else {
            // dy is positive here because dy > dx >= 0, so the division is defined.
            const double s = static_cast<double>(xe - xs) / static_cast<double>(dy);
            for (std::int64_t d = 0; d <= dy; ++d) {
                const std::int64_t t = flip ? dy - d : d;
                v.push_back(t + ys);
                u.push_back(trunc_to_i64(static_cast<double>(xs) + s * static_cast<double>(t) + 0.5));
            }
        }
    }

    // Column crossings back on the pixel grid.
    std::vector<std::uint64_t> a;
    const double w_last = static_cast<double>(width) - 1.0;
    // Consecutive points with equal u do not cross a column. This also drops the point shared by
    // the end of one edge and the start of the next.
    for (std::size_t j = 1; j < u.size(); ++j) {
        if (u[j] == u[j - 1]) continue;
        // Uses u[j] when moving left and u[j]-1 when moving right, then maps back to pixel units.
        // An upsampled xd of 5*x + 2 gives exactly x (for xd = 7, 7.5/5 - 0.5 = 1), and any
        // non-integer result is not a column centre and is skipped.
        double xd = static_cast<double>(u[j] < u[j - 1] ? u[j] : u[j] - 1);
        xd = (xd + 0.5) / kScale - 0.5;
        if (std::floor(xd) != xd || xd < 0 || xd > w_last) continue;
        double yd = static_cast<double>(std::min(v[j], v[j - 1]));
        yd = (yd + 0.5) / kScale - 0.5;
        // The crossing row is clamped to [0, height] and rounded up, so a crossing below the last
        // row lands at height, the start of the next column.
        yd = std::ceil(std::clamp(yd, 0.0, static_cast<double>(height)));
        // Column-major position of the toggle, computed in 64 bits so x*height cannot wrap.
        a.push_back(static_cast<std::uint64_t>(xd) * height + static_cast<std::uint64_t>(yd));
    }
    // The total pixel count is a final sentinel so the last run reaches the end of the canvas.
    a.push_back(std::uint64_t{height} * width);
    std::sort(a.begin(), a.end());
    std::uint64_t prev = 0;
    // Turns the sorted positions into gaps in place.
    for (auto& value : a) {
        const std::uint64_t t = value;
        value -= prev;
        prev = t;
    }
    out.counts.reserve(a.size());
    out.counts.push_back(static_cast<std::uint32_t>(a[0]));
    // A zero gap means two toggles at the same position that cancel, so the gap after it is added
    // onto the previous run instead of starting new ones. For positions {3,3,7} on a 9-pixel
    // canvas, the gaps {3,0,4,2} become counts {7,2}.
    for (std::size_t j = 1; j < a.size();) {
        if (a[j] > 0) {
            out.counts.push_back(static_cast<std::uint32_t>(a[j++]));
        } else {
            ++j;
            if (j < a.size()) out.counts.back() += static_cast<std::uint32_t>(a[j++]);
        }
    }
    return out;
}

// Folds the masks into their union one at a time. A single mask is returned as a copy, and any
// mask whose height or width differs from the first fails the whole merge.
Expected<Rle> rle_merge(std::span<const Rle> masks) {
    if (masks.empty()) return std::unexpected(Error::Kind::MergeOfZero);
    Rle out = masks[0];
    for (std::size_t i = 1; i < masks.size(); ++i) {
        const Rle& b = masks[i];
        if (b.height != out.height || b.width != out.width) {
            return std::unexpected(Error::Kind::MergeDimensionMismatch);
        }
        const std::vector<std::uint32_t> a = std::move(out.counts);
        std::vector<std::uint32_t> merged;
        merged.reserve(a.size() + b.counts.size());
        // Missing counts act as zero-length runs. Zero-length runs, such as a leading 0, are
        // consumed on the first pass and only flip the state.
        std::uint32_t ca = a.empty() ? 0 : a[0];
        std::uint32_t cb = b.counts.empty() ? 0 : b.counts[0];
        std::size_t ia = 1, ib = 1;
        bool va = false, vb = false, v = false;
        std::uint32_t cc = 0;
        bool more = true;
        while (more) {
            // The c pixels share one state in both inputs; cc accumulates them until the union
            // state changes.
            const std::uint32_t c = std::min(ca, cb);
            cc += c;
            ca -= c;
            if (ca == 0 && ia < a.size()) {
                ca = a[ia++];
                va = !va;
            }
            cb -= c;
            if (cb == 0 && ib < b.counts.size()) {
                cb = b.counts[ib++];
                vb = !vb;
            }
            // Summed in 64 bits so two large remaining lengths cannot wrap to zero and end the
            // walk early.
            more = ca + std::uint64_t{cb} > 0;
            const bool vp = v;
            // v is the union state of the segment about to start and vp that of the segment just
            // counted. A change, or the end of both lists, closes the output run, so the output
            // begins with background.
            v = va || vb;
            if (v != vp || !more) {
                merged.push_back(cc);
                cc = 0;
            }
        }
        out.counts = std::move(merged);
    }
    return out;
}

// Foreground runs sit at odd indices because every run list starts with background.
std::uint64_t rle_area(const Rle& mask) {
    std::uint64_t area = 0;
    for (std::size_t j = 1; j < mask.counts.size(); j += 2) area += mask.counts[j];
    return area;
}

Box rle_bbox(const Rle& mask) {
    const std::uint32_t h = mask.height;
    // Rounding down to even drops a trailing background run; an even size keeps every run.
    const std::size_t m = mask.counts.size() & ~std::size_t{1};
    // A zero-height canvas or an all-background mask yields a default Box.
    if (h == 0 || m == 0) return {};
    std::uint32_t xs = mask.width, ys = h, xe = 0, ye = 0, cc = 0, xp = 0;
    for (std::size_t j = 0; j < m; ++j) {
        cc += mask.counts[j];
        // Even j ends a background run, so cc is the first foreground pixel; odd j ends a
        // foreground run, so cc - 1 is its last pixel.
        const std::uint32_t t = cc - static_cast<std::uint32_t>(j % 2);
        const std::uint32_t y = t % h;
        const std::uint32_t x = t / h;
        if (j % 2 == 0) {
            xp = x;
        } else if (xp < x) {
            ys = 0;
            ye = h - 1;
        }
        // For height 3 and counts {4,1,4}, both passes give t = 4, which is column 1, row 1, so
        // the box is x=1, y=1, w=1, h=1.
        xs = std::min(xs, x);
        xe = std::max(xe, x);
        ys = std::min(ys, y);
        ye = std::max(ye, y);
    }
    return {static_cast<double>(xs), static_cast<double>(ys), static_cast<double>(xe) - xs + 1.0,
            static_cast<double>(ye) - ys + 1.0};
}

// Dispatches on the mask variant. An Rle must already match the canvas, a Crop is placed with
// rle_crop, and a Polygon rasterises each ring and unions them. The first ring error is returned
// unchanged, and a polygon with no rings is an error.
Expected<Rle> truth_mask_to_rle(const EvalMask& mask, std::uint32_t height, std::uint32_t width) {
    if (const auto* rle = std::get_if<Rle>(&mask)) {
        if (rle->height != height || rle->width != width) return std::unexpected(Error::Kind::MaskSizeMismatch);
        return *rle;
    }
    if (const auto* crop = std::get_if<Crop>(&mask)) {
        return rle_crop(crop->bytes, crop->width, crop->height, crop->x, crop->y, height, width);
    }
    const auto& polygon = std::get<Polygon>(mask);
    if (polygon.rings.empty()) return std::unexpected(Error::Kind::PolygonNoRings);
    std::vector<Rle> rings;
    rings.reserve(polygon.rings.size());
    for (const auto& ring : polygon.rings) {
        auto r = rle_from_polygon(ring, height, width);
        if (!r) return std::unexpected(r.error());
        rings.push_back(std::move(*r));
    }
    if (rings.size() == 1) return std::move(rings[0]);
    return rle_merge(rings);
}

// Fills a truths-by-detections matrix stored truth-major at entry g*D + d, for boxes given as x,
// y, width and height. Disjoint pairs stay 0. Crowd truths score intersection over the detection's
// own area, and a crowd span shorter than truths treats the remaining truths as not crowd.
IouMatrix bbox_iou_matrix(std::span<const Box> detections, std::span<const Box> truths,
                          std::span<const std::uint8_t> crowd) {
    IouMatrix out{std::vector<double>(detections.size() * truths.size(), 0.0), detections.size(), truths.size()};
    const std::size_t D = detections.size();
    for (std::size_t g = 0; g < truths.size(); ++g) {
        const Box& gt = truths[g];
        const double ga = gt.w * gt.h;
        const bool is_crowd = g < crowd.size() && crowd[g] != 0;
        double* row = out.values.data() + g * D;
        for (std::size_t d = 0; d < D; ++d) {
            const Box& dt = detections[d];
            const double iw = std::min(dt.x + dt.w, gt.x + gt.w) - std::max(dt.x, gt.x);
            // Touching edges give a zero width and count as no overlap.
            if (iw <= 0) continue;
            const double ih = std::min(dt.y + dt.h, gt.y + gt.h) - std::max(dt.y, gt.y);
            if (ih <= 0) continue;
            const double i = iw * ih;
            const double da = dt.w * dt.h;
            row[d] = is_crowd ? i / da : i / (ga + da - i);
        }
    }
    return out;
}

namespace {

// Pixel counts where both masks are set and where either mask is set.
struct Overlap {
    std::uint64_t inter = 0;
    std::uint64_t uni = 0;
};

// Walks two run lists of the same canvas together.
Overlap rle_overlap(const Rle& a, const Rle& b) {
    Overlap o;
    std::uint32_t ca = a.counts.empty() ? 0 : a.counts[0];
    std::uint32_t cb = b.counts.empty() ? 0 : b.counts[0];
    std::size_t ia = 1, ib = 1;
    bool va = false, vb = false;
    bool more = true;
    while (more) {
        const std::uint32_t c = std::min(ca, cb);
        if (va || vb) {
            o.uni += c;
            if (va && vb) o.inter += c;
        }
        ca -= c;
        if (ca == 0 && ia < a.counts.size()) {
            ca = a.counts[ia++];
            va = !va;
        }
        cb -= c;
        if (cb == 0 && ib < b.counts.size()) {
            cb = b.counts[ib++];
            vb = !vb;
        }
        more = ca + std::uint64_t{cb} > 0;
    }
    return o;
}

}  // namespace

// Box IoU acts as a filter: only entries with a positive box score are recomputed from pixels,
// since masks whose boxes are disjoint share no pixels. The exact value replaces the box value,
// using intersection over detection area for crowd truths; -1 marks masks with different canvas
// sizes.
IouMatrix rle_iou_matrix(std::span<const Rle> detections, std::span<const Rle> truths,
                         std::span<const std::uint8_t> crowd) {
    std::vector<Box> db(detections.size()), gb(truths.size());
    for (std::size_t d = 0; d < detections.size(); ++d) db[d] = rle_bbox(detections[d]);
    for (std::size_t g = 0; g < truths.size(); ++g) gb[g] = rle_bbox(truths[g]);
    IouMatrix out = bbox_iou_matrix(db, gb, crowd);
    const std::size_t D = detections.size();
    for (std::size_t g = 0; g < truths.size(); ++g) {
        const bool is_crowd = g < crowd.size() && crowd[g] != 0;
        for (std::size_t d = 0; d < D; ++d) {
            double& entry = out.values[g * D + d];
            if (entry <= 0) continue;
            const Rle& dt = detections[d];
            const Rle& gt = truths[g];
            if (dt.height != gt.height || dt.width != gt.width) {
                entry = -1.0;
                continue;
            }
            const Overlap o = rle_overlap(dt, gt);
            if (o.inter == 0) {
                entry = 0.0;
            } else if (is_crowd) {
                entry = static_cast<double>(o.inter) / static_cast<double>(rle_area(dt));
            } else {
                entry = static_cast<double>(o.inter) / static_cast<double>(o.uni);
            }
        }
    }
    return out;
}

// std::nearbyint follows the current rounding mode, whose default rounds halfway cases to even, so
// scaled ties go to the even neighbour.
double detail::round4_even(double value) { return std::nearbyint(value * 10000.0) / 10000.0; }

// Converts a normalised centre, width and height to pixel x, y, width and height rounded to four
// decimals. A NaN in any input makes all four outputs NaN.
Box box_to_pixel_xywh(const std::array<double, 4>& box, std::uint32_t image_width, std::uint32_t image_height) {
    const auto [cx, cy, w, h] = box;
    if (std::isnan(cx) || std::isnan(cy) || std::isnan(w) || std::isnan(h)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan, nan, nan};
    }
    const double W = image_width;
    const double H = image_height;
    // One axis: the left edge clamped into the image; a box that starts before the image keeps only
    // the part up to its own right edge instead of being shifted right.
    auto axis = [](double centre, double size, double extent) {
        const double start = (centre - size / 2.0) * extent;
        const double pos = detail::round4_even(std::clamp(start, 0.0, extent));
        double length = size * extent;
        // With extent 100, centre 0.05 and size 0.2, start is -5, pos is 0 and length is 15 (the
        // right edge) rather than 20. With centre 0.95, the length 20 is clamped to 100 - 95 = 15.
        if (start < 0.0) length = (centre + size / 2.0) * extent;
        length = detail::round4_even(std::clamp(length, 0.0, extent - pos));
        return std::array<double, 2>{pos, length};
    };
    const auto [x, w_px] = axis(cx, w, W);
    const auto [y, h_px] = axis(cy, h, H);
    return {x, y, w_px, h_px};
}

std::array<double, 2> box_top_left_px(const std::array<double, 4>& box, std::uint32_t image_width,
                                      std::uint32_t image_height) {
    // Unlike box_to_pixel_xywh, the corner is neither clamped nor checked for NaN, so it can be
    // negative or lie beyond the image.
    return {detail::round4_even((box[0] - box[2] / 2.0) * image_width),
            detail::round4_even((box[1] - box[3] / 2.0) * image_height)};
}

}  // namespace velmora::metrics

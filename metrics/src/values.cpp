/*
 * Turns accumulated evaluation counters and tables into per-class and per-category result vectors,
 * and prepares polygon and mask data for rasterizing. Each function fills a new vector from a
 * half-open range [begin, end) or from an index list, and only reads its inputs. Callers must keep
 * begin ≤ end and keep every index inside the spans that are read. Category helpers pair names[c]
 * with the result of category_pr_curves or category_summary for the same c. The polygon helpers
 * scale normalised rings, rasterize them with rle_from_polygon, or upsample vertices to integers.
 */
#include "velmora/metrics/values.hpp"

#include <cmath>
#include <limits>

namespace velmora::metrics {

// Builds one stats entry per class in [begin, end) and derives each rate from the five counters; a
// rate whose denominator is zero comes out as 0.0. Example: tp 5, cfp 1, lfp 2 and fn 4 give
// precision 5/8, recall 5/9, f1 ≈ 0.588 and accuracy 5/12.
std::vector<DeploymentClassStats> class_deployment_metrics(const DeploymentCounters& c, std::size_t begin,
                                                           std::size_t end) {
    std::vector<DeploymentClassStats> out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        DeploymentClassStats s{c.gt[i], c.tp[i], c.cfp[i], c.lfp[i], c.fn[i]};
        const double tp = static_cast<double>(s.tp), cfp = static_cast<double>(s.cfp);
        const double lfp = static_cast<double>(s.lfp), fn = static_cast<double>(s.fn);
        // Both kinds of false positive count as predictions, so classification and localisation
        // errors lower precision alike.
        const double predicted = (tp + cfp) + lfp;
        s.precision = predicted > 0 ? tp / predicted : 0.0;
        s.recall = (tp + fn) > 0 ? tp / (tp + fn) : 0.0;
        // (precision + precision) * recall is 2PR, so f1 is the harmonic mean of precision and
        // recall.
        s.f1 = (s.precision + s.recall) > 0 ? (s.precision + s.precision) * s.recall / (s.precision + s.recall) : 0.0;
        // Accuracy divides by every counted outcome, so it never exceeds precision or recall.
        const double all = predicted + fn;
        s.accuracy = all > 0 ? tp / all : 0.0;
        out.push_back(s);
    }
    return out;
}

// Flags a truth with 1 when it is crowd or its area lies outside range; an area equal to either
// bound is kept. A NaN area fails both comparisons, so it is flagged only when crowd is set.
std::vector<std::uint8_t> truth_ignore_flags(std::span<const std::uint8_t> crowd, std::span<const double> areas,
                                             std::size_t begin, std::size_t end, const std::array<double, 2>& range) {
    std::vector<std::uint8_t> out;
    out.reserve(end - begin);
    for (std::size_t j = begin; j < end; ++j) {
        out.push_back((crowd[j] != 0 || areas[j] < range[0] || areas[j] > range[1]) ? 1 : 0);
    }
    return out;
}

// One flag per entry of indices, in that order; a repeated index gives a repeated flag.
std::vector<std::uint8_t> truth_crowd_flags(std::span<const EvalTruth> truths, std::span<const std::uint64_t> indices) {
    std::vector<std::uint8_t> out;
    out.reserve(indices.size());
    for (std::uint64_t i : indices) out.push_back(truths[i].crowd ? 1 : 0);
    return out;
}

// Widens the float to double before scaling, then rounds to six decimals with std::round, which
// takes halves away from zero.
double round_score6(float score) { return std::round(static_cast<double>(score) * 1e6) / 1e6; }

std::vector<double> rounded_detection_scores(std::span<const EvalDetection> detections,
                                             std::span<const std::uint64_t> indices) {
    std::vector<double> out;
    out.reserve(indices.size());
    for (std::uint64_t i : indices) out.push_back(round_score6(detections[i].score));
    return out;
}

std::vector<NamedCategoryCurves> category_precision_curves(std::span<const std::string> names, std::size_t begin,
                                                           std::size_t end, const AccumulatedTables& tables,
                                                           const EvalParams& params) {
    std::vector<NamedCategoryCurves> out;
    out.reserve(end - begin);
    for (std::size_t c = begin; c < end; ++c) out.emplace_back(names[c], category_pr_curves(tables, params, c));
    return out;
}

std::vector<NamedCategoryMetrics> category_summaries(std::span<const std::string> names, std::size_t begin,
                                                     std::size_t end, const AccumulatedTables& tables,
                                                     const EvalParams& params) {
    std::vector<NamedCategoryMetrics> out;
    out.reserve(end - begin);
    for (std::size_t c = begin; c < end; ++c) out.emplace_back(names[c], category_summary(tables, params, c));
    return out;
}

// Walks recall indices r in [r_begin, r_end) and keeps the other four indices fixed;
// precision_index locates each cell.
std::vector<double> precision_along_recall(const AccumulatedTables& tables, std::size_t t, std::size_t k,
                                           std::size_t a, std::size_t m, std::size_t r_begin, std::size_t r_end) {
    std::vector<double> out;
    out.reserve(r_end - r_begin);
    for (std::size_t r = r_begin; r < r_end; ++r) out.push_back(tables.precision[tables.precision_index(t, r, k, a, m)]);
    return out;
}

// Even positions scale by width and odd positions by height, so an odd-length ring scales its last
// value by width. Example: {0.5, 0.25} at 640 × 480 gives {320, 120}.
std::vector<double> scale_polygon_coords(std::span<const double> ring, double width, double height) {
    std::vector<double> out;
    out.reserve(ring.size());
    for (std::size_t p = 0; p < ring.size(); ++p) out.push_back(ring[p] * (p % 2 == 0 ? width : height));
    return out;
}

// Passes height before width. The first ring that fails ends the call with its error, and the
// masks already built are dropped.
Expected<std::vector<Rle>> rasterize_rings(std::span<const std::vector<double>> rings, std::uint32_t width,
                                           std::uint32_t height) {
    std::vector<Rle> out;
    out.reserve(rings.size());
    for (const auto& ring : rings) {
        auto r = rle_from_polygon(ring, height, width);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Reads the even (X) or odd (Y) value of vertices j in [begin, end), so ring must hold 2·end
// values. The result is 5v + 0.5 truncated toward zero. Example: 1.3 → 7 and 0.9 → 5, while -0.3 →
// -1 but -0.1 → 0, because truncation is not floor.
std::vector<std::int64_t> upsample_vertex_coords(std::span<const double> ring, std::size_t begin, std::size_t end,
                                                 Axis axis) {
    std::vector<std::int64_t> out;
    out.reserve(end - begin);
    const std::size_t offset = axis == Axis::X ? 0 : 1;
    for (std::size_t j = begin; j < end; ++j) {
        const double v = 5.0 * ring[2 * j + offset] + 0.5;
        std::int64_t i = 0;
        // NaN maps to 0, and values at or past ±9.2233720368547758e18, the ends of the int64
        // range, saturate; casting an out-of-range double to an integer is undefined behaviour.
        if (std::isnan(v)) {
            i = 0;
        } else if (v >= 9.2233720368547758e18) {
            i = std::numeric_limits<std::int64_t>::max();
        } else if (v <= -9.2233720368547758e18) {
            i = std::numeric_limits<std::int64_t>::min();
        } else {
            i = static_cast<std::int64_t>(v);
        }
        out.push_back(i);
    }
    return out;
}

std::vector<std::uint8_t> mask_pixels_to_grey(std::span<const std::uint8_t> buffer, std::size_t channels) {
    // Zero channels gives an empty result, and a trailing partial pixel is ignored.
    const std::size_t n = channels == 0 ? 0 : buffer.size() / channels;
    std::vector<std::uint8_t> out(n);
    const std::uint8_t* p = buffer.data();
    for (std::size_t i = 0; i < n; ++i, p += channels) {
        // One- and two-channel input keeps the first byte as the grey level.
        if (channels <= 2) {
            out[i] = p[0];
        } else {
            // The integer weights sum to 1000, so the result stays within 0..255 and is truncated;
            // (255, 0, 0) gives 76245 / 1000 = 76. Channels after the third are skipped.
            out[i] = static_cast<std::uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u);
        }
    }
    return out;
}

}  // namespace velmora::metrics

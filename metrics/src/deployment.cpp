/*
 * Evaluates object detections against ground truth at each of a list of score thresholds. For
 * every threshold, evaluate_at_threshold runs evaluate_image_at on each image in parallel. Each
 * image pairs its kept detections with its truths by a minimum-cost assignment over 1 − IoU using
 * hungarian_assign. It then files every pair and leftover into per-class counters, into cells of a
 * (K+1)×(K+1) confusion matrix whose last row and column stand for no detection and no truth, and
 * optionally into match records. The outcomes are merged in image order into one DeploymentReport
 * per threshold, with per-class and pooled metrics.
 */
#include "velmora/metrics/deployment.hpp"

#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>

#include "velmora/metrics/selection.hpp"
#include "velmora/metrics/values.hpp"

namespace velmora::metrics {

// Solves the square assignment problem on an n×n row-major cost matrix with row and column
// potentials u and v, adding one row at a time along a shortest augmenting path. Returns, for each
// column, the row assigned to it: cost {0.9, 0.1, 0.2, 0.8} with n = 2 gives {1, 0} at total 0.3.
// n = 0 gives an empty vector.
std::vector<std::size_t> hungarian_assign(std::span<const double> cost, std::size_t n) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Rows and columns are numbered from 1; column 0 is the sentinel that holds the row being added.
    std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0), minv(n + 1);
    // owner[j] is the row holding column j (0 while free); way[j] is the column before j on the
    // current path.
    std::vector<std::size_t> owner(n + 1, 0), way(n + 1, 0);
    // The columns not yet on the current path, kept in increasing order so that the scan visits them
    // as a pass over every column would, and the ones on it.
    std::vector<std::size_t> free_cols, path_cols;
    free_cols.reserve(n);
    path_cols.reserve(n + 1);
    for (std::size_t r = 1; r <= n; ++r) {
        // Row r is parked on the sentinel column so that the path search starts from it.
        owner[0] = r;
        std::size_t j0 = 0;
        // minv[j] is the smallest reduced cost found so far for reaching column j from the path.
        std::fill(minv.begin(), minv.end(), kInf);
        free_cols.clear();
        for (std::size_t j = 1; j <= n; ++j) free_cols.push_back(j);
        path_cols.assign(1, 0);
        do {
            const std::size_t i0 = owner[j0];
            double delta = kInf;
            std::size_t j1 = 0, at = 0;
            const double* row = cost.data() + (i0 - 1) * n;
            const double ui0 = u[i0];
            // Relaxes each free column through row i0 and picks the one with the smallest minv;
            // strict < keeps the lowest-numbered column on ties.
            for (std::size_t k = 0; k < free_cols.size(); ++k) {
                const std::size_t j = free_cols[k];
                const double cur = row[j - 1] - ui0 - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                    at = k;
                }
            }
            // Shifting potentials by delta keeps the reduced costs along the path at zero and
            // makes the chosen column's reduced cost zero, while every free column's minv drops by
            // the same delta.
            for (std::size_t j : path_cols) {
                u[owner[j]] += delta;
                v[j] -= delta;
            }
            for (std::size_t j : free_cols) minv[j] -= delta;
            j0 = j1;
            // Erasing by position keeps free_cols sorted; each step costs O(n), so the whole run
            // is O(n^3).
            free_cols.erase(free_cols.begin() + static_cast<std::ptrdiff_t>(at));
            path_cols.push_back(j0);
        } while (owner[j0] != 0);
        // Walks back through way, handing each column to the row of its predecessor, which seats
        // row r and ends at the sentinel.
        do {
            const std::size_t j1 = way[j0];
            owner[j0] = owner[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::size_t> out(n);
    // After n rows every column is owned, so owner[j] ≥ 1 and the shift to 0-based indices cannot
    // wrap.
    for (std::size_t j = 1; j <= n; ++j) out[j - 1] = owner[j] - 1;
    return out;
}

namespace {

// Padding cost; all padding cells are equal, so every assignment pays the same for them and they
// never change which real pairs are chosen.
constexpr double kDummyCost = 1e9;

// The order must match the counters array in evaluate_at_threshold, which is indexed by these
// values.
enum Counter : std::uint8_t { kGt, kTp, kCfp, kLfp, kFn };

// What one image contributes at one threshold, recorded in evaluation order so that merging the
// images in input order gives exactly what a single pass over them gives.
struct ImageOutcome {
    std::vector<std::pair<Counter, std::uint64_t>> counts;
    // Flat confusion-matrix indices p × (K + 1) + g.
    std::vector<std::size_t> cells;
    std::vector<DeploymentMatch> matches;
};

// Appends one image's contribution at score threshold s. Category values index K-sized counters,
// so each must be below K, and K itself marks the empty side of a confusion cell.
void evaluate_image_at(const DeploymentImage& image, std::size_t i, double s, std::size_t K,
                       const DeploymentSettings& settings, ImageOutcome& out) {
    const std::size_t side = K + 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto count = [&](Counter c, std::uint64_t cls) { out.counts.emplace_back(c, cls); };
    auto cell = [&](std::size_t p, std::size_t g) { out.cells.push_back(p * side + g); };
    auto record = [&](std::optional<std::uint64_t> p, std::optional<std::uint64_t> g, double iou, double score) {
        if (settings.collect_matches) out.matches.push_back({p, g, i, iou, score});
    };
    for (const auto& t : image.truths) count(kGt, t.category);
    const auto kept = detections_at_threshold(image.detections, s);
    const std::size_t D = kept.size();
    const std::size_t G = image.truths.size();
    // No detection survives: each truth is a miss in the no-detection row, recorded with IoU 0 and
    // a NaN score.
    if (D == 0) {
        for (const auto& t : image.truths) {
            count(kFn, t.category);
            cell(K, t.category);
            record(std::nullopt, t.category, 0.0, nan);
        }
        return;
    }
    // No truths: each kept detection goes to the no-truth column as kLfp.
    if (G == 0) {
        for (const auto* d : kept) {
            count(kLfp, d->category);
            cell(d->category, K);
            record(d->category, std::nullopt, 0.0, d->score);
        }
        return;
    }
    // Reused per worker thread across images and thresholds; each is cleared or reassigned before
    // use.
    thread_local std::vector<Box> det_boxes, truth_boxes;
    thread_local std::vector<double> cost;
    thread_local std::vector<std::ptrdiff_t> assigned;
    thread_local std::vector<std::uint8_t> found;
    det_boxes.clear();
    truth_boxes.clear();
    for (const auto* d : kept) det_boxes.push_back(d->bbox);
    for (const auto& t : image.truths) truth_boxes.push_back(t.bbox);
    const IouMatrix iou = bbox_iou_matrix(det_boxes, truth_boxes, {});
    // Padding to n = max(D, G) makes the matrix square; with 3 detections and 2 truths, column 2
    // is all padding and one detection is left without a truth.
    const std::size_t n = std::max(D, G);
    cost.assign(n * n, kDummyCost);
    for (std::size_t r = 0; r < D; ++r) {
        // Minimising 1 − IoU maximises total IoU; pairs with zero overlap can still be matched and
        // are sorted out by tp_iou below.
        for (std::size_t j = 0; j < G; ++j) cost[r * n + j] = 1.0 - iou.at(r, j);
    }
    const auto owner = hungarian_assign(cost, n);
    assigned.assign(D, -1);
    for (std::size_t j = 0; j < G; ++j) {
        // A truth owned by a padding row (owner ≥ D) stays unassigned.
        if (owner[j] < D) assigned[owner[j]] = static_cast<std::ptrdiff_t>(j);
    }
    found.assign(G, 0);
    for (std::size_t r = 0; r < D; ++r) {
        const DeploymentDetection& d = *kept[r];
        const std::uint64_t p = d.category;
        if (assigned[r] < 0) {
            count(kLfp, p);
            cell(p, K);
            record(p, std::nullopt, 0.0, d.score);
            continue;
        }
        const auto t = static_cast<std::size_t>(assigned[r]);
        const std::uint64_t g = image.truths[t].category;
        const double x = iou.at(r, t);
        found[t] = 1;
        record(p, g, x, d.score);
        // An assigned pair counts as a hit only when its IoU reaches tp_iou: the same class is
        // kTp, otherwise kCfp for the detection plus kFn for the truth in one off-diagonal cell.
        // Below tp_iou, each side is counted separately against the empty row or column.
        if (x >= settings.tp_iou) {
            if (p == g) {
                count(kTp, p);
            } else {
                count(kCfp, p);
                count(kFn, g);
            }
            cell(p, g);
        } else {
            count(kLfp, p);
            count(kFn, g);
            cell(p, K);
            cell(K, g);
        }
    }
    // Truths left without a detection, which only happens when D < G.
    for (std::size_t t = 0; t < G; ++t) {
        if (found[t]) continue;
        const std::uint64_t g = image.truths[t].category;
        count(kFn, g);
        cell(K, g);
        record(std::nullopt, g, 0.0, nan);
    }
}

}  // namespace

// Returns one report per entry of score_thresholds, in that order; crowd counts are only summed
// here and take no part in matching.
DeploymentAnalysis evaluate_at_threshold(std::span<const DeploymentImage> images, std::size_t num_categories,
                                         const DeploymentSettings& settings) {
    const std::size_t K = num_categories;
    const std::size_t side = K + 1;
    DeploymentAnalysis out;
    out.tp_iou = settings.tp_iou;
    out.image_count = images.size();
    for (const auto& image : images) out.crowd_ignored += image.crowd_count;

    // Images are independent at a threshold: their assignments run on the work pool, and their
    // outcomes are merged in image order, so the report is the same as from one pass.
    std::vector<ImageOutcome> outcomes(images.size());
    // outcomes is reused for each threshold; each task overwrites only its own slot, so no locking
    // is needed.
    for (double s : settings.score_thresholds) {
        tbb::parallel_for(std::size_t{0}, images.size(), [&](std::size_t i) {
            outcomes[i] = ImageOutcome{};
            evaluate_image_at(images[i], i, s, K, settings, outcomes[i]);
        });
        DeploymentReport report;
        report.score_threshold = s;
        report.confusion_matrix.assign(side * side, 0);
        DeploymentCounters c{std::vector<std::uint64_t>(K), std::vector<std::uint64_t>(K), std::vector<std::uint64_t>(K),
                             std::vector<std::uint64_t>(K), std::vector<std::uint64_t>(K)};
        // Indexed by Counter, so kGt selects c.gt and so on.
        std::vector<std::uint64_t>* counters[] = {&c.gt, &c.tp, &c.cfp, &c.lfp, &c.fn};
        for (auto& o : outcomes) {
            for (const auto& [counter, cls] : o.counts) ++(*counters[counter])[cls];
            for (std::size_t at : o.cells) ++report.confusion_matrix[at];
            for (auto& m : o.matches) report.matches.push_back(m);
        }
        report.per_class = class_deployment_metrics(c, 0, K);
        // Pooled counters as a single pseudo-class whose one element sums all K classes, so the
        // totals come from the same metric function as the per-class values.
        DeploymentCounters total{{0}, {0}, {0}, {0}, {0}};
        for (std::size_t k = 0; k < K; ++k) {
            total.gt[0] += c.gt[k];
            total.tp[0] += c.tp[k];
            total.cfp[0] += c.cfp[k];
            total.lfp[0] += c.lfp[k];
            total.fn[0] += c.fn[k];
        }
        report.totals = class_deployment_metrics(total, 0, 1)[0];
        out.reports.push_back(std::move(report));
    }
    return out;
}

}  // namespace velmora::metrics

#include "velmora/metrics/deployment.hpp"

#include <cmath>
#include <limits>

#include "velmora/metrics/selection.hpp"
#include "velmora/metrics/values.hpp"

namespace velmora::metrics {

std::vector<std::size_t> hungarian_assign(std::span<const double> cost, std::size_t n) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Rows and columns are numbered from 1; column 0 is the sentinel that holds the row being added.
    std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0), minv(n + 1);
    std::vector<std::size_t> owner(n + 1, 0), way(n + 1, 0);
    std::vector<std::uint8_t> used(n + 1);
    for (std::size_t r = 1; r <= n; ++r) {
        owner[0] = r;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), kInf);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = owner[j0];
            double delta = kInf;
            std::size_t j1 = 0;
            const double* row = cost.data() + (i0 - 1) * n;
            const double ui0 = u[i0];
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const double cur = row[j - 1] - ui0 - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[owner[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (owner[j0] != 0);
        do {
            const std::size_t j1 = way[j0];
            owner[j0] = owner[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::size_t> out(n);
    for (std::size_t j = 1; j <= n; ++j) out[j - 1] = owner[j] - 1;
    return out;
}

namespace {

constexpr double kDummyCost = 1e9;

struct Counters {
    std::vector<std::uint64_t> gt, tp, cfp, lfp, fn;
    explicit Counters(std::size_t k) : gt(k), tp(k), cfp(k), lfp(k), fn(k) {}
};

}  // namespace

DeploymentAnalysis evaluate_at_threshold(std::span<const DeploymentImage> images, std::size_t num_categories,
                                         const DeploymentSettings& settings) {
    const std::size_t K = num_categories;
    const std::size_t side = K + 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    DeploymentAnalysis out;
    out.tp_iou = settings.tp_iou;
    out.image_count = images.size();
    for (const auto& image : images) out.crowd_ignored += image.crowd_count;

    std::vector<Box> det_boxes, truth_boxes;
    std::vector<double> cost;
    std::vector<std::ptrdiff_t> assigned;  // per kept detection: truth index or -1
    std::vector<std::uint8_t> found;
    for (double s : settings.score_thresholds) {
        DeploymentReport report;
        report.score_threshold = s;
        report.confusion_matrix.assign(side * side, 0);
        Counters c(K);
        auto cell = [&](std::size_t p, std::size_t g) -> std::uint64_t& { return report.confusion_matrix[p * side + g]; };
        auto record = [&](std::optional<std::uint64_t> p, std::optional<std::uint64_t> g, std::size_t i, double iou,
                          double score) {
            if (settings.collect_matches) report.matches.push_back({p, g, i, iou, score});
        };
        for (std::size_t i = 0; i < images.size(); ++i) {
            const DeploymentImage& image = images[i];
            for (const auto& t : image.truths) ++c.gt[t.category];
            const auto kept = detections_at_threshold(image.detections, s);
            const std::size_t D = kept.size();
            const std::size_t G = image.truths.size();
            if (D == 0) {
                for (const auto& t : image.truths) {
                    ++c.fn[t.category];
                    ++cell(K, t.category);
                    record(std::nullopt, t.category, i, 0.0, nan);
                }
                continue;
            }
            if (G == 0) {
                for (const auto* d : kept) {
                    ++c.lfp[d->category];
                    ++cell(d->category, K);
                    record(d->category, std::nullopt, i, 0.0, d->score);
                }
                continue;
            }
            det_boxes.clear();
            truth_boxes.clear();
            for (const auto* d : kept) det_boxes.push_back(d->bbox);
            for (const auto& t : image.truths) truth_boxes.push_back(t.bbox);
            const IouMatrix iou = bbox_iou_matrix(det_boxes, truth_boxes, {});
            const std::size_t n = std::max(D, G);
            cost.assign(n * n, kDummyCost);
            for (std::size_t r = 0; r < D; ++r) {
                for (std::size_t j = 0; j < G; ++j) cost[r * n + j] = 1.0 - iou.at(r, j);
            }
            const auto owner = hungarian_assign(cost, n);
            assigned.assign(D, -1);
            for (std::size_t j = 0; j < G; ++j) {
                if (owner[j] < D) assigned[owner[j]] = static_cast<std::ptrdiff_t>(j);
            }
            found.assign(G, 0);
            for (std::size_t r = 0; r < D; ++r) {
                const DeploymentDetection& d = *kept[r];
                const std::uint64_t p = d.category;
                if (assigned[r] < 0) {
                    ++c.lfp[p];
                    ++cell(p, K);
                    record(p, std::nullopt, i, 0.0, d.score);
                    continue;
                }
                const auto t = static_cast<std::size_t>(assigned[r]);
                const std::uint64_t g = image.truths[t].category;
                const double x = iou.at(r, t);
                found[t] = 1;
                record(p, g, i, x, d.score);
                if (x >= settings.tp_iou) {
                    if (p == g) {
                        ++c.tp[p];
                    } else {
                        ++c.cfp[p];
                        ++c.fn[g];
                    }
                    ++cell(p, g);
                } else {
                    ++c.lfp[p];
                    ++c.fn[g];
                    ++cell(p, K);
                    ++cell(K, g);
                }
            }
            for (std::size_t t = 0; t < G; ++t) {
                if (found[t]) continue;
                const std::uint64_t g = image.truths[t].category;
                ++c.fn[g];
                ++cell(K, g);
                record(std::nullopt, g, i, 0.0, nan);
            }
        }
        DeploymentCounters counters{c.gt, c.tp, c.cfp, c.lfp, c.fn};
        report.per_class = class_deployment_metrics(counters, 0, K);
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

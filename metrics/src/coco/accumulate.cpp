#include "velmora/metrics/coco/accumulate.hpp"

#include <algorithm>

namespace velmora::metrics {

AccumulatedTables new_accumulated_tables(std::size_t T, std::size_t R, std::size_t K, std::size_t A, std::size_t M) {
    AccumulatedTables t;
    t.precision.assign(T * R * K * A * M, -1.0);
    t.recall.assign(T * K * A * M, -1.0);
    t.scores.assign(T * R * K * A * M, -1.0);
    t.num_iou_thresholds = T;
    t.num_recall_thresholds = R;
    t.num_categories = K;
    t.num_area_ranges = A;
    t.num_max_dets = M;
    return t;
}

namespace detail {

std::vector<ScoredDetection> rank_detections(std::span<const ScoredMatch> matches, std::uint64_t max_det) {
    std::vector<ScoredDetection> ranking;
    std::size_t total = 0;
    for (const auto& m : matches) total += std::min<std::uint64_t>(m.result->num_dets, max_det);
    ranking.reserve(total);
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const std::size_t n = std::min<std::uint64_t>(matches[i].result->num_dets, max_det);
        for (std::size_t d = 0; d < n; ++d) {
            ranking.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(d), matches[i].scores[d]});
        }
    }
    std::stable_sort(ranking.begin(), ranking.end(),
                     [](const ScoredDetection& a, const ScoredDetection& b) { return a.score > b.score; });
    return ranking;
}

void accumulate_ranked(AccumulatedTables& tables, std::span<const ScoredMatch> matches,
                       std::span<const ScoredDetection> ranking, std::size_t k, std::size_t a, std::size_t m,
                       std::span<const double> recall_thresholds, std::vector<double>& rc, std::vector<double>& pr) {
    std::uint64_t npig = 0;
    for (const auto& match : matches) {
        for (std::uint8_t ig : match.result->gt_ignore) npig += ig == 0;
    }
    if (npig == 0) return;
    const double npig_f = static_cast<double>(npig);
    const std::size_t nd = ranking.size();
    rc.resize(nd);
    pr.resize(nd);
    constexpr double kEps = 2.220446049250313e-16;  // 2^-52
    for (std::size_t t = 0; t < tables.num_iou_thresholds; ++t) {
        std::uint64_t tp = 0, fp = 0;
        for (std::size_t i = 0; i < nd; ++i) {
            const auto& e = ranking[i];
            const ImageMatchResult& r = *matches[e.image_index].result;
            const std::size_t at = t * r.num_dets + e.det_index;
            if (!r.dt_ignore[at]) {
                if (r.dt_matched[at]) {
                    ++tp;
                } else {
                    ++fp;
                }
            }
            const double tpf = static_cast<double>(tp);
            rc[i] = tpf / npig_f;
            pr[i] = tpf / ((static_cast<double>(fp) + tpf) + kEps);
        }
        tables.recall[tables.recall_index(t, k, a, m)] = nd > 0 ? rc[nd - 1] : 0.0;
        for (std::size_t i = nd; i-- > 1;) {
            if (pr[i] > pr[i - 1]) pr[i - 1] = pr[i];
        }
        for (std::size_t j = 0; j < recall_thresholds.size(); ++j) {
            const auto idx = static_cast<std::size_t>(
                std::lower_bound(rc.begin(), rc.end(), recall_thresholds[j]) - rc.begin());
            const std::size_t at = tables.precision_index(t, j, k, a, m);
            if (idx < nd) {
                tables.precision[at] = pr[idx];
                tables.scores[at] = ranking[idx].score;
            } else {
                tables.precision[at] = 0.0;
                tables.scores[at] = 0.0;
            }
        }
    }
}

}  // namespace detail

void accumulate_category(AccumulatedTables& tables, std::span<const ScoredMatch> matches, std::size_t k,
                         std::size_t a, std::size_t m, std::uint64_t max_det, std::span<const double> recall_thresholds) {
    const auto ranking = detail::rank_detections(matches, max_det);
    std::vector<double> rc, pr;
    detail::accumulate_ranked(tables, matches, ranking, k, a, m, recall_thresholds, rc, pr);
}

}  // namespace velmora::metrics

/*
 * Turns one category's per-image matching results into precision, recall and score tables indexed
 * by IoU threshold, recall threshold, category, area range and max-dets limit. accumulate_category
 * runs the steps in order: rank detections by score across images, index each detection's rank,
 * record a true-positive, false-positive or ignored outcome per rank and threshold, count the
 * non-ignored truths, then compute recall and interpolated precision for each IoU threshold. The
 * tables start filled with -1, and any cell that is never written keeps that value, as happens
 * when a category has no counted truths.
 */
#include "velmora/metrics/coco/accumulate.hpp"

#include <algorithm>

namespace velmora::metrics {

// Precision and scores get one cell per (T, R, K, A, M) and recall one per (T, K, A, M). For T=10,
// R=101, K=80, A=4, M=3 that is 969600 precision cells. A value of -1 means not computed, and the
// summary means skip it.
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

// Takes the first min(num_dets, max_det) detections of each image in their stored order, then
// sorts all of them by descending score. The stable sort keeps tied scores in image order and then
// detection order.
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

// offset is a prefix sum of each image's score count, so position[offset[i] + d] holds the rank of
// detection d of image i. Counts 3 and 2 give offsets {0, 3, 5}. Detections cut off by max_det
// keep kUnranked.
RankingIndex index_ranking(std::span<const ScoredMatch> matches, std::span<const ScoredDetection> ranking) {
    RankingIndex index;
    index.offset.resize(matches.size() + 1);
    for (std::size_t i = 0; i < matches.size(); ++i) index.offset[i + 1] = index.offset[i] + matches[i].scores.size();
    index.position.assign(index.offset.back(), RankingIndex::kUnranked);
    for (std::size_t pos = 0; pos < ranking.size(); ++pos) {
        index.position[index.offset[ranking[pos].image_index] + ranking[pos].det_index] = static_cast<std::uint32_t>(pos);
    }
    return index;
}

// Lays outcomes out rank-major: each rank owns T consecutive bytes, one per IoU threshold.
void ranking_outcomes(std::span<const ScoredMatch> matches, const RankingIndex& index, std::size_t ranked,
                      std::size_t num_thresholds, std::vector<std::uint8_t>& outcomes) {
    const std::size_t T = num_thresholds;
    outcomes.resize(ranked * T);
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const ImageMatchResult& r = *matches[i].result;
        const std::size_t D = r.num_dets;
        const std::uint32_t* pos = index.position.data() + index.offset[i];
        for (std::size_t d = 0; d < D; ++d) {
            if (pos[d] == RankingIndex::kUnranked) continue;
            std::uint8_t* out = outcomes.data() + std::size_t{pos[d]} * T;
            for (std::size_t t = 0; t < T; ++t) {
                // The match result arrays are threshold-major, with T rows of D entries. An ignore
                // flag takes priority over a match.
                const std::size_t at = t * D + d;
                out[t] = r.dt_ignore[at] ? kIgnored : r.dt_matched[at] ? kTruePositive : kFalsePositive;
            }
        }
    }
}

// Counts the ground truths whose ignore flag is zero across all images; this is the recall
// denominator.
std::uint64_t counted_truths(std::span<const ScoredMatch> matches) {
    std::uint64_t npig = 0;
    for (const auto& match : matches) {
        for (std::uint8_t ig : match.result->gt_ignore) npig += ig == 0;
    }
    return npig;
}

void accumulate_outcomes(AccumulatedTables& tables, std::span<const std::uint8_t> outcomes,
                         std::span<const double> ranked_scores, std::uint64_t npig, std::size_t k, std::size_t a,
                         std::size_t m, std::span<const double> recall_thresholds, AccumulateScratch& scratch) {
    // With no counted truths, nothing is written, so this category's cells for k, a, m stay at -1.
    if (npig == 0) return;
    const double npig_f = static_cast<double>(npig);
    const std::size_t nd = ranked_scores.size();
    const std::size_t T = tables.num_iou_thresholds;
    constexpr double kEps = 2.220446049250313e-16;  // 2^-52
    auto& positions = scratch.tp_positions;
    auto& env = scratch.tp_precision;
    for (std::size_t t = 0; t < T; ++t) {
        const std::uint8_t* column = outcomes.data() + t;
        positions.clear();
        env.clear();
        std::uint64_t tp = 0, fp = 0;
        // Ignored detections count as neither true nor false positives. A precision value is
        // recorded only at the rank of each true positive, and positions remembers that rank.
        for (std::size_t i = 0; i < nd; ++i) {
            const std::uint8_t outcome = column[i * T];
            if (outcome == kTruePositive) {
                ++tp;
                positions.push_back(static_cast<std::uint32_t>(i));
                const double tpf = static_cast<double>(tp);
                env.push_back(tpf / ((static_cast<double>(fp) + tpf) + kEps));
            } else if (outcome == kFalsePositive) {
                ++fp;
            }
        }
        // Recall is the number of true positives over the counted truths, so 3 true positives of 4
        // truths gives 0.75.
        tables.recall[tables.recall_index(t, k, a, m)] = nd > 0 ? static_cast<double>(tp) / npig_f : 0.0;
        // Envelope over the true positives: each is the highest precision of its stretch of the ranking.
        for (std::size_t j = env.size(); j-- > 1;) {
            if (env[j] > env[j - 1]) env[j - 1] = env[j];
        }
        // c = the fewest true positives whose recall reaches the threshold (thresholds ascend, so c
        // only grows); the lookup position is where the c-th true positive stands, 0 for c = 0.
        std::size_t c = 0;
        for (std::size_t j = 0; j < recall_thresholds.size(); ++j) {
            const double r = recall_thresholds[j];
            // A threshold lower than the one before restarts the search from zero, so unsorted
            // thresholds still get a correct c.
            if (j > 0 && r < recall_thresholds[j - 1]) c = 0;
            while (c <= tp && static_cast<double>(c) / npig_f < r) ++c;
            const std::size_t at = tables.precision_index(t, j, k, a, m);
            // When there are no detections, or all true positives together do not reach the
            // threshold, the precision and score cells are set to 0.
            if (nd == 0 || c > tp) {
                tables.precision[at] = 0.0;
                tables.scores[at] = 0.0;
                continue;
            }
            if (c == 0) {
                // Position 0: its own precision is 0 unless it is a true positive, and every later
                // stretch is summarised by its true positive.
                tables.precision[at] = env.empty() ? 0.0 : env[0];
                // For c = 0 the score is that of the top-ranked detection.
                tables.scores[at] = ranked_scores[0];
            } else {
                tables.precision[at] = env[c - 1];
                tables.scores[at] = ranked_scores[positions[c - 1]];
            }
        }
    }
}

}  // namespace detail

// Runs the ranking, outcome and accumulation steps for one category, area range and max-dets
// index, each with its own fresh buffers.
void accumulate_category(AccumulatedTables& tables, std::span<const ScoredMatch> matches, std::size_t k,
                         std::size_t a, std::size_t m, std::uint64_t max_det, std::span<const double> recall_thresholds) {
    const auto ranking = detail::rank_detections(matches, max_det);
    std::vector<std::uint8_t> outcomes;
    detail::ranking_outcomes(matches, detail::index_ranking(matches, ranking), ranking.size(), tables.num_iou_thresholds,
                             outcomes);
    std::vector<double> scores(ranking.size());
    for (std::size_t i = 0; i < ranking.size(); ++i) scores[i] = ranking[i].score;
    detail::AccumulateScratch scratch;
    detail::accumulate_outcomes(tables, outcomes, scores, detail::counted_truths(matches), k, a, m,
                                recall_thresholds, scratch);
}

}  // namespace velmora::metrics

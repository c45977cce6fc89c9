#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velmora/metrics/coco/matching.hpp"

namespace velmora::metrics {

/// Precision, recall and score tables; -1 marks an entry never computed.
/// precision and scores are [T][R][K][A][M], recall [T][K][A][M], all row-major.
struct AccumulatedTables {
    std::vector<double> precision;
    std::vector<double> recall;
    std::vector<double> scores;
    std::size_t num_iou_thresholds = 0;
    std::size_t num_recall_thresholds = 0;
    std::size_t num_categories = 0;
    std::size_t num_area_ranges = 0;
    std::size_t num_max_dets = 0;

    std::size_t precision_index(std::size_t t, std::size_t r, std::size_t k, std::size_t a, std::size_t m) const {
        return (((t * num_recall_thresholds + r) * num_categories + k) * num_area_ranges + a) * num_max_dets + m;
    }
    std::size_t recall_index(std::size_t t, std::size_t k, std::size_t a, std::size_t m) const {
        return ((t * num_categories + k) * num_area_ranges + a) * num_max_dets + m;
    }
};

/// Tables of the given extents with every entry -1.
AccumulatedTables new_accumulated_tables(std::size_t T, std::size_t R, std::size_t K, std::size_t A, std::size_t M);

/// One image's match result beside the scores of its record (same order d).
struct ScoredMatch {
    const ImageMatchResult* result = nullptr;
    std::span<const double> scores;
};

/// COCO accumulation of one category: ranks the first `max_det` detections of every image by score
/// (stable, earlier image first on ties), then fills entries [.][.][k][a][m]; leaves them -1 when no
/// truth counts.
void accumulate_category(AccumulatedTables& tables, std::span<const ScoredMatch> matches, std::size_t k,
                         std::size_t a, std::size_t m, std::uint64_t max_det, std::span<const double> recall_thresholds);

namespace detail {

/// One entry of the ranking.
struct ScoredDetection {
    std::uint32_t image_index;
    std::uint32_t det_index;
    double score;
};

/// The ranking of every detection of the images, score descending, stable.
std::vector<ScoredDetection> rank_detections(std::span<const ScoredMatch> matches, std::uint64_t max_det);

/// Outcome of every ranked detection at every threshold, position-major: entry (i, t) at i * T + t
/// holds kTruePositive, kFalsePositive or kIgnored for ranking position i.
inline constexpr std::uint8_t kIgnored = 0;
inline constexpr std::uint8_t kTruePositive = 1;
inline constexpr std::uint8_t kFalsePositive = 2;

/// Where each detection of each image stands in a ranking: `position[offset[i] + d]`, or kUnranked.
struct RankingIndex {
    static constexpr std::uint32_t kUnranked = 0xFFFFFFFFu;
    std::vector<std::size_t> offset;
    std::vector<std::uint32_t> position;
};
RankingIndex index_ranking(std::span<const ScoredMatch> matches, std::span<const ScoredDetection> ranking);

/// The outcome table of a ranking, read image by image (sequentially) and scattered to the positions.
void ranking_outcomes(std::span<const ScoredMatch> matches, const RankingIndex& index, std::size_t ranked,
                      std::size_t num_thresholds, std::vector<std::uint8_t>& outcomes);

/// Number of truths that count (gt_ignore 0) over all images.
std::uint64_t counted_truths(std::span<const ScoredMatch> matches);

/// Scratch space of `accumulate_outcomes`, reused between calls.
struct AccumulateScratch {
    std::vector<std::uint32_t> tp_positions;
    std::vector<double> tp_precision;
};

/// Fills entries [.][.][k][a][m] from the outcome table of n ranked detections with scores `ranked_scores`.
/// Precision is only evaluated at true positives: between two of them the count of true positives is
/// fixed and the precision falls, so the envelope and every recall lookup land on those values.
void accumulate_outcomes(AccumulatedTables& tables, std::span<const std::uint8_t> outcomes,
                         std::span<const double> ranked_scores, std::uint64_t npig, std::size_t k, std::size_t a,
                         std::size_t m, std::span<const double> recall_thresholds, AccumulateScratch& scratch);

}  // namespace detail

}  // namespace velmora::metrics

/*
 * Computes COCO-style box metrics, and optionally mask metrics, by keeping one record per image
 * and evaluating them all at the end. create rejects an empty category list. update validates a
 * sample, groups it by category, ranks and caps detections by score, and stores areas, crowd flags
 * and IoU matrices. finalize is callable on an rvalue; it evaluates each category in parallel,
 * merges the results into combined tables with summaries, runs the optional fixed-threshold
 * deployment pass, and empties the stored records.
 */
#include "velmora/metrics/evaluator.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "velmora/metrics/selection.hpp"

namespace velmora::metrics {

Expected<Evaluator> Evaluator::create(EvaluatorConfig config) {
    if (config.categories.empty()) return std::unexpected(Error::Kind::NoCategories);
    return Evaluator(std::move(config));
}

namespace {

bool finite_box(const Box& b) {
    return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.w) && std::isfinite(b.h);
}

// The checks run in a fixed order over the whole sample, so the first failing kind wins: every
// score is tested before any box, and detection boxes before truth boxes. The category range
// checks also guard update's grouping, which indexes arrays by category. Example of the size rule:
// 65536 by 65535 passes, but 65536 by 65536 is 2^32 pixels and fails.
Expected<void> check_sample(const EvalSample& s, std::size_t K) {
    using K_ = Error::Kind;
    for (const auto& d : s.detections) {
        if (!std::isfinite(d.score)) return std::unexpected(K_::DetectionScoreNotFinite);
    }
    for (const auto& d : s.detections) {
        if (!finite_box(d.bbox)) return std::unexpected(K_::DetectionBboxNotFinite);
    }
    for (const auto& t : s.truths) {
        if (!finite_box(t.bbox)) return std::unexpected(K_::TruthBboxNotFinite);
    }
    for (const auto& t : s.truths) {
        if (t.area && !std::isfinite(*t.area)) return std::unexpected(K_::TruthAreaNotFinite);
    }
    if (s.width == 0 || s.height == 0 || std::uint64_t{s.width} * s.height >= (std::uint64_t{1} << 32)) {
        return std::unexpected(K_::SampleSizeInvalid);
    }
    for (const auto& d : s.detections) {
        if (d.category >= K) return std::unexpected(K_::DetectionCategoryOutOfRange);
    }
    for (const auto& t : s.truths) {
        if (t.category >= K) return std::unexpected(K_::TruthCategoryOutOfRange);
    }
    return {};
}

// The box as the four-corner polygon (x, y), (x, y+h), (x+w, y+h), (x+w, y).
Expected<Rle> box_mask(const Box& b, std::uint32_t height, std::uint32_t width) {
    const double xy[8] = {b.x, b.y, b.x, b.y + b.h, b.x + b.w, b.y + b.h, b.x + b.w, b.y};
    return rle_from_polygon(xy, height, width);
}

}  // namespace

Expected<void> Evaluator::update(const EvalSample& sample) {
    const std::size_t K = config_.categories.size();
    if (auto ok = check_sample(sample, K); !ok) return ok;
    const bool mask_mode = config_.mask_mode;
    // Each category's detections per image are capped at the last max_dets entry, or kept in full
    // when that list is empty.
    const std::uint64_t cut =
        config_.params.max_dets.empty() ? UINT64_MAX : config_.params.max_dets.back();
    const std::uint32_t W = sample.width, H = sample.height;

    // Positions grouped per category (a counting sort keeps input order within each category).
    auto group = [K](const auto& records, std::vector<std::uint64_t>& positions, std::vector<std::size_t>& start) {
        // Example with K=2 and categories [1,0,1]: the counts give start=[0,1,2] and the prefix
        // sums [0,1,3]. Placement then yields positions=[1,0,2], so category 0 is positions[0..1)
        // and category 1 is positions[1..3).
        start.assign(K + 1, 0);
        for (const auto& r : records) ++start[r.category + 1];
        for (std::size_t c = 0; c < K; ++c) start[c + 1] += start[c];
        positions.resize(records.size());
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < records.size(); ++i) positions[next[records[i].category]++] = i;
    };
    std::vector<std::uint64_t> truth_pos, det_pos;
    std::vector<std::size_t> truth_start, det_start;
    group(sample.truths, truth_pos, truth_start);
    group(sample.detections, det_pos, det_start);
    std::vector<std::uint64_t> di;

    EvalImageRecord record;
    record.name = std::string(sample.name);
    record.boxes.resize(K);
    if (mask_mode) record.masks.resize(K);

    std::vector<Box> det_boxes, truth_boxes;
    std::vector<Rle> det_rles, truth_rles;
    for (std::size_t c = 0; c < K; ++c) {
        const std::span<const std::uint64_t> ti(truth_pos.data() + truth_start[c], truth_start[c + 1] - truth_start[c]);
        di.assign(det_pos.begin() + static_cast<std::ptrdiff_t>(det_start[c]),
                  det_pos.begin() + static_cast<std::ptrdiff_t>(det_start[c + 1]));
        // Categories absent from this image keep a default-constructed record.
        if (ti.empty() && di.empty()) continue;
        auto higher = [&](std::uint64_t a, std::uint64_t b) {
            return sample.detections[a].score > sample.detections[b].score;
        };
        if (di.size() <= 32) {
            // Stable insertion sort: the per-category lists are short, and a merge sort would allocate.
            for (std::size_t i = 1; i < di.size(); ++i) {
                const std::uint64_t x = di[i];
                std::size_t j = i;
                // The strict greater-than stops the shift at an equal score, so ties keep input
                // order, the same as the stable_sort branch.
                for (; j > 0 && higher(x, di[j - 1]); --j) di[j] = di[j - 1];
                di[j] = x;
            }
        } else {
            std::stable_sort(di.begin(), di.end(), higher);
        }
        // Cutting after the stable sort keeps the highest scores, and the earliest input first
        // among ties.
        if (di.size() > cut) di.resize(cut);

        ImageCategoryRecord rec;
        rec.truth_areas.reserve(ti.size());
        rec.truth_crowd = truth_crowd_flags(sample.truths, ti);
        truth_rles.clear();
        for (std::uint64_t i : ti) {
            const EvalTruth& t = sample.truths[i];
            std::optional<Rle> rle;
            if (t.mask) {
                auto r = truth_mask_to_rle(*t.mask, H, W);
                if (!r) return std::unexpected(r.error());
                rle = std::move(*r);
            }
            // Truth area precedence: the explicit override, else the mask area (0 when its counts
            // hold fewer than two entries), else bbox width times height.
            double area = t.bbox.w * t.bbox.h;
            if (t.area) {
                area = *t.area;
            } else if (rle) {
                area = rle->counts.size() < 2 ? 0.0 : static_cast<double>(rle_area(*rle));
            }
            rec.truth_areas.push_back(area);
            // Mask mode needs an RLE for every truth, so a truth without a mask uses its box
            // polygon, keeping truth_rles aligned one-to-one with ti.
            if (mask_mode) {
                if (!rle) {
                    auto r = box_mask(t.bbox, H, W);
                    if (!r) return std::unexpected(r.error());
                    rle = std::move(*r);
                }
                truth_rles.push_back(std::move(*rle));
            }
        }
        rec.scores = rounded_detection_scores(sample.detections, di);
        rec.det_areas.reserve(di.size());
        det_rles.clear();
        for (std::uint64_t i : di) {
            const EvalDetection& d = sample.detections[i];
            rec.det_areas.push_back(d.bbox.w * d.bbox.h);
            if (mask_mode) {
                // Detections fall back to the box polygon in the same way, keeping det_rles
                // aligned with the sorted, capped di.
                auto r = d.mask ? truth_mask_to_rle(*d.mask, H, W) : box_mask(d.bbox, H, W);
                if (!r) return std::unexpected(r.error());
                det_rles.push_back(std::move(*r));
            }
        }
        det_boxes = gather_boxes(sample.detections, di);
        truth_boxes = gather_boxes(sample.truths, ti);
        // Rows follow the sorted detections and columns follow the truths in input order, with the
        // crowd flags passed into the IoU computation.
        rec.ious = bbox_iou_matrix(det_boxes, truth_boxes, rec.truth_crowd).values;
        if (mask_mode) {
            // The mask record shares scores, areas and crowd flags with the box record; only its
            // IoU matrix differs, so both modes rank and filter the same detections.
            ImageCategoryRecord mrec;
            mrec.ious = rle_iou_matrix(det_rles, truth_rles, rec.truth_crowd).values;
            mrec.scores = rec.scores;
            mrec.det_areas = rec.det_areas;
            mrec.truth_areas = rec.truth_areas;
            mrec.truth_crowd = rec.truth_crowd;
            record.masks[c] = std::move(mrec);
        }
        record.boxes[c] = std::move(rec);
    }

    // The deployment view keeps every detection, not only the capped per-category lists, with
    // scores rounded by round_score6.
    if (config_.score_thresholds) {
        DeploymentImage dep;
        dep.detections.reserve(sample.detections.size());
        for (const auto& d : sample.detections) dep.detections.push_back({round_score6(d.score), d.category, d.bbox});
        dep.truths = deployment_truths(sample.truths, dep.crowd_count);
        record.deployment = std::move(dep);
    }
    images_.push_back(std::move(record));
    return {};
}

namespace {

// Matching and accumulation of one category into single-category tables.
AccumulatedTables evaluate_category(std::span<const EvalImageRecord> images, const EvalParams& p, std::size_t k,
                                    bool masks) {
    const std::size_t T = p.iou_thresholds.size(), R = p.recall_thresholds.size();
    const std::size_t A = p.area_ranges.size(), M = p.max_dets.size();
    AccumulatedTables tables = new_accumulated_tables(T, R, 1, A, M);
    const auto entries = category_entries(images, k, masks);

    // The scores of a record do not depend on the area range, and a stable ranking cut to m detections
    // per image is the full ranking with the later detections removed, so rank once per category.
    std::vector<ScoredMatch> matches(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) matches[i].scores = entries[i]->scores;
    // Each match points at its own result slot, so the area-range loop below refills results in
    // place while matches keeps pointing at them.
    std::vector<ImageMatchResult> results(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) matches[i].result = &results[i];
    for (std::size_t i = 0; i < entries.size(); ++i) results[i].num_dets = entries[i]->scores.size();
    // UINT64_MAX ranks every detection of every image; the smaller caps are then cut from this
    // single ranking.
    const auto full = detail::rank_detections(matches, UINT64_MAX);
    const std::size_t n = full.size();
    std::vector<double> full_scores(n);
    for (std::size_t i = 0; i < n; ++i) full_scores[i] = full[i].score;
    // Ranking positions kept at each max-dets value (none dropped when the value covers every image).
    std::vector<std::vector<std::uint32_t>> kept(M);
    std::vector<std::vector<double>> kept_scores(M);
    std::vector<bool> complete(M, true);
    for (std::size_t m = 0; m < M; ++m) {
        for (std::size_t i = 0; i < n; ++i) {
            // det_index is the detection's position within its image's score order. With max_dets
            // [1,10,100], the first list keeps only the top detection of each image.
            if (full[i].det_index < p.max_dets[m]) {
                kept[m].push_back(static_cast<std::uint32_t>(i));
                kept_scores[m].push_back(full[i].score);
            }
        }
        // A cap that drops nothing lets accumulation read the full outcomes directly and skip the
        // copy.
        complete[m] = kept[m].size() == n;
    }
    const auto index = detail::index_ranking(matches, full);
    std::vector<std::uint8_t> outcomes, subset;
    // Reused across all area ranges and caps, so these buffers are allocated only once per
    // category.
    detail::AccumulateScratch scratch;

    for (std::size_t a = 0; a < A; ++a) {
        // Images match independently; nested on the pool so that a few large categories still
        // spread over every thread.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), 256), [&](const auto& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                evaluate_image_into(*entries[i], p.iou_thresholds, p.area_ranges[a], results[i]);
            }
        });
        // Read after the matching above has refilled results for this area range.
        const std::uint64_t npig = detail::counted_truths(matches);
        if (npig == 0) continue;  // every entry of this area range stays -1
        detail::ranking_outcomes(matches, index, n, T, outcomes);
        for (std::size_t m = 0; m < M; ++m) {
            if (complete[m]) {
                detail::accumulate_outcomes(tables, outcomes, full_scores, npig, 0, a, m, p.recall_thresholds, scratch);
                continue;
            }
            const std::size_t nm = kept[m].size();
            // outcomes holds T bytes per ranked position, and subset copies the rows of the kept
            // positions. For example, with T=10, kept position 3 contributes bytes 30 to 39.
            subset.resize(T * nm);
            for (std::size_t i = 0; i < nm; ++i) {
                std::copy_n(outcomes.data() + std::size_t{kept[m][i]} * T, T, subset.data() + i * T);
            }
            detail::accumulate_outcomes(tables, subset, kept_scores[m], npig, 0, a, m, p.recall_thresholds, scratch);
        }
    }
    return tables;
}

}  // namespace

CocoResults evaluate_records(std::span<const EvalImageRecord> images, const EvaluatorConfig& config, bool masks) {
    const EvalParams& p = config.params;
    const std::size_t K = config.categories.size();
    const std::size_t T = p.iou_thresholds.size(), R = p.recall_thresholds.size();
    const std::size_t A = p.area_ranges.size(), M = p.max_dets.size();
    std::vector<AccumulatedTables> per_category(K);
    // Each category writes only its own slot, so the loop needs no locking; evaluate_category
    // nests a further parallel loop over images.
    tbb::parallel_for(std::size_t{0}, K, [&](std::size_t k) { per_category[k] = evaluate_category(images, p, k, masks); });

    CocoResults out;
    out.tables = new_accumulated_tables(T, R, K, A, M);
    for (std::size_t k = 0; k < K; ++k) {
        const AccumulatedTables& src = per_category[k];
        for (std::size_t t = 0; t < T; ++t) {
            for (std::size_t a = 0; a < A; ++a) {
                for (std::size_t m = 0; m < M; ++m) {
                    // Each source table has a single category at index 0. Its cells are copied to
                    // category index k of the combined tables, with all other indices unchanged.
                    out.tables.recall[out.tables.recall_index(t, k, a, m)] = src.recall[src.recall_index(t, 0, a, m)];
                    for (std::size_t r = 0; r < R; ++r) {
                        const std::size_t to = out.tables.precision_index(t, r, k, a, m);
                        const std::size_t from = src.precision_index(t, r, 0, a, m);
                        out.tables.precision[to] = src.precision[from];
                        out.tables.scores[to] = src.scores[from];
                    }
                }
            }
        }
    }
    // Frees the per-category tables before the summaries are built.
    per_category.clear();
    out.summary = summarize_coco(out.tables, p);
    out.per_class = category_summaries(config.categories, 0, K, out.tables, p);
    if (config.pr_curves) out.pr_curves = category_precision_curves(config.categories, 0, K, out.tables, p);
    return out;
}

// Consumes the evaluator: deployment images are moved out of the records and the records are
// cleared, so a second call would see no images.
EvalResults Evaluator::finalize() && {
    EvalResults out;
    out.detection = evaluate_records(images_, config_, false);
    if (config_.mask_mode) out.segmentation = evaluate_records(images_, config_, true);
    if (config_.score_thresholds) {
        std::vector<DeploymentImage> dep;
        dep.reserve(images_.size());
        // Each record holds a deployment image here only because update sets one whenever
        // score_thresholds is set.
        for (auto& image : images_) dep.push_back(std::move(*image.deployment));
        DeploymentSettings settings{*config_.score_thresholds, config_.tp_iou, config_.collect_matches};
        out.deployment = evaluate_at_threshold(dep, config_.categories.size(), settings);
    }
    out.image_count = images_.size();
    images_.clear();
    return out;
}

}  // namespace velmora::metrics

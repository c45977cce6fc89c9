/*
 * Reduces the accumulated tables to COCO-style AP and AR summary values, overall and per category,
 * and extracts precision-recall curves at IoU 0.5 and 0.75. Every average goes through Mean, which
 * skips cells left at -1 and returns -1 when nothing remains. Summary values read area index 0 for
 * all areas and indices 1 to 3 for the size buckets, and most use the last max-dets limit. Any
 * index the tables lack turns that value into -1.
 */
#include "velmora/metrics/coco/summarize.hpp"

namespace velmora::metrics {

namespace {

// Averages only values above -1, so 0.5, -1 and 0.7 give 0.6; with no counted values the result is
// -1.
struct Mean {
    double sum = 0.0;
    std::uint64_t count = 0;
    void add(double v) {
        if (v > -1.0) {
            sum += v;
            ++count;
        }
    }
    double value() const { return count == 0 ? -1.0 : sum / static_cast<double>(count); }
};

}  // namespace

// With no equal_to, every threshold index is selected. Otherwise only the first index whose value
// compares exactly equal is selected, so a list without an exact 0.5 selects nothing.
std::vector<std::size_t> select_thresholds(std::span<const double> iou_thresholds, ThresholdSelection selection) {
    std::vector<std::size_t> out;
    if (!selection.equal_to) {
        for (std::size_t i = 0; i < iou_thresholds.size(); ++i) out.push_back(i);
        return out;
    }
    for (std::size_t i = 0; i < iou_thresholds.size(); ++i) {
        if (iou_thresholds[i] == *selection.equal_to) {
            out.push_back(i);
            break;
        }
    }
    return out;
}

// Averages precision over the selected IoU thresholds, all recall thresholds and all categories,
// at one area range and max-dets index.
double summarize_ap(const AccumulatedTables& tables, std::span<const double> iou_thresholds,
                    ThresholdSelection selection, std::size_t area_index, std::size_t max_det_index) {
    const auto ts = select_thresholds(iou_thresholds, selection);
    const std::size_t R = tables.num_recall_thresholds, K = tables.num_categories;
    if (ts.empty() || R == 0 || K == 0) return -1.0;
    // Parameters with fewer area ranges or limits than a summary value needs leave that value at -1.
    if (area_index >= tables.num_area_ranges || max_det_index >= tables.num_max_dets) return -1.0;
    Mean mean;
    for (std::size_t t : ts) {
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t k = 0; k < K; ++k) {
                mean.add(tables.precision[tables.precision_index(t, r, k, area_index, max_det_index)]);
            }
        }
    }
    return mean.value();
}

// Averages recall over every IoU threshold and category at one area range and max-dets index.
double summarize_ar(const AccumulatedTables& tables, std::size_t area_index, std::size_t max_det_index) {
    const std::size_t T = tables.num_iou_thresholds, K = tables.num_categories;
    if (T == 0 || K == 0) return -1.0;
    if (area_index >= tables.num_area_ranges || max_det_index >= tables.num_max_dets) return -1.0;
    Mean mean;
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t k = 0; k < K; ++k) mean.add(tables.recall[tables.recall_index(t, k, area_index, max_det_index)]);
    }
    return mean.value();
}

CocoSummary summarize_coco(const AccumulatedTables& tables, const EvalParams& params) {
    const auto& thr = params.iou_thresholds;
    // The index of the last max-dets limit, or 0 when the list is empty.
    const std::size_t last = params.max_dets.empty() ? 0 : params.max_dets.size() - 1;
    const auto all = ThresholdSelection::all();
    CocoSummary s;
    s.AP = summarize_ap(tables, thr, all, 0, last);
    s.AP50 = summarize_ap(tables, thr, ThresholdSelection::equal(0.5), 0, last);
    s.AP75 = summarize_ap(tables, thr, ThresholdSelection::equal(0.75), 0, last);
    s.APs = summarize_ap(tables, thr, all, 1, last);
    s.APm = summarize_ap(tables, thr, all, 2, last);
    s.APl = summarize_ap(tables, thr, all, 3, last);
    // AR1 and AR10 read max-dets indices 0 and 1 directly, while AR100 and the size buckets use
    // the last index.
    s.AR1 = summarize_ar(tables, 0, 0);
    s.AR10 = summarize_ar(tables, 0, 1);
    s.AR100 = summarize_ar(tables, 0, last);
    s.ARs = summarize_ar(tables, 1, last);
    s.ARm = summarize_ar(tables, 2, last);
    s.ARl = summarize_ar(tables, 3, last);
    return s;
}

// Averages one category's precision over the given threshold indices and all recall thresholds, at
// area index 0.
double category_mean_precision(const AccumulatedTables& tables, std::size_t k, std::size_t max_det_index,
                               std::span<const std::size_t> thresholds) {
    const std::size_t R = tables.num_recall_thresholds;
    if (thresholds.empty() || R == 0) return -1.0;
    if (tables.num_area_ranges == 0 || max_det_index >= tables.num_max_dets) return -1.0;
    Mean mean;
    for (std::size_t t : thresholds) {
        for (std::size_t r = 0; r < R; ++r) mean.add(tables.precision[tables.precision_index(t, r, k, 0, max_det_index)]);
    }
    return mean.value();
}

CategoryMetrics category_summary(const AccumulatedTables& tables, const EvalParams& params, std::size_t k) {
    const auto& thr = params.iou_thresholds;
    const std::size_t last = params.max_dets.empty() ? 0 : params.max_dets.size() - 1;
    CategoryMetrics c;
    c.AP = category_mean_precision(tables, k, last, select_thresholds(thr, ThresholdSelection::all()));
    c.AP50 = category_mean_precision(tables, k, last, select_thresholds(thr, ThresholdSelection::equal(0.5)));
    c.AP75 = category_mean_precision(tables, k, last, select_thresholds(thr, ThresholdSelection::equal(0.75)));
    // AR100 is set only when the recall cells it reads exist; otherwise it keeps its default
    // value.
    if (tables.num_iou_thresholds > 0 && tables.num_area_ranges > 0 && last < tables.num_max_dets) {
        Mean mean;
        for (std::size_t t = 0; t < tables.num_iou_thresholds; ++t) mean.add(tables.recall[tables.recall_index(t, k, 0, last)]);
        c.AR100 = mean.value();
    }
    return c;
}

CategoryCurves category_pr_curves(const AccumulatedTables& tables, const EvalParams& params, std::size_t k) {
    CategoryCurves c;
    c.recall_thresholds = params.recall_thresholds;
    const std::size_t last = params.max_dets.empty() ? 0 : params.max_dets.size() - 1;
    // Returns one category's precision at each recall threshold for one exact IoU value. The
    // vector is empty when that value is not in the list or the tables lack area index 0 or the
    // last limit.
    auto curve = [&](double at) {
        std::vector<double> out;
        const auto ts = select_thresholds(params.iou_thresholds, ThresholdSelection::equal(at));
        if (ts.empty() || tables.num_area_ranges == 0 || last >= tables.num_max_dets) return out;
        for (std::size_t r = 0; r < tables.num_recall_thresholds; ++r) {
            out.push_back(tables.precision[tables.precision_index(ts[0], r, k, 0, last)]);
        }
        return out;
    };
    c.precision_at_50 = curve(0.5);
    c.precision_at_75 = curve(0.75);
    return c;
}

}  // namespace velmora::metrics

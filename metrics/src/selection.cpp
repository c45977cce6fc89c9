/*
 * Pulls per-category subsets out of evaluation records and reshapes them into plain vectors for
 * later steps: record positions, boxes at those positions, per-image category records and their
 * match results. It also turns masks into boxes, drops crowd truths for deployment scoring,
 * filters detections by score, and checks input columns. Each function walks its input once and
 * keeps input order. Results holding pointers point into the caller's spans.
 */
#include "velmora/metrics/selection.hpp"

#include <algorithm>
#include <cstdio>

namespace velmora::metrics {

namespace {

// Positions are indices into records, so gather can pull boxes for the same subset later; an empty
// result means no record has category k.
template <class Record>
std::vector<std::uint64_t> indices_of(std::span<const Record> records, std::uint64_t k) {
    std::vector<std::uint64_t> out;
    for (std::size_t p = 0; p < records.size(); ++p) {
        if (records[p].category == k) out.push_back(p);
    }
    return out;
}

// Output order follows positions, so a repeated position repeats its box.
template <class Record>
std::vector<Box> gather(std::span<const Record> records, std::span<const std::uint64_t> positions) {
    std::vector<Box> out;
    out.reserve(positions.size());
    for (std::uint64_t p : positions) out.push_back(records[p].bbox);
    return out;
}

}  // namespace

std::vector<std::uint64_t> indices_of_category(std::span<const EvalTruth> truths, std::uint64_t k) {
    return indices_of(truths, k);
}
std::vector<std::uint64_t> indices_of_category(std::span<const EvalDetection> detections, std::uint64_t k) {
    return indices_of(detections, k);
}
std::vector<Box> gather_boxes(std::span<const EvalTruth> truths, std::span<const std::uint64_t> positions) {
    return gather(truths, positions);
}
std::vector<Box> gather_boxes(std::span<const EvalDetection> detections, std::span<const std::uint64_t> positions) {
    return gather(detections, positions);
}

// Each image's masks or boxes array is indexed by k; images with an empty slot for k are skipped,
// and the returned pointers refer into images.
std::vector<const ImageCategoryRecord*> category_entries(std::span<const EvalImageRecord> images, std::size_t k,
                                                         bool masks) {
    std::vector<const ImageCategoryRecord*> out;
    for (const auto& image : images) {
        const auto& slot = masks ? image.masks[k] : image.boxes[k];
        if (slot) out.push_back(&*slot);
    }
    return out;
}

// One result per entry, in entry order, each scored against every IoU threshold within the same
// area range.
std::vector<ImageMatchResult> evaluate_category_images(std::span<const ImageCategoryRecord* const> entries,
                                                       std::span<const double> iou_thresholds,
                                                       const std::array<double, 2>& area_range) {
    std::vector<ImageMatchResult> out;
    out.reserve(entries.size());
    for (const auto* entry : entries) out.push_back(evaluate_image(*entry, iou_thresholds, area_range));
    return out;
}

std::vector<Box> rle_to_bbox(std::span<const Rle> masks) {
    std::vector<Box> out;
    out.reserve(masks.size());
    for (const auto& m : masks) out.push_back(rle_bbox(m));
    return out;
}

// crowd_count is added to, not reset, so one counter can be carried across calls; crowd truths are
// counted but never returned.
std::vector<DeploymentTruth> deployment_truths(std::span<const EvalTruth> truths, std::uint64_t& crowd_count) {
    std::vector<DeploymentTruth> out;
    out.reserve(truths.size());
    for (const auto& t : truths) {
        if (t.crowd) {
            ++crowd_count;
            continue;
        }
        out.push_back({t.category, t.bbox});
    }
    return out;
}

std::vector<const DeploymentDetection*> detections_at_threshold(std::span<const DeploymentDetection> detections,
                                                                double threshold) {
    std::vector<const DeploymentDetection*> out;
    for (const auto& d : detections) {
        // The comparison is inclusive: a detection scoring exactly threshold is kept.
        if (d.score >= threshold) out.push_back(&d);
    }
    return out;
}

// Names come back in the order of names; an empty result means every required column is present.
std::vector<std::string> missing_required_columns(std::span<const std::string> columns,
                                                  std::span<const std::string_view> names) {
    std::vector<std::string> out;
    for (std::string_view name : names) {
        if (std::find(columns.begin(), columns.end(), name) == columns.end()) out.emplace_back(name);
    }
    return out;
}

std::string missing_columns_message(std::span<const std::string> missing) {
    std::string out = "Velmora input missing required columns: [";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (unsigned char c : missing[i]) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

std::vector<double> polygon_coordinates(std::span<const std::optional<double>> values) {
    std::vector<double> out;
    out.reserve(values.size());
    // A missing coordinate becomes 0.0, so the output has the same length as the input.
    for (const auto& v : values) out.push_back(v.value_or(0.0));
    return out;
}

}  // namespace velmora::metrics

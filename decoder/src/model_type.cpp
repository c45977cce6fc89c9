// Output validation and model-type resolution.

#include "velmora/decoder/model_type.hpp"

#include <array>
#include <string>

#include "velmora/common/log.hpp"

namespace velmora::decoder {
namespace {

using configs::Boxes;
using configs::Classes;
using configs::Detection;
using configs::MaskCoefficients;
using configs::Protos;
using configs::Scores;
using configs::Segmentation;
using Kind = ModelType::Kind;

// Wraps the text in an invalid-config error as std::unexpected. Any function here returning
// std::expected can return it directly, whatever its value type.
std::unexpected<DecoderError> invalid(std::string text) {
    return std::unexpected(DecoderError::invalid_config(std::move(text)));
}

std::string shape_text(const Shape& shape) { return format_shape(shape); }

// Returns the size of the first dshape entry with the given name, or nullopt when no entry has it.
// Callers can then tell a missing axis apart from one of a real size.
std::optional<std::uint64_t> dshape_size(const DShape& dshape, DimName name) {
    for (const DimEntry& e : dshape) {
        if (e.name == name) return e.size;
    }
    return std::nullopt;
}

template <class R>
LegacyDecoderKind decoder_of(const R& r) {
    return r.decoder;
}

/// The anchors of a YOLO record: its num_boxes entry, else shape[2].
template <class R>
std::uint64_t yolo_anchors(const R& r) {
    // Without a dshape the layout is read as [batch, features, boxes], so axis 2 is the box count.
    // With a dshape the 0 fallback is not reached here, because every caller first runs
    // check_output_dims with a layout that requires NumBoxes.
    if (r.dshape.empty()) return r.shape[2];
    return dshape_size(r.dshape, DimName::NumBoxes).value_or(0);
}

// Gives the prototype count that mask coefficients expect. Without a dshape it is axis 1 of
// [batch, num_protos, num_boxes]; otherwise it is the NumProtos entry. A dshape without that entry
// fails with the caller's message.
std::expected<std::uint64_t, DecoderError> mask_coef_protos(const MaskCoefficients& m, const char* missing) {
    if (m.dshape.empty()) return m.shape[1];
    if (auto s = dshape_size(m.dshape, DimName::NumProtos)) return *s;
    return invalid(missing);
}

std::expected<std::uint64_t, DecoderError> protos_count(const Protos& p, const char* missing) {
    // Unnamed prototypes may be channels first or channels last, so the channel count is taken as
    // the smaller of axes 1 and 3. Both [1, 32, 160, 160] and [1, 160, 160, 32] give 32.
    if (p.dshape.empty()) return std::min(p.shape[1], p.shape[3]);
    if (auto s = dshape_size(p.dshape, DimName::NumProtos)) return *s;
    return invalid(missing);
}

// A feature row holds 4 box values, plus one value per prototype when prototypes share the row;
// the rest are classes. For example, f = 116 with 32 prototypes gives 80, and f = 84 without
// prototypes also gives 80. At least one class must remain, so f must exceed 4 + protos.
std::expected<std::uint64_t, DecoderError> num_features_rule(std::uint64_t f, bool has_protos, std::uint64_t protos) {
    const std::uint64_t extra = has_protos ? protos : 0;
    if (f > 4 + extra) return f - 4 - extra;
    return invalid("Invalid shape: Yolo num_features " + std::to_string(f) + " must be greater than " +
                   std::to_string(4 + extra));
}

// The last axis packs k anchors of (5 + classes) values each, so it must be a multiple of k and
// leave at least one class. For example, a = 255 and k = 3 give 255 / 3 - 5 = 80. With a = 15 and
// k = 3 the first test fails, since 15 is not above 15.
std::expected<std::uint64_t, DecoderError> anchors_x_features_rule(std::uint64_t a, std::uint64_t k) {
    if (!(a > 5 * k)) {
        return invalid("Invalid Quillon Split Detection shape: anchors_x_features " + std::to_string(a) +
                       " not greater than number of anchors * 5 = " + std::to_string(5 * k));
    }
    // With k = 0 the first test passes for any a > 0. This guard keeps the modulo and the division
    // from dividing by zero.
    if (k == 0 || a % k != 0) {
        return invalid("Invalid Quillon Split Detection shape: anchors_x_features " + std::to_string(a) +
                       " not a multiple of number of anchors " + std::to_string(k));
    }
    return a / k - 5;
}

std::expected<std::uint64_t, DecoderError> class_count_from_dshape(const DShape& dshape, bool has_protos,
                                                                   std::uint64_t protos, bool anchor_mode,
                                                                   std::uint64_t anchors) {
    // The order of precedence is: an explicit NumClasses entry, then NumFeatures through the YOLO
    // rule. The packed anchors axis is read only in anchor mode, which only Quillon split
    // detections request.
    if (auto c = dshape_size(dshape, DimName::NumClasses)) return *c;
    if (auto f = dshape_size(dshape, DimName::NumFeatures)) return num_features_rule(*f, has_protos, protos);
    if (anchor_mode) {
        if (auto a = dshape_size(dshape, DimName::NumAnchorsXFeatures)) return anchors_x_features_rule(*a, anchors);
    }
    return invalid("Cannot determine number of classes from dshape");
}

std::expected<std::uint64_t, DecoderError> class_count_from_shape(const Detection& d, bool has_protos,
                                                                  std::uint64_t protos) {
    // Without a dshape, Ultralytics detections are read as [batch, features, boxes] and all others
    // as [batch, height, width, anchors x features]. The shape must therefore already have rank 3
    // or rank 4 respectively.
    if (d.decoder == LegacyDecoderKind::Ultralytics) return num_features_rule(d.shape[1], has_protos, protos);
    if (!d.anchors) return std::unexpected(DecoderError::internal("Quillon Detection missing anchors"));
    return anchors_x_features_rule(d.shape[3], d.anchors->size());
}

/// The class count of a record: from its dshape when it has one, else from its shape.
template <class R>
std::expected<std::uint64_t, DecoderError> class_count(const R& r, bool has_protos, std::uint64_t protos) {
    // Anchor mode is off here, so a dshape that names only NumAnchorsXFeatures cannot yield a
    // class count through this path.
    if (!r.dshape.empty()) return class_count_from_dshape(r.dshape, has_protos, protos, false, 0);
    return class_count_from_shape(r, has_protos, protos);
}

// These are the names each layout must carry when a dshape is given. check_output_dims also
// compares each array's length with the rank the caller states.
constexpr std::array kDetectionDims{DimName::Batch, DimName::NumFeatures, DimName::NumBoxes};
constexpr std::array kBoxesDims{DimName::Batch, DimName::BoxCoords, DimName::NumBoxes};
constexpr std::array kScoresDims{DimName::Batch, DimName::NumClasses, DimName::NumBoxes};
constexpr std::array kMaskDims{DimName::Batch, DimName::NumProtos, DimName::NumBoxes};
constexpr std::array kProtosDims{DimName::Batch, DimName::Height, DimName::Width, DimName::NumProtos};
constexpr std::array kSplitDetectionDims{DimName::Batch, DimName::Height, DimName::Width,
                                         DimName::NumAnchorsXFeatures};
constexpr std::array kQuillonBoxesDims{DimName::Batch, DimName::NumBoxes, DimName::Padding, DimName::BoxCoords};
constexpr std::array kQuillonScoresDims{DimName::Batch, DimName::NumBoxes, DimName::NumClasses};

// Evaluates an expected-returning call once and returns its error from the enclosing function. Any
// value it holds is discarded.
#define VELMORA_TRY(expr)                                     \
    do {                                                      \
        if (auto velmora_r_ = (expr); !velmora_r_) {          \
            return std::unexpected(std::move(velmora_r_).error()); \
        }                                                     \
    } while (0)

// Unlike VELMORA_TRY, this declares var and var_r_ in the enclosing scope. It cannot sit inside
// do-while, and each name can be used only once per scope.
#define VELMORA_TRY_ASSIGN(var, expr)                         \
    auto var##_r_ = (expr);                                   \
    if (!var##_r_) return std::unexpected(std::move(var##_r_).error()); \
    const auto var = *var##_r_

void log_protos(std::uint64_t count, const DShape& detection_dshape) {
    VELMORA_DEBUG("velmora_decoder::decoder::builder", "Protos count: {}", count);
    VELMORA_DEBUG("velmora_decoder::decoder::builder", "Detection dshape: {}", debug_text(detection_dshape));
}

// Holds one slot per output kind. validate_decoder_outputs fills the slots, and resolve_yolo picks
// a model kind from which slots are set.
struct YoloSlots {
    std::optional<Detection> detection;
    std::optional<Protos> protos;
    std::optional<Boxes> boxes;
    std::optional<Scores> scores;
    std::optional<MaskCoefficients> mask;
    std::optional<Classes> classes;
};

// Checks only rank 3 and that some axis equals the expected width, so both [1, 300, 4] and [1, 4,
// 300] pass for boxes. The slots-first layout is named later in finish.
std::expected<void, DecoderError> validate_split_end_to_end(const Boxes& b, const Scores& s, const Classes& c) {
    auto has = [](const Shape& shape, std::uint64_t v) {
        return shape.size() == 3 && (shape[0] == v || shape[1] == v || shape[2] == v);
    };
    if (!has(b.shape, 4)) return invalid("Split end-to-end boxes must be [batch, N, 4], got " + shape_text(b.shape));
    if (!has(s.shape, 1)) return invalid("Split end-to-end scores must be [batch, N, 1], got " + shape_text(s.shape));
    if (!has(c.shape, 1)) return invalid("Split end-to-end classes must be [batch, N, 1], got " + shape_text(c.shape));
    return {};
}

std::expected<ModelType, DecoderError> resolve_yolo(YoloSlots y, std::optional<DecoderVersion> version) {
    ModelType mt;
    // An explicit version decides on its own: Yolo26 means end-to-end and any other version means
    // not. An empty optional compares unequal to Yolo26, so the layout is inferred only then.
    bool end_to_end = version == DecoderVersion::Yolo26;
    // Without a version, a detection dshape ordered exactly [batch, num_boxes, num_features] marks
    // end-to-end output. Anything else falls to the classic layouts.
    if (!version && y.detection) {
        const DShape& d = y.detection->dshape;
        end_to_end = d.size() == 3 && d[0].name == DimName::Batch && d[1].name == DimName::NumBoxes &&
                     d[2].name == DimName::NumFeatures;
    }
    if (!end_to_end) {
        // Branches go from the most outputs required to the fewest, and the first match wins.
        // Slots that the winning branch does not use are left out of the result.
        if (y.detection && y.mask && y.protos) {
            const Detection& d = *y.detection;
            if (d.shape.size() != 3) return invalid("Invalid Yolo 2-Way Detection shape " + shape_text(d.shape));
            if (y.mask->shape.size() != 3) {
                return invalid("Invalid Yolo 2-Way Mask Coefficients shape " + shape_text(y.mask->shape));
            }
            if (y.protos->shape.size() != 4) {
                return invalid("Invalid Yolo 2-Way Protos shape " + shape_text(y.protos->shape));
            }
            VELMORA_TRY(check_output_dims("Detection", d.shape, 3, d.dshape, kDetectionDims));
            VELMORA_TRY(check_output_dims("Mask Coefficients", y.mask->shape, 3, y.mask->dshape, kMaskDims));
            VELMORA_TRY(check_output_dims("Protos", y.protos->shape, 4, y.protos->dshape, kProtosDims));
            // Detection rows and mask-coefficient rows describe the same boxes, so their counts
            // must agree before the two can be paired.
            const std::uint64_t da = yolo_anchors(d), ma = yolo_anchors(*y.mask);
            if (da != ma) {
                return invalid("Yolo 2-Way Detection num_boxes " + std::to_string(da) +
                               " incompatible with Mask Coefficients num_boxes " + std::to_string(ma));
            }
            VELMORA_TRY_ASSIGN(mc, mask_coef_protos(*y.mask, "Could not find num_protos in mask_coeff config"));
            VELMORA_TRY_ASSIGN(pc, protos_count(*y.protos, "Could not find num_protos in protos config"));
            if (mc != pc) {
                return invalid("Yolo 2-Way Protos channels " + std::to_string(pc) +
                               " incompatible with Mask Coefficients channels " + std::to_string(mc));
            }
            // The result is dropped. Prototypes are passed as absent because the coefficients come
            // as a separate output; the call only proves that a class count can be derived.
            VELMORA_TRY(class_count(d, false, 0));
            mt.kind = Kind::YoloSegDet2Way;
            mt.detection = std::move(y.detection);
            mt.mask_coefficients = std::move(y.mask);
            mt.protos = std::move(y.protos);
            return mt;
        }
        if (y.detection && y.protos) {
            const Detection& d = *y.detection;
            if (d.shape.size() != 3) return invalid("Invalid Yolo Detection shape " + shape_text(d.shape));
            if (y.protos->shape.size() != 4) return invalid("Invalid Yolo Protos shape " + shape_text(y.protos->shape));
            VELMORA_TRY(check_output_dims("Detection", d.shape, 3, d.dshape, kDetectionDims));
            VELMORA_TRY(check_output_dims("Protos", y.protos->shape, 4, y.protos->dshape, kProtosDims));
            VELMORA_TRY_ASSIGN(pc, protos_count(*y.protos, "Could not find num_protos in protos config"));
            log_protos(pc, d.dshape);
            // Here the coefficients sit inside the detection rows, so the prototype count is
            // subtracted from the features before counting classes.
            VELMORA_TRY_ASSIGN(classes, class_count(d, true, pc));
            if (classes == 0) return invalid("Yolo Segmentation Detection has zero classes");
            mt.kind = Kind::YoloSegDet;
            mt.detection = std::move(y.detection);
            mt.protos = std::move(y.protos);
            return mt;
        }
        if (y.detection) {
            const Detection& d = *y.detection;
            if (d.shape.size() != 3) return invalid("Invalid Yolo Detection shape " + shape_text(d.shape));
            VELMORA_TRY(check_output_dims("Detection", d.shape, 3, d.dshape, kDetectionDims));
            VELMORA_TRY(class_count(d, false, 0));
            mt.kind = Kind::YoloDet;
            mt.detection = std::move(y.detection);
            return mt;
        }
        if (y.boxes && y.scores && y.mask && y.protos) {
            const Boxes& b = *y.boxes;
            const Scores& s = *y.scores;
            if (b.shape.size() != 3) return invalid("Invalid Yolo Split Boxes shape " + shape_text(b.shape));
            if (s.shape.size() != 3) return invalid("Invalid Yolo Split Scores shape " + shape_text(s.shape));
            if (y.mask->shape.size() != 3) {
                return invalid("Invalid Yolo Split Mask Coefficients shape " + shape_text(y.mask->shape));
            }
            if (y.protos->shape.size() != 4) return invalid("Invalid Yolo Protos shape " + shape_text(y.protos->shape));
            VELMORA_TRY(check_output_dims("Boxes", b.shape, 3, b.dshape, kBoxesDims));
            VELMORA_TRY(check_output_dims("Scores", s.shape, 3, s.dshape, kScoresDims));
            VELMORA_TRY(check_output_dims("Mask Coefficients", y.mask->shape, 3, y.mask->dshape, kMaskDims));
            VELMORA_TRY(check_output_dims("Protos", y.protos->shape, 4, y.protos->dshape, kProtosDims));
            // All counts are read before any comparison. Boxes must match scores, boxes must match
            // mask coefficients, and prototype channels must match coefficient channels, in that
            // order.
            const std::uint64_t ba = yolo_anchors(b), sa = yolo_anchors(s), ma = yolo_anchors(*y.mask);
            VELMORA_TRY_ASSIGN(mc, mask_coef_protos(*y.mask, "Could not find num_protos in config"));
            VELMORA_TRY_ASSIGN(pc, protos_count(*y.protos, "Could not find num_protos in config"));
            if (ba != sa) {
                return invalid("Yolo Split Detection Boxes num " + std::to_string(ba) + " incompatible with Scores num " +
                               std::to_string(sa));
            }
            if (ba != ma) {
                return invalid("Yolo Split Detection Boxes num " + std::to_string(ba) +
                               " incompatible with Mask Coefficients num " + std::to_string(ma));
            }
            if (pc != mc) {
                return invalid("Yolo Protos channels " + std::to_string(pc) +
                               " incompatible with Mask Coefficients channels " + std::to_string(mc));
            }
            mt.kind = Kind::YoloSplitSegDet;
            mt.boxes = std::move(y.boxes);
            mt.scores = std::move(y.scores);
            mt.mask_coefficients = std::move(y.mask);
            mt.protos = std::move(y.protos);
            return mt;
        }
        if (y.boxes && y.scores) {
            const Boxes& b = *y.boxes;
            const Scores& s = *y.scores;
            if (b.shape.size() != 3) return invalid("Invalid Yolo Split Boxes shape " + shape_text(b.shape));
            if (s.shape.size() != 3) return invalid("Invalid Yolo Split Scores shape " + shape_text(s.shape));
            VELMORA_TRY(check_output_dims("Boxes", b.shape, 3, b.dshape, kBoxesDims));
            VELMORA_TRY(check_output_dims("Scores", s.shape, 3, s.dshape, kScoresDims));
            const std::uint64_t ba = yolo_anchors(b), sa = yolo_anchors(s);
            if (ba != sa) {
                return invalid("Yolo Split Detection Boxes num " + std::to_string(ba) + " incompatible with Scores num " +
                               std::to_string(sa));
            }
            mt.kind = Kind::YoloSplitDet;
            mt.boxes = std::move(y.boxes);
            mt.scores = std::move(y.scores);
            return mt;
        }
        // Reached when no detection is present and boxes or scores are missing.
        return invalid("Invalid Yolo model outputs");
    }
    if (y.detection && y.protos) {
        const Detection& d = *y.detection;
        if (d.shape.size() != 3) return invalid("Invalid Yolo Detection shape " + shape_text(d.shape));
        if (y.protos->shape.size() != 4) return invalid("Invalid Yolo Protos shape " + shape_text(y.protos->shape));
        VELMORA_TRY(check_output_dims("Detection", d.shape, 3, d.dshape, kDetectionDims));
        VELMORA_TRY(check_output_dims("Protos", y.protos->shape, 4, y.protos->dshape, kProtosDims));
        VELMORA_TRY_ASSIGN(n, protos_count(*y.protos, "Could not find num_protos in protos config"));
        log_protos(n, d.dshape);
        // End-to-end rows hold 6 values plus one per prototype. The axis order is not settled yet,
        // so any axis equal to 6 + n passes. For example, 32 prototypes need 38, which matches [1,
        // 300, 38] or [1, 38, 300].
        if (d.shape[0] != 6 + n && d.shape[1] != 6 + n && d.shape[2] != 6 + n) {
            return invalid("Yolo26 Segmentation Detection must have num_features be 6 + num_protos = " +
                           std::to_string(6 + n));
        }
        mt.kind = Kind::YoloEndToEndSegDet;
        mt.detection = std::move(y.detection);
        mt.protos = std::move(y.protos);
        return mt;
    }
    if (y.detection) {
        const Detection& d = *y.detection;
        if (d.shape.size() != 3) return invalid("Invalid Yolo Detection shape " + shape_text(d.shape));
        VELMORA_TRY(check_output_dims("Detection", d.shape, 3, d.dshape, kDetectionDims));
        // Plain end-to-end rows hold exactly 6 values, as in [1, 300, 6]. Any axis of 6 is
        // accepted, because orientation is settled later in finish.
        if (d.shape[0] != 6 && d.shape[1] != 6 && d.shape[2] != 6) return invalid("Yolo26 Detection must have 6 features");
        mt.kind = Kind::YoloEndToEndDet;
        mt.detection = std::move(y.detection);
        return mt;
    }
    if (y.boxes && y.scores && y.classes) {
        VELMORA_TRY(validate_split_end_to_end(*y.boxes, *y.scores, *y.classes));
        // Mask coefficients and prototypes are used only as a pair and checked only for rank. If
        // either is missing, both are dropped and the kind is detection only.
        if (y.mask && y.protos) {
            if (y.mask->shape.size() != 3) {
                return invalid("Invalid split end-to-end mask coefficients shape " + shape_text(y.mask->shape));
            }
            if (y.protos->shape.size() != 4) return invalid("Invalid protos shape " + shape_text(y.protos->shape));
            mt.kind = Kind::YoloSplitEndToEndSegDet;
            mt.mask_coefficients = std::move(y.mask);
            mt.protos = std::move(y.protos);
        } else {
            mt.kind = Kind::YoloSplitEndToEndDet;
        }
        mt.boxes = std::move(y.boxes);
        mt.scores = std::move(y.scores);
        mt.classes = std::move(y.classes);
        return mt;
    }
    return invalid("Invalid Yolo end-to-end model outputs");
}

// Each split detection is one scale with its own anchors. Every scale must yield the same class
// count, and that count is returned. Callers pass a non-empty list.
std::expected<std::uint64_t, DecoderError> validate_quillon_split_detections(const std::vector<Detection>& list) {
    std::optional<std::uint64_t> reference;
    for (const Detection& d : list) {
        if (!d.anchors) return invalid("Quillon Split Detection missing anchors");
        if (d.anchors->empty()) return invalid("Quillon Split Detection has zero anchors");
        if (d.shape.size() != 4) return invalid("Invalid Quillon Split Detection shape " + shape_text(d.shape));
        VELMORA_TRY(check_output_dims("Split Detection", d.shape, 4, d.dshape, kSplitDetectionDims));
        // With a dshape, anchor mode lets NumAnchorsXFeatures give the count, using this scale's
        // anchor count as k.
        auto count = d.dshape.empty() ? class_count_from_shape(d, false, 0)
                                      : class_count_from_dshape(d.dshape, false, 0, true, d.anchors->size());
        if (!count) return std::unexpected(std::move(count).error());
        if (reference && *reference != *count) {
            return invalid("Quillon Split Detection inconsistent number of classes: previous " +
                           std::to_string(*reference) + ", current " + std::to_string(*count));
        }
        reference = *count;
    }
    return *reference;
}

std::expected<std::uint64_t, DecoderError> validate_quillon_boxes_scores(const Boxes& b, const Scores& s) {
    if (b.shape.size() != 4) return invalid("Invalid Quillon Boxes shape " + shape_text(b.shape));
    if (s.shape.size() != 3) return invalid("Invalid Quillon Scores shape " + shape_text(s.shape));
    VELMORA_TRY(check_output_dims("Boxes", b.shape, 4, b.dshape, kQuillonBoxesDims));
    VELMORA_TRY(check_output_dims("Scores", s.shape, 3, s.dshape, kQuillonScoresDims));
    // Boxes are [batch, num_boxes, padding, box_coords] and scores are [batch, num_boxes,
    // num_classes], so axis 1 is the box count in both.
    const std::uint64_t ba = b.dshape.empty() ? b.shape[1] : dshape_size(b.dshape, DimName::NumBoxes).value_or(0);
    const std::uint64_t sa = s.dshape.empty() ? s.shape[1] : dshape_size(s.dshape, DimName::NumBoxes).value_or(0);
    if (ba != sa) {
        return invalid("Quillon Detection Boxes num " + std::to_string(ba) + " incompatible with Scores num " +
                       std::to_string(sa));
    }
    // The returned class count is the scores' last axis, or whatever the scores dshape yields.
    if (s.dshape.empty()) return s.shape[2];
    return class_count_from_dshape(s.dshape, false, 0, false, 0);
}

std::expected<void, DecoderError> validate_quillon_segmentation(const Segmentation& seg,
                                                                std::optional<std::uint64_t> classes) {
    if (seg.shape.size() != 4) return invalid("Invalid Quillon Segmentation shape " + shape_text(seg.shape));
    if (!seg.dshape.empty()) {
        // Segmentation does not go through check_output_dims, so a given dshape only has to name
        // these three axes; NumClasses is optional.
        for (const DimName n : {DimName::Batch, DimName::Height, DimName::Width}) {
            if (!dshape_size(seg.dshape, n)) {
                return invalid("Segmentation dshape missing required dimension " + std::string(debug_text(n)));
            }
        }
    }
    if (classes) {
        // Channels must be one more than the detection classes, so 80 classes need 81 channels.
        // Without a NumClasses entry, the last axis is used.
        const std::uint64_t channels = dshape_size(seg.dshape, DimName::NumClasses).value_or(seg.shape[3]);
        if (channels != *classes + 1) {
            return invalid("Quillon Segmentation channels " + std::to_string(channels) +
                           " incompatible with number of classes " + std::to_string(*classes));
        }
    }
    return {};
}

std::expected<ModelType, DecoderError> resolve_quillon(std::vector<configs::ConfigOutput>& outputs) {
    std::vector<Detection> detections;
    std::optional<Boxes> boxes;
    std::optional<Scores> scores;
    std::optional<Segmentation> segmentation;
    // Split detections accumulate, one per scale. For boxes, scores and segmentation the last one
    // seen is kept. Kinds not tested here are passed over.
    for (auto& o : outputs) {
        if (auto* d = std::get_if<Detection>(&o)) {
            detections.push_back(std::move(*d));
        } else if (auto* b = std::get_if<Boxes>(&o)) {
            boxes = std::move(*b);
        } else if (auto* s = std::get_if<Scores>(&o)) {
            scores = std::move(*s);
        } else if (auto* g = std::get_if<Segmentation>(&o)) {
            segmentation = std::move(*g);
        } else if (std::holds_alternative<Protos>(o)) {
            return invalid("Quillon should not have protos");
        } else if (std::holds_alternative<MaskCoefficients>(o)) {
            return invalid("Quillon should not have mask coefficients");
        } else if (std::holds_alternative<Classes>(o)) {
            return invalid("Quillon should not have classes output");
        }
    }
    ModelType mt;
    // Split detections take priority: when any are present, boxes and scores are left out of the
    // result.
    if (!detections.empty()) {
        VELMORA_TRY_ASSIGN(c, validate_quillon_split_detections(detections));
        if (segmentation) {
            VELMORA_TRY(validate_quillon_segmentation(*segmentation, c));
            mt.kind = Kind::QuillonSplitDetSegmentation;
            mt.segmentation = std::move(segmentation);
        } else {
            mt.kind = Kind::QuillonSplitDet;
        }
        mt.detections = std::move(detections);
        return mt;
    }
    if (boxes && scores) {
        VELMORA_TRY_ASSIGN(c, validate_quillon_boxes_scores(*boxes, *scores));
        if (segmentation) {
            VELMORA_TRY(validate_quillon_segmentation(*segmentation, c));
            mt.kind = Kind::QuillonDetSegmentation;
            mt.segmentation = std::move(segmentation);
        } else {
            mt.kind = Kind::QuillonDet;
        }
        mt.boxes = std::move(boxes);
        mt.scores = std::move(scores);
        return mt;
    }
    // Segmentation alone is the fallback, and it is checked without a class count.
    if (!segmentation) return invalid("Invalid Quillon model outputs");
    VELMORA_TRY(validate_quillon_segmentation(*segmentation, std::nullopt));
    mt.kind = Kind::QuillonSegmentation;
    mt.segmentation = std::move(segmentation);
    return mt;
}

// Checks beyond the arrangement's own, so that no configuration the build accepts can make a
// frame read outside its outputs.

template <class R>
std::expected<void, DecoderError> check_sizes(const char* kind, const std::optional<R>& r) {
    if (!r) return {};
    // Starting at 8 keeps the product of all axes, times 8, within 64 bits; a division test runs
    // before each multiply. For example, [1, 84, 8400] gives 8 * 84 * 8400 = 5,644,800.
    std::uint64_t bytes = 8;
    for (const std::uint64_t d : r->shape) {
        if (d == 0) return invalid(std::string(kind) + " output shape " + shape_text(r->shape) + " has a zero-sized axis");
        if (bytes > UINT64_MAX / d) {
            return invalid(std::string(kind) + " output shape " + shape_text(r->shape) +
                           " has more elements than can be addressed");
        }
        bytes *= d;
    }
    return {};
}

// Pairs names with axes in order. The shape must have at least as many axes as there are names.
DShape named(const Shape& shape, std::initializer_list<DimName> names) {
    DShape d;
    std::size_t i = 0;
    for (const DimName n : names) d.push_back(DimEntry{n, shape[i++]});
    return d;
}

/// Prototypes without a dshape are stored channels last unless axis 1 is the smaller channel-like
/// axis ([1, 32, 160, 160]); name the axes of those so that orientation puts the channels last.
void orient_protos(std::optional<Protos>& p) {
    if (p && p->dshape.empty() && p->shape.size() == 4 && p->shape[1] < p->shape[3]) {
        p->dshape = named(p->shape, {DimName::Batch, DimName::NumProtos, DimName::Height, DimName::Width});
    }
}

// Runs only on a resolved model, after every per-kind check. Each kind always has the slots it
// names filled, which is why boxes, protos, scores and classes are dereferenced below without
// tests.
std::expected<void, DecoderError> finish(ModelType& mt) {
    for (const Detection& d : mt.detections) {
        VELMORA_TRY(check_sizes("detection", std::optional<Detection>(d)));
    }
    VELMORA_TRY(check_sizes("detection", mt.detection));
    VELMORA_TRY(check_sizes("boxes", mt.boxes));
    VELMORA_TRY(check_sizes("scores", mt.scores));
    VELMORA_TRY(check_sizes("classes", mt.classes));
    VELMORA_TRY(check_sizes("mask_coefficients", mt.mask_coefficients));
    VELMORA_TRY(check_sizes("protos", mt.protos));
    VELMORA_TRY(check_sizes("segmentation", mt.segmentation));
    // Unnamed split boxes are read as [batch, box_coords, num_boxes], as in [1, 4, 8400]. Any
    // other layout needs a dshape.
    if ((mt.kind == Kind::YoloSplitDet || mt.kind == Kind::YoloSplitSegDet) && mt.boxes->dshape.empty() &&
        mt.boxes->shape[1] != 4) {
        return invalid("Boxes shape " + shape_text(mt.boxes->shape) +
                       " has no dshape and axis 1 is not 4 box coordinates; declare a dshape naming box_coords");
    }
    // Unnamed Quillon boxes follow kQuillonBoxesDims, so their coordinates sit on axis 3.
    if ((mt.kind == Kind::QuillonDet || mt.kind == Kind::QuillonDetSegmentation) && mt.boxes->dshape.empty() &&
        mt.boxes->shape[3] != 4) {
        return invalid("Quillon Boxes shape " + shape_text(mt.boxes->shape) +
                       " has no dshape and its last axis is not 4 box coordinates; declare a dshape naming box_coords");
    }
    // Runs before the end-to-end block so that block can read NumProtos from a dshape named here.
    orient_protos(mt.protos);
    // End-to-end outputs stored slots first ([1, 300, 6]) are named so that orientation puts the
    // features first, which is how their decoders read them.
    if (mt.kind == Kind::YoloEndToEndDet || mt.kind == Kind::YoloEndToEndSegDet) {
        Detection& d = *mt.detection;
        std::uint64_t features = 6;
        // The feature width is 6, plus the prototype count for segmentation: the smaller of axes 1
        // and 3, or the NumProtos entry when prototypes have a dshape. For example, prototypes [1,
        // 32, 160, 160] give 38.
        if (mt.kind == Kind::YoloEndToEndSegDet) features += std::min(mt.protos->shape[3], mt.protos->shape[1]);
        if (mt.kind == Kind::YoloEndToEndSegDet && !mt.protos->dshape.empty()) {
            features = 6 + dshape_size(mt.protos->dshape, DimName::NumProtos).value_or(0);
        }
        // Only a clear slots-first layout is named. [1, 300, 38] gets a dshape, while [1, 38, 300]
        // and any given dshape stay as they are.
        if (d.dshape.empty() && d.shape[2] == features && d.shape[1] != features) {
            d.dshape = named(d.shape, {DimName::Batch, DimName::NumBoxes, DimName::NumFeatures});
        }
    }
    if (mt.kind == Kind::YoloSplitEndToEndDet || mt.kind == Kind::YoloSplitEndToEndSegDet) {
        if (mt.boxes->dshape.empty() && mt.boxes->shape[2] == 4 && mt.boxes->shape[1] != 4) {
            mt.boxes->dshape = named(mt.boxes->shape, {DimName::Batch, DimName::NumBoxes, DimName::BoxCoords});
        }
        // The box count is axis 2 when boxes are still unnamed, as in [batch, 4, N], and axis 1
        // otherwise.
        const std::uint64_t n = mt.boxes->dshape.empty() ? mt.boxes->shape[2] : mt.boxes->shape[1];
        // A pointer comparison picks the shape that belongs to each dshape. Scores and classes
        // shaped like [1, 300, 1] are named slots first; [1, 1, 300] stays unnamed.
        for (DShape* d : {&mt.scores->dshape, &mt.classes->dshape}) {
            const Shape& s = d == &mt.scores->dshape ? mt.scores->shape : mt.classes->shape;
            if (d->empty() && s[2] == 1 && s[1] != 1) {
                *d = named(s, {DimName::Batch, DimName::NumBoxes, DimName::NumClasses});
            }
        }
        // Coefficients are named slots first only when axis 1 equals the box count and axis 2 does
        // not, as in [1, 300, 32] with 300 boxes.
        if (mt.mask_coefficients && mt.mask_coefficients->dshape.empty() && mt.mask_coefficients->shape[1] == n &&
            mt.mask_coefficients->shape[2] != n) {
            mt.mask_coefficients->dshape =
                named(mt.mask_coefficients->shape, {DimName::Batch, DimName::NumBoxes, DimName::NumProtos});
        }
    }
    return {};
}

}  // namespace

// Indexes a fixed table by the enumerator's value. The entries must stay in Kind's declaration
// order from zero, with one entry per enumerator.
std::string_view debug_name(ModelType::Kind kind) {
    static constexpr std::array<std::string_view, 15> kNames{
        "QuillonDetSegmentation", "QuillonSplitDetSegmentation", "QuillonDet", "QuillonSplitDet",
        "QuillonSegmentation", "YoloDet", "YoloSegDet", "YoloSplitDet", "YoloSplitSegDet", "YoloSegDet2Way",
        "YoloEndToEndDet", "YoloEndToEndSegDet", "YoloSplitEndToEndDet", "YoloSplitEndToEndSegDet", "PerScale"};
    return kNames[static_cast<std::size_t>(kind)];
}

// Checks one output against a layout: no zero axes, and dims equal to the layout's length. When a
// dshape is given, it needs one entry per axis, each with that axis's size. Callers check shape
// rank first, because the entry loop indexes shape up to dims. Required names may appear at any
// position.
std::expected<void, DecoderError> check_output_dims(std::string_view name, const Shape& shape, std::size_t dims,
                                                    const DShape& dshape, std::span<const DimName> required) {
    const std::string n(name);
    for (std::size_t i = 0; i < dims && i < shape.size(); ++i) {
        if (shape[i] == 0) return invalid(n + " shape has zero dimension");
    }
    if (dims != required.size()) {
        return invalid(n + " shape length " + std::to_string(dims) + " does not match expected dims length " +
                       std::to_string(required.size()));
    }
    if (dshape.empty()) return {};
    if (dshape.size() != dims) return invalid(n + " dshape length does not match shape length");
    for (std::size_t i = 0; i < dims; ++i) {
        if (dshape[i].size != shape[i]) {
            return invalid(n + " dshape dimension " + std::string(display_text(dshape[i].name)) + " size " +
                           std::to_string(dshape[i].size) + " does not match shape size " + std::to_string(shape[i]));
        }
        // Padding and box-coordinate axes have fixed widths of 1 and 4, wherever they appear.
        if (dshape[i].name == DimName::Padding && dshape[i].size != 1) return invalid("Padding dimension size must be 1");
        if (dshape[i].name == DimName::BoxCoords && dshape[i].size != 4) {
            return invalid("BoxCoords dimension size must be 4");
        }
    }
    for (const DimName r : required) {
        if (!dshape_size(dshape, r)) {
            return invalid(n + " dshape missing required dimension " + std::string(debug_text(r)));
        }
    }
    return {};
}

// Sorts the outputs by decoder family, resolves a model kind, and then runs finish, which may add
// dshapes to the returned outputs.
std::expected<ModelType, DecoderError> validate_decoder_outputs(configs::ConfigOutputs config) {
    if (config.outputs.empty()) return invalid("No outputs found in config");
    bool quillon = false, yolo = false;
    for (const auto& o : config.outputs) {
        // Every output alternative carries a decoder field. Anything that is not Quillon counts as
        // YOLO, and a mix of the two is rejected.
        const LegacyDecoderKind k = std::visit([](const auto& r) { return r.decoder; }, o);
        (k == LegacyDecoderKind::Quillon ? quillon : yolo) = true;
    }
    if (quillon && yolo) return invalid("Both Quillon and Yolo outputs found in config");
    std::expected<ModelType, DecoderError> result;
    if (quillon) {
        result = resolve_quillon(config.outputs);
    } else {
        YoloSlots y;
        // A later output of a kind replaces an earlier one in its slot.
        for (auto& o : config.outputs) {
            if (auto* d = std::get_if<Detection>(&o)) {
                y.detection = std::move(*d);
            } else if (auto* p = std::get_if<Protos>(&o)) {
                y.protos = std::move(*p);
            } else if (auto* b = std::get_if<Boxes>(&o)) {
                y.boxes = std::move(*b);
            } else if (auto* s = std::get_if<Scores>(&o)) {
                y.scores = std::move(*s);
            } else if (auto* m = std::get_if<MaskCoefficients>(&o)) {
                y.mask = std::move(*m);
            } else if (auto* c = std::get_if<Classes>(&o)) {
                y.classes = std::move(*c);
            } else if (std::holds_alternative<configs::Mask>(o)) {
                return invalid("Invalid Mask output with Yolo decoder");
            } else {
                return invalid("Invalid Segmentation output with Yolo decoder");
            }
        }
        result = resolve_yolo(std::move(y), config.decoder_version);
    }
    // A resolution error is returned as it is. finish runs only on a resolved model.
    if (!result) return result;
    VELMORA_TRY(finish(*result));
    return result;
}

}  // namespace velmora::decoder

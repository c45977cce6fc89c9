#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::metrics {

/// The errors of the evaluator and of the run-length mask routines, one message per variant.
/// Table loading and PNG decoding report through `velmora::ErrorReport` chains instead, because
/// their messages carry the column, row or decoder cause.
class Error {
public:
    enum class Kind : std::uint8_t {
        NoCategories,
        DetectionScoreNotFinite,
        DetectionBboxNotFinite,
        TruthBboxNotFinite,
        TruthAreaNotFinite,
        SampleSizeInvalid,
        DetectionCategoryOutOfRange,
        TruthCategoryOutOfRange,
        MaskSizeMismatch,
        PolygonNoRings,
        CropExceedsCanvas,
        CropLengthMismatch,
        MaskLengthMismatch,
        CanvasTooLarge,
        MergeOfZero,
        MergeDimensionMismatch,
        AmbiguousImageNames,
    };

    constexpr Error(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

    constexpr Kind kind() const { return kind_; }
    /// The one-line message of this variant.
    std::string display() const;

    friend constexpr bool operator==(Error a, Error b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

template <class T>
using Expected = std::expected<T, Error>;

}  // namespace velmora::metrics

/*
 * Turns each metrics error kind into a fixed human-readable message. display is a pure switch over
 * the kind with no other state, so equal kinds always produce equal text, and a kind without a
 * case falls through to the generic message.
 */
#include "velmora/metrics/error.hpp"

namespace velmora::metrics {

std::string Error::display() const {
    switch (kind_) {
        case Kind::NoCategories: return "no categories";
        case Kind::DetectionScoreNotFinite: return "detection score is not finite";
        case Kind::DetectionBboxNotFinite: return "detection bbox has a non-finite component";
        case Kind::TruthBboxNotFinite: return "truth bbox has a non-finite component";
        case Kind::TruthAreaNotFinite: return "truth area override is not finite";
        case Kind::SampleSizeInvalid: return "sample size is zero or its pixel count overflows u32";
        case Kind::DetectionCategoryOutOfRange: return "detection category index out of range";
        case Kind::TruthCategoryOutOfRange: return "truth category index out of range";
        case Kind::MaskSizeMismatch: return "mask RLE size does not match image size";
        case Kind::PolygonNoRings: return "polygon mask has no rings";
        case Kind::CropExceedsCanvas: return "crop exceeds canvas bounds";
        case Kind::CropLengthMismatch: return "crop length does not match crop dimensions";
        case Kind::MaskLengthMismatch: return "mask length does not match mask dimensions";
        case Kind::CanvasTooLarge: return "mask canvas pixel count overflows u32";
        case Kind::MergeOfZero: return "merge of zero RLEs";
        case Kind::MergeDimensionMismatch: return "merge dimension mismatch";
        case Kind::AmbiguousImageNames:
            return "images share a file stem, so their predictions cannot be paired with ground truth by image name";
    }
    // Reached only when kind_ holds a value that none of the cases names, such as an integer cast
    // to Kind.
    return "unknown metrics error";
}

}  // namespace velmora::metrics

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velmora/decoder/records.hpp"

namespace velmora::decoder {

/// The part of a tile's coordinate range that holds image content.
struct ContentRegion {
    float content_x0 = 0.0f;
    float content_y0 = 0.0f;
    float content_x1 = 1.0f;
    float content_y1 = 1.0f;
};

/// Where one tile lies in its frame: frame = offset + scale x tile coordinate.
struct TilePlacement {
    std::uint64_t tile_index = 0;
    std::uint64_t tile_count = 0;
    float offset_x = 0.0f;
    float offset_y = 0.0f;
    float scale_x = 1.0f;
    float scale_y = 1.0f;
    float image_width = 0.0f;
    float image_height = 0.0f;
    std::optional<ContentRegion> content_region;
};

struct TileMergeConfig {
    std::uint64_t max_det = 300;
    /// The overlap at or above which a box joins a group.
    float match_threshold = 0.5f;
    /// The least group score kept; applied only when above 0.
    float score_threshold = 0.0f;
    /// Intersection over the smaller area when true, over the union when false.
    bool use_ios = true;
    bool class_agnostic = false;
};

/// The detections of one tiled frame, in frame pixels, as the tiles arrive.
struct TileMerger {
    std::vector<bool> seen;
    std::vector<DetectBox> detections;
    TileMergeConfig config;
    float image_width = 0.0f;
    float image_height = 0.0f;
    std::uint64_t expected_tiles = 0;
    std::uint64_t accepted_tiles = 0;

    /// A merger for the frame of `first`, with room for 16 detections per tile.
    static TileMerger for_frame(const TilePlacement& first, TileMergeConfig config = {});
};

/// Maps each box into frame coordinates (through the content region when there is one).
std::vector<DetectBox> tile_boxes_to_image(std::vector<DetectBox> boxes, const TilePlacement& placement);

/// Accepts a tile once: false (and nothing added) for a tile count that differs from the merger's,
/// an index out of range or an index already accepted.
bool add_tile_detections(TileMerger& merger, std::vector<DetectBox> boxes, const TilePlacement& placement);

/// Greedy merge by descending score (IEEE 754 total order, ties by collection order): each
/// unmerged detection anchors a group that takes every later unmerged detection (of its label
/// unless class-agnostic) overlapping the anchor by at least the match threshold; the group box is
/// their union and its score their best.
std::vector<DetectBox> merge_cross_tile_boxes(std::vector<DetectBox> boxes, const TileMergeConfig& config);

/// Merges the collected detections and normalises them to the frame size; an empty list for a
/// frame size that is not finite and positive.
std::vector<DetectBox> merge_tile_detections(TileMerger merger);

}  // namespace velmora::decoder

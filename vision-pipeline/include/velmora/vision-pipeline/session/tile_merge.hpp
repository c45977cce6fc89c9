#pragma once

// The tile merge step of a tiled (SAHI) run: collects the tiles of each parent frame on the single
// mask thread and, when the last one arrives, merges their detections into the parent's list.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmora/decoder/tiling.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"
#include "velmora/vision-pipeline/orchestrator/stage_records.hpp"

namespace velmora::vision_pipeline {

/// What a tile carries about its parent frame.
struct SahiTileInfo {
    /// When the parent frame began (carried by the tiles that know it).
    std::optional<std::chrono::steady_clock::time_point> parent_start;
    std::uint64_t parent_frame_id = 0;
    /// The tile's index, rectangle, the tile count and the image size (frame pixels).
    decoder::TilePlacement position;
    /// The tile overlap ratio of the plan.
    float overlap = 0.0f;
};

/// One parent frame while its tiles arrive.
struct TileMergeEntry {
    decoder::TileMerger merger;
    std::string image_name;
    std::vector<StageTiming> stages;
    std::optional<std::chrono::steady_clock::time_point> start;
    std::uint64_t earliest_arrival_ns = 0;
    std::pair<std::uint32_t, std::uint32_t> image_size{0, 0};
    float overlap = 0.0f;
};

/// The merge state of one mask thread: open parents by id, and the shared set of parents whose
/// tiles will not all arrive (only read here).
struct TileMergeState {
    explicit TileMergeState(std::shared_ptr<const AbandonedParents> abandoned_parents)
        : abandoned(std::move(abandoned_parents)) {}

    std::unordered_map<std::uint64_t, TileMergeEntry> entries;
    std::shared_ptr<const AbandonedParents> abandoned;
};

/// The merge settings of every parent: at most 300 detections, match at 0.5 intersection over the
/// smaller box, no score floor, per class.
decoder::TileMergeConfig tile_merge_config() noexcept;

/// The tile information of a tile's frame record: the parent, its start instant (carried by tile 0),
/// the tile's rectangle in image pixels (and its letterbox content region) and the overlap.
SahiTileInfo sahi_tile_info(const TileInfo& tiling);

/// Adds one tile (its detections, the image name and size, and its own measurement) to its
/// parent. Returns the parent when this tile completes it; nothing while tiles are missing, for a
/// tile of an abandoned parent (dropped, and the parent's entry with it), and for a tile the merger
/// refuses (a repeated or out-of-range index; its stage timings are still kept). Entries of
/// parents marked abandoned are purged on every call.
std::optional<TileMergeResult> merge_tile_step(TileMergeState& state, const SahiTileInfo& tile,
                                               std::vector<decoder::DetectBox> detections, const std::string& image_name,
                                               std::pair<std::uint32_t, std::uint32_t> image_size,
                                               FrameMeasurement measurement);

/// The merge step of a mask thread as the pipeline drives it, over `merge_tile_step`.
class SessionTileMerge final : public TileMergeStep {
public:
    explicit SessionTileMerge(std::shared_ptr<const AbandonedParents> abandoned) : state_(std::move(abandoned)) {}
    std::optional<TileMergeResult> merge_tile(const FrameContext& tile, std::vector<decoder::DetectBox> detections,
                                              FrameMeasurement measurement) override;

private:
    TileMergeState state_;
};

/// The factory a tiled run's `PipelineContext` takes: one `SessionTileMerge` per mask thread.
TileMergeFactory session_tile_merge_factory();

}  // namespace velmora::vision_pipeline

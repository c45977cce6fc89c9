#pragma once

// The records that travel between the stage threads of a pipeline run, and the buffer sets of
// its pools.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "velmora/decoder/records.hpp"
#include "velmora/image/types.hpp"
#include "velmora/tensor/tensor_dyn.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::vision_pipeline {

/// Where a tile sits in its parent frame.
struct TileInfo {
    std::uint64_t parent_frame_id = 0;
    image::TileRegion tile;
    float overlap = 0.0f;
    /// On tile 0 only: when the tiling of the parent began.
    std::optional<std::chrono::steady_clock::time_point> tiling_start;
};

/// The per-frame record from Pre-processing to Materialize Masks (one per tile in tiled runs).
struct FrameContext {
    std::uint64_t frame_id = 0;
    std::string image_name;
    std::filesystem::path image_path;
    /// Every stage appends its own entry.
    std::vector<StageTiming> stages;
    std::chrono::steady_clock::time_point frame_start;
    std::chrono::steady_clock::time_point reference_instant;
    /// Nanoseconds from the reference instant to the frame start.
    std::uint64_t arrival_ns = 0;
    std::optional<TileInfo> tiling;
    /// The part of the model input covered by the image (x0, y0, x1, y1), as fractions.
    std::array<float, 4> content{0.0f, 0.0f, 1.0f, 1.0f};
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    bool decoder_present = false;
};

/// One reusable buffer set of the engine input side; set i is made for engine slot i.
struct DestinationSet {
    std::optional<tensor::TensorDyn> input;
    /// Views of the engine's own output buffers (zero-copy outputs only).
    std::optional<std::vector<tensor::TensorDyn>> output_views;
    std::uint64_t buffer_index = 0;
};

/// Host tensors for one submission's outputs, one per engine output in output order.
using OutputBufferSet = std::vector<tensor::TensorDyn>;

/// One engine submission on its way to the Inference stage.
struct PreprocessedItem {
    std::vector<FrameContext> frames;
    std::optional<tensor::TensorDyn> input;
    std::optional<std::vector<tensor::TensorDyn>> output_views;
    std::uint64_t buffer_index = 0;
};

/// One completed submission on its way to the Model Decoder stage.
struct RawOutputItem {
    std::vector<FrameContext> frames;
    /// Zero-copy outputs only: returned with the views as a `DestinationSet`.
    std::optional<tensor::TensorDyn> input;
    /// One tensor per engine output: the engine's views, or a host `OutputBufferSet`.
    std::vector<tensor::TensorDyn> outputs;
    std::uint64_t buffer_index = 0;
};

/// One decoded frame on its way to the Materialize Masks stage.
struct DecodedItem {
    FrameContext frame;
    std::vector<decoder::DetectBox> detections;
    std::optional<decoder::ProtoData> proto;
};

/// The parent frames of a tiled run whose tiles will not all arrive: at most 4096 ids, the
/// oldest forgotten first.
class AbandonedParents {
public:
    static constexpr std::size_t kCapacity = 4096;
    /// Records `parent_id`; an id already present changes nothing. True when the id is new, so
    /// that a lost parent is counted once however many of its tiles fail.
    bool mark(std::uint64_t parent_id);
    bool contains(std::uint64_t parent_id) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::uint64_t> ids_;
    std::deque<std::uint64_t> order_;
};

/// A parent frame of a tiled run, merged from all its tiles.
struct TileMergeResult {
    /// Merged detections, normalised to the whole image.
    std::vector<decoder::DetectBox> detections;
    std::string image_name;
    /// frame_id = the parent id, every tile's timings, is_tiled = true.
    FrameMeasurement measurement;
    std::pair<std::uint32_t, std::uint32_t> image_size{0, 0};
    double sahi_e2e_ms = 0.0;
    double sahi_merge_ms = 0.0;
    std::uint32_t sahi_tiles = 0;
    float sahi_overlap = 0.0f;
};

/// The tile merge state of one Materialize Masks thread of a tiled run: collects the tiles of
/// each parent frame and answers the merged parent when its last tile arrives. Tiles of parents
/// in the run's `AbandonedParents` set are dropped.
class TileMergeStep {
public:
    virtual ~TileMergeStep() = default;
    /// Takes one tile: its frame record (with its tiling information), its detections and its own
    /// measurement. The merged parent when this tile completes it, else nothing.
    virtual std::optional<TileMergeResult> merge_tile(const FrameContext& tile,
                                                      std::vector<decoder::DetectBox> detections,
                                                      FrameMeasurement measurement) = 0;
};

/// Makes the merge state of a mask thread, given the run's abandoned-parents set.
using TileMergeFactory = std::function<std::unique_ptr<TileMergeStep>(std::shared_ptr<const AbandonedParents>)>;

/// Records `parent_id` in `set`.
inline bool mark_parent_abandoned(AbandonedParents& set, std::uint64_t parent_id) { return set.mark(parent_id); }

/// The letterbox content rectangle of a `width` × `height` image inside an input of
/// `input_width` × `input_height`, as fractions (x0, y0, x1, y1).
std::array<float, 4> letterbox_content(std::uint64_t input_width, std::uint64_t input_height, std::uint64_t width,
                                       std::uint64_t height);

/// A tile's frame id: parent × 100000 + index, saturating at the largest value.
std::uint64_t tile_frame_id(std::uint64_t parent_id, std::uint64_t index) noexcept;

}  // namespace velmora::vision_pipeline

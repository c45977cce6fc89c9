/*
 * Collects each tiled frame's per-tile detections under the parent frame id. Once every expected
 * tile is accepted, it merges them into one detection list with one combined timing record for the
 * parent. TileMergeState maps each parent id to an entry holding the merger, image metadata, stage
 * timings, earliest arrival and parent start. It also holds an optional shared set of abandoned
 * parents, which are purged on each call. SessionTileMerge feeds a FrameContext through
 * sahi_tile_info into merge_tile_step, and the factory builds one such merger per shared abandoned
 * set.
 */
#include "velmora/vision-pipeline/session/tile_merge.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::vision_pipeline {

decoder::TileMergeConfig tile_merge_config() noexcept {
    return decoder::TileMergeConfig{300, 0.5f, 0.0f, true, false};
}

// Called once per tile, in any order and interleaved with other parents' tiles. Returns nullopt
// until the tile that completes its parent arrives, then returns the merged result and forgets
// that parent.
std::optional<TileMergeResult> merge_tile_step(TileMergeState& state, const SahiTileInfo& tile,
                                               std::vector<decoder::DetectBox> detections, const std::string& image_name,
                                               std::pair<std::uint32_t, std::uint32_t> image_size,
                                               FrameMeasurement measurement) {
    // Purge the parents another stage gave up on; their collected data is dropped.
    if (state.abandoned && state.abandoned->size() > 0) {
        // The sweep runs on every call, so a parent abandoned after some of its tiles arrived is
        // freed at the next tile of any frame.
        std::erase_if(state.entries, [&](const auto& kv) { return state.abandoned->contains(kv.first); });
    }
    const std::uint64_t parent = tile.parent_frame_id;
    // A late tile of an abandoned parent is dropped here, before any entry can be created for it.
    if (state.abandoned && state.abandoned->contains(parent)) {
        state.entries.erase(parent);
        return std::nullopt;
    }

    auto it = state.entries.find(parent);
    if (it == state.entries.end()) {
        // The first tile seen for a parent creates the entry and fixes image name, size and
        // overlap; later tiles only add detections, stages and timing.
        TileMergeEntry entry{decoder::TileMerger::for_frame(tile.position, tile_merge_config()),
                             image_name,
                             {},
                             std::nullopt,
                             measurement.arrival_ns,
                             image_size,
                             tile.overlap};
        // Four stage slots per tile, with the count capped at 1024 so a huge tile_count cannot
        // force a huge allocation: 9 tiles reserve 36 slots, any count above 1024 reserves 4096.
        entry.stages.reserve(4 * static_cast<std::size_t>(std::min<std::uint64_t>(tile.position.tile_count, 1024)));
        it = state.entries.emplace(parent, std::move(entry)).first;
    }
    TileMergeEntry& entry = it->second;
    // The latest tile that carries a parent start sets it; tiles without one keep the earlier
    // value.
    if (tile.parent_start) entry.start = tile.parent_start;
    entry.earliest_arrival_ns = std::min(entry.earliest_arrival_ns, measurement.arrival_ns);
    entry.stages.insert(entry.stages.end(), std::make_move_iterator(measurement.stages.begin()),
                        std::make_move_iterator(measurement.stages.end()));
    // A repeated or out-of-range tile is refused by the merger and does not count.
    (void)decoder::add_tile_detections(entry.merger, std::move(detections), tile.position);
    // Only accepted tiles count, so duplicates cannot complete a parent early.
    if (entry.merger.accepted_tiles < entry.merger.expected_tiles) return std::nullopt;

    // Moved out first so the map slot can be erased while the data is still used below.
    TileMergeEntry done = std::move(entry);
    state.entries.erase(it);

    const std::uint64_t tiles = done.merger.expected_tiles;
    const auto merge_begin = std::chrono::steady_clock::now();
    std::vector<decoder::DetectBox> merged = decoder::merge_tile_detections(std::move(done.merger));
    const auto now = std::chrono::steady_clock::now();

    TileMergeResult result;
    result.sahi_merge_ms = std::chrono::duration<double, std::milli>(now - merge_begin).count();
    // End-to-end time runs from the parent start to the end of the merge; without a start it stays
    // 0.
    result.sahi_e2e_ms = done.start ? std::chrono::duration<double, std::milli>(now - *done.start).count() : 0.0;
    // Whole microseconds by truncation, e.g. 12.3456 ms gives 12345 us; a negative span gives 0.
    const double total = std::trunc(result.sahi_e2e_ms * 1000.0);
    const std::uint64_t total_us = total > 0.0 ? static_cast<std::uint64_t>(total) : 0;
    std::uint64_t stages_sum = 0;
    // Stages of all tiles are summed: three tiles of 8000 us give 24000 us, which against a 12000
    // us total is coverage 2.0 with 0 unmeasured.
    for (const auto& s : done.stages) stages_sum += s.duration_us;

    FrameMeasurement& m = result.measurement;
    m.frame_id = parent;
    m.stages = std::move(done.stages);
    m.total_us = total_us;
    m.stages_sum_us = stages_sum;
    // A fraction, not a percentage; above 1.0 when tiles ran in parallel.
    m.coverage_pct = total_us == 0 ? 0.0 : static_cast<double>(stages_sum) / static_cast<double>(total_us);
    m.unmeasured_us = total_us > stages_sum ? total_us - stages_sum : 0;
    // The earliest tile arrival stands for the parent's arrival.
    m.arrival_ns = done.earliest_arrival_ns;
    m.inference_phases = std::nullopt;
    m.is_tiled = true;

    result.detections = std::move(merged);
    result.image_name = std::move(done.image_name);
    result.image_size = done.image_size;
    result.sahi_tiles = static_cast<std::uint32_t>(std::min<std::uint64_t>(tiles, UINT32_MAX));
    result.sahi_overlap = done.overlap;
    return result;
}

SahiTileInfo sahi_tile_info(const TileInfo& tiling) {
    SahiTileInfo info;
    info.parent_start = tiling.tiling_start;
    info.parent_frame_id = tiling.parent_frame_id;
    const image::TileRegion& t = tiling.tile;
    // Tile coordinates 0..1 cover the tile's rectangle of the image.
    info.position.tile_index = t.index;
    info.position.tile_count = t.count;
    info.position.offset_x = t.x;
    info.position.offset_y = t.y;
    info.position.scale_x = t.width;
    info.position.scale_y = t.height;
    info.position.image_width = t.image_width;
    info.position.image_height = t.image_height;
    // A content region is set only for letterboxed tiles; otherwise the position keeps its
    // default.
    if (t.letterboxed) {
        info.position.content_region = decoder::ContentRegion{t.content[0], t.content[1], t.content[2], t.content[3]};
    }
    info.overlap = tiling.overlap;
    return info;
}

std::optional<TileMergeResult> SessionTileMerge::merge_tile(const FrameContext& tile,
                                                            std::vector<decoder::DetectBox> detections,
                                                            FrameMeasurement measurement) {
    // A frame without tiling info is not a tile, so the state is left untouched.
    if (!tile.tiling) return std::nullopt;
    return merge_tile_step(state_, sahi_tile_info(*tile.tiling), std::move(detections), tile.image_name,
                           {tile.source_width, tile.source_height}, std::move(measurement));
}

TileMergeFactory session_tile_merge_factory() {
    // Each call yields a fresh merger with its own state; all of them share the given
    // abandoned-parents set.
    return [](std::shared_ptr<const AbandonedParents> abandoned) -> std::unique_ptr<TileMergeStep> {
        return std::make_unique<SessionTileMerge>(std::move(abandoned));
    };
}

}  // namespace velmora::vision_pipeline

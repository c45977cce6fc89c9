#pragma once

// `predictions.parquet`: one row per detection of every finished frame (one row with null
// detection columns for a frame without detections), written in batches of 100 frames. Readers
// find the columns by name, so the names, types, order and null rules of `prediction_schema` are
// a file format.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::columnar {
struct Field;
class Table;
}  // namespace velmora::columnar

namespace velmora::vision_pipeline {

/// The sixteen columns of `predictions.parquet`, in file order: name, label, label_index, group,
/// box2d (Array(Float32, 4) as cx, cy, w, h), box2d_score, size (Array(UInt32, 2)), mask,
/// timing (Struct of load, preprocess, inference, decode as Int64 nanoseconds), capture_ms,
/// e2e_ms, emit_ts_ns, sahi_tiles, sahi_overlap, sahi_e2e_ms, sahi_merge_ms.
std::vector<columnar::Field> prediction_schema();

/// The rows of `frames` as one table of `prediction_schema`: `label` is entry `label_index` of
/// `labels`, or "unknown" when the index is past the list.
Result<columnar::Table> build_predictions_frame(std::span<const FrameRecord> frames,
                                                std::span<const std::string> labels, const std::string& group);

/// The `PredictionSink` that writes `predictions.parquet`. Only the Logger thread calls it.
class PredictionWriter final : public PredictionSink {
public:
    /// Frames gathered before one batch is written.
    static constexpr std::size_t kBatchFrames = 100;

    /// Creates (or truncates) the file at `path` (mode 0666 before the umask) and opens the
    /// batched writer. Fails with "Cannot create Parquet file: {path}" over the I/O error, or
    /// "Failed to create batched Parquet writer".
    static Result<std::unique_ptr<PredictionWriter>> create(const std::filesystem::path& path,
                                                            std::vector<std::string> labels, std::string group);
    ~PredictionWriter() override;
    PredictionWriter(const PredictionWriter&) = delete;
    PredictionWriter& operator=(const PredictionWriter&) = delete;

    /// Keeps a copy of the frame; every 100th pending frame writes the batch. Fails with kind
    /// `Sink`: "parquet sink already finished" after `finish`, or the batch write's error (the
    /// frames stay pending and the next call tries again).
    std::expected<void, Error> write_prediction(const FrameRecord& record) override;
    /// Writes the pending frames and the footer; a second call does nothing. Failures have kind
    /// `Sink`.
    std::expected<void, Error> finish() override;

    /// Rows written to the file so far.
    std::uint64_t rows_written() const noexcept { return total_rows_; }
    std::size_t pending_frames() const noexcept { return pending_.size(); }

private:
    struct State;
    PredictionWriter(std::unique_ptr<State> state, std::vector<std::string> labels, std::string group);
    Result<void> flush_batch();
    Result<std::uint64_t> finalize();

    std::unique_ptr<State> state_;
    std::vector<std::string> labels_;
    std::string group_;
    std::vector<FrameRecord> pending_;
    std::uint64_t total_rows_ = 0;
    bool finished_ = false;
};

}  // namespace velmora::vision_pipeline

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "velmora/tensor/tensor_dyn.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"
#include "velmora/vision-pipeline/orchestrator/channel.hpp"
#include "velmora/vision-pipeline/orchestrator/frame_source.hpp"
#include "velmora/vision-pipeline/orchestrator/gauge.hpp"

namespace velmora::vision_pipeline {

/// One decoded image on its way from Image Load to Pre-processing.
struct CapturedFrame {
    /// Stage capture: the reader's work alone (file read and decode), with the tensor's byte size.
    StageTiming capture_timing;
    /// The pool tensor now holding the image; it goes back to the pool after pre-processing.
    tensor::TensorDyn image;
    std::string image_name;
    std::filesystem::path path;
    std::chrono::steady_clock::time_point capture_start;
    std::chrono::steady_clock::time_point reference_instant;
    std::uint64_t frame_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// The pictures of a run that could not be read. The warm-up, the pool warm-fill and Image Load
/// may each meet the same picture; it gives one WARN over the whole run.
class ReadFailures {
public:
    /// WARN "Frame read failed, skipping frame" {error} the first time this failure is met, DEBUG
    /// after.
    void report(const Error& error);

private:
    std::mutex mutex_;
    std::unordered_set<std::string> seen_;  // the failures' texts, which name the file
};

/// What one Image Load thread is given.
struct CaptureWorkerInputs {
    std::unique_ptr<FrameReader> reader;
    Receiver<tensor::TensorDyn> src_return;
    Sender<CapturedFrame> decoded;
    std::shared_ptr<std::atomic<std::uint64_t>> decode_skipped;
    std::shared_ptr<ChannelGauge> decoded_gauge;
    std::shared_ptr<ChannelGauge> src_return_gauge;
    std::chrono::steady_clock::time_point reference_instant;
    /// Shared by the run's readers; without it every failed read gives its own WARN.
    std::shared_ptr<ReadFailures> read_failures;
};

/// The Image Load thread body: takes a free pool tensor, has the reader decode the next image into
/// it and sends the frame on `decoded`, until the images run out or either channel closes. A failed
/// read is skipped (reported to `read_failures`, decode_skipped + 1) and its tensor reused for the
/// next image. Returns
/// the number of frames sent.
std::uint64_t run_capture_worker(CaptureWorkerInputs inputs);

}  // namespace velmora::vision_pipeline

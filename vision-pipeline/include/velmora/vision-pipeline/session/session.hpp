#pragma once

// The session driver: from one run configuration it creates the engine and decoders, settles tiled
// inference, opens the image folder, warms the engine up, runs the stage pipeline (or the
// model-only loop), writes predictions.parquet and the post-run timeline, and returns the result.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/inference/backend.hpp"
#include "velmora/vision-pipeline/orchestrator/model_decoder.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"
#include "velmora/vision-pipeline/session/run_stats.hpp"

namespace velmora::vision_pipeline {

/// Receives, once and before the pipeline starts, the run's class labels and what masks its
/// decoder can produce.
using LabelsCallback = std::function<void(std::vector<std::string> labels, MaskCapability capability)>;

/// Creates the run's engine (the tests' stand-in for `create_backend`).
using EngineFactory = std::function<Result<std::unique_ptr<inference::InferenceBackend>>(const SessionConfig&)>;

/// The engine `create_backend` makes for the configuration's model, delegate, provider, inference
/// depth, batch size and layer profiling.
Result<std::unique_ptr<inference::InferenceBackend>> create_session_engine(const SessionConfig& config);

/// Runs a whole profiling run on the calling thread. `extra_sinks` are fed after the predictions
/// writer; `labels` is called once before the pipeline starts; `cancel`, when set, ends every frame
/// reader. A fatal error inside the pipeline or an engine failure of a model-only run comes back
/// inside the `RunResult`; set-up failures are errors (the texts of each step).
Result<RunResult> build_session(SessionConfig config, std::unique_ptr<EventCallback> events,
                                std::vector<std::unique_ptr<PredictionSink>> extra_sinks = {},
                                LabelsCallback labels = {}, std::shared_ptr<std::atomic<bool>> cancel = {},
                                const EngineFactory& make_engine = create_session_engine);

/// Bench runs and validation runs without a validation sink: the callbacks fanned out in list
/// order, no extra sinks, labels callback or cancel flag. Errors become `PipelineError`s.
std::expected<RunResult, PipelineError> start_session(SessionConfig config,
                                                      std::vector<std::unique_ptr<EventCallback>> callbacks);

/// Validation runs that stream to a sink of their own. The model file must exist ("Model not
/// found: {}") and `images_dir`, when given, must be a directory ("Images directory not found:
/// {}"), both kind `InvalidConfig`.
std::expected<RunResult, PipelineError> start_session(SessionConfig config,
                                                      std::vector<std::unique_ptr<EventCallback>> callbacks,
                                                      std::vector<std::unique_ptr<PredictionSink>> extra_sinks,
                                                      LabelsCallback labels, std::shared_ptr<std::atomic<bool>> cancel);

namespace detail {
/// The tiled-inference overlap and per-tile score of a model's metadata JSON: 0.2 and 0.05 unless
/// its "validation" object holds usable "tiled_overlap" ([0, 1)) and "tiled_score" ([0, 1]); an
/// unusable value logs a warning and takes the default.
std::pair<float, float> sahi_settings(const std::optional<std::string>& metadata);
}  // namespace detail

}  // namespace velmora::vision_pipeline

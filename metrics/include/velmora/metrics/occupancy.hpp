#pragma once

// Worker concurrency measured from a trace: per stage, how many of its reserved workers were busy
// over time (from the stage's execution windows), how full its input queue was, and a verdict.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/metrics/concurrency.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/timing.hpp"

namespace velmora::metrics {

/// The occupancy of one stage's windows against `reserved` workers; absent without windows.
/// Fractions and the mean are rounded to 4 decimals (ties to even); the idle fraction is not clamped.
std::optional<StageOccupancy> stage_occupancy(const std::vector<NamedInterval>& windows, std::uint32_t reserved);

/// One row per stage of `stages` (name, reserved) that has windows, in that order; windows are
/// trimmed first, the input queue is the first `queue_stats` row of the stage's channel.
std::vector<StageConcurrencyReport> stage_concurrency_reports(
    const std::vector<NamedInterval>& windows, const std::vector<std::pair<std::string, std::uint32_t>>& stages,
    const std::vector<QueueStats>& queue_stats);

/// The report of a trace over capture, preprocess, inference, model_decode and materialize_masks
/// (reserved from the recorded depths); absent when no stage has a window.
std::optional<std::vector<StageConcurrencyReport>> concurrency_report_from_trace(const ParsedTrace& trace);

}  // namespace velmora::metrics

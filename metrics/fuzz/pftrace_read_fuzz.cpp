// Decodes arbitrary bytes as a trace; on success runs the derivations that read the result.
#include <cstddef>
#include <cstdint>
#include <span>

#include "velmora/metrics/occupancy.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/timing.hpp"

// Returns 0 for every input. Only traces that decode reach the derivations, and their results are
// discarded, so only crashes or sanitizer reports surface.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto trace = velmora::metrics::decode_perfetto_trace(std::span<const std::uint8_t>(data, size));
    if (!trace) return 0;
    const auto windows = velmora::metrics::coarse_stage_totals(*trace);
    // These intervals feed both the timing summary and the overlap statistics.
    const auto intervals = velmora::metrics::as_intervals(windows);
    const auto hints = velmora::metrics::stage_parallelism_hints(*trace);
    (void)velmora::metrics::summarize_stage_timing({}, &intervals, &hints);
    (void)velmora::metrics::overlap_stats_by_stage(intervals);
    (void)velmora::metrics::concurrency_report_from_trace(*trace);
    return 0;
}

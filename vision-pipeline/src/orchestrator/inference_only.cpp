/*
 * Times the engine alone, with no images. It zero-fills every slot's inputs, keeps up to one
 * submission per slot in flight, and waits on submissions in the order they were made. The first
 * `warmup` completions are dropped. Each later completion becomes a FrameMeasurement with a single
 * Inference stage and its phase timings, and it also collects the delegate report, layer timings
 * and any drained system samples. These are emitted as events when an event sink is given. A stop
 * request halts new submissions but lets those in flight finish.
 */
#include "velmora/vision-pipeline/orchestrator/inference_only.hpp"

#include <cstring>
#include <deque>

#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/orchestrator/thread_sched.hpp"

namespace velmora::vision_pipeline {
namespace {

constexpr std::string_view kTarget = "velmora_vision_pipeline::orchestrator::infer_only";

}  // namespace

Result<void> run_inference_only(inference::InferenceBackend& engine, std::uint64_t iterations, std::uint64_t warmup,
                                std::chrono::steady_clock::time_point start,
                                const std::shared_ptr<std::atomic<bool>>& stop, InferenceOnlyCollectors c) {
    raise_to_realtime();
    // Uses at least one slot even when the engine reports zero.
    const std::size_t n = std::max<std::size_t>(1, engine.num_slots());
    const auto names = engine.phase_names();
    // When the first phase is named "roundtrip", phase 0 alone is taken as the inference duration
    // instead of the sum of all phases.
    const bool roundtrip = !names.empty() && names.front() == "roundtrip";

    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t i = 0; i < engine.num_inputs(); ++i) {
            auto map = engine.slot_input(s, i).map_mut();
            // A failed map is logged, and that input keeps whatever bytes it already held.
            if (!map) {
                VELMORA_WARN(kTarget, "inference-only: could not map input to zero-fill; proceeding with resident bytes")
                    .field("slot", s)
                    .field("idx", i)
                    .field("error", map.error().display());
                continue;
            }
            auto bytes = map->as_mut_slice();
            if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
        }
    }

    // Saturating add: for example, warmup 5 with iterations equal to UINT64_MAX gives UINT64_MAX
    // instead of wrapping.
    const std::uint64_t total = warmup > UINT64_MAX - iterations ? UINT64_MAX : warmup + iterations;
    if (total == 0) return {};

    std::vector<std::size_t> free_slots;
    // Slots are pushed in reverse so that `back()` hands out slot 0 first.
    for (std::size_t s = n; s-- > 0;) free_slots.push_back(s);
    std::deque<std::size_t> inflight;
    std::uint64_t submitted = 0, completed = 0, measured = 0;
    for (;;) {
        // Once stop is set, nothing new is submitted. The loop then drains what is in flight and
        // returns when the queue is empty.
        if (!(stop && stop->load(std::memory_order_relaxed))) {
            while (submitted < total && !free_slots.empty()) {
                const std::size_t slot = free_slots.back();
                free_slots.pop_back();
                if (auto r = engine.submit(slot); !r) return std::unexpected(std::move(r.error()));
                inflight.push_back(slot);
                ++submitted;
            }
        }
        if (inflight.empty()) return {};
        // Waits on the oldest submission first, so completions are measured in submission order.
        const std::size_t slot = inflight.front();
        inflight.pop_front();
        auto phases = engine.wait(slot);
        if (!phases) return std::unexpected(std::move(phases.error()));
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        const std::uint64_t done_ns = since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
        // The slot is freed before the measurement is built, so the next pass can resubmit it
        // right away.
        free_slots.push_back(slot);
        // Warmup completions count toward `total` but produce no measurement.
        if (completed < warmup) {
            ++completed;
            continue;
        }

        std::chrono::nanoseconds duration{0};
        if (roundtrip) {
            if (!phases->empty()) duration = (*phases)[0];
        } else {
            for (auto d : *phases) duration += d;
        }
        c.delegate_reports.push_back(engine.take_delegate_report());
        if (auto layers = engine.layer_timings(); !layers.empty()) c.layer_timings.push_back(std::move(layers));
        // Phase totals are added only up to the shorter of the two lengths.
        for (std::size_t i = 0; i < std::min(c.phase_totals.size(), phases->size()); ++i) c.phase_totals[i] += (*phases)[i];

        const std::uint64_t duration_ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
        const std::uint64_t duration_us = duration_ns / 1000;
        FrameMeasurement m;
        // Frame ids count measured completions only, starting at 0 after warmup.
        m.frame_id = measured;
        m.stages.push_back(StageTiming{PipelineStage(StageKind::Inference), duration_us,
                                       done_ns > duration_ns ? done_ns - duration_ns : 0, std::nullopt, std::nullopt});
        m.total_us = duration_us;
        m.stages_sum_us = duration_us;
        // The single stage is the whole total, so coverage is 1.0, or 0 when the duration
        // truncates to 0 us.
        m.coverage_pct = duration_us == 0 ? 0.0 : 1.0;
        m.arrival_ns = done_ns;
        InferencePhaseTimings timings;
        timings.names = c.phase_names;
        // Each phase is converted separately and truncated to whole microseconds.
        for (auto d : *phases) timings.durations_us.push_back(d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000);
        m.inference_phases = std::move(timings);
        if (c.events) c.events->emit(PipelineEvent{m});
        c.measurements.push_back(std::move(m));
        if (c.monitor) {
            for (auto& sample : system::drain_system_samples(*c.monitor)) {
                if (c.events) c.events->emit(PipelineEvent{sample});
                c.system_samples.push_back(std::move(sample));
            }
        }
        ++completed;
        ++measured;
        // Returns once `total` completions have been seen, counting warmup ones.
        if (completed >= total) return {};
    }
}

}  // namespace velmora::vision_pipeline

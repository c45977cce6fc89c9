/*
 * Tries to move the calling thread to SCHED_FIFO at a clamped priority. The scheduler calls are
 * taken from a SchedOps value, so they can be replaced. Success and failure are each logged at
 * most once per RealtimeLogFlags.
 */
#include "velmora/vision-pipeline/orchestrator/thread_sched.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "velmora/common/log.hpp"

namespace velmora::vision_pipeline {
namespace detail {

int choose_realtime_priority(int min, int max) noexcept {
    constexpr int kPriority = 10;
    // A negative bound is treated as unknown and 10 is used. Otherwise 10 is clamped into [min,
    // max]; for example, a range of 20–99 gives 20.
    if (min < 0 || max < 0) return kPriority;
    if (kPriority < min) return min;
    if (kPriority > max) return max;
    return kPriority;
}

bool raise_to_realtime_with(const SchedOps& ops, RealtimeLogFlags& flags) {
    const int min = ops.priority_min(SCHED_FIFO);
    const int max = ops.priority_max(SCHED_FIFO);
    const int priority = choose_realtime_priority(min, max);
    sched_param param{};
    param.sched_priority = priority;
    // pid 0 is the calling thread on Linux: the policy is per thread.
    if (ops.set_scheduler(0, SCHED_FIFO, &param) == 0) {
        // exchange lets only the first success on these flags log; later successes stay silent.
        if (!flags.success_logged.exchange(true, std::memory_order_relaxed)) {
            VELMORA_WARN("velmora_vision_pipeline::thread_sched::linux",
                         "Inference dispatch thread raised to real-time scheduling (SCHED_FIFO active)")
                .field("priority", priority)
                .field("policy", "SCHED_FIFO");
        }
        return true;
    }
    // errno is read straight after the failing call, before logging can change it.
    const std::error_code error(errno, std::system_category());
    if (!flags.failure_logged.exchange(true, std::memory_order_relaxed)) {
        VELMORA_WARN("velmora_vision_pipeline::thread_sched::linux",
                     "Could not raise inference thread to SCHED_FIFO (needs CAP_SYS_NICE or a non-zero "
                     "RLIMIT_RTPRIO); continuing at normal scheduling. For the lowest inter-inference latency "
                     "run with elevated privileges (e.g. sudo, or grant the binary CAP_SYS_NICE).")
            .field("error", error.message() + " (os error " + std::to_string(error.value()) + ")");
    }
    return false;
}

}  // namespace detail

void raise_to_realtime() {
    // The flags are static, so across the process at most one success message and one failure
    // message are logged.
    static detail::RealtimeLogFlags flags;
    (void)detail::raise_to_realtime_with(detail::SchedOps{}, flags);
}

}  // namespace velmora::vision_pipeline

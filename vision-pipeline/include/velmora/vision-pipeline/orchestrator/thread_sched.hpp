#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>

namespace velmora::vision_pipeline {

/// Raises the calling thread to SCHED_FIFO at priority 10 (clamped into the policy's range), so the
/// gap between inferences is not stretched by time sharing. Never fails towards the caller: without
/// the privilege the thread stays at normal scheduling. Logs one WARN per process on the first success
/// and one on the first failure (target "velmora_vision_pipeline::thread_sched::linux").
void raise_to_realtime();

namespace detail {

/// The scheduler calls `raise_to_realtime` makes, replaceable in tests.
struct SchedOps {
    int (*priority_min)(int policy) = ::sched_get_priority_min;
    int (*priority_max)(int policy) = ::sched_get_priority_max;
    int (*set_scheduler)(pid_t pid, int policy, const struct sched_param* param) = ::sched_setscheduler;
};

/// The one-shot flags of the two log messages.
struct RealtimeLogFlags {
    std::atomic<bool> success_logged{false};
    std::atomic<bool> failure_logged{false};
};

/// 10 clamped into [min, max]; 10 when either bound is negative (the query failed).
int choose_realtime_priority(int min, int max) noexcept;

/// `raise_to_realtime` with its system calls and flags given; returns whether the thread was raised.
bool raise_to_realtime_with(const SchedOps& ops, RealtimeLogFlags& flags);

}  // namespace detail
}  // namespace velmora::vision_pipeline

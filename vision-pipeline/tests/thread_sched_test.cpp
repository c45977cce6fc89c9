/*
 * Tests the real-time scheduling helper for the inference dispatch thread.
 * `choose_realtime_priority` clamps a priority into the policy's range. `raise_to_realtime_with`
 * takes replaceable scheduler calls (`SchedOps`) plus a `RealtimeLogFlags` object, so a scripted
 * scheduler can exercise success, refusal and logging without privileges. The last two tests use
 * the real scheduler and skip unless run as root: one checks that only the calling thread changes,
 * the other checks that an unprivileged child stays at normal scheduling.
 */
#include "velmora/vision-pipeline/orchestrator/thread_sched.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/common/log_capture.hpp"

namespace velmora::vision_pipeline {
namespace {

constexpr const char* kSuccess = "Inference dispatch thread raised to real-time scheduling (SCHED_FIFO active)";
constexpr const char* kFailurePrefix = "Could not raise inference thread to SCHED_FIFO";

// The default priority 10 is clamped into [min, max], so {1,5} gives 5 and {20,99} gives 20. A
// negative bound on either side gives 10, and {0,0} gives 0.
TEST(RealtimePriority, ClampedIntoPolicyRange) {
    struct Case {
        int min, max, expected;
    };
    const Case cases[] = {
        {1, 99, 10}, {1, 5, 5}, {20, 99, 20}, {10, 10, 10}, {-1, 99, 10}, {1, -1, 10}, {-1, -1, 10}, {0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.min << ".." << c.max);
        EXPECT_EQ(detail::choose_realtime_priority(c.min, c.max), c.expected);
    }
}

// Scripted scheduler: records the requested priority and answers as told.
thread_local int g_requested = -1;
// These are thread_local, so every thread in the concurrent test starts at the defaults and must
// set `g_allow` itself.
thread_local bool g_allow = true;
thread_local int g_min = 1, g_max = 99;

// The scripted `set_scheduler` insists on pid 0 (the calling thread) and SCHED_FIFO. It records
// the priority and either returns 0 or sets errno to EPERM and returns -1, the way
// `sched_setscheduler` refuses.
detail::SchedOps scripted_ops() {
    detail::SchedOps ops;
    ops.priority_min = [](int) { return g_min; };
    ops.priority_max = [](int) { return g_max; };
    ops.set_scheduler = [](pid_t pid, int policy, const sched_param* p) {
        EXPECT_EQ(pid, 0);
        EXPECT_EQ(policy, SCHED_FIFO);
        g_requested = p->sched_priority;
        if (g_allow) return 0;
        errno = EPERM;
        return -1;
    };
    return ops;
}

// Keeps only events from the scheduling helper's log target, so other logging in the process
// cannot change the counts.
std::vector<log::CapturedEvent> sched_events(const log::CaptureLayer& layer) {
    std::vector<log::CapturedEvent> out;
    for (auto& e : layer.events()) {
        if (e.target == "velmora_vision_pipeline::thread_sched::linux") out.push_back(e);
    }
    return out;
}

TEST(RaiseToRealtime, EachMessageOncePerProcess) {
    auto layer = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers layers({layer});
    detail::RealtimeLogFlags flags;

    // The first success, at 5 from range 1..5, is logged. The second, at 10, is not, and the three
    // refusals produce one failure log, so two events in all.
    g_min = 1, g_max = 5, g_allow = true;
    EXPECT_TRUE(detail::raise_to_realtime_with(scripted_ops(), flags));
    EXPECT_EQ(g_requested, 5);
    g_min = 1, g_max = 99;
    EXPECT_TRUE(detail::raise_to_realtime_with(scripted_ops(), flags));
    EXPECT_EQ(g_requested, 10);
    g_allow = false;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(detail::raise_to_realtime_with(scripted_ops(), flags));

    auto events = sched_events(*layer);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, kSuccess);
    ASSERT_NE(events[0].field("priority"), nullptr);
    EXPECT_EQ(events[0].field("priority")->to_string(), "5");  // the first success's priority
    EXPECT_EQ(events[0].field("policy")->to_string(), "SCHED_FIFO");
    EXPECT_EQ(events[1].level, log::Level::Warn);
    ASSERT_TRUE(events[1].message.has_value());
    // `rfind(prefix, 0) == 0` is a starts-with test.
    EXPECT_EQ(events[1].message->rfind(kFailurePrefix, 0), 0U);
    ASSERT_NE(events[1].field("error"), nullptr);
    // The error field carries the text for EPERM.
    EXPECT_NE(events[1].field("error")->to_string().find("Operation not permitted"), std::string::npos);
}

TEST(RaiseToRealtime, ConcurrentFailuresLogOnce) {
    auto layer = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers layers({layer});
    // One flags object is shared by eight threads failing at once, and exactly one event is
    // expected.
    detail::RealtimeLogFlags flags;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            g_allow = false;
            EXPECT_FALSE(detail::raise_to_realtime_with(scripted_ops(), flags));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sched_events(*layer).size(), 1U);
}

TEST(RaiseToRealtime, RealSchedulerOnCallingThreadOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be allowed SCHED_FIFO";
    int policy = -1, priority = -1;
    // Raises a fresh thread, so the range 1..99 under Linux yields the default 10 on that thread
    // only.
    std::thread t([&] {
        raise_to_realtime();
        sched_param p{};
        policy = ::sched_getscheduler(0);
        ::sched_getparam(0, &p);
        priority = p.sched_priority;
    });
    t.join();
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(priority, 10);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);  // the test's own thread is untouched
}

TEST(RaiseToRealtime, WithoutPrivilegeContinuesAtNormalScheduling) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Give up root (and with it CAP_SYS_NICE) and forbid real-time priorities.
        rlimit none{0, 0};
        if (::setrlimit(RLIMIT_RTPRIO, &none) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        detail::RealtimeLogFlags flags;
        // A default-constructed SchedOps is used. The child exits 0 only if raising failed and it
        // still runs under SCHED_OTHER, and 2 if the setup itself failed. `_exit` skips the test
        // framework's exit handlers in the child.
        bool raised = detail::raise_to_realtime_with(detail::SchedOps{}, flags);
        ::_exit(!raised && ::sched_getscheduler(0) == SCHED_OTHER ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora::vision_pipeline

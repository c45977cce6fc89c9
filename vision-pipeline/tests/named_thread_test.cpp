/*
 * Checks NamedThread, which runs a callable on a new thread under a given name and stack size.
 * Each test spawns a thread, joins it explicitly or by letting the handle leave scope, and then
 * inspects what the thread recorded from inside or what join returned.
 */
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "velmora/common/thread.hpp"

namespace velmora::vision_pipeline {
namespace {

// The OS keeps only 15 bytes of a thread name, so "Pre-processing 0" (16 bytes) shows as
// "Pre-processing ". The full name still comes back from thread_full_name, name() and the registry
// lookup by thread id.
TEST(NamedThread, FullNameKeptWhileOsNameIsTruncated) {
    struct Case {
        std::string name;
        std::string os_name;
    };
    const Case cases[] = {
        {"Inference", "Inference"},
        {"Logger", "Logger"},
        {"Pre-processing 0", "Pre-processing "},
        {"Materialize Masks 12", "Materialize Mas"},
        {"profiler-bench-pipeline", "profiler-bench-"},
        // A two-byte character across byte 15 is left out whole.
        {"Model Decoder \xc3\xa9x", "Model Decoder "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string full, os, registered;
        auto t = NamedThread::spawn(c.name, 0, [&] {
            full = thread_full_name();
            os = velmora::current_thread_name();
            registered = registered_thread_name(velmora::current_thread_id()).value_or("<none>");
        });
        ASSERT_TRUE(t.has_value()) << t.error().display();
        EXPECT_EQ(t->name(), c.name);
        EXPECT_EQ(t->join(), std::nullopt);
        EXPECT_EQ(full, c.name);
        EXPECT_EQ(os, c.os_name);
        EXPECT_EQ(registered, c.name);
    }
}

// An exception escaping the callable is caught, and join hands its message back once; after that
// the handle is no longer joinable.
TEST(NamedThread, ExceptionBecomesPanicText) {
    auto t = NamedThread::spawn("Logger", 0, [] { throw std::runtime_error("sink closed"); });
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->join(), "sink closed");
    EXPECT_FALSE(t->joinable());
    EXPECT_EQ(t->join(), std::nullopt);  // a second join is harmless
}

TEST(NamedThread, StackSizeAndJoinOnDestruction) {
    // 8 << 20 is 8388608 bytes. The check below is at-least because the size the thread reports
    // may be larger than the request.
    constexpr std::size_t kStack = 8u << 20;
    std::size_t stack = 0;
    std::atomic<bool> ran{false};
    {
        auto t = NamedThread::spawn("Pre-processing 3", kStack, [&] {
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            }
            ran = true;
        });
        ASSERT_TRUE(t.has_value());
    }
    EXPECT_TRUE(ran);  // the destructor joined
    EXPECT_GE(stack, kStack);

    auto bad = NamedThread::spawn("x", 1, [] {});  // below PTHREAD_STACK_MIN
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "failed to spawn thread");
}

}  // namespace
}  // namespace velmora::vision_pipeline

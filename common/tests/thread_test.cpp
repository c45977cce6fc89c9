/*
 * Checks the thread-naming helpers: truncation to 15 bytes that stops at an embedded NUL and never
 * splits a UTF-8 sequence, and that a name set on a worker thread is read back the same by the
 * thread and by the kernel's per-task comm file.
 */
#include "velmora/common/thread.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace velmora {
namespace {

TEST(ThreadName, TruncatesToFifteenBytesOnCharacterBoundaries) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"", ""},
        {"npu-slot-7", "npu-slot-7"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"sixteen-bytes-xx", "sixteen-bytes-x"},
        {"a-much-longer-thread-name", "a-much-longer-t"},
        {"12345678901234\xC3\xA9", "12345678901234"},         // é would straddle byte 15
        {"1234567890123\xC3\xA9z", "1234567890123\xC3\xA9"},  // é ends exactly at 15
        {std::string("pre\0post", 8), "pre"},
    };
    for (const Case& c : cases) EXPECT_EQ(truncate_thread_name(c.in), c.want) << c.in;
}

TEST(ThreadName, TheOsSeesTheName) {
    std::string seen_by_os;
    std::string seen_by_thread;
    std::uint32_t tid = 0;
    std::thread worker([&] {
        // A failing ASSERT here only leaves the lambda, so the checks after join still run.
        ASSERT_TRUE(set_current_thread_name("image-load-worker-3"));
        seen_by_thread = current_thread_name();
        tid = current_thread_id();
        std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::getline(comm, seen_by_os);
    });
    worker.join();
    // "image-load-worker-3" is 19 bytes, so only its first 15 survive.
    EXPECT_EQ(seen_by_thread, "image-load-work");
    EXPECT_EQ(seen_by_os, "image-load-work");
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, current_thread_id());
    EXPECT_EQ(current_thread_id(), static_cast<std::uint32_t>(::getpid()));  // gtest runs on the main thread
}

}  // namespace
}  // namespace velmora

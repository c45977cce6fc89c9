#pragma once

// The optional profiler entry points of the HailoRT shim library, resolved at run time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/trace/hailo.hpp"

namespace velmora::vision_pipeline::trace {

namespace detail {
/// The shim's result record (C layout, 48 bytes) and context entry (40 bytes).
struct ShimContext {
    const char* name;
    std::uint8_t extra_a;
    std::uint8_t extra_u8;
    std::uint16_t index;
    std::uint8_t padding[4];
    double duration_ms;
    double extra_f64;
    std::int64_t extra_i64;
};
struct ShimResult {
    double hw_latency_ms;
    std::uint64_t extra[3];
    std::uint8_t flags;
    std::uint8_t context_count;
    std::uint8_t padding[2];
    std::uint32_t entries;
    const ShimContext* contexts;
};
static_assert(sizeof(ShimContext) == 40 && offsetof(ShimContext, index) == 10 &&
              offsetof(ShimContext, duration_ms) == 16 && offsetof(ShimContext, extra_i64) == 32);
static_assert(sizeof(ShimResult) == 48 && offsetof(ShimResult, context_count) == 33 &&
              offsetof(ShimResult, entries) == 36 && offsetof(ShimResult, contexts) == 40);
}  // namespace detail

/// The loaded shim and its five profiler entry points; closes the library when dropped.
class HailoProfiler {
public:
    using VersionFn = std::uint32_t (*)();
    using CreateFn = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint32_t, void**);
    using CollectFn = std::int32_t (*)(void*, std::uint32_t, detail::ShimResult*);
    using ResultFreeFn = void (*)(detail::ShimResult*);
    using DestroyFn = void (*)(void*);

    HailoProfiler(HailoProfiler&& other) noexcept;
    HailoProfiler& operator=(HailoProfiler&&) = delete;
    ~HailoProfiler();

private:
    HailoProfiler() = default;
    friend Result<std::optional<HailoProfiler>> load_hailo_profiler(std::string_view library);
    friend Result<HailoProfile> collect_hailo_profile(const HailoProfiler& profiler,
                                                      const std::filesystem::path& model_path, std::uint32_t count);
    void* library_ = nullptr;
    VersionFn version_ = nullptr;
    CreateFn create_ = nullptr;
    CollectFn collect_ = nullptr;
    ResultFreeFn result_free_ = nullptr;
    DestroyFn destroy_ = nullptr;
};

/// None when the library cannot be opened (logged at debug level); an error for a missing
/// symbol ("Symbol \"name\0\" not found in <library>") or another ABI version.
Result<std::optional<HailoProfiler>> load_hailo_profiler(std::string_view library);

/// Runs the profiler over the HEF model `count` times and converts its per-context timings.
Result<HailoProfile> collect_hailo_profile(const HailoProfiler& profiler, const std::filesystem::path& model_path,
                                           std::uint32_t count);

}  // namespace velmora::vision_pipeline::trace

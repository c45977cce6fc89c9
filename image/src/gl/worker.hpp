#pragma once

// The GL worker thread: a bounded request channel (capacity 1) served one request at a time on the
// thread that owns the engine.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "processor.hpp"

namespace velmora::image::gl {

inline constexpr const char* kLogThreaded = "velmora_image::opengl_headless::threaded";

/// The requests, in protocol order; the first eleven run inside the failure barrier.
enum class GlMessageKind : std::uint8_t {
    ImageConvert,
    ImageConvertFenced,
    Flush,
    SetColors,
    DrawDecodedMasks,
    DrawProtoMasks,
    SetInt8Interpolation,
    SetColorimetryMode,
    CacheStats,
    FeedStats,
    PboCreate,
    PboMap,
    PboUnmap,
    PboDelete,
    CudaRegister,
    CudaMap,
    CudaUnmap,
    CudaUnregister,
};
std::string_view message_name(GlMessageKind k) noexcept;

/// One request: what runs on the engine, and how a refusal is answered (absent: dropped unanswered).
struct GlMessage {
    GlMessageKind kind;
    std::function<void(GLProcessorST&)> run;
    std::function<void(const ImageError&)> refuse;
};

enum class GlSerializePolicy : std::uint8_t { LifecycleOnly, Full };
/// "LifecycleOnly (parallel across processors)", "Full (per-message global lock)".
std::string_view policy_name(GlSerializePolicy p) noexcept;
/// "full" and "lifecycle" exactly override the default; anything else keeps it.
GlSerializePolicy choose_policy(bool vivante_or_virtualized, const std::optional<std::string>& env);

class Worker {
  public:
    /// Blocks while a request is waiting; false (the request handed back to be dropped) once the
    /// worker no longer receives.
    bool send(GlMessage m);
    /// No more requests are accepted; those already queued are still served.
    void close();
    /// The worker side: the next request, or none once closed and empty.
    std::optional<GlMessage> receive();
    /// The worker stopped receiving (creation failed or it ended).
    void stop_receiving();

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<GlMessage> queue_;
    bool closed_ = false;
    bool receiving_ = true;
};

/// The worker thread body: builds the engine under the global GL lock, reports the capabilities
/// (or the error), serves requests until the channel closes, and releases the engine under the lock.
void gl_worker_main(std::shared_ptr<Worker> worker, std::optional<EglDisplayKind> display,
                    std::function<void(std::expected<GlCapabilities, ImageError>)> report);

}  // namespace velmora::image::gl

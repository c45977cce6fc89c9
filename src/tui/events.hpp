#pragma once

// The messages background tasks send to the interface, and the channel that carries them.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::tui {

/// One message to the interface. Tasks report only through these.
struct TuiEvent {
    struct FrameCompleted {
        vision_pipeline::FrameMeasurement measurement;
        std::optional<std::uint64_t> frames_total;
    };
    struct PipelineConfig {
        std::uint64_t capture_depth = 0;
        std::uint64_t pipeline_slots = 0;
        std::uint64_t preprocess_depth = 0;
        std::uint64_t postprocess_depth = 0;
        std::uint64_t mask_depth = 0;
    };
    struct ProfilingFinished {
        vision_pipeline::RunCompletion completion;
    };
    struct Finalizing {};
    struct ChildExited {};
    struct PipelineWarning {
        std::string text;
    };
    struct SystemSample {
        vision_pipeline::SystemSample sample;
    };
    struct Error {
        std::string text;
    };
    using Payload = std::variant<FrameCompleted, PipelineConfig, ProfilingFinished, Finalizing, ChildExited,
                                 PipelineWarning, SystemSample, Error>;
    Payload payload;
};

/// An unbounded many-producer channel whose pending messages make an eventfd readable, so that
/// the event loop can poll it beside the terminal and the timer.
class EventChannel {
  public:
    static Result<std::shared_ptr<EventChannel>> create();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;
    ~EventChannel();

    /// Queues `event`; never waits.
    void send(TuiEvent event);
    /// The next queued message, without waiting.
    std::optional<TuiEvent> try_recv();
    /// Readable while messages are queued (after `rearm`).
    int fd() const { return fd_; }
    /// Consumes the readiness; it is signalled again when messages remain queued.
    void rearm();
    std::size_t pending() const;

  private:
    explicit EventChannel(int fd) : fd_(fd) {}
    void signal() const;
    int fd_;
    mutable std::mutex mutex_;
    std::deque<TuiEvent> queue_;
};

using EventSender = std::shared_ptr<EventChannel>;

}  // namespace velmora::tui

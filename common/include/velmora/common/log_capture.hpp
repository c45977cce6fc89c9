#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/log.hpp"
#include "velmora/common/log_filter.hpp"

namespace velmora::log {

/// A field copied out of an event or span.
struct CapturedField {
    std::string name;
    FieldKind kind = FieldKind::Text;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    bool b = false;
    std::string text;

    /// The value as the console shows it.
    std::string to_string() const;
};

struct CapturedEvent {
    Level level = Level::Info;
    std::string target;
    std::string name;  // static name, "event <file>:<line>"
    std::optional<std::string> message;
    std::vector<CapturedField> fields;
    std::vector<std::string> spans;  // entered spans, outermost first
    std::uint64_t timestamp_ns = 0;
    std::uint32_t thread_id = 0;

    const CapturedField* field(std::string_view field_name) const;
};

/// One span transition or recorded value, in the order the layer saw them.
struct CapturedSpanEvent {
    enum class Kind : std::uint8_t { New, Enter, Exit, Record, Close };
    Kind kind = Kind::New;
    std::uint64_t id = 0;
    std::string name;
    std::string target;
    Level level = Level::Info;
    std::optional<std::uint64_t> parent_id;  // New only
    // New: the fields at creation; Record: the one recorded field; Close: the fields at close.
    std::vector<CapturedField> fields;
    std::uint64_t timestamp_ns = 0;
    std::uint32_t thread_id = 0;

    const CapturedField* field(std::string_view field_name) const;
};

/// A layer that records everything it is given, for tests. Thread-safe.
class CaptureLayer : public Layer {
  public:
    /// Records what passes `filter` (everything by default).
    explicit CaptureLayer(Filter filter = Filter::from_level(LevelFilter::Trace));

    LevelFilter max_level_hint() const override { return filter_.max_level(); }
    bool enabled(const Metadata& metadata) const override {
        return filter_.enabled(metadata.level, metadata.target);
    }
    void on_event(const Event& event) override;
    void on_new_span(const SpanRecord& span) override;
    void on_enter(const SpanRecord& span, std::uint64_t timestamp_ns) override;
    void on_exit(const SpanRecord& span, std::uint64_t timestamp_ns) override;
    void on_record(const SpanRecord& span, const Field& field) override;
    void on_close(const SpanRecord& span, std::uint64_t timestamp_ns) override;

    std::vector<CapturedEvent> events() const;
    std::vector<CapturedSpanEvent> span_events() const;
    /// The Close events of the spans named `name`, in closing order: each carries the span's
    /// fields as they were at close.
    std::vector<CapturedSpanEvent> closed_spans(std::string_view name) const;
    /// The messages of the captured events (events without one give ""), in order.
    std::vector<std::string> messages() const;
    void clear();

  private:
    void record_span(CapturedSpanEvent::Kind kind, const SpanRecord& span, std::uint64_t timestamp_ns,
                     const Field* recorded = nullptr);

    Filter filter_;
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
    std::vector<CapturedSpanEvent> spans_;
};

/// Installs a fresh `CaptureLayer` (alone, replacing the current layers) for its lifetime.
class ScopedCapture {
  public:
    explicit ScopedCapture(Filter filter = Filter::from_level(LevelFilter::Trace));
    /// Drops what was captured: the layer itself outlives the scope (see `set_global_default`).
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureLayer& layer() { return *layer_; }
    CaptureLayer* operator->() { return layer_.get(); }

  private:
    std::shared_ptr<CaptureLayer> layer_;
    ScopedLayers scope_;
};

}  // namespace velmora::log

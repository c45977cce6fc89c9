/*
 * A test layer that copies every event and span hook into owned records under one mutex, so tests
 * can inspect them after the borrowed views are gone. capture turns a borrowed Field into a
 * CapturedField that owns its strings; CapturedField::to_string rebuilds a FieldValue and reuses
 * append_value, so its text matches formatted output. ScopedCapture installs a fresh CaptureLayer
 * through ScopedLayers for its lifetime.
 */
#include "velmora/common/log_capture.hpp"

#include "velmora/common/thread.hpp"

namespace velmora::log {

namespace {

// Only the member that matches kind is filled in; the others keep their defaults.
CapturedField capture(const Field& f) {
    CapturedField c;
    c.name = std::string(f.name);
    c.kind = f.value.kind;
    switch (f.value.kind) {
        case FieldKind::Signed:
            c.i = f.value.i;
            break;
        case FieldKind::Unsigned:
            c.u = f.value.u;
            break;
        case FieldKind::F64:
            c.f = f.value.f;
            break;
        case FieldKind::Bool:
            c.b = f.value.b;
            break;
        case FieldKind::Text:
        case FieldKind::Debug:
            c.text = std::string(f.value.text);
            break;
        case FieldKind::Empty:
            break;
    }
    return c;
}

std::vector<CapturedField> capture_all(const SpanRecord::FieldsView& fields) {
    std::vector<CapturedField> out;
    out.reserve(fields.size());
    for (const Field& f : fields) out.push_back(capture(f));
    return out;
}

std::vector<CapturedField> capture_all(std::span<const Field> fields) {
    std::vector<CapturedField> out;
    out.reserve(fields.size());
    for (const Field& f : fields) out.push_back(capture(f));
    return out;
}

}  // namespace

std::string CapturedField::to_string() const {
    FieldValue v;
    v.kind = kind;
    switch (kind) {
        case FieldKind::Signed:
            v.i = i;
            break;
        case FieldKind::Unsigned:
            v.u = u;
            break;
        case FieldKind::F64:
            v.f = f;
            break;
        case FieldKind::Bool:
            v.b = b;
            break;
        case FieldKind::Text:
        case FieldKind::Debug:
            // v.text views this object's own string, which lives through the append_value call
            // below.
            v.text = text;
            break;
        case FieldKind::Empty:
            break;
    }
    std::string out;
    append_value(out, v);
    return out;
}

const CapturedField* CapturedEvent::field(std::string_view field_name) const {
    for (const CapturedField& f : fields) {
        if (f.name == field_name) return &f;
    }
    return nullptr;
}

const CapturedField* CapturedSpanEvent::field(std::string_view field_name) const {
    for (const CapturedField& f : fields) {
        if (f.name == field_name) return &f;
    }
    return nullptr;
}

CaptureLayer::CaptureLayer(Filter filter) : filter_(std::move(filter)) {}

void CaptureLayer::on_event(const Event& event) {
    CapturedEvent c;
    c.level = event.metadata.level;
    c.target = std::string(event.metadata.target);
    c.name = std::string(event.metadata.name);
    if (event.has_message) c.message = std::string(event.message);
    c.fields = capture_all(event.fields);
    // Walks from the innermost span up to the root and inserts each at the front, so an event
    // inside inner, whose parent is outer, gives ["outer", "inner"].
    for (const SpanRecord* s = event.current_span; s != nullptr; s = s->parent()) {
        c.spans.insert(c.spans.begin(), std::string(s->name()));
    }
    c.timestamp_ns = event.timestamp_ns;
    c.thread_id = event.thread_id;
    // The record is built outside the lock; only the push is guarded.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(c));
}

void CaptureLayer::record_span(CapturedSpanEvent::Kind kind, const SpanRecord& span,
                               std::uint64_t timestamp_ns, const Field* recorded) {
    CapturedSpanEvent c;
    c.kind = kind;
    c.id = span.id();
    c.name = std::string(span.name());
    c.target = std::string(span.metadata().target);
    c.level = span.metadata().level;
    if (kind == CapturedSpanEvent::Kind::New && span.parent() != nullptr) c.parent_id = span.parent()->id();
    // New and Close take a full snapshot of the fields; Record takes only the field just recorded;
    // Enter and Exit take none.
    if (kind == CapturedSpanEvent::Kind::New || kind == CapturedSpanEvent::Kind::Close) {
        c.fields = capture_all(span.fields());
    } else if (recorded != nullptr) {
        c.fields.push_back(capture(*recorded));
    }
    c.timestamp_ns = timestamp_ns;
    // The id of the thread running the hook, not the thread that created the span.
    c.thread_id = current_thread_id();
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(c));
}

void CaptureLayer::on_new_span(const SpanRecord& span) {
    // Uses the span's creation time, not the time of the call.
    record_span(CapturedSpanEvent::Kind::New, span, span.created_ns());
}
void CaptureLayer::on_enter(const SpanRecord& span, std::uint64_t ts) {
    record_span(CapturedSpanEvent::Kind::Enter, span, ts);
}
void CaptureLayer::on_exit(const SpanRecord& span, std::uint64_t ts) {
    record_span(CapturedSpanEvent::Kind::Exit, span, ts);
}
void CaptureLayer::on_record(const SpanRecord& span, const Field& field) {
    // on_record gets no timestamp from its caller, so the time is read here.
    record_span(CapturedSpanEvent::Kind::Record, span, now_ns(), &field);
}
void CaptureLayer::on_close(const SpanRecord& span, std::uint64_t ts) {
    record_span(CapturedSpanEvent::Kind::Close, span, ts);
}

std::vector<CapturedEvent> CaptureLayer::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers read it without holding the lock.
    return events_;
}

std::vector<CapturedSpanEvent> CaptureLayer::span_events() const {
    std::lock_guard lock(mutex_);
    return spans_;
}

std::vector<CapturedSpanEvent> CaptureLayer::closed_spans(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedSpanEvent> out;
    for (const CapturedSpanEvent& e : spans_) {
        if (e.kind == CapturedSpanEvent::Kind::Close && e.name == name) out.push_back(e);
    }
    return out;
}

std::vector<std::string> CaptureLayer::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(events_.size());
    // Events without a message show up as "".
    for (const CapturedEvent& e : events_) out.push_back(e.message.value_or(""));
    return out;
}

void CaptureLayer::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    spans_.clear();
}

ScopedCapture::ScopedCapture(Filter filter)
    : layer_(std::make_shared<CaptureLayer>(std::move(filter))), scope_({layer_}) {}

// Members are destroyed after this body runs, so clear() happens while the layer is still
// installed.
ScopedCapture::~ScopedCapture() { layer_->clear(); }

}  // namespace velmora::log

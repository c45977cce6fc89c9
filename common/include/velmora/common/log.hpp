#pragma once

// Structured logging: events and spans with a level, a target (a module path such as
// `velmora_tensor::dma`) and typed fields, dispatched to pluggable layers (console, file, trace).
//
//   VELMORA_WARN("velmora_tensor::shm", "Failed to unlink {}", name).field("errno", err);
//   VELMORA_INFO("explicit.timeline").field("name", "frame").field("start", t0).field("end", t1);
//   auto span = VELMORA_SPAN(Level::Debug, "velmora_tensor", "tensor.alloc", log::field("bytes", n));
//   auto entered = span.enter();
//   VELMORA_SPAN_SCOPE(Level::Info, "velmora_vision_pipeline", "preprocess", log::field("frame_id", id));
//   const auto nms = VELMORA_SPAN(Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes",
//                                 log::field("n_candidates", log::empty));
//   nms.record("n_candidates", list.size());
//
// A call site whose level is above every installed layer's ceiling costs one relaxed atomic load
// and a branch; its message and fields are not evaluated. A call site at an enabled level asks the
// layers once whether its target interests them and caches the answer until the layers change.

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmora/common/log_level.hpp"

namespace velmora::log {

enum class CallsiteKind : std::uint8_t { Event, Span };

/// What is fixed at a call site. `name` is the span name, or for events "event <file>:<line>"
/// (the static name the trace layers use for instants).
struct Metadata {
    std::string_view name;
    std::string_view target;
    Level level;
    CallsiteKind kind;
    std::string_view file;
    std::uint32_t line;
};

/// The recorded kind of a field value. `Empty` is a span field declared without a value yet:
/// formatters show nothing for it and trace annotations leave it out until a value is recorded.
enum class FieldKind : std::uint8_t { Signed, Unsigned, F64, Bool, Text, Debug, Empty };

/// A field value. Text and Debug values view storage owned by the event or span they belong to.
struct FieldValue {
    FieldKind kind = FieldKind::Text;
    union {
        std::int64_t i;
        std::uint64_t u;
        double f;
        bool b;
    };
    std::string_view text;

    constexpr FieldValue() : i(0) {}
    static FieldValue of_signed(std::int64_t v) {
        FieldValue x;
        x.kind = FieldKind::Signed;
        x.i = v;
        return x;
    }
    static FieldValue of_unsigned(std::uint64_t v) {
        FieldValue x;
        x.kind = FieldKind::Unsigned;
        x.u = v;
        return x;
    }
    static FieldValue of_f64(double v) {
        FieldValue x;
        x.kind = FieldKind::F64;
        x.f = v;
        return x;
    }
    static FieldValue of_bool(bool v) {
        FieldValue x;
        x.kind = FieldKind::Bool;
        x.b = v;
        return x;
    }
    static FieldValue of_text(std::string_view v) {
        FieldValue x;
        x.kind = FieldKind::Text;
        x.text = v;
        return x;
    }
    static FieldValue of_debug(std::string_view v) {
        FieldValue x;
        x.kind = FieldKind::Debug;
        x.text = v;
        return x;
    }
    static FieldValue of_empty() {
        FieldValue x;
        x.kind = FieldKind::Empty;
        return x;
    }
};

struct Field {
    std::string_view name;
    FieldValue value;
};

/// Appends a value as the console shows it: numbers in decimal (f64 shortest round trip), bools as
/// true/false, text and debug text as they are.
void append_value(std::string& out, const FieldValue& value);
namespace detail {
void append_value(fmt::memory_buffer& out, const FieldValue& value);
}  // namespace detail

/// The value of a field declared with no value yet: `log::field("n_detections", log::empty)`, filled
/// in later by `Span::record`.
struct Empty {};
inline constexpr Empty empty{};

/// Wraps a value that is recorded in its debug form: the text of fmt's "{}" for it.
template <class T>
struct DebugArg {
    const T& value;
};
template <class T>
DebugArg<T> debug(const T& value) {
    return DebugArg<T>{value};
}

namespace detail {

template <class T>
concept SignedField =
    std::signed_integral<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, char>;
template <class T>
concept UnsignedField =
    std::unsigned_integral<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, bool>;
template <class T>
concept TextField = std::convertible_to<const T&, std::string_view>;

template <class T>
struct IsDebugArg : std::false_type {};
template <class T>
struct IsDebugArg<DebugArg<T>> : std::true_type {};

/// Converts one argument into a field value, formatting debug forms into `storage`.
template <class T>
FieldValue make_value(const T& v, std::string& storage) {
    using D = std::remove_cvref_t<T>;
    if constexpr (IsDebugArg<D>::value) {
        storage = fmt::format("{}", v.value);
        return FieldValue::of_debug({});
    } else if constexpr (std::same_as<D, Empty>) {
        return FieldValue::of_empty();
    } else if constexpr (std::same_as<D, bool>) {
        return FieldValue::of_bool(v);
    } else if constexpr (SignedField<D>) {
        return FieldValue::of_signed(static_cast<std::int64_t>(v));
    } else if constexpr (UnsignedField<D>) {
        return FieldValue::of_unsigned(static_cast<std::uint64_t>(v));
    } else if constexpr (std::floating_point<D>) {
        return FieldValue::of_f64(static_cast<double>(v));
    } else if constexpr (std::is_pointer_v<D> && TextField<D>) {
        return FieldValue::of_text(v != nullptr ? std::string_view(v) : std::string_view());
    } else if constexpr (TextField<D>) {
        return FieldValue::of_text(std::string_view(v));
    } else {
        static_assert(sizeof(D) == 0,
                      "log field values are integers, floats, bools, text, log::debug(x) or log::empty");
    }
}

}  // namespace detail

/// A named field argument for spans and for `emit`: `log::field("frame_id", id)`.
struct FieldArg {
    std::string_view name;
    FieldValue value;  // for Debug, the text is in `storage`
    std::string storage;

    /// The field with its text resolved (valid while this argument lives and is not moved).
    Field view() const {
        Field f{name, value};
        if (value.kind == FieldKind::Debug) f.value.text = storage;
        return f;
    }
};
template <class T>
FieldArg field(std::string_view name, const T& value) {
    FieldArg arg{name, {}, {}};
    arg.value = detail::make_value(value, arg.storage);
    return arg;
}

class SpanRecord;

/// One event as the layers see it; everything it views lives until the dispatch returns.
struct Event {
    const Metadata& metadata;
    bool has_message;
    std::string_view message;
    std::span<const Field> fields;
    std::uint64_t timestamp_ns;      // wall clock, nanoseconds since the Unix epoch
    std::uint32_t thread_id;         // kernel thread id of the emitting thread
    const SpanRecord* current_span;  // innermost span entered on the emitting thread, or null

    /// The field named `name`, or null.
    const Field* find(std::string_view name) const noexcept;
};

/// A span: created, entered and exited (possibly many times), closed once. Shared by reference
/// counting between its handle, its children (as their parent) and any layer that keeps it.
/// Its fields can change while it is open (`Span::record`), so they are read through `fields()`.
class SpanRecord : public std::enable_shared_from_this<SpanRecord> {
  public:
    /// The span's fields in declaration order (recorded new ones last), locked against
    /// `Span::record` while the view lives: a thread showing another thread's span (a parent in
    /// a child's event) sees every field either before or after a record, never half of one.
    /// Keep the view only as long as the reading takes; do not record into the same span meanwhile.
    class FieldsView {
      public:
        std::span<const Field> span() const noexcept { return fields_; }
        std::span<const Field>::iterator begin() const noexcept { return fields_.begin(); }
        std::span<const Field>::iterator end() const noexcept { return fields_.end(); }
        std::size_t size() const noexcept { return fields_.size(); }
        bool empty() const noexcept { return fields_.empty(); }
        /// The field named `name`, or null; valid while the view lives.
        const Field* find(std::string_view name) const noexcept;

      private:
        friend class SpanRecord;
        // The vector is read only once the lock is held: members initialise in declaration order.
        FieldsView(std::mutex& mutex, const std::vector<Field>& fields) : lock_(mutex), fields_(fields) {}
        std::unique_lock<std::mutex> lock_;
        std::span<const Field> fields_;
    };

    std::uint64_t id() const noexcept { return id_; }
    const Metadata& metadata() const noexcept { return *metadata_; }
    std::string_view name() const noexcept { return metadata_->name; }
    FieldsView fields() const { return FieldsView(mutex_, fields_); }
    std::uint64_t created_ns() const noexcept { return created_ns_; }
    std::uint32_t thread_id() const noexcept { return thread_id_; }
    /// The span that was current on the creating thread when this one was created, or null.
    const SpanRecord* parent() const noexcept { return parent_.get(); }
    std::uint32_t interest() const noexcept { return interest_; }

    SpanRecord(const Metadata& metadata, const void* dispatch, std::uint32_t interest,
               std::shared_ptr<const SpanRecord> parent, std::span<const FieldArg> fields);
    SpanRecord(const SpanRecord&) = delete;
    SpanRecord& operator=(const SpanRecord&) = delete;

  private:
    friend class Span;
    /// Sets the value of the field named like `field` (the first one), or appends the field.
    void set(const Field& field);

    // Storage of a field changed by `set`: its name when it was appended, its text value.
    struct Owned {
        std::string name;
        std::string text;
    };

    const Metadata* metadata_;
    const void* dispatch_;  // the layer set that saw the creation gets every later hook
    std::uint64_t id_;
    std::uint32_t interest_;
    std::uint64_t created_ns_ = 0;
    std::uint32_t thread_id_ = 0;
    std::shared_ptr<const SpanRecord> parent_;
    mutable std::mutex mutex_;          // guards fields_ and owned_ once the span is shared
    std::vector<std::string> storage_;  // creation names and texts; reserved up front so views stay valid
    std::vector<Field> fields_;
    std::vector<std::unique_ptr<Owned>> owned_;  // by field index; heap slots so views survive growth
};

/// A consumer of events and span transitions. Hooks run synchronously on the thread that emits,
/// possibly on many threads at once: a layer guards its own state. A layer sees only the call
/// sites its `enabled` accepts.
class Layer {
  public:
    virtual ~Layer() = default;
    /// The most verbose level this layer can ever want; call sites above every layer's ceiling
    /// are skipped without asking `enabled`.
    virtual LevelFilter max_level_hint() const { return LevelFilter::Trace; }
    /// Whether events or spans of this call site reach this layer (asked once per call site and
    /// cached until the installed layers change).
    virtual bool enabled(const Metadata& metadata) const {
        (void)metadata;
        return true;
    }
    virtual void on_event(const Event& event) { (void)event; }
    /// A span was created (its creation time is `span.created_ns()`).
    virtual void on_new_span(const SpanRecord& span) { (void)span; }
    virtual void on_enter(const SpanRecord& span, std::uint64_t timestamp_ns) {
        (void)span, (void)timestamp_ns;
    }
    virtual void on_exit(const SpanRecord& span, std::uint64_t timestamp_ns) {
        (void)span, (void)timestamp_ns;
    }
    /// A value was recorded into the open span (`Span::record`); `field` views the recorded name
    /// and value for the duration of the call, and `span.fields()` already shows it. Runs on the
    /// recording thread, outside the span's lock.
    virtual void on_record(const SpanRecord& span, const Field& field) { (void)span, (void)field; }
    /// The span's handle was dropped; no further hooks come for it. `span.fields()` holds the
    /// values current at close.
    virtual void on_close(const SpanRecord& span, std::uint64_t timestamp_ns) {
        (void)span, (void)timestamp_ns;
    }
};

/// At most this many layers can be installed at once.
inline constexpr std::size_t kMaxLayers = 32;

/// Why layers could not be installed.
struct InstallError {
    enum class Kind : std::uint8_t { AlreadyInstalled, TooManyLayers };
    Kind kind;

    std::string display() const;
    bool operator==(const InstallError&) const = default;
};

/// Installs the process-wide layers, in the order they will be called. Fails when a global
/// default is already installed or when there are more than `kMaxLayers` layers.
/// Installed layers are kept alive until the process ends, even after `ScopedLayers` replaced
/// them, because another thread may still be inside one of their hooks: a layer that must flush
/// (a trace file) offers its own close operation.
std::expected<void, InstallError> set_global_default(std::vector<std::shared_ptr<Layer>> layers);

/// Replaces the layers for its lifetime and restores the previous ones after (tests use it to
/// capture events). Not for concurrent use with other scoped replacements.
class ScopedLayers {
  public:
    explicit ScopedLayers(std::vector<std::shared_ptr<Layer>> layers);
    ~ScopedLayers();
    ScopedLayers(const ScopedLayers&) = delete;
    ScopedLayers& operator=(const ScopedLayers&) = delete;

  private:
    const void* previous_;
};

/// Asks every call site to ask the layers again (after a layer changed what it accepts).
void refresh_interest() noexcept;

/// Wall-clock nanoseconds since the Unix epoch, the clock of every event and span.
std::uint64_t now_ns() noexcept;

namespace detail {

inline constinit std::atomic<std::uint8_t> g_max_level{0};  // LevelFilter of all installed layers
inline constinit std::atomic<std::uint32_t> g_generation{1};

inline bool level_enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

std::uint32_t compute_interest(const Metadata& metadata, std::uint32_t generation) noexcept;

}  // namespace detail

/// The per-call-site state behind the macros: its metadata and the cached answer of the layers.
class Callsite {
  public:
    constexpr explicit Callsite(Metadata metadata) : metadata_(metadata) {}
    const Metadata& metadata() const noexcept { return metadata_; }

    /// Bit i set: layer i wants this call site.
    std::uint32_t interest() noexcept {
        const std::uint64_t state = state_.load(std::memory_order_acquire);
        const std::uint32_t generation = detail::g_generation.load(std::memory_order_acquire);
        if (static_cast<std::uint32_t>(state >> 32) == generation) return static_cast<std::uint32_t>(state);
        const std::uint32_t mask = detail::compute_interest(metadata_, generation);
        state_.store((std::uint64_t{generation} << 32) | mask, std::memory_order_release);
        return mask;
    }

  private:
    Metadata metadata_;
    std::atomic<std::uint64_t> state_{0};
};

namespace detail {
/// The loop state of the event macro: the call site when its level is enabled and some layer wants
/// it (else null), and the layers that want it.
struct CallsiteState {
    template <class GetSite>
    CallsiteState(Level level, GetSite&& get_site) noexcept {
        if (level_enabled(level)) [[unlikely]] {
            Callsite& site = get_site();
            interest = site.interest();
            callsite = interest != 0 ? &site : nullptr;  // a select, not a branch (see VELMORA_EVENT)
        }
    }
    Callsite* callsite = nullptr;
    std::uint32_t interest = 0;
};

void dispatch_event(const Metadata& metadata, std::uint32_t interest, bool has_message,
                    std::string_view message, std::span<const Field> fields) noexcept;
}  // namespace detail

/// Collects one event's message and fields; the event is dispatched when the builder is destroyed
/// (at the end of the statement that holds the macro).
class EventBuilder {
  public:
    static constexpr std::size_t kMaxFields = 32;

    EventBuilder(Callsite& callsite, std::uint32_t interest) : callsite_(callsite), interest_(interest) {}
    template <class... Args>
    EventBuilder(Callsite& callsite, std::uint32_t interest, fmt::format_string<Args...> format,
                 Args&&... args)
        : callsite_(callsite), interest_(interest), has_message_(true) {
        fmt::format_to(fmt::appender(message_), format, std::forward<Args>(args)...);
    }
    EventBuilder(const EventBuilder&) = delete;
    EventBuilder& operator=(const EventBuilder&) = delete;
    ~EventBuilder();

    /// Adds a field; fields past `kMaxFields` are dropped. Names and texts are copied: the event is
    /// dispatched after the temporaries of the statement (a `std::string` argument) are gone.
    template <class T>
    EventBuilder& field(std::string_view name, const T& value) {
        if (count_ == kMaxFields) return *this;
        Field& f = slots_.fields[count_];
        name_at_[count_] = copy(name);
        f.name = name;  // re-pointed into arena_ at dispatch; only the length is used until then
        if constexpr (detail::IsDebugArg<std::remove_cvref_t<T>>::value) {
            const std::size_t at = arena_.size();
            fmt::format_to(fmt::appender(arena_), "{}", value.value);
            text_at_[count_] = static_cast<std::uint32_t>(at);
            f.value = FieldValue::of_debug(std::string_view(arena_.data() + at, arena_.size() - at));
        } else {
            std::string unused;
            f.value = detail::make_value(value, unused);
            if (f.value.kind == FieldKind::Text) text_at_[count_] = copy(f.value.text);
        }
        ++count_;
        return *this;
    }

  private:
    std::uint32_t copy(std::string_view text) {
        const std::size_t at = arena_.size();
        arena_.append(text.data(), text.data() + text.size());
        return static_cast<std::uint32_t>(at);
    }

    Callsite& callsite_;
    std::uint32_t interest_;
    bool has_message_ = false;
    std::size_t count_ = 0;
    fmt::memory_buffer message_;
    fmt::basic_memory_buffer<char, 256> arena_;  // field names and texts
    // Left uninitialised: only the first count_ entries are ever read, and zeroing 1.5 KiB per
    // event would cost more than the dispatch.
    union Slots {
        Slots() {}
        Field fields[kMaxFields];
    } slots_;
    std::array<std::uint32_t, kMaxFields> name_at_;  // offsets into arena_
    std::array<std::uint32_t, kMaxFields> text_at_;  // for Text and Debug values
};

/// The handle of a span: dropping it closes the span. A default-constructed (or disabled) span
/// does nothing.
class Span {
  public:
    Span() = default;
    explicit Span(std::shared_ptr<SpanRecord> record) : record_(std::move(record)) {}
    Span(Span&&) noexcept = default;
    Span& operator=(Span&& other) noexcept;
    ~Span();

    /// Whether any layer records this span.
    bool is_enabled() const noexcept { return record_ != nullptr; }
    const SpanRecord* record() const noexcept { return record_.get(); }

    /// While the guard lives, this span is the current span of the calling thread (events and
    /// spans created meanwhile are its children). Guards nest; drop them in reverse order.
    class Entered {
      public:
        Entered(Entered&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
        Entered& operator=(Entered&&) = delete;
        ~Entered();

      private:
        friend class Span;
        explicit Entered(SpanRecord* record) : record_(record) {}
        SpanRecord* record_;
    };
    [[nodiscard]] Entered enter() const;

    /// Runs `fn` with this span entered and returns its result.
    template <class F>
    decltype(auto) in_scope(F&& fn) const {
        const Entered entered = enter();
        return std::invoke(std::forward<F>(fn));
    }

    /// Records `value` (any value `log::field` takes) into the field `name`: the value of a field
    /// declared at creation (empty or not) is replaced, an undeclared name is appended as a new
    /// field. Layers see it through `Layer::on_record` and in every later read of the fields (the
    /// trace writes the values current at close). On a disabled span this is a branch and nothing
    /// else: the value is not converted (a `log::debug` argument is not formatted).
    template <class T>
    void record(std::string_view name, const T& value) const {
        if (record_ == nullptr) [[likely]]
            return;
        record_field(log::field(name, value));
    }

  private:
    void close() noexcept;
    void record_field(const FieldArg& arg) const;
    std::shared_ptr<SpanRecord> record_;
};

namespace detail {
Span make_span(const Metadata& metadata, std::uint32_t interest, std::span<const FieldArg> fields);
template <class... F>
Span new_span(Callsite& callsite, std::uint32_t interest, F&&... fields) {
    if constexpr (sizeof...(F) == 0) {
        return make_span(callsite.metadata(), interest, {});
    } else {
        const std::array<FieldArg, sizeof...(F)> args{std::forward<F>(fields)...};
        return make_span(callsite.metadata(), interest, args);
    }
}
}  // namespace detail

/// The innermost span entered on the calling thread, or null.
const SpanRecord* current_span() noexcept;

/// Whether an event of `level` and `target` would reach any layer (for call sites that choose the
/// level or target at run time, or that want to skip expensive work).
bool enabled(Level level, std::string_view target) noexcept;

/// Emits an event whose level or target is chosen at run time. Slower than the macros: the layers
/// are asked on every call.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const FieldArg> fields = {});

}  // namespace velmora::log

#define VELMORA_LOG_STRINGIFY_(x) #x
#define VELMORA_LOG_STRINGIFY(x) VELMORA_LOG_STRINGIFY_(x)
#define VELMORA_LOG_CONCAT_(a, b) a##b
#define VELMORA_LOG_CONCAT(a, b) VELMORA_LOG_CONCAT_(a, b)
#if defined(__FILE_NAME__)
#define VELMORA_LOG_FILE_ __FILE_NAME__
#else
#define VELMORA_LOG_FILE_ __FILE__
#endif

// A lambda returning the call site's static state (constant-initialised, so no guard).
#define VELMORA_LOG_CALLSITE_FN_(lvl, tgt, nm, kind)                                       \
    []() noexcept -> ::velmora::log::Callsite& {                                           \
        static constinit ::velmora::log::Callsite callsite{::velmora::log::Metadata{       \
            nm, tgt, lvl, kind, VELMORA_LOG_FILE_, static_cast<std::uint32_t>(__LINE__)}}; \
        return callsite;                                                                   \
    }
#define VELMORA_LOG_CALLSITE_(lvl, tgt, nm, kind) (VELMORA_LOG_CALLSITE_FN_(lvl, tgt, nm, kind)())

/// An event at `level` (a constant) for `target` (a constant), with an optional fmt message
/// and arguments; chain `.field(name, value)` for fields. Nothing is evaluated when disabled.
// A one-pass `for` whose state is built by CallsiteState: the macro is one statement without an
// if/else, so an unbraced `if (x) VELMORA_INFO(...);` raises no dangling-else warning and a following
// `else` binds to the caller's `if`; and the disabled path stays a load and a branch. GCC 12 then
// also keeps the builder's frame set-up off that path in most call sites, as long as the loop
// condition is marked unlikely and CallsiteState's constructor has no branch after the level check:
// check the generated code when changing either.
#define VELMORA_EVENT(level, target, ...)                                                                    \
    for (::velmora::log::detail::CallsiteState velmora_log_site_{                                            \
             level, VELMORA_LOG_CALLSITE_FN_(level, target,                                                  \
                                             "event " VELMORA_LOG_FILE_ ":" VELMORA_LOG_STRINGIFY(__LINE__), \
                                             ::velmora::log::CallsiteKind::Event)};                          \
         __builtin_expect(velmora_log_site_.callsite != nullptr, 0); velmora_log_site_.callsite = nullptr)   \
    ::velmora::log::EventBuilder(*velmora_log_site_.callsite,                                                \
                                 velmora_log_site_.interest __VA_OPT__(, ) __VA_ARGS__)

#define VELMORA_ERROR(target, ...) \
    VELMORA_EVENT(::velmora::log::Level::Error, target __VA_OPT__(, ) __VA_ARGS__)
#define VELMORA_WARN(target, ...) \
    VELMORA_EVENT(::velmora::log::Level::Warn, target __VA_OPT__(, ) __VA_ARGS__)
#define VELMORA_INFO(target, ...) \
    VELMORA_EVENT(::velmora::log::Level::Info, target __VA_OPT__(, ) __VA_ARGS__)
#define VELMORA_DEBUG(target, ...) \
    VELMORA_EVENT(::velmora::log::Level::Debug, target __VA_OPT__(, ) __VA_ARGS__)
#define VELMORA_TRACE(target, ...) \
    VELMORA_EVENT(::velmora::log::Level::Trace, target __VA_OPT__(, ) __VA_ARGS__)

/// Whether events of `level` and `target` (constants) at this call site would reach a layer.
#define VELMORA_LOG_ENABLED(level, target)                                                                \
    (::velmora::log::detail::level_enabled(level) &&                                                      \
     VELMORA_LOG_CALLSITE_(level, target, "event " VELMORA_LOG_FILE_ ":" VELMORA_LOG_STRINGIFY(__LINE__), \
                           ::velmora::log::CallsiteKind::Event)                                           \
             .interest() != 0)

/// A span named `name` (a dotted name; constants for level, target and name) with fields given as
/// `log::field(...)` arguments, as a `velmora::log::Span`. Fields are not evaluated when disabled.
#define VELMORA_SPAN(level, target, name, ...)                                                     \
    ([&]() -> ::velmora::log::Span {                                                               \
        if (!::velmora::log::detail::level_enabled(level)) return {};                              \
        ::velmora::log::Callsite& velmora_log_cs_ =                                                \
            VELMORA_LOG_CALLSITE_(level, target, name, ::velmora::log::CallsiteKind::Span);        \
        const std::uint32_t velmora_log_interest_ = velmora_log_cs_.interest();                    \
        if (velmora_log_interest_ == 0) return {};                                                 \
        return ::velmora::log::detail::new_span(velmora_log_cs_,                                   \
                                                velmora_log_interest_ __VA_OPT__(, ) __VA_ARGS__); \
    }())

/// Creates a span and enters it until the end of the enclosing scope.
#define VELMORA_SPAN_SCOPE(level, target, name, ...)                         \
    const ::velmora::log::Span VELMORA_LOG_CONCAT(velmora_span_, __LINE__) = \
        VELMORA_SPAN(level, target, name __VA_OPT__(, ) __VA_ARGS__);        \
    const auto VELMORA_LOG_CONCAT(velmora_span_entered_, __LINE__) =         \
        VELMORA_LOG_CONCAT(velmora_span_, __LINE__).enter()

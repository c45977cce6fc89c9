/*
 * Routes log events and spans to whichever set of layers is currently installed.
 * set_global_default installs a set once for the process, while ScopedLayers swaps one in and puts
 * back the previous one when it ends; activate publishes the set, its highest level and a new
 * generation number. Each call site gets an interest bitmask with one bit per layer index, and
 * hooks reach only the layers whose bits are set. A thread-local stack of entered spans supplies
 * the parent of new spans and the current span of events. Each span keeps the set it was created
 * under, so its later hooks reach those layers even after another set is installed.
 */
#include "velmora/common/log.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "velmora/common/thread.hpp"

namespace velmora::log {

namespace {

// One installed set of layers. Sets are never freed: a thread may still be inside a hook of a set
// that was just replaced, and replacing happens only at start-up and in tests.
struct Dispatch {
    // Position in this vector is the bit position in every interest mask built from this set.
    std::vector<std::shared_ptr<Layer>> layers;
    // Starts at Off and rises through max_filter to the most verbose hint of any layer, so an
    // empty set stays Off.
    LevelFilter max_level = LevelFilter::Off;
};

// Null means nothing is installed; interest_of and for_each_layer then act as if there are no
// layers.
constinit std::atomic<const Dispatch*> g_dispatch{nullptr};
// Ids are handed out from 1 upward, so no span ever gets 0.
constinit std::atomic<std::uint64_t> g_next_span_id{1};

std::mutex& install_mutex() {
    // A function-local static is built on first use, whatever the order of static initialisation.
    static std::mutex m;
    return m;
}

// Set by the first successful set_global_default and never cleared, so a later call fails even
// after ScopedLayers have come and gone.
bool g_global_installed = false;  // guarded by install_mutex()

// Every set ever installed, so that they stay reachable (and leak checkers see them as owned).
std::vector<std::unique_ptr<Dispatch>>& all_dispatches() {
    // Heap-allocated and never destroyed, so the sets stay valid even after static destructors
    // have run.
    static auto* all = new std::vector<std::unique_ptr<Dispatch>>();
    return *all;
}

// Called with install_mutex() held.
const Dispatch* make_dispatch(std::vector<std::shared_ptr<Layer>> layers) {
    auto* d = all_dispatches().emplace_back(std::make_unique<Dispatch>()).get();
    // Nulls are dropped before the hint loop below dereferences each entry; callers check
    // kMaxLayers before this, so nulls still count toward that limit.
    std::erase(layers, nullptr);
    // For example, layer hints Info and Debug give a set maximum of Debug.
    for (const auto& layer : layers) d->max_level = max_filter(d->max_level, layer->max_level_hint());
    d->layers = std::move(layers);
    return d;
}

void activate(const Dispatch* d) {
    // Release pairs with the acquire loads in readers, so any thread that sees the pointer also
    // sees the layers make_dispatch filled in.
    g_dispatch.store(d, std::memory_order_release);
    // Stores the numeric maximum level, or 0 when d is null.
    detail::g_max_level.store(d ? static_cast<std::uint8_t>(d->max_level) : 0, std::memory_order_relaxed);
    // Incremented last, after both stores, so a reader that acquires the new generation also sees
    // the new set and level.
    detail::g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Bit i is set when layer i's hint lets the level through and its enabled() agrees; with three
// layers where only the first and last accept, the mask is 0b101.
std::uint32_t interest_of(const Dispatch* d, const Metadata& metadata) noexcept {
    if (d == nullptr) return 0;
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < d->layers.size(); ++i) {
        const Layer& layer = *d->layers[i];
        try {
            // The hint is checked first, so enabled() is not asked about levels the layer never
            // wants.
            if (passes(metadata.level, layer.max_level_hint()) && layer.enabled(metadata)) mask |= 1u << i;
        } catch (...) {
            // A layer that cannot answer does not get the call site.
        }
    }
    return mask;
}

// Calls `hook` on every layer of `d` selected by `mask`. A layer that throws loses that one call:
// logging never takes the program down.
template <class F>
void for_each_layer(const Dispatch* d, std::uint32_t mask, F&& hook) noexcept {
    if (d == nullptr) return;
    // The mask shifts with i, so bit 0 always stands for layer i; the loop stops early once no
    // higher bits remain.
    for (std::size_t i = 0; i < d->layers.size() && mask != 0; ++i, mask >>= 1) {
        if ((mask & 1u) == 0) continue;
        try {
            hook(*d->layers[i]);
        } catch (...) {
        }
    }
}

// Spans entered on this thread, innermost last; events and new spans take their parent from the
// back.
thread_local std::vector<SpanRecord*> t_entered;

}  // namespace

std::string InstallError::display() const {
    switch (kind) {
        case Kind::AlreadyInstalled:
            return "a global default logging dispatcher has already been installed";
        case Kind::TooManyLayers:
            return "too many logging layers (at most " + std::to_string(kMaxLayers) + ")";
    }
    return "logging installation failed";
}

// Fails with TooManyLayers before taking the lock, and with AlreadyInstalled on every call after
// the first success.
std::expected<void, InstallError> set_global_default(std::vector<std::shared_ptr<Layer>> layers) {
    if (layers.size() > kMaxLayers) return std::unexpected(InstallError{InstallError::Kind::TooManyLayers});
    std::lock_guard lock(install_mutex());
    if (g_global_installed) return std::unexpected(InstallError{InstallError::Kind::AlreadyInstalled});
    g_global_installed = true;
    activate(make_dispatch(std::move(layers)));
    return {};
}

ScopedLayers::ScopedLayers(std::vector<std::shared_ptr<Layer>> layers) {
    // Unlike set_global_default, excess layers are cut down to the first kMaxLayers instead of
    // failing.
    if (layers.size() > kMaxLayers) layers.resize(kMaxLayers);
    std::lock_guard lock(install_mutex());
    previous_ = g_dispatch.load(std::memory_order_acquire);
    activate(make_dispatch(std::move(layers)));
}

ScopedLayers::~ScopedLayers() {
    std::lock_guard lock(install_mutex());
    // Restores the set seen at construction, possibly null, so nested scopes come out right only
    // when they end in reverse order.
    activate(static_cast<const Dispatch*>(previous_));
}

// Installs the same set again; the only effect is reloading the level and bumping the generation.
void refresh_interest() noexcept {
    std::lock_guard lock(install_mutex());
    activate(g_dispatch.load(std::memory_order_acquire));
}

std::uint64_t now_ns() noexcept {
    // Wall-clock nanoseconds since the Unix epoch; log_format renders them as UTC.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

namespace detail {

std::uint32_t compute_interest(const Metadata& metadata, std::uint32_t generation) noexcept {
    (void)generation;  // read by the caller before the dispatch, so a concurrent change forces a redo
    return interest_of(g_dispatch.load(std::memory_order_acquire), metadata);
}

void dispatch_event(const Metadata& metadata, std::uint32_t interest, bool has_message,
                    std::string_view message, std::span<const Field> fields) noexcept {
    const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
    const Event event{metadata,
                      has_message,
                      message,
                      fields,
                      now_ns(),
                      current_thread_id(),
                      t_entered.empty() ? nullptr : t_entered.back()};
    for_each_layer(d, interest, [&](Layer& layer) { layer.on_event(event); });
}

Span make_span(const Metadata& metadata, std::uint32_t interest, std::span<const FieldArg> fields) {
    const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
    std::shared_ptr<const SpanRecord> parent;
    // The parent is held as a shared owner, so it outlives its children even when its own Span
    // closes first.
    if (!t_entered.empty()) parent = t_entered.back()->shared_from_this();
    // The record keeps d and interest, so later hooks for this span go to the same layers even
    // after another set is installed.
    auto record = std::make_shared<SpanRecord>(metadata, d, interest, std::move(parent), fields);
    for_each_layer(d, interest, [&](Layer& layer) { layer.on_new_span(*record); });
    return Span(std::move(record));
}

}  // namespace detail

EventBuilder::~EventBuilder() {
    // Growing arena_ can move its bytes, so names and texts were stored as offsets (name_at_,
    // text_at_) and each view is rebuilt here against the final base.
    const char* base = arena_.data();  // final now: nothing is appended after this point
    for (std::size_t i = 0; i < count_; ++i) {
        Field& f = slots_.fields[i];
        f.name = std::string_view(base + name_at_[i], f.name.size());
        if (f.value.kind == FieldKind::Text || f.value.kind == FieldKind::Debug) {
            f.value.text = std::string_view(base + text_at_[i], f.value.text.size());
        }
    }
    detail::dispatch_event(callsite_.metadata(), interest_, has_message_,
                           std::string_view(message_.data(), message_.size()),
                           std::span<const Field>(slots_.fields, count_));
}

// Linear scan; with duplicate names the first one wins.
const Field* Event::find(std::string_view name) const noexcept {
    for (const Field& f : fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

SpanRecord::SpanRecord(const Metadata& metadata, const void* dispatch, std::uint32_t interest,
                       std::shared_ptr<const SpanRecord> parent, std::span<const FieldArg> fields)
    : metadata_(&metadata),
      dispatch_(dispatch),
      id_(g_next_span_id.fetch_add(1, std::memory_order_relaxed)),
      interest_(interest),
      created_ns_(now_ns()),
      thread_id_(current_thread_id()),
      parent_(std::move(parent)) {
    // Every view below points into storage_, which is reserved once and never grows after.
    storage_.reserve(fields.size() * 2);
    fields_.reserve(fields.size());
    for (const FieldArg& arg : fields) {
        const Field f = arg.view();
        storage_.emplace_back(f.name);
        Field owned{storage_.back(), f.value};
        // Only text-like values get a second storage entry; numeric values are copied into the
        // Field directly.
        if (f.value.kind == FieldKind::Text || f.value.kind == FieldKind::Debug) {
            storage_.emplace_back(f.value.text);
            owned.value.text = storage_.back();
        }
        fields_.push_back(owned);
    }
}

const Field* SpanRecord::FieldsView::find(std::string_view name) const noexcept {
    for (const Field& f : fields_) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// Finds the field by name; an unknown name gets a new field. owned_ runs parallel to fields_ and
// grows lazily, and each Owned is heap-allocated so its strings stay put when owned_ resizes. For
// example, with fields a and b, setting c gives k=2, resizes owned_ to 3 and appends c.
void SpanRecord::set(const Field& field) {
    const std::lock_guard lock(mutex_);
    std::size_t k = 0;
    while (k < fields_.size() && fields_[k].name != field.name) ++k;
    if (k >= owned_.size()) owned_.resize(k + 1);
    if (owned_[k] == nullptr) owned_[k] = std::make_unique<Owned>();
    Owned& owned = *owned_[k];
    if (k == fields_.size()) {
        owned.name.assign(field.name);
        // The new field starts Empty and receives its value below.
        fields_.push_back(Field{owned.name, FieldValue::of_empty()});
    }
    FieldValue value = field.value;
    // Text is copied into this field's own buffer, replacing the previous text, so the caller's
    // string need not outlive the call.
    if (value.kind == FieldKind::Text || value.kind == FieldKind::Debug) {
        owned.text.assign(value.text);
        value.text = owned.text;
    }
    fields_[k].value = value;
}

// The old span closes before it takes other's record, so its layers get on_close; the self-check
// keeps a span from closing itself.
Span& Span::operator=(Span&& other) noexcept {
    if (this != &other) {
        close();
        record_ = std::move(other.record_);
    }
    return *this;
}

Span::~Span() { close(); }

void Span::close() noexcept {
    // Calling close again after the first time does nothing; the record may still live on as the
    // parent of other spans.
    if (!record_) return;
    const std::uint64_t ts = now_ns();
    const auto* d = static_cast<const Dispatch*>(record_->dispatch_);
    for_each_layer(d, record_->interest_, [&](Layer& layer) { layer.on_close(*record_, ts); });
    record_.reset();
}

void Span::record_field(const FieldArg& arg) const {
    const Field f = arg.view();
    // Stored before the hooks run, so on_record sees the updated fields.
    record_->set(f);
    const auto* d = static_cast<const Dispatch*>(record_->dispatch_);
    for_each_layer(d, record_->interest_, [&](Layer& layer) { layer.on_record(*record_, f); });
}

Span::Entered Span::enter() const {
    // A span without a record (not created) returns an empty guard and leaves the thread's stack
    // alone.
    if (!record_) return Entered(nullptr);
    const std::uint64_t ts = now_ns();
    t_entered.push_back(record_.get());
    const auto* d = static_cast<const Dispatch*>(record_->dispatch_);
    for_each_layer(d, record_->interest_, [&](Layer& layer) { layer.on_enter(*record_, ts); });
    return Entered(record_.get());
}

Span::Entered::~Entered() {
    if (record_ == nullptr) return;
    const std::uint64_t ts = now_ns();
    const auto* d = static_cast<const Dispatch*>(record_->dispatch_);
    for_each_layer(d, record_->interest_, [&](Layer& layer) { layer.on_exit(*record_, ts); });
    // Normally the innermost entry; search so that an out-of-order drop still leaves a sound stack.
    const auto it = std::find(t_entered.rbegin(), t_entered.rend(), record_);
    // std::next(it).base() turns the reverse iterator into a forward one that points at the same
    // element.
    if (it != t_entered.rend()) t_entered.erase(std::next(it).base());
}

const SpanRecord* current_span() noexcept { return t_entered.empty() ? nullptr : t_entered.back(); }

bool enabled(Level level, std::string_view target) noexcept {
    if (!detail::level_enabled(level)) return false;
    // A synthetic metadata with the name "event" and no fields; true when any layer accepts it.
    const Metadata metadata{"event", target, level, CallsiteKind::Event, {}, 0};
    return interest_of(g_dispatch.load(std::memory_order_acquire), metadata) != 0;
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const FieldArg> fields) {
    if (!detail::level_enabled(level)) return;
    const Metadata metadata{"event", target, level, CallsiteKind::Event, {}, 0};
    const std::uint32_t interest = interest_of(g_dispatch.load(std::memory_order_acquire), metadata);
    if (interest == 0) return;
    // views lives only until emit returns.
    std::vector<Field> views;
    views.reserve(fields.size());
    for (const FieldArg& arg : fields) views.push_back(arg.view());
    // An empty message counts as no message.
    detail::dispatch_event(metadata, interest, !message.empty(), message, views);
}

// Integers go through format_int, which needs no format-string parsing; floats use "{}"; Empty
// appends nothing.
void detail::append_value(fmt::memory_buffer& out, const FieldValue& value) {
    switch (value.kind) {
        case FieldKind::Signed: {
            const fmt::format_int digits(value.i);
            out.append(digits.data(), digits.data() + digits.size());
            return;
        }
        case FieldKind::Unsigned: {
            const fmt::format_int digits(value.u);
            out.append(digits.data(), digits.data() + digits.size());
            return;
        }
        case FieldKind::F64:
            fmt::format_to(fmt::appender(out), "{}", value.f);
            return;
        case FieldKind::Bool: {
            const std::string_view text = value.b ? "true" : "false";
            out.append(text.data(), text.data() + text.size());
            return;
        }
        case FieldKind::Text:
        case FieldKind::Debug:
            out.append(value.text.data(), value.text.data() + value.text.size());
            return;
        case FieldKind::Empty:
            return;
    }
}

// String overload that goes through a temporary buffer.
void append_value(std::string& out, const FieldValue& value) {
    fmt::memory_buffer buffer;
    detail::append_value(buffer, value);
    out.append(buffer.data(), buffer.size());
}

}  // namespace velmora::log

/*
 * Writes per-stage concurrency reports, made of queue statistics, worker occupancy and a verdict,
 * to ordered JSON and reads them back, producing descriptive errors. The writers build objects
 * with a fixed key order, and to_json_value passes each result through json_value_form. The
 * readers accept every record either as an object or as a positional array through Fields. They
 * read the fields in declaration order, and the VM_TRY macro returns the first RecordReadError
 * from the enclosing reader.
 */
#include "velmora/metrics/concurrency.hpp"

#include <array>
#include <limits>
#include <span>

#include "velmora/metrics/document.hpp"

namespace velmora::metrics {

namespace {

using Json = nlohmann::ordered_json;
using Kind = RecordReadError::Kind;

// Position i is the name of the OccupancyVerdict with numeric value i: verdict_by_name casts the
// index to the enum, and verdict_name indexes by the enum value.
constexpr std::array<std::string_view, 4> kVerdictNames = {"Balanced", "OverReserved", "UnderReserved",
                                                           "Serialized"};

std::unexpected<RecordReadError> fail(Kind kind, std::string message) {
    return std::unexpected(RecordReadError{kind, std::move(message)});
}

// The JSON reader's wording for a value that has the wrong type.
std::string unexpected_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            // Quotes the offending value, so an integer 5 reads "integer `5`" and a string reads
            // with double quotes.
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + format_float(v.get<double>()) + "`";
        case Json::value_t::string:
            return "string \"" + v.get<std::string>() + "\"";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::unexpected<RecordReadError> invalid_type(const Json& v, std::string_view expected) {
    return fail(Kind::InvalidType, "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected));
}

// Accepts integer JSON numbers from 0 to 4294967296 − 1. Negative numbers and larger ones are
// invalid values, and floating-point numbers, even whole ones, are a type error.
std::expected<std::uint32_t, RecordReadError> read_u32(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<std::uint32_t>::max()) {
            return fail(Kind::InvalidValue, "invalid value: integer `" + std::to_string(u) + "`, expected u32");
        }
        return static_cast<std::uint32_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return fail(Kind::InvalidValue, "invalid value: integer `" + std::to_string(i) + "`, expected u32");
        if (i > std::numeric_limits<std::uint32_t>::max()) {
            return fail(Kind::InvalidValue, "invalid value: integer `" + std::to_string(i) + "`, expected u32");
        }
        return static_cast<std::uint32_t>(i);
    }
    return invalid_type(v, "u32");
}

// Any JSON number, integer or floating, is accepted and converted to double.
std::expected<double, RecordReadError> read_f64(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return invalid_type(v, "f64");
}

std::expected<std::string, RecordReadError> read_string(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return invalid_type(v, "a string");
}

std::expected<std::vector<double>, RecordReadError> read_f64_list(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<double> out;
    out.reserve(v.size());
    for (const Json& e : v) {
        auto d = read_f64(e);
        if (!d) return std::unexpected(d.error());
        out.push_back(*d);
    }
    return out;
}

// Produces "`Balanced`, `OverReserved`, `UnderReserved`, or `Serialized`" for the error message.
std::string variants_list() {
    std::string out;
    for (std::size_t i = 0; i < kVerdictNames.size(); ++i) {
        if (i > 0) out += i + 1 == kVerdictNames.size() ? ", or " : ", ";
        out += "`" + std::string(kVerdictNames[i]) + "`";
    }
    return out;
}

// Name matching is exact and case-sensitive.
std::expected<OccupancyVerdict, RecordReadError> verdict_by_name(std::string_view name) {
    for (std::size_t i = 0; i < kVerdictNames.size(); ++i) {
        if (name == kVerdictNames[i]) return static_cast<OccupancyVerdict>(i);
    }
    return fail(Kind::UnknownVariant, "unknown variant `" + std::string(name) + "`, expected one of " + variants_list());
}

// Accepts a bare string such as "Serialized", or an object with a single key whose value is null,
// such as {"Serialized": null}. A single-key object with any other value is a type error.
std::expected<OccupancyVerdict, RecordReadError> read_verdict(const Json& v) {
    if (v.is_string()) return verdict_by_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
        if (v.size() != 1) {
            return fail(Kind::InvalidValue, "invalid value: map, expected map with a single key");
        }
        const auto it = v.begin();
        auto verdict = verdict_by_name(it.key());
        if (!verdict) return verdict;
        if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
        return verdict;
    }
    return invalid_type(v, "string or map");
}

// Field access over either form of a record: an object (keys matched exactly, unknown keys
// ignored) or an array of the field values in order.
class Fields {
public:
    // An array longer than the field list is rejected here. A shorter array passes and fails only
    // when a missing element is requested. Fields keeps a pointer to v and views of record and
    // names, so all three must outlive it.
    static std::expected<Fields, RecordReadError> open(const Json& v, std::string_view record,
                                                       std::span<const std::string_view> names) {
        if (v.is_array()) {
            if (v.size() > names.size()) {
                return fail(Kind::InvalidLength, "invalid length " + std::to_string(v.size()) +
                                                     ", expected fewer elements in array");
            }
        } else if (!v.is_object()) {
            return invalid_type(v, "struct " + std::string(record));
        }
        return Fields(v, record, names);
    }

    /// The value of field `index`, or null when an object lacks it. `optional` fields may be
    /// missing; others are a missing-field (object) or invalid-length (array) error.
    std::expected<const Json*, RecordReadError> get(std::size_t index, bool optional = false) const {
        if (value_->is_array()) {
            if (index < value_->size()) return &(*value_)[index];
            if (optional) return nullptr;
            const std::size_t n = names_.size();
            return fail(Kind::InvalidLength, "invalid length " + std::to_string(value_->size()) + ", expected struct " +
                                                 std::string(record_) + " with " + std::to_string(n) +
                                                 (n == 1 ? " element" : " elements"));
        }
        // In object form the field is looked up by name, so the order of keys in the input does
        // not matter.
        const auto it = value_->find(std::string(names_[index]));
        if (it == value_->end()) {
            if (optional) return nullptr;
            return fail(Kind::MissingField, "missing field `" + std::string(names_[index]) + "`");
        }
        return &*it;
    }

private:
    // Private, so a Fields can only be made through open after the shape check.
    Fields(const Json& v, std::string_view record, std::span<const std::string_view> names)
        : value_(&v), record_(record), names_(names) {}
    const Json* value_;
    std::string_view record_;
    std::span<const std::string_view> names_;
};

// Evaluates expr once into var##_result. On error it returns the error from the enclosing
// function; otherwise it moves the value into var. It declares two names, so each var can be used
// only once in a scope.
#define VM_TRY(var, expr)                                  \
    auto var##_result = (expr);                            \
    if (!var##_result) return std::unexpected(var##_result.error()); \
    auto var = std::move(*var##_result)

// The order of each name list gives the array position that get(index) reads in the positional
// form.
constexpr std::array<std::string_view, 6> kQueueFields = {"channel",    "capacity",          "mean_depth",
                                                          "peak_depth", "backpressure_frac", "empty_frac"};
constexpr std::array<std::string_view, 7> kOccupancyFields = {
    "reserved", "mean_active", "peak_active", "starved_frac", "saturated_frac", "idle_worker_frac", "histogram"};
constexpr std::array<std::string_view, 5> kStageFields = {"stage", "reserved", "occupancy", "queue", "verdict"};
constexpr std::array<std::string_view, 1> kReportFields = {"stages"};

}  // namespace

// Looks up the name by the enumerator's numeric value.
std::string_view verdict_name(OccupancyVerdict verdict) noexcept {
    return kVerdictNames[static_cast<std::size_t>(verdict)];
}

// ordered_json keeps keys in insertion order, so the output follows the field order the readers'
// name lists use.
Json to_document(const QueueStats& r) {
    Json j = Json::object();
    j["channel"] = r.channel;
    j["capacity"] = r.capacity;
    j["mean_depth"] = r.mean_depth;
    j["peak_depth"] = r.peak_depth;
    j["backpressure_frac"] = r.backpressure_frac;
    j["empty_frac"] = r.empty_frac;
    return j;
}

Json to_document(const StageOccupancy& r) {
    Json j = Json::object();
    j["reserved"] = r.reserved;
    j["mean_active"] = r.mean_active;
    j["peak_active"] = r.peak_active;
    j["starved_frac"] = r.starved_frac;
    j["saturated_frac"] = r.saturated_frac;
    j["idle_worker_frac"] = r.idle_worker_frac;
    Json h = Json::array();
    for (const double v : r.histogram) h.push_back(v);
    j["histogram"] = std::move(h);
    return j;
}

Json to_document(const StageConcurrencyReport& r) {
    Json j = Json::object();
    j["stage"] = r.stage;
    j["reserved"] = r.reserved;
    j["occupancy"] = to_document(r.occupancy);
    // The queue key is left out when there is no queue; the reader accepts a missing or null queue
    // in object form.
    if (r.queue) j["queue"] = to_document(*r.queue);
    // The verdict is written in its bare string form, one of the two forms read_verdict accepts.
    j["verdict"] = std::string(verdict_name(r.verdict));
    return j;
}

Json to_document(const ConcurrencyReport& r) {
    Json stages = Json::array();
    for (const auto& s : r.stages) stages.push_back(to_document(s));
    Json j = Json::object();
    j["stages"] = std::move(stages);
    return j;
}

Json to_json_value(const QueueStats& r) { return json_value_form(to_document(r)); }
Json to_json_value(const StageOccupancy& r) { return json_value_form(to_document(r)); }
Json to_json_value(const StageConcurrencyReport& r) { return json_value_form(to_document(r)); }
Json to_json_value(const ConcurrencyReport& r) { return json_value_form(to_document(r)); }

// Reads the fields in order and returns the error of the first field that is missing or malformed.
std::expected<QueueStats, RecordReadError> queue_stats_from_json(const Json& v) {
    VM_TRY(f, Fields::open(v, "QueueStats", kQueueFields));
    QueueStats q;
    VM_TRY(channel, f.get(0));
    VM_TRY(channel_v, read_string(*channel));
    q.channel = std::move(channel_v);
    VM_TRY(capacity, f.get(1));
    VM_TRY(capacity_v, read_u32(*capacity));
    q.capacity = capacity_v;
    VM_TRY(mean, f.get(2));
    VM_TRY(mean_v, read_f64(*mean));
    q.mean_depth = mean_v;
    VM_TRY(peak, f.get(3));
    VM_TRY(peak_v, read_u32(*peak));
    q.peak_depth = peak_v;
    VM_TRY(bp, f.get(4));
    VM_TRY(bp_v, read_f64(*bp));
    q.backpressure_frac = bp_v;
    VM_TRY(empty, f.get(5));
    VM_TRY(empty_v, read_f64(*empty));
    q.empty_frac = empty_v;
    return q;
}

std::expected<StageOccupancy, RecordReadError> occupancy_from_json(const Json& v) {
    VM_TRY(f, Fields::open(v, "StageOccupancy", kOccupancyFields));
    StageOccupancy o;
    VM_TRY(reserved, f.get(0));
    VM_TRY(reserved_v, read_u32(*reserved));
    o.reserved = reserved_v;
    VM_TRY(mean, f.get(1));
    VM_TRY(mean_v, read_f64(*mean));
    o.mean_active = mean_v;
    VM_TRY(peak, f.get(2));
    VM_TRY(peak_v, read_u32(*peak));
    o.peak_active = peak_v;
    VM_TRY(starved, f.get(3));
    VM_TRY(starved_v, read_f64(*starved));
    o.starved_frac = starved_v;
    VM_TRY(saturated, f.get(4));
    VM_TRY(saturated_v, read_f64(*saturated));
    o.saturated_frac = saturated_v;
    VM_TRY(idle, f.get(5));
    VM_TRY(idle_v, read_f64(*idle));
    o.idle_worker_frac = idle_v;
    VM_TRY(hist, f.get(6));
    VM_TRY(hist_v, read_f64_list(*hist));
    o.histogram = std::move(hist_v);
    return o;
}

std::expected<StageConcurrencyReport, RecordReadError> stage_report_from_json(const Json& v) {
    VM_TRY(f, Fields::open(v, "StageConcurrencyReport", kStageFields));
    StageConcurrencyReport s;
    VM_TRY(stage, f.get(0));
    VM_TRY(stage_v, read_string(*stage));
    s.stage = std::move(stage_v);
    VM_TRY(reserved, f.get(1));
    VM_TRY(reserved_v, read_u32(*reserved));
    s.reserved = reserved_v;
    VM_TRY(occ, f.get(2));
    VM_TRY(occ_v, occupancy_from_json(*occ));
    s.occupancy = std::move(occ_v);
    // In the array form a missing queue element is still a length error: only the verdict may
    // not follow a queue that is left out.
    VM_TRY(queue, f.get(3, !v.is_array()));
    // A null queue is treated the same as an absent one.
    if (queue != nullptr && !queue->is_null()) {
        VM_TRY(queue_v, queue_stats_from_json(*queue));
        s.queue = std::move(queue_v);
    }
    VM_TRY(verdict, f.get(4));
    VM_TRY(verdict_v, read_verdict(*verdict));
    s.verdict = verdict_v;
    return s;
}

std::expected<ConcurrencyReport, RecordReadError> concurrency_report_from_json(const Json& v) {
    VM_TRY(f, Fields::open(v, "ConcurrencyReport", kReportFields));
    VM_TRY(stages, f.get(0));
    // stages must be an array. Its elements are read in order, and the first failing stage stops
    // the whole report.
    if (!stages->is_array()) return invalid_type(*stages, "a sequence");
    ConcurrencyReport r;
    r.stages.reserve(stages->size());
    for (const Json& e : *stages) {
        VM_TRY(stage, stage_report_from_json(e));
        r.stages.push_back(std::move(stage));
    }
    return r;
}

}  // namespace velmora::metrics

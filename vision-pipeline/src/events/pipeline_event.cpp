/*
 * Converts pipeline events to and from one-line compact JSON objects whose "type" member names the
 * payload's alternative, and writes them to stderr behind a "PROF:" prefix. Encoding writes the
 * type, then dispatches on the payload to a write_members overload that appends the members
 * through ObjectWriter into one string. Decoding first tries QuickDecoder, a single pull-reader
 * pass that accepts only the exact shape the encoder writes. When it gives up, parse_full builds
 * an nlohmann tree, rejects duplicate keys and reads the members through Reader, whose first
 * failure becomes the error message. kTags, the type names and the payload's alternatives must
 * stay in one order.
 */
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "velmora/common/json_reader.hpp"

namespace velmora::vision_pipeline {
namespace {

// tag() indexes this by the payload's alternative index, so the names must follow the order of
// PipelineEvent::Payload's alternatives; the assertion below checks only that the counts match.
constexpr std::array<std::string_view, 8> kTags = {"config", "iteration", "system",     "setup",
                                                   "warning", "error",   "finalizing", "complete"};
static_assert(std::variant_size_v<PipelineEvent::Payload> == kTags.size());

// ---------------------------------------------------------------------------------------------
// Writing

template <typename Int>
void append_int(std::string& out, Int v) {
    // 24 bytes hold any 64-bit integer in decimal: at most 20 digits plus a sign.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

/// Compact object writer: members separated by ",", no whitespace anywhere.
class ObjectWriter {
public:
    // Opens the object at once. Unlike the debug Record, there is no destructor, so finish() must
    // be called, and a nested writer on the same string must finish before the outer one writes
    // its next member.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    void finish() { out_ += '}'; }

    // Writes the separator and the quoted name with its colon, and returns the buffer for the
    // caller to append the value. Names are appended unescaped, so they must be plain keys like
    // the literals used here.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void u64(std::string_view name, std::uint64_t v) { append_int(key(name), v); }
    void i32(std::string_view name, std::int32_t v) { append_int(key(name), v); }
    void opt_u64(std::string_view name, const std::optional<std::uint64_t>& v) {
        std::string& out = key(name);
        if (v) {
            append_int(out, *v);
        } else {
            out += "null";
        }
    }
    // Non-finite values come out as null, which both readers turn back into NaN, so an infinity
    // reads back as NaN.
    void f64(std::string_view name, double v) { detail::append_json_float(key(name), v); }
    void f32(std::string_view name, float v) { detail::append_json_float(key(name), v); }
    void boolean(std::string_view name, bool v) { key(name) += v ? "true" : "false"; }
    void str(std::string_view name, std::string_view v) { detail::append_json_string(key(name), v); }

private:
    std::string& out_;
    bool first_ = true;
};

// Stages whose kind carries a number are written as a map with the stage name as its only key and
// the number as its value; the rest are written as a bare string. read_stage and
// QuickDecoder::stage expect exactly these two forms.
void write_stage(std::string& out, PipelineStage stage) {
    if (PipelineStage::has_number(stage.kind)) {
        out += "{\"";
        out += stage_wire_name(stage.kind);
        out += "\":";
        append_int(out, stage.number);
        out += '}';
    } else {
        out += '"';
        out += stage_wire_name(stage.kind);
        out += '"';
    }
}

// each must append the element to the same out string; this helper writes only the brackets and
// commas.
template <typename T, typename Fn>
void write_array(std::string& out, const std::vector<T>& items, Fn&& each) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        each(items[i]);
    }
    out += ']';
}

void write_members(ObjectWriter& w, const PipelineTopology& t) {
    w.u64("capture_depth", t.capture_depth);
    w.u64("pipeline_slots", t.pipeline_slots);
    w.u64("preprocess_depth", t.preprocess_depth);
    w.u64("postprocess_depth", t.postprocess_depth);
    w.u64("mask_depth", t.mask_depth);
    w.opt_u64("expected_frames", t.expected_frames);
}

void write_members(ObjectWriter& w, const FrameMeasurement& f) {
    w.u64("frame_id", f.frame_id);
    std::string& out = w.key("stages");
    // Each stage is a nested object written into the same buffer; its writer finishes before the
    // next element's comma.
    write_array(out, f.stages, [&](const StageTiming& s) {
        ObjectWriter sw(out);
        write_stage(sw.key("stage"), s.stage);
        sw.u64("duration_us", s.duration_us);
        sw.u64("timestamp_ns", s.timestamp_ns);
        sw.opt_u64("input_bytes", s.input_bytes);
        sw.opt_u64("output_bytes", s.output_bytes);
        sw.finish();
    });
    w.u64("total_us", f.total_us);
    w.u64("stages_sum_us", f.stages_sum_us);
    w.f64("coverage_pct", f.coverage_pct);
    w.u64("unmeasured_us", f.unmeasured_us);
    w.u64("arrival_ns", f.arrival_ns);
    // Absent phase timings are written as null, which both readers accept as no timings.
    std::string& phases = w.key("inference_phases");
    if (f.inference_phases) {
        ObjectWriter pw(phases);
        std::string& names = pw.key("names");
        write_array(names, f.inference_phases->names,
                    [&](const std::string& n) { detail::append_json_string(names, n); });
        std::string& durs = pw.key("durations_us");
        write_array(durs, f.inference_phases->durations_us,
                    [&](std::uint64_t d) { append_int(durs, d); });
        pw.finish();
    } else {
        phases += "null";
    }
    w.boolean("is_tiled", f.is_tiled);
}

void write_members(ObjectWriter& w, const SystemSample& s) {
    w.u64("timestamp_ns", s.timestamp_ns);
    std::string& cpu = w.key("cpu_utilization");
    write_array(cpu, s.cpu_utilization, [&](float v) { detail::append_json_float(cpu, v); });
    w.f32("process_cpu_pct", s.process_cpu_pct);
    w.u64("memory_used_bytes", s.memory_used_bytes);
    w.u64("process_rss_bytes", s.process_rss_bytes);
    w.u64("memory_total_bytes", s.memory_total_bytes);
    std::string& temps = w.key("temperatures");
    write_array(temps, s.temperatures, [&](const ThermalReading& t) {
        ObjectWriter tw(temps);
        tw.str("zone", t.zone);
        tw.i32("temp_mc", t.temp_mc);
        tw.finish();
    });
    std::string& power = w.key("power");
    ObjectWriter pw(power);
    std::string& rails = pw.key("rails");
    write_array(rails, s.power.rails, [&](const PowerRail& r) {
        ObjectWriter rw(rails);
        rw.str("label", r.label);
        rw.f32("watts", r.watts);
        // The rail kind is written by name; both readers map the name back through
        // rail_kind_from_name.
        rw.str("kind", system::rail_kind_name(r.kind));
        rw.finish();
    });
    pw.finish();
}

void write_members(ObjectWriter& w, const PipelineEvent::Setup& m) { w.str("message", m.message); }
void write_members(ObjectWriter& w, const PipelineEvent::Warning& m) { w.str("message", m.message); }
void write_members(ObjectWriter& w, const PipelineEvent::Error& m) { w.str("message", m.message); }
// Finalizing has no members, so its line is just {"type":"finalizing"}.
void write_members(ObjectWriter&, const PipelineEvent::Finalizing&) {}

void write_members(ObjectWriter& w, const RunCompletion& r) {
    w.u64("iterations", r.iterations);
    w.f64("mean_ms", r.mean_ms);
    w.f64("p95_ms", r.p95_ms);
    w.f64("p99_ms", r.p99_ms);
    w.f64("min_ms", r.min_ms);
    w.f64("max_ms", r.max_ms);
    w.f64("total_time_ms", r.total_time_ms);
    std::string& fps = w.key("fps");
    ObjectWriter fw(fps);
    fw.f64("mean", r.fps.mean);
    fw.f64("min", r.fps.min);
    fw.f64("max", r.fps.max);
    fw.f64("p95", r.fps.p95);
    fw.f64("p99", r.fps.p99);
    fw.finish();
    w.u64("skipped_frames", r.skipped_frames);
    w.u64("total_frames", r.total_frames);
    // Paths are bytes; a non-UTF-8 name is written lossily rather than losing the result event.
    w.str("trace_path", r.trace_path.native());
}

// ---------------------------------------------------------------------------------------------
// Reading

using Json = nlohmann::json;

// Names a JSON value for error messages. Numbers and strings include their JSON text, e.g.
// "integer `-3`" or string "abc" with its quotes; containers give only their kind.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

/// Reads members of one record, keeping the first failure.
class Reader {
public:
    // Every lookup by member name yields a default (0, empty, null, false) once a failure is
    // recorded, so a record can be read straight through and checked once at the end.
    bool failed() const { return error_.has_value(); }
    // Only valid after a failure: it moves the stored message out.
    EventParseError take_error() { return EventParseError{std::move(*error_)}; }

    void fail(std::string message) {
        // Only the first message is kept, so later failures caused by the first one's defaults
        // never replace it.
        if (!error_) error_ = std::move(message);
    }
    void invalid_type(const Json& v, std::string_view expected) {
        fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
    }

    /// The object `v`, or null after recording a type error naming `record`.
    const Json* object(const Json& v, std::string_view record) {
        if (failed()) return nullptr;
        if (!v.is_object()) {
            invalid_type(v, record);
            return nullptr;
        }
        return &v;
    }

    const Json* member(const Json& obj, const char* name) {
        if (failed()) return nullptr;
        auto it = obj.find(name);
        if (it == obj.end()) {
            fail(std::string("missing field `") + name + "`");
            return nullptr;
        }
        return &*it;
    }
    /// Null when absent or null (without failing).
    const Json* optional_member(const Json& obj, const char* name) {
        if (failed()) return nullptr;
        auto it = obj.find(name);
        if (it == obj.end() || it->is_null()) return nullptr;
        return &*it;
    }

    std::uint64_t u64_value(const Json& v) {
        // nlohmann stores non-negative integer literals as unsigned and negative ones as signed.
        // So -1 gives "invalid value: integer `-1`, expected u64", while 1.0 or "1" give an
        // invalid type error.
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer()) {
            fail("invalid value: " + describe(v) + ", expected u64");
        } else {
            invalid_type(v, "u64");
        }
        return 0;
    }
    std::uint64_t u64(const Json& obj, const char* name) {
        const Json* v = member(obj, name);
        return v ? u64_value(*v) : 0;
    }
    std::optional<std::uint64_t> opt_u64(const Json& obj, const char* name) {
        const Json* v = optional_member(obj, name);
        if (!v) return std::nullopt;
        // The member may be absent or null; when present it must be a u64 like any other.
        return u64_value(*v);
    }
    std::int32_t i32(const Json& obj, const char* name) {
        const Json* v = member(obj, name);
        if (!v) return 0;
        if (v->is_number_integer()) {  // true for unsigned as well
            if (v->is_number_unsigned()) {
                auto u = v->get<std::uint64_t>();
                // 3000000000 is unsigned but above the i32 maximum, so it fails below with
                // "invalid value"; -5 is signed and within range.
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                    return static_cast<std::int32_t>(u);
                }
            } else {
                auto s = v->get<std::int64_t>();
                if (s >= std::numeric_limits<std::int32_t>::min() && s <= std::numeric_limits<std::int32_t>::max()) {
                    return static_cast<std::int32_t>(s);
                }
            }
            fail("invalid value: " + describe(*v) + ", expected i32");
            return 0;
        }
        invalid_type(*v, "i32");
        return 0;
    }
    /// Any number, or null for a value the writer could not write as a number.
    double f64_value(const Json& v, std::string_view expected) {
        if (v.is_number()) return v.get<double>();
        // Null is read as NaN because the writer writes every non-finite number as null. A whole
        // number such as 5 is accepted too and read as 5.0.
        if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
        invalid_type(v, expected);
        return 0.0;
    }
    double f64(const Json& obj, const char* name) {
        const Json* v = member(obj, name);
        return v ? f64_value(*v, "f64") : 0.0;
    }
    float f32(const Json& obj, const char* name) {
        const Json* v = member(obj, name);
        return v ? static_cast<float>(f64_value(*v, "f32")) : 0.0F;
    }
    bool boolean_or_false(const Json& obj, const char* name) {
        if (failed()) return false;
        auto it = obj.find(name);
        // An absent member reads as false without failing; any present non-boolean, null included,
        // fails.
        if (it == obj.end()) return false;
        if (!it->is_boolean()) {
            invalid_type(*it, "a boolean");
            return false;
        }
        return it->get<bool>();
    }
    std::string string_value(const Json& v) {
        if (v.is_string()) return v.get<std::string>();
        invalid_type(v, "a string");
        return {};
    }
    std::string str(const Json& obj, const char* name) {
        const Json* v = member(obj, name);
        return v ? string_value(*v) : std::string();
    }
    const Json* array(const Json& obj, const char* name) {
        const Json* v = member(obj, name);
        if (!v) return nullptr;
        if (!v->is_array()) {
            invalid_type(*v, "a sequence");
            return nullptr;
        }
        return v;
    }

private:
    std::optional<std::string> error_;
};

/// The name and payload of a stage or rail value: a string, or a map with exactly one member.
const Json* enum_name_and_payload(Reader& r, const Json& v, std::string& name) {
    // A plain string is a name with no payload, and null is returned. A map such as {"x":3} gives
    // its one key as the name and a pointer to its value. An empty or larger map fails with its
    // length.
    if (v.is_string()) {
        name = v.get<std::string>();
        return nullptr;
    }
    if (v.is_object()) {
        if (v.size() != 1) {
            r.fail("invalid length " + std::to_string(v.size()) + ", expected map with a single key");
            return nullptr;
        }
        name = v.begin().key();
        return &v.begin().value();
    }
    r.invalid_type(v, "string or map");
    return nullptr;
}

bool unit_payload_ok(const Json* payload) {
    // A variant without a number may be written as a bare name, or as a one-member map holding
    // null or {}.
    return payload == nullptr || payload->is_null() || (payload->is_object() && payload->empty());
}

/// Stage names as read: the wire names and the older names that read as the same kind.
constexpr std::array<std::pair<std::string_view, StageKind>, 17> kStageNames = {{
    {"capture", StageKind::Capture},
    {"decode", StageKind::Capture},
    {"image_decode", StageKind::Capture},
    {"preprocess", StageKind::Preprocess},
    {"normalize", StageKind::Normalize},
    {"tensor_convert", StageKind::TensorConvert},
    {"inference", StageKind::Inference},
    {"tensor_decode", StageKind::TensorDecode},
    {"model_decode", StageKind::Nms},
    {"nms_decode", StageKind::Nms},
    {"mask_decode", StageKind::MaskDecode},
    {"mask_encode", StageKind::MaskEncode},
    {"overlay", StageKind::Overlay},
    {"display", StageKind::Display},
    {"gst_element", StageKind::GstElement},
    {"custom", StageKind::Custom},
    {"end_to_end", StageKind::EndToEnd},
}};

PipelineStage read_stage(Reader& r, const Json& v) {
    std::string name;
    bool is_map = v.is_object();
    const Json* payload = enum_name_and_payload(r, v, name);
    if (r.failed()) return {};
    for (const auto& [wire, kind] : kStageNames) {
        if (wire != name) continue;
        // A numbered kind must come as a map whose value is a non-negative integer up to the u32
        // maximum. A bare name gets the unit-variant error, while -1 or 2.5 get "invalid value".
        if (PipelineStage::has_number(kind)) {
            if (!is_map) {
                r.fail("invalid type: unit variant, expected newtype variant");
                return {};
            }
            if (!payload->is_number_integer() ||
                (!payload->is_number_unsigned()) ||
                payload->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
                r.fail("invalid value: " + describe(*payload) + ", expected u32");
                return {};
            }
            return PipelineStage(kind, static_cast<std::uint32_t>(payload->get<std::uint64_t>()));
        }
        if (!unit_payload_ok(payload)) {
            r.invalid_type(*payload, "unit variant");
            return {};
        }
        return PipelineStage(kind);
    }
    // No name matched: the message lists all 17 accepted names, old aliases included, in table
    // order.
    std::string expected;
    for (const auto& [wire, kind] : kStageNames) {
        if (!expected.empty()) expected += ", ";
        expected += "`" + std::string(wire) + "`";
    }
    r.fail("unknown variant `" + name + "`, expected one of " + expected);
    return {};
}

system::RailKind read_rail_kind(Reader& r, const Json& v) {
    std::string name;
    const Json* payload = enum_name_and_payload(r, v, name);
    if (r.failed()) return system::RailKind::Other;
    // Rail kinds carry no number, so only the unit forms pass. The name itself is left to
    // rail_kind_from_name, and no unknown-name error is raised here.
    if (!unit_payload_ok(payload)) {
        r.invalid_type(*payload, "unit variant");
        return system::RailKind::Other;
    }
    return rail_kind_from_name(name);
}

PipelineTopology read_topology(Reader& r, const Json& o) {
    PipelineTopology t;
    t.capture_depth = r.u64(o, "capture_depth");
    t.pipeline_slots = r.u64(o, "pipeline_slots");
    t.preprocess_depth = r.u64(o, "preprocess_depth");
    t.postprocess_depth = r.u64(o, "postprocess_depth");
    t.mask_depth = r.u64(o, "mask_depth");
    // expected_frames may be absent or null; the five depths are required.
    t.expected_frames = r.opt_u64(o, "expected_frames");
    return t;
}

FrameMeasurement read_frame(Reader& r, const Json& o) {
    FrameMeasurement f;
    f.frame_id = r.u64(o, "frame_id");
    // stages must be present and an array; an empty array gives a frame with no stages.
    if (const Json* stages = r.array(o, "stages")) {
        for (const Json& sv : *stages) {
            const Json* so = r.object(sv, "struct StageTiming");
            // A non-object element records the error and ends the loop; so does any earlier
            // failure, since object() yields null once one is recorded.
            if (!so) break;
            StageTiming s;
            // A missing stage member is recorded by member() and the stage stays default; that
            // failure then rejects the whole event.
            if (const Json* st = r.member(*so, "stage")) s.stage = read_stage(r, *st);
            s.duration_us = r.u64(*so, "duration_us");
            s.timestamp_ns = r.u64(*so, "timestamp_ns");
            s.input_bytes = r.opt_u64(*so, "input_bytes");
            s.output_bytes = r.opt_u64(*so, "output_bytes");
            f.stages.push_back(std::move(s));
        }
    }
    f.total_us = r.u64(o, "total_us");
    f.stages_sum_us = r.u64(o, "stages_sum_us");
    f.coverage_pct = r.f64(o, "coverage_pct");
    f.unmeasured_us = r.u64(o, "unmeasured_us");
    f.arrival_ns = r.u64(o, "arrival_ns");
    // Absent or null phase timings leave the optional empty; a present value must be an object
    // with both arrays.
    if (const Json* pv = r.optional_member(o, "inference_phases")) {
        if (const Json* po = r.object(*pv, "struct InferencePhaseTimings")) {
            InferencePhaseTimings p;
            if (const Json* names = r.array(*po, "names")) {
                for (const Json& n : *names) p.names.push_back(r.string_value(n));
            }
            if (const Json* durs = r.array(*po, "durations_us")) {
                for (const Json& d : *durs) p.durations_us.push_back(r.u64_value(d));
            }
            f.inference_phases = std::move(p);
        }
    }
    // An absent is_tiled reads as false; a null one fails.
    f.is_tiled = r.boolean_or_false(o, "is_tiled");
    return f;
}

SystemSample read_system(Reader& r, const Json& o) {
    SystemSample s;
    s.timestamp_ns = r.u64(o, "timestamp_ns");
    if (const Json* cpu = r.array(o, "cpu_utilization")) {
        for (const Json& v : *cpu) s.cpu_utilization.push_back(static_cast<float>(r.f64_value(v, "f32")));
    }
    s.process_cpu_pct = r.f32(o, "process_cpu_pct");
    s.memory_used_bytes = r.u64(o, "memory_used_bytes");
    s.process_rss_bytes = r.u64(o, "process_rss_bytes");
    s.memory_total_bytes = r.u64(o, "memory_total_bytes");
    if (const Json* temps = r.array(o, "temperatures")) {
        for (const Json& tv : *temps) {
            const Json* to = r.object(tv, "struct ThermalReading");
            if (!to) break;
            ThermalReading t;
            t.zone = r.str(*to, "zone");
            t.temp_mc = r.i32(*to, "temp_mc");
            s.temperatures.push_back(std::move(t));
        }
    }
    // power is required and must be an object with a rails array; each rail needs label, watts and
    // kind.
    if (const Json* pv = r.member(o, "power")) {
        if (const Json* po = r.object(*pv, "struct PowerReading")) {
            if (const Json* rails = r.array(*po, "rails")) {
                for (const Json& rv : *rails) {
                    const Json* ro = r.object(rv, "struct PowerRail");
                    if (!ro) break;
                    PowerRail rail;
                    rail.label = r.str(*ro, "label");
                    rail.watts = r.f32(*ro, "watts");
                    if (const Json* k = r.member(*ro, "kind")) rail.kind = read_rail_kind(r, *k);
                    s.power.rails.push_back(std::move(rail));
                }
            }
        }
    }
    return s;
}

// Every member is required, fps included.
RunCompletion read_completion(Reader& r, const Json& o) {
    RunCompletion c;
    c.iterations = r.u64(o, "iterations");
    c.mean_ms = r.f64(o, "mean_ms");
    c.p95_ms = r.f64(o, "p95_ms");
    c.p99_ms = r.f64(o, "p99_ms");
    c.min_ms = r.f64(o, "min_ms");
    c.max_ms = r.f64(o, "max_ms");
    c.total_time_ms = r.f64(o, "total_time_ms");
    if (const Json* fv = r.member(o, "fps")) {
        if (const Json* fo = r.object(*fv, "struct FpsStats")) {
            c.fps.mean = r.f64(*fo, "mean");
            c.fps.min = r.f64(*fo, "min");
            c.fps.max = r.f64(*fo, "max");
            c.fps.p95 = r.f64(*fo, "p95");
            c.fps.p99 = r.f64(*fo, "p99");
        }
    }
    c.skipped_frames = r.u64(o, "skipped_frames");
    c.total_frames = r.u64(o, "total_frames");
    c.trace_path = r.str(o, "trace_path");
    return c;
}

// ---------------------------------------------------------------------------------------------
// Reading, the quick way: one pass of the pull reader over the shape the writer produces (known
// members only, each once, plain numbers). Anything else makes it give up, and the full reader
// above decides, with its messages; so the quick way only ever accepts what the full reader accepts,
// with the same values.

/// The index of `key` in `names`, looking at `hint` first (members usually come in written order);
/// `names.size()` when it is not there.
template <std::size_t N>
std::size_t member_index(const std::array<std::string_view, N>& names, std::string_view key,
                         std::size_t hint) {
    // Members are written in table order, so the hint (one past the last index matched) makes each
    // key match on the first comparison; other orders fall back to a scan.
    if (hint < N && names[hint] == key) return hint;
    for (std::size_t k = 0; k < N; ++k) {
        if (names[k] == key) return k;
    }
    return N;
}

/// Every member below `count` is required.
constexpr std::uint32_t first_members(std::size_t count) { return (std::uint32_t{1} << count) - 1; }

class QuickDecoder {
public:
    // Every method returns false as soon as the text departs from the writer's shape. The caller
    // then drops the half-filled event, and the full reader starts again from the text.
    explicit QuickDecoder(std::string_view text) : in_(text) {}

    std::optional<PipelineEvent> event() {
        if (in_.peek() != '{' || !in_.enter()) return std::nullopt;
        bool first = true;
        std::string_view key;
        // The quick path needs "type" as the very first key, as the encoder writes it; the full
        // reader accepts it anywhere.
        if (in_.next_key(first, key, scratch_) != 1 || key != "type" || !in_.colon()) return std::nullopt;
        std::string_view tag;
        if (in_.peek() != '"' || !in_.parse_string_view(tag, scratch_)) return std::nullopt;
        std::optional<PipelineEvent> event = payload(tag);
        // The event is kept only if the reader's finish() also succeeds after the object's closing
        // brace.
        if (!event || !in_.finish()) return std::nullopt;
        return event;
    }

private:
    // The payload is emplaced first, so each record reader fills the event in place.
    std::optional<PipelineEvent> payload(std::string_view tag) {
        PipelineEvent event;
        bool ok = false;
        // An unknown tag leaves ok false, so the full reader produces the unknown-variant message.
        if (tag == "config") {
            ok = topology(event.payload.emplace<PipelineTopology>());
        } else if (tag == "iteration") {
            ok = frame(event.payload.emplace<FrameMeasurement>());
        } else if (tag == "system") {
            ok = system_sample(event.payload.emplace<SystemSample>());
        } else if (tag == "setup") {
            ok = message(event.payload.emplace<PipelineEvent::Setup>().message);
        } else if (tag == "warning") {
            ok = message(event.payload.emplace<PipelineEvent::Warning>().message);
        } else if (tag == "error") {
            ok = message(event.payload.emplace<PipelineEvent::Error>().message);
        } else if (tag == "finalizing") {
            event.payload.emplace<PipelineEvent::Finalizing>();
            // With no member names, any member after the type makes member_index return 0, which
            // equals the table size, so only {"type":"finalizing"} passes.
            ok = rest<0>({}, 0, [](std::size_t) { return false; });
        } else if (tag == "complete") {
            ok = completion(event.payload.emplace<RunCompletion>());
        }
        if (!ok) return std::nullopt;
        return event;
    }

    // --- Objects and arrays ---

    /// The members of the object being read (entered), through its closing brace; `first` when none
    /// has been read yet.
    template <std::size_t N, typename Fn>
    bool members(bool first, const std::array<std::string_view, N>& names, std::uint32_t required,
                 Fn&& member) {
        static_assert(N < 32);
        // seen has one bit per table index. A key outside the table, or one already seen, ends the
        // quick path, and at the close every bit of required must be set. For topology, required
        // is first_members(5), 0b11111, so the five depths must appear and expected_frames may be
        // left out. N below 32 keeps every shift inside the 32-bit mask.
        std::uint32_t seen = 0;
        std::size_t hint = 0;
        for (;;) {
            std::string_view key;
            const int more = in_.next_key(first, key, scratch_);
            if (more < 0) return false;
            if (more == 0) break;
            const std::size_t k = member_index(names, key, hint);
            if (k == N || (seen & (std::uint32_t{1} << k)) != 0) return false;
            seen |= std::uint32_t{1} << k;
            hint = k + 1;
            if (!in_.colon() || !member(k)) return false;
        }
        return (seen & required) == required && in_.close('}');
    }
    /// The members of the event after its tag.
    template <std::size_t N, typename Fn>
    bool rest(const std::array<std::string_view, N>& names, std::uint32_t required, Fn&& member) {
        // first is false because the "type" member has already been read in this object.
        return members(false, names, required, member);
    }
    template <std::size_t N, typename Fn>
    bool object(const std::array<std::string_view, N>& names, std::uint32_t required, Fn&& member) {
        // A nested object: the value must start with a brace, and its first key has no comma
        // before it.
        return in_.peek() == '{' && in_.enter() && members(true, names, required, member);
    }

    template <typename Fn>
    bool array(Fn&& element) {
        if (in_.peek() != '[' || !in_.enter()) return false;
        bool first = true;
        for (;;) {
            const int more = in_.next_element(first);
            if (more < 0) return false;
            if (more == 0) break;
            if (!element()) return false;
        }
        return in_.close(']');
    }

    // --- Scalars ---

    bool null() { return in_.peek() == 'n' && in_.parse_ident("null"); }

    bool number(json::Number& out) {
        const char c = in_.peek();
        return (c == '-' || (c >= '0' && c <= '9')) && in_.parse_number(out);
    }
    // Only literals the reader classes as unsigned pass; a negative number is left to the full
    // reader, which reports it.
    bool u64(std::uint64_t& out) {
        json::Number n;
        if (!number(n) || n.kind != json::Number::Kind::Unsigned) return false;
        out = n.u;
        return true;
    }
    bool opt_u64(std::optional<std::uint64_t>& out) {
        // null leaves the optional as it was, which is empty in a freshly made record.
        if (in_.peek() == 'n') return null();
        std::uint64_t v = 0;
        if (!u64(v)) return false;
        out = v;
        return true;
    }
    // An unsigned number up to the i32 maximum, or a signed one down to the i32 minimum, is taken.
    // Anything else, such as 3000000000, goes to the full reader, which names the failure.
    bool i32(std::int32_t& out) {
        json::Number n;
        if (!number(n)) return false;
        if (n.kind == json::Number::Kind::Unsigned && n.u <= std::numeric_limits<std::int32_t>::max()) {
            out = static_cast<std::int32_t>(n.u);
            return true;
        }
        if (n.kind == json::Number::Kind::Signed && n.i >= std::numeric_limits<std::int32_t>::min()) {
            out = static_cast<std::int32_t>(n.i);
            return true;
        }
        return false;
    }
    /// A number or null (NaN). A negative zero is left to the full reader, which reads "-0" as the
    /// integer 0.
    bool f64(double& out) {
        if (in_.peek() == 'n') {
            out = std::numeric_limits<double>::quiet_NaN();
            return null();
        }
        json::Number n;
        if (!number(n)) return false;
        out = n.as_double();
        return !(out == 0.0 && std::signbit(out));
    }
    bool f32(float& out) {
        double v = 0;
        if (!f64(v)) return false;
        out = static_cast<float>(v);
        return true;
    }
    bool boolean(bool& out) {
        const char c = in_.peek();
        if (c == 't' && in_.parse_ident("true")) return out = true, true;
        if (c == 'f' && in_.parse_ident("false")) return out = false, true;
        return false;
    }
    bool string(std::string& out) { return in_.peek() == '"' && in_.parse_string(out); }

    // --- Records ---

    bool message(std::string& out) {
        static constexpr std::array<std::string_view, 1> kNames = {"message"};
        // The three message events share this: exactly one member, message, which must be a
        // string.
        return rest(kNames, first_members(1), [&](std::size_t) { return string(out); });
    }

    bool topology(PipelineTopology& t) {
        static constexpr std::array<std::string_view, 6> kNames = {
            "capture_depth", "pipeline_slots", "preprocess_depth", "postprocess_depth", "mask_depth",
            "expected_frames"};
        return rest(kNames, first_members(5), [&](std::size_t k) {
            switch (k) {
                case 0: return u64(t.capture_depth);
                case 1: return u64(t.pipeline_slots);
                case 2: return u64(t.preprocess_depth);
                case 3: return u64(t.postprocess_depth);
                case 4: return u64(t.mask_depth);
                default: return opt_u64(t.expected_frames);
            }
        });
    }

    /// A stage as the writer writes it: a name, or a map of a numbered stage to its number.
    bool stage(PipelineStage& out) {
        const char c = in_.peek();
        std::string_view name;
        if (c == '"') {
            // A bare name must be one the table knows and must be a kind without a number.
            // Matching uses the same table, so the older aliases are accepted here as well.
            if (!in_.parse_string_view(name, scratch_)) return false;
            for (const auto& [wire, kind] : kStageNames) {
                if (wire == name) {
                    out = PipelineStage(kind);
                    return !PipelineStage::has_number(kind);
                }
            }
            return false;
        }
        bool first = true;
        // The map form needs exactly one key naming a numbered kind, and an unsigned number up to
        // the u32 maximum, mirroring read_stage. After the number, the map must end without a
        // second key.
        if (c != '{' || !in_.enter() || in_.next_key(first, name, scratch_) != 1) return false;
        std::optional<StageKind> kind;
        for (const auto& [wire, k] : kStageNames) {
            if (wire == name) kind = k;
        }
        std::uint64_t number = 0;
        if (!kind || !PipelineStage::has_number(*kind) || !in_.colon() || !u64(number) ||
            number > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        out = PipelineStage(*kind, static_cast<std::uint32_t>(number));
        return in_.next_key(first, name, scratch_) == 0 && in_.close('}');
    }

    bool stage_timing(StageTiming& s) {
        static constexpr std::array<std::string_view, 5> kNames = {"stage", "duration_us", "timestamp_ns",
                                                                   "input_bytes", "output_bytes"};
        // stage, duration_us and timestamp_ns are required; the byte counts may be missing or
        // null.
        return object(kNames, first_members(3), [&](std::size_t k) {
            switch (k) {
                case 0: return stage(s.stage);
                case 1: return u64(s.duration_us);
                case 2: return u64(s.timestamp_ns);
                case 3: return opt_u64(s.input_bytes);
                default: return opt_u64(s.output_bytes);
            }
        });
    }

    /// The stages are gathered in a reused buffer first, so that each frame allocates its own once,
    /// at its size.
    bool stages(std::vector<StageTiming>& out) {
        static thread_local std::vector<StageTiming> gathered;
        gathered.clear();
        if (!array([&] { return stage_timing(gathered.emplace_back()); })) return false;
        // Only the elements parsed for this frame are copied out. gathered is cleared at the start
        // of every call, and nothing inside a stage timing calls stages() again.
        out.assign(gathered.begin(), gathered.end());
        return true;
    }

    bool phases(std::optional<InferencePhaseTimings>& out) {
        if (in_.peek() == 'n') return null();
        static constexpr std::array<std::string_view, 2> kNames = {"names", "durations_us"};
        // The optional is filled before the object is read; on failure the whole event is dropped,
        // so half-read timings are never seen.
        InferencePhaseTimings& p = out.emplace();
        return object(kNames, first_members(2), [&](std::size_t k) {
            if (k == 0) return array([&] { return string(p.names.emplace_back()); });
            return array([&] { return u64(p.durations_us.emplace_back()); });
        });
    }

    bool frame(FrameMeasurement& f) {
        static constexpr std::array<std::string_view, 9> kNames = {
            "frame_id",   "stages",           "total_us", "stages_sum_us", "coverage_pct", "unmeasured_us",
            "arrival_ns", "inference_phases", "is_tiled"};
        // The first seven members are required; inference_phases and is_tiled may be left out, as
        // the full reader also allows.
        return rest(kNames, first_members(7), [&](std::size_t k) {
            switch (k) {
                case 0: return u64(f.frame_id);
                case 1: return stages(f.stages);
                case 2: return u64(f.total_us);
                case 3: return u64(f.stages_sum_us);
                case 4: return f64(f.coverage_pct);
                case 5: return u64(f.unmeasured_us);
                case 6: return u64(f.arrival_ns);
                case 7: return phases(f.inference_phases);
                default: return boolean(f.is_tiled);
            }
        });
    }

    bool thermal(ThermalReading& t) {
        static constexpr std::array<std::string_view, 2> kNames = {"zone", "temp_mc"};
        // Both zone and temp_mc are required; the temperature goes through i32, so it must fit the
        // 32-bit range.
        return object(kNames, first_members(2),
                      [&](std::size_t k) { return k == 0 ? string(t.zone) : i32(t.temp_mc); });
    }

    bool rail(PowerRail& r) {
        static constexpr std::array<std::string_view, 3> kNames = {"label", "watts", "kind"};
        return object(kNames, first_members(3), [&](std::size_t k) {
            if (k == 0) return string(r.label);
            if (k == 1) return f32(r.watts);
            std::string_view name;
            if (in_.peek() != '"' || !in_.parse_string_view(name, scratch_)) return false;
            // The kind must be a bare string here; the map forms that the full reader also accepts
            // send the text back to it.
            r.kind = rail_kind_from_name(name);
            return true;
        });
    }

    bool power(PowerReading& p) {
        static constexpr std::array<std::string_view, 1> kNames = {"rails"};
        // power holds only rails, an array of rail objects that each require label, watts and
        // kind.
        return object(kNames, first_members(1),
                      [&](std::size_t) { return array([&] { return rail(p.rails.emplace_back()); }); });
    }

    bool system_sample(SystemSample& s) {
        static constexpr std::array<std::string_view, 8> kNames = {
            "timestamp_ns",      "cpu_utilization",    "process_cpu_pct", "memory_used_bytes",
            "process_rss_bytes", "memory_total_bytes", "temperatures",    "power"};
        return rest(kNames, first_members(8), [&](std::size_t k) {
            switch (k) {
                case 0: return u64(s.timestamp_ns);
                // Each element is read through f32, so null gives NaN.
                case 1: return array([&] { return f32(s.cpu_utilization.emplace_back()); });
                case 2: return f32(s.process_cpu_pct);
                case 3: return u64(s.memory_used_bytes);
                case 4: return u64(s.process_rss_bytes);
                case 5: return u64(s.memory_total_bytes);
                case 6: return array([&] { return thermal(s.temperatures.emplace_back()); });
                default: return power(s.power);
            }
        });
    }

    bool fps(FpsStats& f) {
        static constexpr std::array<std::string_view, 5> kNames = {"mean", "min", "max", "p95", "p99"};
        return object(kNames, first_members(5), [&](std::size_t k) {
            // The pointers follow kNames' order, so index k from members() picks the matching
            // field.
            double* fields[] = {&f.mean, &f.min, &f.max, &f.p95, &f.p99};
            return f64(*fields[k]);
        });
    }

    bool completion(RunCompletion& c) {
        static constexpr std::array<std::string_view, 11> kNames = {
            "iterations",    "mean_ms", "p95_ms",         "p99_ms",       "min_ms",    "max_ms",
            "total_time_ms", "fps",     "skipped_frames", "total_frames", "trace_path"};
        // All eleven members are required, including trace_path, matching what write_members
        // always writes.
        return rest(kNames, first_members(11), [&](std::size_t k) {
            switch (k) {
                case 0: return u64(c.iterations);
                case 1: return f64(c.mean_ms);
                case 2: return f64(c.p95_ms);
                case 3: return f64(c.p99_ms);
                case 4: return f64(c.min_ms);
                case 5: return f64(c.max_ms);
                case 6: return f64(c.total_time_ms);
                case 7: return fps(c.fps);
                case 8: return u64(c.skipped_frames);
                case 9: return u64(c.total_frames);
                default: {
                    std::string path;
                    if (!string(path)) return false;
                    c.trace_path = std::move(path);
                    return true;
                }
            }
        });
    }

    // in_ is the pull reader over the whole text; scratch_ is handed to its key and string-view
    // reads.
    json::Reader in_;
    std::string scratch_;
};

}  // namespace

std::string_view PipelineEvent::tag() const noexcept { return kTags[payload.index()]; }

std::string encode_pipeline_event(const PipelineEvent& event) {
    std::string out;
    // Reserved so that short events, such as a warning with a brief message, need no reallocation;
    // longer ones still grow the string.
    out.reserve(128);
    ObjectWriter w(out);
    // type is always the first member, which QuickDecoder requires.
    w.str("type", event.tag());
    std::visit([&](const auto& p) { write_members(w, p); }, event.payload);
    w.finish();
    return out;
}

std::optional<std::string> prof_line(const PipelineEvent& event) {
    // Setup events are never written as profile lines; write_prof_event then succeeds without
    // writing.
    if (std::holds_alternative<PipelineEvent::Setup>(event.payload)) return std::nullopt;
    std::string line = "PROF:";
    line += encode_pipeline_event(event);
    line += '\n';
    return line;
}

std::expected<void, std::error_code> write_prof_event(const PipelineEvent& event) {
    auto line = prof_line(event);
    // prof_line gives nothing only for Setup, which counts as written.
    if (!line) return {};
    // One fwrite while the stream is locked: no other stderr write can split the line.
    std::FILE* err = stderr;
    ::flockfile(err);
    ::clearerr_unlocked(err);
    // clearerr_unlocked above and the errno reset here make the checks below see only this write's
    // failures.
    errno = 0;
    const std::size_t written = std::fwrite(line->data(), 1, line->size(), err);
    const bool failed = written != line->size() || std::fflush(err) != 0 || std::ferror(err) != 0;
    // If the failure set no errno, EIO is reported, so a failure never yields error code 0.
    const int error = errno != 0 ? errno : EIO;
    ::funlockfile(err);
    if (failed) return std::unexpected(std::error_code(error, std::generic_category()));
    return {};
}

void emit_prof_event(const PipelineEvent& event) {
    // A failed write (the reader has gone) is the caller's to notice through `write_prof_event`.
    (void)write_prof_event(event);
}

// Only the prefix is removed: "PROF:{...}\n" yields "{...}\n" with its newline, and a line not
// starting with PROF: yields nothing.
std::optional<std::string_view> prof_line_payload(std::string_view line) noexcept {
    constexpr std::string_view kPrefix = "PROF:";
    if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    return line.substr(kPrefix.size());
}

namespace {

/// The full reader: every text, with the reader's messages for the refused ones.
std::expected<PipelineEvent, EventParseError> parse_full(std::string_view text) {
    // nlohmann keeps the last of two equal keys; the callback sees every key, so duplicates are
    // caught per object here.
    std::vector<std::set<std::string>> open_objects;
    // Holds the first key found repeated within one object; later duplicates are not recorded.
    std::optional<std::string> duplicate;
    // Each object start pushes a fresh key set and each end pops it, so the set at the back
    // belongs to the innermost open object. Returning true keeps every parsed value.
    auto callback = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                // For a key event, parsed holds the key, and insert reports false when that object
                // already had it: {"a":1,"a":2} is caught, while {"a":{"a":1}} passes because the
                // inner a goes into the inner set.
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                    !duplicate) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default: break;
        }
        return true;
    };
    // With exceptions off, invalid text yields a discarded value instead of throwing.
    Json doc = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        // The tree reader only says that the text is not JSON; the syntax check says where and why.
        const auto syntax = json::syntax_error(text);
        // When the syntax check returns nothing, the fixed message is used.
        return std::unexpected(EventParseError{syntax ? syntax->display() : "invalid JSON text"});
    }
    // Duplicates are reported only for otherwise well-formed JSON, before any member is read.
    if (duplicate) return std::unexpected(EventParseError{"duplicate field `" + *duplicate + "`"});

    Reader r;
    // The top level must be an object: "[1]" fails with "invalid type: sequence, expected
    // internally tagged enum PipelineEvent".
    if (!r.object(doc, "internally tagged enum PipelineEvent")) return std::unexpected(r.take_error());
    const Json* type = r.member(doc, "type");
    if (!type) return std::unexpected(r.take_error());
    // A non-string type fails here, e.g. 3 gives "invalid type: integer `3`, expected a string".
    std::string tag = r.string_value(*type);
    if (r.failed()) return std::unexpected(r.take_error());

    PipelineEvent event;
    if (tag == "config") {
        event.payload = read_topology(r, doc);
    } else if (tag == "iteration") {
        event.payload = read_frame(r, doc);
    } else if (tag == "system") {
        event.payload = read_system(r, doc);
    } else if (tag == "setup") {
        // A missing or non-string message is recorded by the reader and reported after the branch.
        event.payload = PipelineEvent::Setup{r.str(doc, "message")};
    } else if (tag == "warning") {
        event.payload = PipelineEvent::Warning{r.str(doc, "message")};
    } else if (tag == "error") {
        event.payload = PipelineEvent::Error{r.str(doc, "message")};
    } else if (tag == "finalizing") {
        // Members besides type are ignored here, as the full reader ignores unknown members in
        // every record.
        event.payload = PipelineEvent::Finalizing{};
    } else if (tag == "complete") {
        event.payload = read_completion(r, doc);
    } else {
        std::string expected;
        for (std::string_view t : kTags) {
            if (!expected.empty()) expected += ", ";
            expected += "`" + std::string(t) + "`";
        }
        return std::unexpected(EventParseError{"unknown variant `" + tag + "`, expected one of " + expected});
    }
    // Each read function runs to the end even after a failure, yielding defaults, so this single
    // check reports the first recorded message.
    if (r.failed()) return std::unexpected(r.take_error());
    return event;
}

}  // namespace

// The quick pass gives no message of its own: any text it declines, valid or not, is parsed again
// from the start by parse_full, which also supplies the error.
std::expected<PipelineEvent, EventParseError> parse_pipeline_event(std::string_view text) {
    if (auto event = QuickDecoder(text).event()) return std::move(*event);
    return parse_full(text);
}

}  // namespace velmora::vision_pipeline

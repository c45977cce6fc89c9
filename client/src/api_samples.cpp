/*
 * Reads sample pages and their annotations from JSON text, then turns the loosely shaped sensor
 * data into files and a location. Raw records are read with field tables. Annotations accept a
 * list or an object of lists merged by kind, and any other value becomes one untagged failure.
 * Polygon rings are read leniently: elements that are not usable coordinates are passed over
 * rather than failing. Sensors stay a generic JSON value while reading; parse_sample_sensors
 * interprets them afterwards into each Sample's files and location, and sample_from_raw also maps
 * label names to indices.
 */
#include "velmora/client/api_samples.hpp"

#include <cmath>

#include "api_json_write.hpp"
#include "api_read_detail.hpp"

namespace velmora::client {
namespace detail {
namespace {

using P = Presence;

// The message of the single failure that read_annotations reports when the value fits neither
// annotation form.
constexpr std::string_view kUntaggedAnnotations = "data did not match any variant of untagged enum AnnotationsFormat";

/// An annotation as the service sends it.
struct AnnotationRaw {
    std::optional<std::uint64_t> sample_id;
    std::optional<std::string> name;
    std::optional<std::string> sequence_name;
    // A plain u32 here, unlike the sample's frame number, so a negative value fails the
    // annotation.
    std::optional<std::uint32_t> frame_number;
    std::optional<std::string> group_name;
    // Filled from either "object_reference" or "object_id"; both keys in one object fail as a
    // duplicate of object_reference.
    std::optional<std::string> object_reference;
    std::optional<std::string> label_name;
    std::optional<std::uint64_t> label_index;
    std::optional<bool> iscrowd;
    std::optional<std::string> category_frequency;
    std::optional<Box2d> box2d;
    std::optional<Box3d> box3d;
    // Filled by read_polygon from "polygon" or "mask". It is absent only for a missing key or
    // null, while an unreadable value gives an empty list.
    std::optional<std::vector<Ring>> polygon;
    // x, y, w and h are only used to build box2d when no box2d is sent.
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> w;
    std::optional<double> h;
};

// --- Polygon rings, read straight from the text ---

bool is_number_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }

/// The next element as a coordinate when it is a number (else it is passed over).
bool read_coordinate(Reader& r, std::optional<double>& out) {
    // Reset first, so an element that is not a number leaves the coordinate absent; skip_value
    // still checks that the element is well-formed.
    out.reset();
    if (!is_number_start(r.peek())) return r.skip_value();
    json::Number n;
    if (!r.parse_number(n)) return false;
    out = n.as_double();
    return true;
}

void add_point(Ring& ring, const std::optional<double>& x, const std::optional<double>& y) {
    // Both coordinates must be present. After narrowing to float, the point is dropped unless both
    // values are finite.
    if (!x || !y) return;
    const auto fx = static_cast<float>(*x), fy = static_cast<float>(*y);
    if (std::isfinite(fx) && std::isfinite(fy)) ring.push_back({fx, fy});
}

/// One point element of a point list: an array whose first two elements are numbers.
bool read_point(Reader& r, Ring& ring) {
    // A non-array element yields no point. Only the first two elements are coordinates and the
    // rest are skipped, so [1, 2, 7] gives (1, 2), while [1] and [1, "a"] give none.
    if (r.peek() != '[') return r.skip_value();
    if (!r.enter()) return false;
    bool first = true;
    std::optional<double> coords[2];
    std::size_t count = 0;
    bool numbers = true;
    for (;;) {
        const int more = r.next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        if (count < 2) {
            if (!read_coordinate(r, coords[count])) return false;
            numbers &= coords[count].has_value();
        } else if (!r.skip_value()) {
            return false;
        }
        ++count;
    }
    if (count >= 2 && numbers) add_point(ring, coords[0], coords[1]);
    return r.close(']');
}

/// One ring (the current byte is its '['): a list of points, or flat numbers in pairs.
bool read_ring(Reader& r, std::vector<Ring>& rings) {
    // The first element fixes the layout for the whole ring: if it is an array every element is
    // read as a point, else elements are taken as flat x, y pairs. [1, 2, 3, 4, 5] gives (1, 2)
    // and (3, 4) and drops the odd 5; in [1, "a", 3, 4] the string still takes a slot, so only (3,
    // 4) is kept.
    if (!r.enter()) return false;
    Ring ring;
    bool first = true;
    bool points = false;
    std::optional<double> pending_x;
    bool have_pending = false;
    for (std::size_t k = 0;; ++k) {
        const int more = r.next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        if (k == 0) points = r.peek() == '[';
        if (points) {
            if (!read_point(r, ring)) return false;
            continue;
        }
        std::optional<double> value;
        if (!read_coordinate(r, value)) return false;
        if (have_pending) {
            add_point(ring, pending_x, value);
            have_pending = false;
        } else {
            pending_x = value;
            have_pending = true;
        }
    }
    // A ring is kept only with at least three points counted after dropped points, so a ring of
    // two valid points gives nothing.
    if (ring.size() > 2) {
        // Rings are the bulk of a page: keep them without the slack of their growth.
        ring.shrink_to_fit();
        rings.push_back(std::move(ring));
    }
    return r.close(']');
}

// Each array element is a ring; elements that are not arrays are skipped without failing.
bool read_rings_array(Reader& r, std::vector<Ring>& rings) {
    if (!r.enter()) return false;
    bool first = true;
    for (;;) {
        const int more = r.next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        const bool ok = r.peek() == '[' ? read_ring(r, rings) : r.skip_value();
        if (!ok) return false;
    }
    return r.close(']');
}

/// Rings from an object: its last "rings" member, else its last "polygon" member.
bool read_rings_object(Reader& r, std::vector<Ring>& rings) {
    // The object is first passed over while the value positions are recorded, so key order does
    // not matter and a repeated key keeps its last position. With "rings" present, "polygon" is
    // ignored, so {"polygon": [...], "rings": 5} gives no rings.
    if (!r.enter()) return false;
    std::optional<Reader::Mark> rings_at, polygon_at;
    bool first = true;
    std::string_view key;
    std::string scratch;
    for (;;) {
        const int more = r.next_key(first, key, scratch);
        if (more < 0) return false;
        if (more == 0) break;
        const bool is_rings = key == "rings", is_polygon = key == "polygon";
        if (!r.colon()) return false;
        r.peek();
        if (is_rings) rings_at = r.mark();
        if (is_polygon) polygon_at = r.mark();
        if (!r.skip_value()) return false;
    }
    if (!r.close('}')) return false;
    const auto chosen = rings_at ? rings_at : polygon_at;
    if (!chosen) return true;
    // After the chosen value is read, the reader is put back after the object's closing brace,
    // where the caller expects it.
    const Reader::Mark end = r.mark();
    r.restore(*chosen);
    // A chosen value that is not an array gives no rings and no failure.
    if (r.peek() == '[' && !read_rings_array(r, rings)) return false;
    r.restore(end);
    return true;
}

// Arrays hold rings directly and objects hold them under "rings" or "polygon"; any other value is
// skipped and gives no rings.
bool read_polygon_value(Reader& r, std::vector<Ring>& rings) {
    const char c = r.peek();
    if (c == '[') return read_rings_array(r, rings);
    if (c == '{') return read_rings_object(r, rings);
    return r.skip_value();
}

bool read_polygon(Reader& r, AnnotationRaw& out) {
    // Null gives an absent polygon. Any other value gives a present list, which is empty when the
    // value holds no usable ring, as "polygon": 5 does.
    if (r.peek() == 'n') {
        out.polygon.reset();
        return r.parse_ident("null");
    }
    std::vector<Ring> rings;
    if (!read_polygon_value(r, rings)) return false;
    out.polygon = std::move(rings);
    return true;
}

bool read_annotation_raw(Reader& r, AnnotationRaw& out) {
    // Every field is Optional, so an object may carry any subset of these keys, but the array form
    // needs all 17 elements in this order.
    static constexpr std::array fields{
        field<&AnnotationRaw::sample_id>("sample_id", P::Optional),
        field<&AnnotationRaw::name>("name", P::Optional),
        field<&AnnotationRaw::sequence_name>("sequence_name", P::Optional),
        field<&AnnotationRaw::frame_number>("frame_number", P::Optional),
        field<&AnnotationRaw::group_name>("group_name", P::Optional),
        field<&AnnotationRaw::object_reference>("object_reference", P::Optional, "object_id"),
        field<&AnnotationRaw::label_name>("label_name", P::Optional),
        field<&AnnotationRaw::label_index>("label_index", P::Optional),
        field<&AnnotationRaw::iscrowd>("iscrowd", P::Optional),
        field<&AnnotationRaw::category_frequency>("category_frequency", P::Optional),
        field<&AnnotationRaw::box2d>("box2d", P::Optional),
        field<&AnnotationRaw::box3d>("box3d", P::Optional),
        Field<AnnotationRaw>{"polygon", P::Optional, &read_polygon, "mask"},
        field<&AnnotationRaw::x>("x", P::Optional),
        field<&AnnotationRaw::y>("y", P::Optional),
        field<&AnnotationRaw::w>("w", P::Optional),
        field<&AnnotationRaw::h>("h", P::Optional),
    };
    return read_struct(r, out, fields, "AnnotationRaw");
}

// Copies the raw fields across; label_index is the one sent, which sample_from_raw may later
// replace.
Annotation annotation_from_raw(AnnotationRaw raw) {
    Annotation a;
    a.sample_id = raw.sample_id;
    a.label_index = raw.label_index;
    a.name = std::move(raw.name);
    a.sequence_name = std::move(raw.sequence_name);
    a.group_name = std::move(raw.group_name);
    a.object_id = std::move(raw.object_reference);
    a.label_name = std::move(raw.label_name);
    a.category_frequency = std::move(raw.category_frequency);
    a.polygon = std::move(raw.polygon);
    a.frame_number = raw.frame_number;
    a.iscrowd = raw.iscrowd;
    a.box3d = raw.box3d;
    // A sent box2d wins. Otherwise one is built when x, y, w and h are all present and w and h are
    // positive, so w = 0 gives no box; the values are passed in the order h, w, x, y.
    if (raw.box2d) {
        a.box2d = raw.box2d;
    } else if (raw.x && raw.y && raw.w && raw.h && *raw.w > 0 && *raw.h > 0) {
        a.box2d = Box2d{static_cast<float>(*raw.h), static_cast<float>(*raw.w), static_cast<float>(*raw.x),
                        static_cast<float>(*raw.y)};
    }
    return a;
}

bool read_annotation_list(Reader& r, std::vector<Annotation>& out) {
    // Inside an object of lists, a member that is not an array fails here. read_annotations then
    // replaces this failure with its untagged one whenever the value is well-formed.
    if (r.peek() != '[') return r.fail_unplaced("not a list");
    if (!r.enter()) return false;
    bool first = true;
    for (;;) {
        const int more = r.next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        AnnotationRaw raw;
        // Each element must be an annotation record in object or array form; one bad element fails
        // the whole list.
        if (!read_annotation_raw(r, raw)) return false;
        out.push_back(annotation_from_raw(std::move(raw)));
    }
    return r.close(']');
}

bool read_annotation_lists(Reader& r, std::vector<Annotation>& out) {
    // Lists are gathered by key, with a later repeated key replacing the earlier one.
    // merge_annotation_lists then keeps only the bbox, box3d and mask lists.
    std::unordered_map<std::string, std::vector<Annotation>> lists;
    const bool read = read_object_members(r, [&](std::string key) {
        std::vector<Annotation> list;
        if (!read_annotation_list(r, list)) return false;
        lists.insert_or_assign(std::move(key), std::move(list));
        return true;
    });
    if (!read) return false;
    out = merge_annotation_lists(std::move(lists));
    return true;
}

/// "annotations": null for none, a list of annotations, or an object of such lists.
bool read_annotations(Reader& r, SampleRaw& out) {
    // Cleared first so that null leaves no annotations from an earlier value.
    out.annotations.clear();
    const char c = r.peek();
    if (c == 'n') return r.parse_ident("null");
    const Reader::Mark start = r.mark();
    bool ok = false;
    // Unlike the Parameter reader, every failure of either form, placed or not, is rewound.
    // "annotations": [5] fails as an invalid type inside the list and is then reported as the
    // untagged failure.
    if (c == '[') ok = read_annotation_list(r, out.annotations);
    if (c == '{') ok = read_annotation_lists(r, out.annotations);
    if (ok) return true;
    // Neither form fits (or the value is another kind): once the value is known to be well-formed
    // JSON, that is one failure of the untagged value.
    r.restore(start);
    r.clear_failure();
    // A malformed value keeps its own syntax error instead of the untagged message.
    if (!r.skip_value()) return false;
    // A failed attempt may have left part of a list behind, so it is dropped before failing.
    out.annotations.clear();
    return r.fail_unplaced(std::string(kUntaggedAnnotations));
}

/// A sample's frame number: a signed 32-bit number, negative ones giving absent.
bool read_sample_frame(Reader& r, SampleRaw& out) {
    // Read as an optional i32: null gives absent and 3000000000 fails as out of range. A negative
    // number such as -1 is accepted and gives absent.
    std::optional<std::int32_t> frame;
    if (!read_value(r, frame)) return false;
    out.frame_number.reset();
    if (frame && *frame >= 0) out.frame_number = static_cast<std::uint32_t>(*frame);
    return true;
}

}  // namespace

bool read_value(Reader& r, SamplesCountResult& out) {
    static constexpr std::array fields{field<&SamplesCountResult::total>("total", P::Required)};
    return read_struct(r, out, fields, "SamplesCountResult");
}

bool read_value(Reader& r, SamplesListResult& out) {
    // continue_token may be missing from the object, but not from the two-element array form.
    static constexpr std::array fields{
        field<&SamplesListResult::samples>("samples", P::Required),
        field<&SamplesListResult::continue_token>("continue_token", P::Optional),
    };
    return read_struct(r, out, fields, "SamplesListResult");
}

bool read_value(Reader& r, Label& out) {
    // dataset_id may be missing from the object but still takes the second array element. color is
    // Defaulted and last, so a four-element array leaves it at its default.
    static constexpr std::array fields{
        field<&Label::id>("id", P::Required),
        field<&Label::dataset_id>("dataset_id", P::Optional),
        field<&Label::index>("index", P::Required),
        field<&Label::name>("name", P::Required),
        field<&Label::color>("color", P::Defaulted),
    };
    return read_struct(r, out, fields, "Label");
}

// The array form is [h, w, x, y], the table's order.
bool read_value(Reader& r, Box2d& out) {
    // Object keys are required in the order h, w, x, y, as the fields are declared.
    static constexpr std::array fields{
        field<&Box2d::h>("h", P::Required),
        field<&Box2d::w>("w", P::Required),
        field<&Box2d::x>("x", P::Required),
        field<&Box2d::y>("y", P::Required),
    };
    return read_struct(r, out, fields, "Box2d");
}

bool read_value(Reader& r, Box3d& out) {
    // All six are required; the array form is [x, y, z, w, h, l].
    static constexpr std::array fields{
        field<&Box3d::x>("x", P::Required), field<&Box3d::y>("y", P::Required),
        field<&Box3d::z>("z", P::Required), field<&Box3d::w>("w", P::Required),
        field<&Box3d::h>("h", P::Required), field<&Box3d::l>("l", P::Required),
    };
    return read_struct(r, out, fields, "Box3d");
}

bool read_value(Reader& r, SampleRaw& out) {
    // All 18 fields are Optional, so the object form may omit any key, but the array form must
    // have 18 elements or fails with "invalid length ..., expected struct SampleRaw with 18
    // elements". "group_name" is a second key for group, and frame_number and annotations use
    // their own readers.
    static constexpr std::array fields{
        field<&SampleRaw::id>("id", P::Optional),
        field<&SampleRaw::group>("group", P::Optional, "group_name"),
        field<&SampleRaw::sequence_name>("sequence_name", P::Optional),
        field<&SampleRaw::sequence_uuid>("sequence_uuid", P::Optional),
        field<&SampleRaw::sequence_description>("sequence_description", P::Optional),
        Field<SampleRaw>{"frame_number", P::Optional, &read_sample_frame},
        field<&SampleRaw::uuid>("uuid", P::Optional),
        field<&SampleRaw::image_name>("image_name", P::Optional),
        field<&SampleRaw::image_url>("image_url", P::Optional),
        field<&SampleRaw::width>("width", P::Optional),
        field<&SampleRaw::height>("height", P::Optional),
        field<&SampleRaw::date>("date", P::Optional),
        field<&SampleRaw::source>("source", P::Optional),
        field<&SampleRaw::degradation>("degradation", P::Optional),
        field<&SampleRaw::neg_label_indices>("neg_label_indices", P::Optional),
        field<&SampleRaw::not_exhaustive_label_indices>("not_exhaustive_label_indices", P::Optional),
        field<&SampleRaw::sensors>("sensors", P::Optional),
        Field<SampleRaw>{"annotations", P::Optional, &read_annotations},
    };
    return read_struct(r, out, fields, "SampleRaw");
}

bool read_value(Reader& r, Sample& out) {
    // The raw record is read in full first; parse_sample_sensors then turns its sensors into files
    // and a location.
    SampleRaw raw;
    if (!read_value(r, raw)) return false;
    out = parse_sample_sensors(std::move(raw));
    return true;
}

}  // namespace detail

// --- Sensors, from an already parsed value ---
namespace {

using Json = nlohmann::ordered_json;

// Integers are accepted too and converted to double; any other kind, including a numeric string,
// gives nothing.
std::optional<double> number_of(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

/// A record of numbers from an object (every key required) or an array of exactly that many numbers.
template <std::size_t N>
std::optional<std::array<double, N>> read_numbers(const Json& value, const std::array<const char*, N>& keys) {
    std::array<double, N> out{};
    if (value.is_object()) {
        for (std::size_t k = 0; k < N; ++k) {
            const auto it = value.find(keys[k]);
            if (it == value.end()) return std::nullopt;
            const auto n = number_of(*it);
            if (!n) return std::nullopt;
            out[k] = *n;
        }
        return out;
    }
    if (value.is_array() && value.size() == N) {
        for (std::size_t k = 0; k < N; ++k) {
            const auto n = number_of(value[k]);
            if (!n) return std::nullopt;
            out[k] = *n;
        }
        return out;
    }
    return std::nullopt;
}

std::optional<GpsData> read_gps(const Json& value) {
    const auto n = read_numbers<2>(value, {"lat", "lon"});
    if (!n) return std::nullopt;
    return GpsData{(*n)[0], (*n)[1]};
}

std::optional<ImuData> read_imu(const Json& value) {
    const auto n = read_numbers<3>(value, {"roll", "pitch", "yaw"});
    if (!n) return std::nullopt;
    return ImuData{(*n)[0], (*n)[1], (*n)[2]};
}

/// An optional text member: missing or null give absent, a non-string fails.
bool optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

/// A sensor element with "type" read as a `SampleFile`.
std::optional<SampleFile> sample_file_of(const Json& object) {
    // Only a string type makes a file. url and filename are optional strings and every other
    // member is ignored, so {"type": "camera", "url": 5} gives no file.
    const auto type = object.find("type");
    if (type == object.end() || !type->is_string()) return std::nullopt;
    SampleFile file;
    file.type = type->get<std::string>();
    if (!optional_text(object, "url", file.url) || !optional_text(object, "filename", file.filename)) {
        return std::nullopt;
    }
    return file;
}

void add_entry_files(const Json& object, std::vector<SampleFile>& files, bool skip_location) {
    // Members keep the object's insertion order, as ordered_json iterates that way; values that
    // are not strings, arrays or objects give no file.
    for (const auto& [key, value] : object.items()) {
        // With skip_location, gps and imu are left out whether or not they could be read as a
        // location.
        if (skip_location && (key == "gps" || key == "imu")) continue;
        if (auto file = sensor_entry_to_file(key, value)) files.push_back(std::move(*file));
    }
}

void take_sensor_array(const Json& sensors, Sample& sample) {
    // Elements that are not objects are ignored. An element with a type key only ever becomes a
    // file, never a location.
    for (const Json& element : sensors) {
        if (!element.is_object()) continue;
        if (element.contains("type")) {
            if (auto file = sample_file_of(element)) sample.files.push_back(std::move(*file));
            continue;
        }
        // An element with no type and no readable gps or imu turns every member into a file, so
        // {"gps": "n/a"} gives a file of type gps with data n/a.
        auto location = read_gps_imu(element);
        if (!location) {
            add_entry_files(element, sample.files, false);
        } else if (!sample.location) {
            sample.location = std::move(location);
        } else {
            if (location->gps) sample.location->gps = location->gps;
            if (location->imu) sample.location->imu = location->imu;
        }
    }
}

}  // namespace

// Each part is read on its own and may fail alone; the result is absent only for a non-object or
// when neither gps nor imu gives a value.
std::optional<Location> read_gps_imu(const nlohmann::ordered_json& object) {
    if (!object.is_object()) return std::nullopt;
    Location location;
    if (const auto it = object.find("gps"); it != object.end()) location.gps = read_gps(*it);
    if (const auto it = object.find("imu"); it != object.end()) location.imu = read_imu(*it);
    if (!location.gps && !location.imu) return std::nullopt;
    return location;
}

std::optional<SampleFile> sensor_entry_to_file(const std::string& key, const nlohmann::ordered_json& value) {
    SampleFile file;
    file.type = key;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.starts_with("http://") || text.starts_with("https://")) {
            file.url = text;
        } else {
            file.data = text;
        }
        return file;
    }
    if (value.is_array() || value.is_object()) {
        std::string data;
        detail::append_json_value(data, value);
        file.data = std::move(data);
        return file;
    }
    return std::nullopt;
}

// An object of sensors gives a location from its gps and imu and a file for each other member; an
// array is handled element by element; any other value, or none, gives neither. In the object form
// an unreadable gps or imu is dropped rather than kept as a file.
Sample parse_sample_sensors(SampleRaw raw) {
    Sample sample;
    if (raw.sensors && raw.sensors->is_object()) {
        sample.location = read_gps_imu(*raw.sensors);
        add_entry_files(*raw.sensors, sample.files, true);
    } else if (raw.sensors && raw.sensors->is_array()) {
        take_sensor_array(*raw.sensors, sample);
    }
    // sensors is not copied; only the files and location derived from it are set.
    sample.id = raw.id;
    sample.annotations = std::move(raw.annotations);
    sample.group = std::move(raw.group);
    sample.sequence_name = std::move(raw.sequence_name);
    sample.sequence_uuid = std::move(raw.sequence_uuid);
    sample.sequence_description = std::move(raw.sequence_description);
    sample.uuid = std::move(raw.uuid);
    sample.image_name = std::move(raw.image_name);
    sample.image_url = std::move(raw.image_url);
    sample.source = std::move(raw.source);
    sample.degradation = std::move(raw.degradation);
    sample.neg_label_indices = std::move(raw.neg_label_indices);
    sample.not_exhaustive_label_indices = std::move(raw.not_exhaustive_label_indices);
    sample.frame_number = raw.frame_number;
    sample.width = raw.width;
    sample.height = raw.height;
    sample.date = raw.date;
    return sample;
}

Sample sample_from_raw(SampleRaw raw, const std::unordered_map<std::string, std::uint64_t>& label_indices) {
    // Label indices are looked up by name after the sensors are parsed. A name found in
    // label_indices overrides the sent index, so {"car": 3} sets 3 on a car annotation sent with
    // 7; names not found keep the sent index.
    Sample sample = parse_sample_sensors(std::move(raw));
    for (Annotation& annotation : sample.annotations) {
        if (!annotation.label_name) continue;
        if (const auto it = label_indices.find(*annotation.label_name); it != label_indices.end()) {
            annotation.label_index = it->second;
        }
    }
    return sample;
}

std::vector<Ring> parse_polygon_rings(const nlohmann::ordered_json& value) {
    // The parsed value is written back to text so that the text reader's lenient ring rules apply
    // unchanged, here with a depth limit of 1 << 20, that is 1048576 levels.
    std::string text;
    detail::append_json_value(text, value);
    json::Reader r(text, json::ReaderOptions{1 << 20});
    std::vector<Ring> rings;
    // Whatever rings were read before the reader stops are returned as they stand.
    detail::read_polygon_value(r, rings);
    return rings;
}

// Only the bbox, box3d and mask lists are kept, concatenated in that order; lists under any other
// key are dropped.
std::vector<Annotation> merge_annotation_lists(std::unordered_map<std::string, std::vector<Annotation>> lists) {
    std::vector<Annotation> out;
    for (const char* key : {"bbox", "box3d", "mask"}) {
        const auto it = lists.find(key);
        if (it == lists.end()) continue;
        for (Annotation& a : it->second) out.push_back(std::move(a));
    }
    return out;
}

Sample with_annotations(Sample sample, std::vector<Annotation> annotations) {
    sample.annotations = std::move(annotations);
    return sample;
}

}  // namespace velmora::client

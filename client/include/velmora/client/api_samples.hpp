#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/client/api_datetime.hpp"

namespace velmora::client {

/// The result of "samples.count".
struct SamplesCountResult {
    std::uint64_t total = 0;
};

/// One label of a dataset (an element of the "label.list" result).
struct Label {
    std::uint64_t id = 0;
    std::optional<std::uint64_t> dataset_id;
    std::uint64_t index = 0;
    std::string name;
    std::optional<std::uint64_t> color;
};

/// A 2-D box as the service gives it; declaration (and array) order h, w, x, y.
struct Box2d {
    float h = 0;
    float w = 0;
    float x = 0;
    float y = 0;
    bool operator==(const Box2d&) const = default;
};

struct Box3d {
    float x = 0;
    float y = 0;
    float z = 0;
    float w = 0;
    float h = 0;
    float l = 0;
    bool operator==(const Box3d&) const = default;
};

/// One sensor file of a sample: a URL to fetch, a file name, or inline data (never read from a key).
struct SampleFile {
    std::string type;
    std::optional<std::string> url;
    std::optional<std::string> filename;
    std::optional<std::string> data;
};

struct GpsData {
    double lat = 0;
    double lon = 0;
};

struct ImuData {
    double roll = 0;
    double pitch = 0;
    double yaw = 0;
};

/// Present only when at least one of the two is.
struct Location {
    std::optional<GpsData> gps;
    std::optional<ImuData> imu;
};

struct SampleTiming {
    std::optional<std::int64_t> load;
    std::optional<std::int64_t> preprocess;
    std::optional<std::int64_t> inference;
    std::optional<std::int64_t> decode;
};

struct Point {
    float x = 0;
    float y = 0;
    bool operator==(const Point&) const = default;
};
using Ring = std::vector<Point>;

/// One annotation as the client holds it.
struct Annotation {
    std::optional<std::uint64_t> sample_id;
    std::optional<std::uint64_t> label_index;
    std::optional<std::string> name;
    std::optional<std::string> sequence_name;
    std::optional<std::string> group_name;
    std::optional<std::string> object_id;
    std::optional<std::string> label_name;
    std::optional<std::string> category_frequency;
    std::optional<std::vector<Ring>> polygon;
    std::optional<std::vector<std::uint8_t>> mask;  // never filled by reading
    std::optional<std::uint32_t> frame_number;
    std::optional<float> box2d_score;
    std::optional<float> box3d_score;
    std::optional<float> polygon_score;
    std::optional<float> mask_score;
    std::optional<Box2d> box2d;
    std::optional<Box3d> box3d;
    std::optional<bool> iscrowd;
};

/// One dataset sample as the client holds it.
struct Sample {
    std::optional<std::uint64_t> id;
    std::optional<Location> location;
    std::optional<SampleTiming> timing;  // never filled by reading
    std::vector<SampleFile> files;
    std::vector<Annotation> annotations;
    std::optional<std::string> group;
    std::optional<std::string> sequence_name;
    std::optional<std::string> sequence_uuid;
    std::optional<std::string> sequence_description;
    std::optional<std::string> uuid;
    std::optional<std::string> image_name;
    std::optional<std::string> image_url;
    std::optional<std::string> source;
    std::optional<std::string> degradation;
    std::optional<std::vector<std::uint32_t>> neg_label_indices;
    std::optional<std::vector<std::uint32_t>> not_exhaustive_label_indices;
    std::optional<std::uint32_t> frame_number;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<DateTime> date;
};

/// A sample as the service sends it (one element of "samples"), before its sensors are interpreted.
struct SampleRaw {
    std::optional<std::uint64_t> id;
    std::optional<std::string> group;  // also read from "group_name"
    std::optional<std::string> sequence_name;
    std::optional<std::string> sequence_uuid;
    std::optional<std::string> sequence_description;
    std::optional<std::uint32_t> frame_number;  // a negative number on the wire leaves it absent
    std::optional<std::string> uuid;
    std::optional<std::string> image_name;
    std::optional<std::string> image_url;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<DateTime> date;
    std::optional<std::string> source;
    std::optional<std::string> degradation;
    std::optional<std::vector<std::uint32_t>> neg_label_indices;
    std::optional<std::vector<std::uint32_t>> not_exhaustive_label_indices;
    std::optional<nlohmann::ordered_json> sensors;
    std::vector<Annotation> annotations;  // already converted
};

/// The result of "samples.list": one page.
struct SamplesListResult {
    std::vector<Sample> samples;
    std::optional<std::string> continue_token;
};

/// The sample built from `raw`: its sensors become files and a location. Never fails.
Sample parse_sample_sensors(SampleRaw raw);
/// As `parse_sample_sensors`, and every annotation with a label name the map holds gets that index
/// (other annotations keep theirs).
Sample sample_from_raw(SampleRaw raw, const std::unordered_map<std::string, std::uint64_t>& label_indices);
/// The GPS and IMU data of a sensor object, when either reads.
std::optional<Location> read_gps_imu(const nlohmann::ordered_json& object);
/// The file a sensor-map entry names: a URL ("http://", "https://"), inline text or inline JSON.
std::optional<SampleFile> sensor_entry_to_file(const std::string& key, const nlohmann::ordered_json& value);
/// The rings of a "polygon" or "mask" value: point lists or flat number lists, rings under three
/// points dropped; anything else gives no rings.
std::vector<Ring> parse_polygon_rings(const nlohmann::ordered_json& value);
/// The annotations under "bbox", then "box3d", then "mask"; other keys ignored.
std::vector<Annotation> merge_annotation_lists(std::unordered_map<std::string, std::vector<Annotation>> lists);
/// The sample with its annotation list replaced.
Sample with_annotations(Sample sample, std::vector<Annotation> annotations);

}  // namespace velmora::client

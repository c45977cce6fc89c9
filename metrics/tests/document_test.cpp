/*
 * Checks the text writers and the record reader of the metrics documents: float formatting,
 * whether a YAML string may stay unquoted, the JSON and YAML layouts of an ordered document, and
 * the concurrency report in its document, JSON-value and read-back forms. An ordered_json tree is
 * the common input, which write_json_text and write_yaml render. json_value_form and to_json_value
 * give plain JSON with non-finite numbers as null. concurrency_report_from_json goes the other
 * way, and its error kinds and messages are compared word for word.
 */
#include "velmora/metrics/document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velmora/metrics/concurrency.hpp"

namespace velmora::metrics {
namespace {

using Json = nlohmann::ordered_json;
// NaN and the infinities have no JSON literal, so they drive the null and the .nan and .inf paths.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Floats print with the fewest digits that read back to the same double and keep a .0 when
// integral. 1e15 is spelled out but 1e16 switches to exponent form, and 0.00001 stays decimal
// while 1e-7 does not. The exponent form has no plus sign and no forced point.
TEST(Document, FloatText) {
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {100.0, "100.0"},      {0.5, "0.5"},       {12.345, "12.345"},   {0.00001, "0.00001"}, {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},    {2.5e20, "2.5e20"}, {0.0, "0.0"},         {-0.0, "-0.0"},       {-1.0, "-1.0"},
        {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1234.5e13, "1.2345e16"}, {0.1 + 0.2, "0.30000000000000004"},
        {-2.75, "-2.75"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

// A string stays plain only if a YAML reader would read it back as that same string. Numbers,
// booleans, null, special floats, %, the empty string, edge spaces, ": " or " #", a leading "- "
// or "*", a trailing ":" and line breaks all force quoting. A leading "-" before a letter, and
// non-ASCII text, do not.
TEST(Document, YamlPlainOrQuoted) {
    struct Case {
        const char* text;
        bool plain;
    };
    const std::vector<Case> cases = {
        {"capture", true},   {"SYS", true},     {"CPU max", true},  {"°C", true},       {"raw_output", true},
        {"-abc", true},      {"0.10", false},   {"0.50", false},    {"%", false},       {"", false},
        {"yes", false},      {"null", false},   {"~", false},       {"true", false},    {"12", false},
        {"0x1F", false},     {"1e5", false},    {".inf", false},    {"-.NaN", false},   {"a: b", false},
        {"a #b", false},     {" lead", false},  {"trail ", false},  {"- x", false},     {"key:", false},
        {"*ref", false},     {"line\nbreak", false},
    };
    for (const Case& c : cases) EXPECT_EQ(yaml_plain_safe(c.text), c.plain) << c.text;
}

TEST(Document, JsonTextAndYamlLayout) {
    // The document holds an empty object, non-finite numbers, a key that looks like a number, an
    // empty array, an array of objects and a two-line string, so it reaches each layout branch.
    Json doc = Json::object();
    doc["a"] = 1;
    doc["b"] = Json::object();
    doc["c"] = Json::array({1.5, kNaN, kInf, -kInf});
    doc["d"] = Json::object({{"0.10", "%"}, {"x", Json::array()}});
    doc["e"] = Json::array({Json::object({{"k", 1}, {"l", Json::array({2.0})}})});
    doc["f"] = "two\nlines";
    // JSON text indents by two spaces, writes empty containers inline, turns each non-finite
    // number into null and ends without a newline.
    EXPECT_EQ(write_json_text(doc),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": {},\n"
              "  \"c\": [\n"
              "    1.5,\n"
              "    null,\n"
              "    null,\n"
              "    null\n"
              "  ],\n"
              "  \"d\": {\n"
              "    \"0.10\": \"%\",\n"
              "    \"x\": []\n"
              "  },\n"
              "  \"e\": [\n"
              "    {\n"
              "      \"k\": 1,\n"
              "      \"l\": [\n"
              "        2.0\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"f\": \"two\\nlines\"\n"
              "}");
    // YAML writes .nan, .inf and -.inf and single-quotes keys and values that are not plain-safe.
    // It starts an object inside a sequence on the "- " line and writes a multi-line string as a
    // |- literal block, which drops the final newline.
    EXPECT_EQ(write_yaml(doc),
              "a: 1\n"
              "b: {}\n"
              "c:\n"
              "  - 1.5\n"
              "  - .nan\n"
              "  - .inf\n"
              "  - -.inf\n"
              "d:\n"
              "  '0.10': '%'\n"
              "  x: []\n"
              "e:\n"
              "  - k: 1\n"
              "    l:\n"
              "      - 2.0\n"
              "f: |-\n"
              "  two\n"
              "  lines\n");
    // An empty top-level object is written inline in both forms; only the YAML ends with a
    // newline.
    EXPECT_EQ(write_yaml(Json::object()), "{}\n");
    EXPECT_EQ(write_json_text(Json::object()), "{}");
    // YAML 1.1 readers need a point and a signed exponent to see a float.
    EXPECT_EQ(write_yaml(Json::object({{"v", 1e-7}, {"w", 2.5e20}})), "v: 1.0e-7\nw: 2.5e+20\n");
    // json_value_form keeps numbers as values but maps each non-finite one to null.
    EXPECT_EQ(json_value_form(doc)["c"], Json::array({1.5, nullptr, nullptr, nullptr}));
}

// The second occupancy value, mean_active, is NaN. The queue is set only when asked, so a report
// can hold one row with a queue and one without.
StageConcurrencyReport sample_row(bool with_queue) {
    StageConcurrencyReport r;
    r.stage = "preprocess";
    r.reserved = 2;
    r.occupancy = {2, kNaN, 3, 0.25, 0.5, 0.125, {0.25, 0.75}};
    if (with_queue) r.queue = QueueStats{"decoded", 4, 1.5, 4, 0.5, 0.25};
    r.verdict = OccupancyVerdict::UnderReserved;
    return r;
}

TEST(ConcurrencyRecords, ThreeFormsLeaveOutAnAbsentQueue) {
    // The first row has no queue and the second has one, so the queue key must appear exactly once
    // in the text.
    ConcurrencyReport report{{sample_row(false), sample_row(true)}};
    const Json doc = to_document(report);
    const std::string text = write_json_text(doc);
    EXPECT_EQ(text.find("\"queue\""), text.rfind("\"queue\""));  // only the second row has one
    EXPECT_NE(text.find("\"mean_active\": null"), std::string::npos);
    // The histogram sits under stages, the array, the stage object and occupancy, which gives it
    // an eight-space indent.
    EXPECT_NE(text.find("        \"histogram\": [\n          0.25,\n          0.75\n        ]"), std::string::npos);
    const std::string yaml = write_yaml(doc);
    EXPECT_NE(yaml.find("mean_active: .nan"), std::string::npos);
    EXPECT_NE(yaml.find("verdict: UnderReserved"), std::string::npos);
    // In the plain JSON value, NaN is null and an absent queue has no key at all.
    const Json value = to_json_value(report);
    EXPECT_TRUE(value["stages"][0]["occupancy"]["mean_active"].is_null());
    EXPECT_FALSE(value["stages"][0].contains("queue"));
    EXPECT_EQ(value["stages"][1]["queue"]["channel"], "decoded");
    // An empty report still writes its stages key, as an empty array.
    EXPECT_EQ(write_json_text(to_document(ConcurrencyReport{})), "{\n  \"stages\": []\n}");

    // A NaN written as null does not read back.
    const auto back = concurrency_report_from_json(value);
    // The reader wants a number for mean_active and refuses null, so the NaN cannot come back.
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().kind, RecordReadError::Kind::InvalidType);
    EXPECT_EQ(back.error().message, "invalid type: null, expected f64");

    // With finite means every field reads back, and the result compares equal to the report that
    // was written.
    report.stages[0].occupancy.mean_active = 1.25;
    report.stages[1].occupancy.mean_active = 1.25;
    const auto round = concurrency_report_from_json(to_json_value(report));
    ASSERT_TRUE(round.has_value()) << round.error().message;
    EXPECT_EQ(*round, report);
}

TEST(ConcurrencyRecords, ReaderCases) {
    struct Case {
        const char* what;
        std::string json;
        std::optional<RecordReadError::Kind> error;
        std::string message;
    };
    // occ is a valid occupancy object. stage wraps it into a one-stage report, with extra text
    // spliced in after occupancy and with reserved and verdict replaceable.
    const std::string occ = R"({"reserved":1,"mean_active":1,"peak_active":1,"starved_frac":0,"saturated_frac":0,"idle_worker_frac":0,"histogram":[0,1]})";
    auto stage = [&](const std::string& extra, const std::string& reserved = "1", const std::string& verdict = R"("Balanced")") {
        return R"({"stages":[{"stage":"capture","reserved":)" + reserved + R"(,"occupancy":)" + occ + extra +
               R"(,"verdict":)" + verdict + "}]}";
    };
    using K = RecordReadError::Kind;
    // Accepted are a missing or null queue, unknown keys, a verdict as a one-key map, a queue as a
    // six-element positional array and a whole report as a one-element array. Rejected are a
    // lower-case variant, a two-key verdict map, a numeric verdict, a reserved value outside u32
    // (4294967296 is 2^32) or written as 2.0, queues of five or seven elements or a string, and a
    // missing verdict.
    const std::vector<Case> cases = {
        {"no queue", stage(""), std::nullopt, ""},
        {"null queue", stage(R"(,"queue":null)"), std::nullopt, ""},
        {"extra keys", stage(R"(,"other":[1,2])"), std::nullopt, ""},
        {"verdict map", stage("", "1", R"({"Balanced":null})"), std::nullopt, ""},
        {"array queue", stage(R"(,"queue":["raw",1,0.5,1,0.0,0.0])"), std::nullopt, ""},
        {"lower case verdict", stage("", "1", R"("balanced")"), K::UnknownVariant,
         "unknown variant `balanced`, expected one of `Balanced`, `OverReserved`, `UnderReserved`, or `Serialized`"},
        {"verdict map of two", stage("", "1", R"({"Balanced":null,"Serialized":null})"), K::InvalidValue,
         "invalid value: map, expected map with a single key"},
        {"verdict number", stage("", "1", "3"), K::InvalidType, "invalid type: integer `3`, expected string or map"},
        {"reserved too large", stage("", "4294967296"), K::InvalidValue, "invalid value: integer `4294967296`, expected u32"},
        {"reserved negative", stage("", "-1"), K::InvalidValue, "invalid value: integer `-1`, expected u32"},
        {"reserved float", stage("", "2.0"), K::InvalidType, "invalid type: floating point `2.0`, expected u32"},
        {"queue of seven", stage(R"(,"queue":["raw",1,0.5,1,0.0,0.0,9])"), K::InvalidLength,
         "invalid length 7, expected fewer elements in array"},
        {"queue of five", stage(R"(,"queue":["raw",1,0.5,1,0.0])"), K::InvalidLength,
         "invalid length 5, expected struct QueueStats with 6 elements"},
        {"queue string", stage(R"(,"queue":"raw")"), K::InvalidType, "invalid type: string \"raw\", expected struct QueueStats"},
        {"missing verdict", R"({"stages":[{"stage":"capture","reserved":1,"occupancy":)" + occ + "}]}", K::MissingField,
         "missing field `verdict`"},
        {"report as empty array", "[]", K::InvalidLength, "invalid length 0, expected struct ConcurrencyReport with 1 element"},
        {"report as array", R"([[]])", std::nullopt, ""},
    };
    // Cases without an error only need to read. The others must fail with that kind and that exact
    // message.
    for (const Case& c : cases) {
        const auto r = concurrency_report_from_json(Json::parse(c.json));
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().message);
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().kind, *c.error) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    // In the positional queue the first element is the channel, and the map verdict reads as the
    // variant named by its key.
    const auto with_queue = concurrency_report_from_json(Json::parse(stage(R"(,"queue":["raw",1,0.5,1,0.0,0.0])")));
    EXPECT_EQ(with_queue->stages[0].queue->channel, "raw");
    EXPECT_EQ(concurrency_report_from_json(Json::parse(stage("", "1", R"({"Balanced":null})")))->stages[0].verdict,
              OccupancyVerdict::Balanced);
}

}  // namespace
}  // namespace velmora::metrics

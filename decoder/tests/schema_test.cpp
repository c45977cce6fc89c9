/*
 * Checks how the schema records (LogicalOutput, PhysicalOutput, Quantization, InputSpec, SchemaV2)
 * deserialize from JSON. A table pins the exact error text for many malformed documents, including
 * which fault is reported first. Other tests check defaults for absent and null fields, and how a
 * scalar scale widens to a list. Records written as keyed objects and as positional arrays must
 * read to equal values. One of those array forms is produced independently by jq from a fixture
 * file.
 */
#include "velmora/decoder/schema.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace velmora::decoder {
namespace {

using testing::json;
using testing::outcome;

// Turns R::deserialize into the table's string form through outcome. Judging by the cases, success
// gives "ok" and failure gives the error message.
template <class R>
std::string read_as(std::string_view text) {
    return outcome(R::deserialize(json(text)));
}

// One table row: a label for failure output, the reader to use, the JSON text and the expected
// outcome.
struct Case {
    const char* label;
    std::function<std::string(std::string_view)> read;
    const char* document;
    const char* expected;
};

TEST(SchemaRecords, MessagesOfMalformedRecords) {
    // Rules these cases pin down. Keys are case-sensitive. Unknown keys are skipped whatever they
    // contain. A null optional scalar counts as absent, but a null shape, dshape or outputs fails.
    // The first faulty field in document order is reported: the bad encoding wins over the bad
    // shape and type. A value error comes before a missing-field error. LogicalOutput's array form
    // takes up to 15 positions and may stop early once shape (position three) is given. Anchors
    // must be number pairs. Integers are range-checked: scale_index is u64, schema_version u32,
    // zero_point i32.
    const std::vector<Case> cases = {
        {"shape alone is complete", read_as<LogicalOutput>, R"({"shape": [1, 84, 8400]})", "ok"},
        {"missing shape", read_as<LogicalOutput>, R"({"name": "a"})", "missing field `shape`"},
        {"key case matters", read_as<LogicalOutput>, R"({"Shape": [1]})", "missing field `shape`"},
        {"unknown keys skipped whatever they hold", read_as<LogicalOutput>,
         R"({"shape": [1], "extra": {"deep": [null, {"x": -1}]}})", "ok"},
        {"null normalized is absent", read_as<LogicalOutput>, R"({"shape": [1], "normalized": null})", "ok"},
        {"null outputs fail", read_as<LogicalOutput>, R"({"shape": [1], "outputs": null})",
         "invalid type: null, expected a sequence"},
        {"null shape fails", read_as<LogicalOutput>, R"({"shape": null})",
         "invalid type: null, expected a sequence"},
        {"null dshape fails", read_as<LogicalOutput>, R"({"shape": [1], "dshape": null})",
         "invalid type: null, expected a sequence"},
        {"first failure in document order", read_as<LogicalOutput>,
         R"({"encoding": "LTRB", "shape": -1, "type": "nope"})",
         "unknown variant `LTRB`, expected one of `dfl`, `direct`, `ltrb`, `anchor`"},
        {"value error before missing field", read_as<LogicalOutput>, R"({"type": "nope"})",
         "unknown variant `nope`, expected one of `boxes`, `scores`, `objectness`, `classes`, `mask_coefs`, "
         "`protos`, `landmarks`, `detections`, `segmentation`, `masks`, `detection`"},
        {"string instead of record", read_as<LogicalOutput>, R"("boxes")",
         "invalid type: string \"boxes\", expected struct LogicalOutput"},
        {"empty array", read_as<LogicalOutput>, R"([])",
         "invalid length 2, expected struct LogicalOutput with 15 elements"},
        {"two-element array", read_as<LogicalOutput>, R"(["a", "boxes"])",
         "invalid length 2, expected struct LogicalOutput with 15 elements"},
        {"array with shape only", read_as<LogicalOutput>, R"([null, null, [1, 4, 8400]])", "ok"},
        {"sixteen elements", read_as<LogicalOutput>,
         R"([null, null, [1], [], null, null, null, null, null, null, null, null, [], null, null, null])",
         "invalid length 16, expected fewer elements in array"},
        {"empty anchors are present", read_as<LogicalOutput>, R"({"shape": [1], "anchors": []})", "ok"},
        {"one-number anchor", read_as<LogicalOutput>, R"({"shape": [1], "anchors": [[1.5]]})",
         "invalid length 1, expected an array of length 2"},
        {"three-number anchor", read_as<LogicalOutput>, R"({"shape": [1], "anchors": [[1, 2, 3]]})",
         "invalid length 3, expected fewer elements in array"},
        {"anchor not an array", read_as<LogicalOutput>, R"({"shape": [1], "anchors": [5]})",
         "invalid type: integer `5`, expected an array of length 2"},
        {"bad stride", read_as<LogicalOutput>, R"({"shape": [1], "stride": [8]})",
         "data did not match any variant of untagged enum Stride"},
        {"normalized not a boolean", read_as<LogicalOutput>, R"({"shape": [1], "normalized": 1})",
         "invalid type: integer `1`, expected a boolean"},
        {"name not a string", read_as<LogicalOutput>, R"({"shape": [1], "name": 7})",
         "invalid type: integer `7`, expected a string"},

        {"physical without name", read_as<PhysicalOutput>, R"({"shape": [1], "dtype": "int8"})",
         "missing field `name`"},
        {"physical without name and dtype", read_as<PhysicalOutput>, R"({"shape": [1]})",
         "missing field `name`"},
        {"physical without dtype", read_as<PhysicalOutput>, R"({"name": "a", "shape": [1]})",
         "missing field `dtype`"},
        {"physical empty name is read", read_as<PhysicalOutput>,
         R"({"name": "", "shape": [1], "dtype": "int8"})", "ok"},
        {"physical null dtype", read_as<PhysicalOutput>, R"({"name": "a", "shape": [1], "dtype": null})",
         "invalid type: null, expected string or map"},
        {"physical array of name, type, shape", read_as<PhysicalOutput>, R"(["a", "boxes", [1, 4, 8400]])",
         "invalid length 4, expected struct PhysicalOutput with 10 elements"},
        {"physical scale_index negative", read_as<PhysicalOutput>,
         R"({"name": "a", "shape": [1], "dtype": "int8", "scale_index": -1})",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},

        {"quantization without scale", read_as<Quantization>, R"({"zero_point": 3})",
         "missing field `scale`"},
        {"quantization null scale", read_as<Quantization>, R"({"scale": null})",
         "data did not match any variant of untagged enum OneOrMany"},
        {"quantization zero point beyond i32", read_as<Quantization>,
         R"({"scale": 1, "zero_point": 3000000000})",
         "data did not match any variant of untagged enum OneOrMany"},
        {"quantization empty array", read_as<Quantization>, R"([])",
         "invalid length 0, expected struct Quantization with 4 elements"},
        {"quantization integer instead", read_as<Quantization>, R"(3)",
         "invalid type: integer `3`, expected struct Quantization"},

        {"input without shape", read_as<InputSpec>, R"({"dshape": []})", "missing field `shape`"},
        {"input camera adaptor not a string", read_as<InputSpec>, R"({"shape": [1], "cameraadaptor": 1})",
         "invalid type: integer `1`, expected a string"},

        {"version only", read_as<SchemaV2>, R"({"schema_version": 2})", "ok"},
        {"version beyond 32 bits", read_as<SchemaV2>, R"({"schema_version": 4294967296})",
         "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
        {"negative version", read_as<SchemaV2>, R"({"schema_version": -1})",
         "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
        {"float version", read_as<SchemaV2>, R"({"schema_version": 2.0})",
         "invalid type: floating point `2.0`, expected an unsigned 32-bit integer"},
        {"largest version is read", read_as<SchemaV2>, R"({"schema_version": 4294967295})", "ok"},
        {"missing version", read_as<SchemaV2>, R"({"outputs": []})", "missing field `schema_version`"},
        {"null input and nms are absent", read_as<SchemaV2>,
         R"({"schema_version": 2, "input": null, "nms": null, "decoder_version": null})", "ok"},
        {"null outputs fail", read_as<SchemaV2>, R"({"schema_version": 2, "outputs": null})",
         "invalid type: null, expected a sequence"},
        {"nested error reported", read_as<SchemaV2>,
         R"({"schema_version": 2, "outputs": [{"shape": [1]}, {"shape": [1],
             "outputs": [{"name": "x", "shape": [1], "dtype": "int8", "quantization": {"scale": "a"}}]}]})",
         "data did not match any variant of untagged enum OneOrMany"},
        {"empty array document", read_as<SchemaV2>, R"([])",
         "invalid length 0, expected struct SchemaV2 with 5 elements"},
    };
    // EXPECT keeps going after a mismatch, so one run reports every failing case with its label
    // and document.
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.document), c.expected) << c.label << ": " << c.document;
    }
}

// The unknown model key is ignored, and the record compares equal to a default-constructed
// SchemaV2.
TEST(SchemaRecords, VersionOnlyDocumentIsEmpty) {
    auto schema = SchemaV2::deserialize(json(R"({"schema_version": 2, "model": {"name": "x"}})"));
    ASSERT_TRUE(schema);
    EXPECT_EQ(*schema, SchemaV2{});
}

// A scalar scale and a scalar zero_point each read as a one-element list. Leaving zero_point out
// gives an absent value, not an empty list.
TEST(SchemaRecords, OneNumberScaleIsAListOfOne) {
    auto q =
        Quantization::deserialize(json(R"({"scale": 0.5, "zero_point": -3, "axis": 1, "dtype": "uint8"})"));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (Quantization{{0.5f}, std::vector<std::int32_t>{-3}, 1, DType::Uint8}));
    auto many = Quantization::deserialize(json(R"({"scale": [0.5, 0.25, 1]})"));
    ASSERT_TRUE(many);
    EXPECT_EQ(many->scale, (std::vector<float>{0.5f, 0.25f, 1.0f}));
    EXPECT_FALSE(many->zero_point.has_value());
}

// An empty anchors array reads as present but empty. A null anchors field is absent, which makes
// the record equal to one with only shape set.
TEST(SchemaRecords, EmptyAnchorsDifferFromAbsent) {
    auto empty = LogicalOutput::deserialize(json(R"({"shape": [1], "anchors": []})"));
    auto null = LogicalOutput::deserialize(json(R"({"shape": [1], "anchors": null})"));
    ASSERT_TRUE(empty && null);
    ASSERT_TRUE(empty->anchors.has_value());
    EXPECT_TRUE(empty->anchors->empty());
    EXPECT_FALSE(null->anchors.has_value());
    LogicalOutput shape_only;
    shape_only.shape = {1};
    EXPECT_EQ(*null, shape_only);
}

// The same records written as objects and as arrays in declaration order read to equal values.
TEST(SchemaRecords, ObjectAndArrayFormsReadEqual) {
    // The same record in keyed form and in positional form.
    struct Pair {
        const char* object;
        const char* array;
    };
    // The second pair sets every field, which checks the position of each of the 15. It also mixes
    // forms: the object side nests an array-form quantization, and the array side nests a keyed
    // one. Quantization can also be a bare [scale, zero_point] pair.
    const std::vector<Pair> logical = {
        {R"({"shape": [1, 4, 8400]})", R"([null, null, [1, 4, 8400]])"},
        {R"({"name": "boxes", "type": "boxes", "shape": [1, 64, 8400],
             "dshape": [["batch", 1], ["num_features", 64], ["num_boxes", 8400]],
             "decoder": "ultralytics", "encoding": "dfl", "score_format": "per_class", "normalized": true,
             "anchors": [[10, 13], [16.5, 30]], "stride": [8, 16], "dtype": "int8",
             "quantization": {"scale": 0.0039, "zero_point": -128},
             "outputs": [{"name": "p3", "type": "boxes", "shape": [1, 64, 80, 80], "dtype": "int8",
                          "quantization": [[0.1, 0.2], [1, 2], 1, "int8"], "stride": 8, "scale_index": 0,
                          "activation_applied": "sigmoid"}],
             "activation_applied": "softmax", "activation_required": "tanh"})",
         R"(["boxes", "boxes", [1, 64, 8400], [["batch", 1], ["num_features", 64], ["num_boxes", 8400]],
             "ultralytics", "dfl", "per_class", true, [[10, 13], [16.5, 30]], [8, 16], "int8",
             [0.0039, -128],
             [["p3", "boxes", [1, 64, 80, 80], [], "int8", {"scale": [0.1, 0.2], "zero_point": [1, 2],
               "axis": 1, "dtype": "int8"}, 8, 0, "sigmoid"]],
             "softmax", "tanh"])"},
    };
    for (const auto& p : logical) {
        auto from_object = LogicalOutput::deserialize(json(p.object));
        auto from_array = LogicalOutput::deserialize(json(p.array));
        // The parser's message is printed when a read fails, so a form mismatch shows where it
        // failed.
        ASSERT_TRUE(from_object) << from_object.error().message;
        ASSERT_TRUE(from_array) << from_array.error().message;
        EXPECT_EQ(*from_object, *from_array) << p.object;
    }

    // SchemaV2's positional order is version, input, outputs, nms, decoder_version. Input is
    // itself [shape, dshape, cameraadaptor]. The keyed side writes dshape items as one-key maps
    // and the array side as pairs.
    auto doc_object = SchemaV2::deserialize(json(R"({"schema_version": 2,
        "input": {"shape": [1, 640, 640, 3], "dshape": [{"batch": 1}, {"height": 640}], "cameraadaptor": "rgb"},
        "outputs": [{"type": "scores", "shape": [1, 80, 8400]}], "nms": "class_aware",
        "decoder_version": "yolo11"})"));
    auto doc_array =
        SchemaV2::deserialize(json(R"([2, [[1, 640, 640, 3], [["batch", 1], ["height", 640]], "rgb"],
        [[null, "scores", [1, 80, 8400]]], "class_aware", "yolo11"])"));
    ASSERT_TRUE(doc_object) << doc_object.error().message;
    ASSERT_TRUE(doc_array) << doc_array.error().message;
    EXPECT_EQ(*doc_object, *doc_array);
    // These check decoded values, so two equally wrong readings cannot pass the equality check.
    EXPECT_EQ(doc_object->input->cameraadaptor, "rgb");
    EXPECT_EQ(doc_object->nms, NmsMode::ClassAware);
    EXPECT_EQ(doc_object->decoder_version, DecoderVersion::Yolo11);
}

// An independent producer: jq rewrites every record of an object-form fixture into its array form.
TEST(SchemaRecords, JqMadeArrayFormReadsEqual) {
    // jq rebuilds each record in positional order. Missing dshape and outputs become [] through
    // the `//` operator, because a null in those places fails to read while an empty list reads.
    // Absent quantization stays null.
    const std::string filter =
        "def q: [.scale, .zero_point, .axis, .dtype];"
        "def p: [.name, .type, .shape, (.dshape // []), .dtype, (if .quantization then (.quantization|q) "
        "else null end), .stride, .scale_index, .activation_applied, .activation_required];"
        "def l: [.name, .type, .shape, (.dshape // []), .decoder, .encoding, .score_format, .normalized, "
        ".anchors, .stride, .dtype, (if .quantization then (.quantization|q) else null end), "
        "((.outputs // []) | map(p)), .activation_applied, .activation_required];"
        "[.schema_version, (if .input then [.input.shape, (.input.dshape // []), .input.cameraadaptor] "
        "else null end), (.outputs | map(l)), .nms, .decoder_version]";
    // The object text goes through the same run_command path as the jq output.
    const std::string object_text = testing::run_command("cat tests/data/split_yolo.json");
    const std::string array_text = testing::run_command("jq -c '" + filter + "' tests/data/split_yolo.json");
    // Confirms that jq really produced an array form rather than passing the object through.
    ASSERT_EQ(array_text.front(), '[');
    auto from_object = SchemaV2::deserialize(json(object_text));
    auto from_array = SchemaV2::deserialize(json(array_text));
    ASSERT_TRUE(from_object) << from_object.error().message;
    ASSERT_TRUE(from_array) << from_array.error().message;
    EXPECT_EQ(*from_object, *from_array);
    // The fixture has three outputs, so the equality covers more than a single record.
    EXPECT_EQ(from_object->outputs.size(), 3u);
}

}  // namespace
}  // namespace velmora::decoder

/*
 * Tests how JSON configuration text becomes a SchemaV2. parse_json_value turns text into a value,
 * and parse_decoder_config then chooses legacy or schema-2 reading from schema_version, converting
 * legacy entries field by field. Table-driven cases compare either the whole resulting schema or
 * the exact outcome string, so the wording of error messages is part of what is checked. The
 * remaining cases pin the JSON reader's own rules: trailing data, nesting depth, duplicate keys
 * and a leading byte-order mark.
 */
#include "velmora/decoder/config_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace velmora::decoder {
namespace {

using testing::json;
using testing::outcome;

/// JSON text through the same road as a `JsonText` configuration: parse, then read.
std::expected<SchemaV2, DecoderError> read_text(std::string_view text) {
    // A syntax error is wrapped with DecoderError::json, which gives the Json(...) prefix spelled
    // out in the expected messages below. Only a value that parsed reaches parse_decoder_config.
    auto value = parse_json_value(text);
    if (!value) {
        return std::unexpected(DecoderError::json(std::move(value).error()));
    }
    return parse_decoder_config(*value);
}

// Fills the Ultralytics decoder kind. The expectations below use this for converted legacy entries
// that name no decoder or name yolov8.
LogicalOutput logical(LogicalType type, Shape shape) {
    LogicalOutput out;
    out.type = type;
    out.shape = std::move(shape);
    out.decoder = DecoderKind::Ultralytics;
    return out;
}

// Each document gives either its schema or its exact message.
TEST(ConfigReader, DocumentsGiveSchemaOrMessage) {
    // A case holds either an expected schema or, when schema is nullopt, the exact outcome string.
    // message is nullptr for the success cases.
    struct Case {
        const char* label;
        const char* document;
        std::optional<SchemaV2> schema;
        const char* message;
    };

    SchemaV2 yolo_det;
    {
        // A legacy detection gets Direct encoding, and the document's nms "auto" becomes
        // ClassAgnostic, as the first case expects.
        LogicalOutput det = logical(LogicalType::Detection, {1, 84, 8400});
        det.encoding = BoxEncoding::Direct;
        yolo_det.outputs = {det};
        yolo_det.nms = NmsMode::ClassAgnostic;
    }
    SchemaV2 schema_boxes;
    {
        // Not built with logical(): a schema-2 entry gets no decoder kind filled in, unlike
        // converted legacy entries. Its "ltrb" encoding string reads as Direct.
        LogicalOutput boxes;
        boxes.type = LogicalType::Boxes;
        boxes.shape = {1, 4, 8400};
        boxes.encoding = BoxEncoding::Direct;
        schema_boxes.outputs = {boxes};
        schema_boxes.decoder_version = DecoderVersion::Yolo26;
    }
    SchemaV2 scores_only;
    {
        // A legacy scores entry gets the PerClass score format, and an empty shape when the entry
        // gives none.
        LogicalOutput scores = logical(LogicalType::Scores, {});
        scores.score_format = ScoreFormat::PerClass;
        scores_only.outputs = {scores};
    }
    // Every document that declares no outputs, nms or decoder version gives this value, whichever
    // reading path it takes.
    const SchemaV2 empty;
    // A string version still reads the legacy way, so nms and decoder_version must both carry
    // through to the schema.
    SchemaV2 aware_v11 = empty;
    aware_v11.nms = NmsMode::ClassAware;
    aware_v11.decoder_version = DecoderVersion::Yolo11;

    // Only an integer schema_version of 2 selects schema-2 reading. Floats, strings, negatives,
    // null, 0 and 1 all read as legacy, and larger integers are refused with NotSupported.
    // 4294967298 truncated to 32 bits would be 2, a supported version, so that case checks the
    // full value is kept and reported. Schema 2 is also stricter: enum names must be lowercase,
    // and nms has no "auto".
    const std::vector<Case> cases = {
        {"legacy detection",
         R"({"outputs":[{"type":"detection","decoder":"yolov8","shape":[1,84,8400]}],"nms":"auto"})",
         yolo_det, nullptr},
        {"schema 2", R"({"schema_version":2,"outputs":[{"type":"boxes","shape":[1,4,8400],"encoding":"ltrb"}],
                        "decoder_version":"yolo26"})",
         schema_boxes, nullptr},
        {"empty object is an empty legacy list", R"({})", empty, nullptr},
        {"version 0 is legacy", R"({"schema_version":0})", empty, nullptr},
        {"version 1 is legacy", R"({"schema_version":1,"outputs":[{"type":"scores"}]})", scores_only,
         nullptr},
        {"legacy array document", R"([[{"type":"scores"}]])", scores_only, nullptr},
        {"version as float is legacy", R"({"schema_version":2.0,"outputs":[{"type":"scores"}]})", scores_only,
         nullptr},
        {"version as string is legacy",
         R"({"schema_version":"2","nms":"class_aware","decoder_version":"yolo11"})", aware_v11, nullptr},
        {"negative version is legacy", R"({"schema_version":-1})", empty, nullptr},
        {"null version is legacy", R"({"schema_version":null})", empty, nullptr},
        {"version 2 alone", R"({"schema_version":2})", empty, nullptr},
        {"legacy null nms is absent", R"({"nms":null})", empty, nullptr},
        {"version 3", R"({"schema_version":3})", std::nullopt,
         "NotSupported(\"schema_version 3 is not supported by this HAL (maximum supported version is 2); "
         "upgrade the HAL or downgrade the metadata.\")"},
        {"version beyond 32 bits", R"({"schema_version":4294967298})", std::nullopt,
         "NotSupported(\"schema_version 4294967298 is not supported by this HAL (maximum supported version "
         "is 2); "
         "upgrade the HAL or downgrade the metadata.\")"},
        {"unknown variant",
         R"({"schema_version":2,"outputs":[{"shape":[1,4,8400],"type":"boxes","encoding":"LTRB"}]})",
         std::nullopt, "Json(\"unknown variant `LTRB`, expected one of `dfl`, `direct`, `ltrb`, `anchor`\")"},
        {"missing shape", R"({"schema_version":2,"outputs":[{"name":"a"}]})", std::nullopt,
         "Json(\"missing field `shape`\")"},
        {"schema-2 nms has no auto", R"({"schema_version":2,"nms":"auto"})", std::nullopt,
         "Json(\"unknown variant `auto`, expected `class_agnostic` or `class_aware`\")"},
        {"string document", R"("config")", std::nullopt,
         "Json(\"invalid type: string \\\"config\\\", expected struct ConfigOutputs\")"},
        {"number document", R"(2)", std::nullopt,
         "Json(\"invalid type: integer `2`, expected struct ConfigOutputs\")"},
        {"legacy bad entry", R"({"outputs":[{"type":"mask"}]})", std::nullopt,
         "Json(\"unknown variant `mask`, expected one of `detection`, `masks`, `segmentation`, `protos`, "
         "`scores`, "
         "`boxes`, `mask_coefficients`, `mask_coefs`, `classes`\")"},
        {"trailing value", R"({"schema_version":2} x)", std::nullopt,
         "Json(\"trailing characters at line 1 column 22\")"},
        {"second value", "{\"schema_version\":2}\n\n  {}", std::nullopt,
         "Json(\"trailing characters at line 3 column 3\")"},
        {"trailing blanks accepted", "{\"schema_version\":2} \t\r\n", empty, nullptr},
    };
    // The ASSERT stops the whole test at the first success case that fails to read. Error cases
    // compare the complete outcome string, so any change in message wording fails here.
    for (const auto& c : cases) {
        const auto result = read_text(c.document);
        if (c.schema) {
            ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().display();
            EXPECT_EQ(*result, *c.schema) << c.label;
        } else {
            EXPECT_EQ(outcome(result), c.message) << c.label;
        }
    }
}

// Only message prefixes are compared. Columns count from 1 and point at the first unexpected
// character. In "1.5.3" the number 1.5 is read, and the second dot is column 4.
TEST(ConfigReader, JsonTextErrors) {
    struct Case {
        const char* label;
        std::string text;
        const char* starts_with;
    };
    const std::vector<Case> cases = {
        {"number then letters", "123x", "trailing characters at line 1 column 4"},
        {"number then dot", "1.5.3", "trailing characters at line 1 column 4"},
        {"string then string", "\"a\" \"b\"", "trailing characters at line 1 column 5"},
        {"literal then comma", "true,", "trailing characters at line 1 column 5"},
        {"array then bracket", "[1, [2]]]", "trailing characters at line 1 column 9"},
        {"brackets inside strings", "{\"a\": \"]}\"} ]", "trailing characters at line 1 column 13"},
        {"empty text", "", "parse error at line 1, column 1"},
        {"unterminated object", "{\"a\": 1", "parse error at line 1, column 8"},
        {"deep arrays", std::string(100000, '['), "recursion limit exceeded at line 1 column 129"},
        {"deep objects",
         [] {
             std::string s;
             // Each {"k": is five characters, so the 129th object opens at column 128 × 5 + 1 =
             // 641. That is the same depth as the failing 129th bracket in the array case at
             // column 129.
             for (int i = 0; i < 200; ++i) s += "{\"k\":";
             return s;
         }(),
         "recursion limit exceeded at line 1 column 641"},
    };
    for (const auto& c : cases) {
        auto value = parse_json_value(c.text);
        ASSERT_FALSE(value.has_value()) << c.label;
        EXPECT_TRUE(value.error().message.starts_with(c.starts_with))
            << c.label << ": " << value.error().message;
    }
    // Exactly the limit is accepted.
    const std::string at_limit = std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']');
    EXPECT_TRUE(parse_json_value(at_limit).has_value());
    // One more enclosing pair makes the depth kMaxNesting + 1, which must be refused.
    const std::string over = "[" + at_limit + "]";
    EXPECT_FALSE(parse_json_value(over).has_value());
}

TEST(ConfigReader, JsonValueKeepsOrderAndLaterDuplicate) {
    // A repeated key keeps its first position but takes the later value, so b comes before a and
    // holds 3. dump() writes compact text with no spaces.
    auto value = parse_json_value(R"({"b": 1, "a": 2, "b": 3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"b":3,"a":2})");
    // A leading UTF-8 byte-order mark is skipped, and trailing whitespace after the value is
    // allowed.
    auto bom = parse_json_value("\xEF\xBB\xBF[1] ");
    ASSERT_TRUE(bom);
    EXPECT_EQ(bom->dump(), "[1]");
}

// Each entry is wrapped in a legacy outputs array and read through the full path. Besides the
// expected fields, every schema-2-only field must stay unset and there must be no child outputs.
// The schema must have no input and report schema_version 2, even though the document is legacy.
TEST(LegacyConversion, FieldByField) {
    struct Case {
        const char* label;
        const char* entry;
        LogicalOutput expected;
    };
    LogicalOutput quillon_anchor;
    quillon_anchor.type = LogicalType::Detection;
    quillon_anchor.decoder = DecoderKind::Quillon;
    quillon_anchor.encoding = BoxEncoding::Anchor;
    quillon_anchor.anchors = std::vector<AnchorPair>{{10, 13}, {16, 30}};
    quillon_anchor.shape = {1, 20, 20, 255};

    // Without anchors, a Quillon detection gets no encoding at all, not Direct.
    LogicalOutput quillon_plain = quillon_anchor;
    quillon_plain.encoding.reset();
    quillon_plain.anchors.reset();

    // With no decoder given, the entry becomes Ultralytics. It keeps the anchors but uses Direct
    // encoding instead of Anchor.
    LogicalOutput ultra_with_anchors = quillon_anchor;
    ultra_with_anchors.decoder = DecoderKind::Ultralytics;
    ultra_with_anchors.encoding = BoxEncoding::Direct;

    LogicalOutput boxes = logical(LogicalType::Boxes, {1, 8400, 4});
    boxes.encoding = BoxEncoding::Direct;
    // normalized is kept for boxes; the scores case below shows it is dropped there.
    boxes.normalized = false;

    LogicalOutput scores = logical(LogicalType::Scores, {1, 80, 8400});
    scores.score_format = ScoreFormat::PerClass;
    // The legacy pair [0.5, 3] becomes one scale and one zero point, and the last two fields stay
    // empty.
    scores.quantization = Quantization{{0.5f}, std::vector<std::int32_t>{3}, std::nullopt, std::nullopt};

    LogicalOutput masks = logical(LogicalType::Masks, {});
    LogicalOutput coefs = logical(LogicalType::MaskCoefs, {});
    // "k" maps to DimName::Unknown, and "num_boxes" maps to NumBoxes.
    coefs.dshape = {{DimName::Unknown, 32}, {DimName::NumBoxes, 8400}};
    LogicalOutput protos = logical(LogicalType::Protos, {});
    LogicalOutput seg = logical(LogicalType::Segmentation, {});
    LogicalOutput classes = logical(LogicalType::Classes, {});

    const std::vector<Case> cases = {
        {"quillon with anchors", R"({"type":"detection","decoder":"quillon","anchors":[[10,13],[16,30]],
                                     "shape":[1,20,20,255]})",
         quillon_anchor},
        {"quillon without anchors", R"({"type":"detection","decoder":"quillon","shape":[1,20,20,255]})",
         quillon_plain},
        {"ultralytics keeps anchors",
         R"({"type":"detection","anchors":[[10,13],[16,30]],"shape":[1,20,20,255]})", ultra_with_anchors},
        {"boxes are direct", R"({"type":"boxes","shape":[1,8400,4],"normalized":false})", boxes},
        {"scores are per class, normalized dropped",
         R"({"type":"scores","shape":[1,80,8400],"normalized":true,"quantization":[0.5,3]})", scores},
        {"masks", R"({"type":"masks"})", masks},
        {"mask_coefficients becomes mask_coefs",
         R"({"type":"mask_coefficients","dshape":[["k",32],["num_boxes",8400]]})", coefs},
        {"protos", R"({"type":"protos"})", protos},
        {"segmentation", R"({"type":"segmentation"})", seg},
        {"classes", R"({"type":"classes"})", classes},
    };
    // Each case is a single entry, so the checks below can look only at outputs.front().
    for (const auto& c : cases) {
        auto schema = read_text("{\"outputs\":[" + std::string(c.entry) + "]}");
        ASSERT_TRUE(schema) << c.label << ": " << schema.error().display();
        ASSERT_EQ(schema->outputs.size(), 1u) << c.label;
        EXPECT_EQ(schema->outputs.front(), c.expected) << c.label;
        const auto& out = schema->outputs.front();
        EXPECT_FALSE(out.name || out.stride || out.dtype || out.activation_applied || out.activation_required)
            << c.label;
        EXPECT_TRUE(out.outputs.empty()) << c.label;
        EXPECT_FALSE(schema->input.has_value());
        EXPECT_EQ(schema->schema_version, 2u);
    }
}

// Legacy "auto" and "class_agnostic" both map to ClassAgnostic, and null leaves nms unset.
// decoder_version is added to every document to show it survives beside each nms value.
TEST(LegacyConversion, NmsMappingAndOrder) {
    struct Case {
        const char* nms;
        std::optional<NmsMode> expected;
    };
    const std::vector<Case> cases = {
        {R"("auto")", NmsMode::ClassAgnostic},
        {R"("class_agnostic")", NmsMode::ClassAgnostic},
        {R"("class_aware")", NmsMode::ClassAware},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto schema = read_text("{\"nms\":" + std::string(c.nms) + ",\"decoder_version\":\"yolo11\"}");
        ASSERT_TRUE(schema) << c.nms;
        EXPECT_EQ(schema->nms, c.expected) << c.nms;
        EXPECT_EQ(schema->decoder_version, DecoderVersion::Yolo11);
    }
    // Converted outputs keep document order; they are not grouped or sorted by type.
    auto ordered = read_text(R"({"outputs":[{"type":"protos"},{"type":"boxes"},{"type":"mask_coefs"}]})");
    ASSERT_TRUE(ordered);
    ASSERT_EQ(ordered->outputs.size(), 3u);
    EXPECT_EQ(ordered->outputs[0].type, LogicalType::Protos);
    EXPECT_EQ(ordered->outputs[1].type, LogicalType::Boxes);
    EXPECT_EQ(ordered->outputs[2].type, LogicalType::MaskCoefs);
    // An empty legacy list converts to an empty output list, not to an error.
    EXPECT_TRUE(legacy_to_schema_v2({})->empty());
}

}  // namespace
}  // namespace velmora::decoder

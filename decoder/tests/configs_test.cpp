/*
 * Tests the legacy reader ConfigOutputs::deserialize directly, below the conversion to SchemaV2. A
 * document is either an object or a positional array of at most three elements (outputs, nms,
 * decoder_version). Each output entry is an object or a positional array, tagged by its type name.
 * Malformed documents must yield exact error texts, with "ok" standing for success. Well-formed
 * entries must yield the expected record variant, with every unset field at its default.
 */
#include "velmora/decoder/configs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"

namespace velmora::decoder::configs {
namespace {

using testing::json;
using testing::outcome;

TEST(LegacyConfig, MessagesOfMalformedDocuments) {
    struct Case {
        const char* label;
        const char* document;
        const char* expected;
    };
    // Accepted type names. A case with a nullptr expected message means "unknown variant `x`,
    // expected " followed by this list.
    const char* kTypes =
        "one of `detection`, `masks`, `segmentation`, `protos`, `scores`, `boxes`, `mask_coefficients`, "
        "`mask_coefs`, `classes`";
    // The type tag is checked before any other field, so a bad shape is never reported while type
    // is missing. Explicit null is refused for decoder and shape. In the positional form, scores
    // takes at most four elements and detection six. Reading stops at the first bad entry, so
    // {"type": "x"} is reported before the integer type after it.
    const std::vector<Case> cases = {
        {"empty object", R"({})", "ok"},
        {"empty array", R"([])", "ok"},
        {"empty outputs", R"({"outputs": []})", "ok"},
        {"other keys ignored", R"({"outputs": [], "model": 1, "schema_version": "2"})", "ok"},
        {"string document", R"("x")", "invalid type: string \"x\", expected struct ConfigOutputs"},
        {"null document", R"(null)", "invalid type: null, expected struct ConfigOutputs"},
        {"outputs not an array", R"({"outputs": {"type": "boxes"}})",
         "invalid type: map, expected a sequence"},
        {"outputs null", R"({"outputs": null})", "invalid type: null, expected a sequence"},
        {"four-element document", R"([[], null, null, null])",
         "invalid length 4, expected fewer elements in array"},
        {"entry is a number", R"({"outputs": [3]})",
         "invalid type: integer `3`, expected internally tagged enum ConfigOutput"},
        {"entry without type", R"({"outputs": [{"shape": [1]}]})", "missing field `type`"},
        {"type checked before fields", R"({"outputs": [{"shape": -1}]})", "missing field `type`"},
        {"empty entry array", R"({"outputs": [[]]})", "missing field `type`"},
        {"type not a string", R"({"outputs": [{"type": 3}]})",
         "invalid type: integer `3`, expected variant identifier"},
        {"singular mask", R"({"outputs": [{"type": "mask"}]})",
         "unknown variant `mask`, expected one of `detection`, `masks`, `segmentation`, `protos`, `scores`, "
         "`boxes`, `mask_coefficients`, `mask_coefs`, `classes`"},
        {"null decoder refused", R"({"outputs": [{"type": "detection", "decoder": null}]})",
         "invalid type: null, expected string or map"},
        {"null decoder refused in array form", R"({"outputs": [["protos", null]]})",
         "invalid type: null, expected string or map"},
        {"unknown decoder", R"({"outputs": [{"type": "boxes", "decoder": "yolox"}]})",
         "unknown variant `yolox`, expected one of `quillon`, `ultralytics`, `yolov8`"},
        {"null shape refused", R"({"outputs": [{"type": "detection", "shape": null}]})",
         "invalid type: null, expected a sequence"},
        {"schema quantization object refused", R"({"outputs": [{"type": "scores",
          "quantization": {"scale": 0.1, "zero_point": 3}}]})",
         "invalid type: map, expected tuple struct QuantTuple"},
        {"scores array form too long", R"({"outputs": [["scores", "quillon", null, [1], [], true]]})",
         "invalid length 5, expected 4 elements in sequence"},
        {"detection array form too long",
         R"({"outputs": [["detection", null, "quillon", null, [1], [], true, 1]]})",
         "invalid length 7, expected 6 elements in sequence"},
        {"anchors not an array", R"({"outputs": [{"type": "detection", "anchors": 1}]})",
         "invalid type: integer `1`, expected a sequence"},
        {"anchor not an array", R"({"outputs": [{"type": "detection", "anchors": [1]}]})",
         "invalid type: integer `1`, expected an array of length 2"},
        {"short anchor", R"({"outputs": [{"type": "detection", "anchors": [[1]]}]})",
         "invalid length 1, expected an array of length 2"},
        {"long anchor", R"({"outputs": [{"type": "detection", "anchors": [[1, 2, 3]]}]})",
         "invalid length 3, expected 2 elements in sequence"},
        {"normalized not a boolean", R"({"outputs": [{"type": "boxes", "normalized": "yes"}]})",
         "invalid type: string \"yes\", expected a boolean"},
        {"normalized ignored on scores", R"({"outputs": [{"type": "scores", "normalized": "yes"}]})", "ok"},
        {"first bad entry wins", R"({"outputs": [{"type": "boxes"}, {"type": "x"}, {"type": 1}]})", nullptr},
        {"bad nms", R"({"nms": "none"})",
         "unknown variant `none`, expected one of `auto`, `class_agnostic`, `class_aware`"},
        {"bad dshape", R"({"outputs": [{"type": "protos", "dshape": [{}]}]})",
         "dshape map entry must have exactly one key"},
    };
    for (const auto& c : cases) {
        // A null expected message is built from kTypes with `x` as the refused name.
        const std::string expected =
            c.expected != nullptr ? c.expected : "unknown variant `x`, expected " + std::string(kTypes);
        EXPECT_EQ(outcome(ConfigOutputs::deserialize(json(c.document))), expected) << c.label;
    }
}

// If the read fails or gives other than one output, records a failure and returns an empty
// Classes, so the caller's comparisons still run and fail visibly.
ConfigOutput read_one(std::string_view entry) {
    auto doc = ConfigOutputs::deserialize(json("{\"outputs\": [" + std::string(entry) + "]}"));
    EXPECT_TRUE(doc) << doc.error().message;
    if (!doc || doc->outputs.size() != 1) {
        ADD_FAILURE() << "expected one output from " << entry;
        return Classes{};
    }
    return doc->outputs.front();
}

// Starts from a value-initialised record and lets the lambda set only the fields under test. Each
// expectation therefore states just its differences from the defaults.
template <class R, class F>
ConfigOutput make(F&& fill) {
    R record{};
    fill(record);
    return record;
}

// mask_coefs and mask_coefficients give the same variant, and decoder yolov8 equals the default.
// The map form {"quillon": null} equals the plain string form. Explicit null for anchors,
// quantization or normalized equals leaving them out, while an empty anchors array stays present.
// dshape entries may be pairs or single-key maps, and unknown keys such as name are ignored.
TEST(LegacyConfig, RecordsAndDefaults) {
    struct Case {
        const char* entry;
        ConfigOutput expected;
    };
    const std::vector<Case> cases = {
        {R"({"type": "scores"})", Scores{}},
        {R"({"type": "mask_coefs", "shape": [1, 32, 8400]})", make<MaskCoefficients>([](auto& r) {
             r.shape = {1, 32, 8400};
         })},
        {R"({"type": "mask_coefficients"})", MaskCoefficients{}},
        {R"({"shape": [1, 8400, 4], "type": "boxes", "normalized": true})", make<Boxes>([](auto& r) {
             r.shape = {1, 8400, 4};
             r.normalized = true;
         })},
        {R"(["boxes", "quillon", [0.1, 3], [1, 8400, 4], [], true])", make<Boxes>([](auto& r) {
             r.decoder = LegacyDecoderKind::Quillon;
             r.quantization = QuantTuple{0.1f, 3};
             r.shape = {1, 8400, 4};
             r.normalized = true;
         })},
        {R"(["detection"])", Detection{}},
        {R"({"type": "detection", "decoder": "yolov8"})", Detection{}},
        {R"({"type": "detection", "decoder": {"quillon": null}})",
         make<Detection>([](auto& r) { r.decoder = LegacyDecoderKind::Quillon; })},
        {R"({"type": "detection", "anchors": null, "quantization": null, "normalized": null})", Detection{}},
        {R"({"type": "detection", "anchors": []})",
         make<Detection>([](auto& r) { r.anchors = std::vector<AnchorPair>{}; })},
        {R"({"type": "scores", "normalized": true, "name": "boxes"})", Scores{}},
        {R"({"type": "masks", "dshape": [["batch", 1], {"height": 160}]})", make<Mask>([](auto& r) {
             r.dshape = {{DimName::Batch, 1}, {DimName::Height, 160}};
         })},
        {R"({"type": "segmentation", "quantization": [0.5, -3]})", make<Segmentation>([](auto& r) {
             r.quantization = QuantTuple{0.5f, -3};
         })},
        {R"(["protos", "ultralytics", null, [1, 32, 160, 160]])", make<Protos>([](auto& r) {
             r.shape = {1, 32, 160, 160};
         })},
        {R"({"type": "classes", "decoder": "quillon"})",
         make<Classes>([](auto& r) { r.decoder = LegacyDecoderKind::Quillon; })},
    };
    for (const auto& c : cases) {
        const ConfigOutput got = read_one(c.entry);
        // Comparing index() first separates a wrong variant from wrong field values in the failure
        // report.
        EXPECT_EQ(got.index(), c.expected.index()) << c.entry;
        EXPECT_TRUE(got == c.expected) << c.entry;
    }
    // The document type "masks" reads into Mask, whose kind name is singular even though the
    // singular "mask" is refused as a type.
    EXPECT_EQ(kind_name(ConfigOutput{Mask{}}), "mask");
    EXPECT_EQ(kind_name(ConfigOutput{MaskCoefficients{}}), "mask_coefficients");
}

TEST(LegacyConfig, DocumentArrayForm) {
    // Positional document: outputs, then nms (null leaves it unset), then decoder_version.
    auto doc = ConfigOutputs::deserialize(json(R"([[{"type": "scores"}], null, "yolo11"])"));
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->outputs.size(), 1u);
    EXPECT_FALSE(doc->nms.has_value());
    EXPECT_EQ(doc->decoder_version, DecoderVersion::Yolo11);
}

}  // namespace
}  // namespace velmora::decoder::configs

/*
 * Checks how deserialize_enum reads the decoder's config enums from JSON. One table pairs
 * documents with either the expected `=key/code` result or the exact error message, both produced
 * by read_as. A round-trip test reads every code back from its own key, and a last test pins
 * debug_name and key. The expected strings are compared verbatim, so any change to an enum's
 * wording, key order or aliases must update these cases.
 */
#include "velmora/decoder/enums.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace velmora::decoder {
namespace {

using testing::json;

/// Reads `text` as E and gives the key of the value read, or the error message.
template <class E>
std::string read_as(std::string_view text) {
    // On success the result is "=" plus the canonical key and the numeric code. Reading "ltrb"
    // gives "=direct/1" because ltrb is a second key of direct. On failure it is the bare message,
    // and the leading "=" keeps the two kinds of result apart.
    auto value = deserialize_enum<E>(json(text));
    if (!value) {
        return value.error().message;
    }
    // Appended rather than `"=" + std::string(...)`, on which GCC 12 at -O3 reports a false -Wrestrict.
    return std::string("=").append(key(*value)) + "/" + std::to_string(static_cast<int>(*value));
}

// One table row: read is read_as instantiated for the enum under test, document is the JSON text,
// and expected is the whole output string.
struct Case {
    const char* label;
    std::function<std::string(std::string_view)> read;
    const char* document;
    const char* expected;
};

TEST(ConfigEnums, AcceptedFormsAndMessages) {
    // Keys match exactly, with no case folding or trimming. A single-key map whose value is null
    // names a variant, and the key is checked before the value. Only the legacy decoder kind also
    // takes an empty map as unit. Any JSON type other than string or map is refused. Error lists
    // name every accepted key, aliases included, and use "`a` or `b`" when there are two.
    const std::vector<Case> cases = {
        {"ltrb is a second key of direct", read_as<BoxEncoding>, R"("ltrb")", "=direct/1"},
        {"anchor", read_as<BoxEncoding>, R"("anchor")", "=anchor/2"},
        {"capitals match nothing", read_as<BoxEncoding>, R"("LTRB")",
         "unknown variant `LTRB`, expected one of `dfl`, `direct`, `ltrb`, `anchor`"},
        {"no trimming", read_as<BoxEncoding>, R"(" ltrb")",
         "unknown variant ` ltrb`, expected one of `dfl`, `direct`, `ltrb`, `anchor`"},
        {"boxes_xy is physical", read_as<PhysicalType>, R"("boxes_xy")", "=boxes_xy/11"},
        {"boxes_wh is physical", read_as<PhysicalType>, R"("boxes_wh")", "=boxes_wh/12"},
        {"boxes_xy is not logical", read_as<LogicalType>, R"("boxes_xy")",
         "unknown variant `boxes_xy`, expected one of `boxes`, `scores`, `objectness`, `classes`, "
         "`mask_coefs`, "
         "`protos`, `landmarks`, `detections`, `segmentation`, `masks`, `detection`"},
        {"legacy decoder alias", read_as<LegacyDecoderKind>, R"("yolov8")", "=ultralytics/1"},
        {"schema-2 decoder has no alias", read_as<DecoderKind>, R"("yolov8")",
         "unknown variant `yolov8`, expected `quillon` or `ultralytics`"},
        {"unit map form", read_as<NmsMode>, R"({"class_aware": null})", "=class_aware/1"},
        {"unit map with a value", read_as<NmsMode>, R"({"class_aware": 1})",
         "invalid type: integer `1`, expected unit"},
        {"empty map", read_as<NmsMode>, R"({})", "invalid value: map, expected map with a single key"},
        {"two members", read_as<NmsMode>, R"({"class_aware": null, "class_agnostic": null})",
         "invalid value: map, expected map with a single key"},
        {"map name checked before value", read_as<NmsMode>, R"({"boxes": 7})",
         "unknown variant `boxes`, expected `class_agnostic` or `class_aware`"},
        {"a number is never a code", read_as<DType>, R"(1)",
         "invalid type: integer `1`, expected string or map"},
        {"null", read_as<DType>, R"(null)", "invalid type: null, expected string or map"},
        {"float", read_as<Activation>, R"(0.5)",
         "invalid type: floating point `0.5`, expected string or map"},
        {"boolean", read_as<Activation>, R"(true)", "invalid type: boolean `true`, expected string or map"},
        {"array", read_as<Activation>, R"(["tanh"])", "invalid type: sequence, expected string or map"},
        {"legacy nms auto", read_as<Nms>, R"("auto")", "=auto/0"},
        {"schema-2 nms has no auto", read_as<NmsMode>, R"("auto")",
         "unknown variant `auto`, expected `class_agnostic` or `class_aware`"},
        {"legacy decoder takes an empty map as unit", read_as<LegacyDecoderKind>, R"({"quillon": {}})",
         "=quillon/0"},
        {"schema-2 decoder does not", read_as<DecoderKind>, R"({"quillon": {}})",
         "invalid type: map, expected unit"},
        {"legacy decoder refuses a non-empty map", read_as<LegacyDecoderKind>, R"({"quillon": {"a": 1}})",
         "invalid type: map, expected unit"},
        {"string value in map", read_as<LegacyDecoderKind>, R"({"quillon": "x"})",
         "invalid type: string \"x\", expected unit"},
        {"decoder version", read_as<DecoderVersion>, R"("yolo26")", "=yolo26/3"},
        {"score format", read_as<ScoreFormat>, R"("obj_x_class")", "=obj_x_class/1"},
        {"dtype list", read_as<DType>, R"("float64")",
         "unknown variant `float64`, expected one of `int8`, `uint8`, `int16`, `uint16`, `int32`, `uint32`, "
         "`float16`, `float32`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.document), c.expected) << c.label;
    }
}

template <class E>
void expect_round_trip(int count) {
    // Every code from 0 to count - 1 must be a valid value, so each count has to equal the number
    // of values in its enum. An alias such as ltrb adds no code, which is why BoxEncoding has 3.
    for (int code = 0; code < count; ++code) {
        const auto value = static_cast<E>(code);
        // key gives the canonical key, so this checks that the canonical key, not an alias, reads
        // back to the same value.
        const Json doc(std::string(key(value)));
        const auto read = deserialize_enum<E>(doc);
        ASSERT_TRUE(read.has_value()) << key(value);
        EXPECT_EQ(*read, value) << key(value);
    }
}

TEST(ConfigEnums, EveryValueReadsBackFromItsKey) {
    expect_round_trip<LogicalType>(11);
    expect_round_trip<PhysicalType>(13);
    expect_round_trip<BoxEncoding>(3);
    expect_round_trip<ScoreFormat>(2);
    expect_round_trip<Activation>(3);
    expect_round_trip<DecoderKind>(2);
    expect_round_trip<LegacyDecoderKind>(2);
    expect_round_trip<DecoderVersion>(4);
    expect_round_trip<NmsMode>(2);
    expect_round_trip<Nms>(3);
    expect_round_trip<DType>(8);
}

TEST(ConfigEnums, DebugNames) {
    // debug_name gives the CamelCase variant name while key gives the snake_case JSON key, as the
    // Direct pair shows.
    EXPECT_EQ(debug_name(LogicalType::MaskCoefs), "MaskCoefs");
    EXPECT_EQ(debug_name(PhysicalType::BoxesXy), "BoxesXy");
    EXPECT_EQ(debug_name(BoxEncoding::Direct), "Direct");
    EXPECT_EQ(key(BoxEncoding::Direct), "direct");
    EXPECT_EQ(key(LegacyDecoderKind::Ultralytics), "ultralytics");
}

}  // namespace
}  // namespace velmora::decoder

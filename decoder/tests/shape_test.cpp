/*
 * Tests the readers for single configuration values: dshape lists, scales, zero points, strides,
 * quantization pairs and shapes. Each helper turns a read into one string, either "=" plus the
 * rendered value or the error message, so one table can compare every reader. Separate tests check
 * that dimension names survive a round trip through their text, and how out-of-range or inexact
 * scales round to float.
 */
#include "velmora/decoder/shape.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace velmora::decoder {
namespace {

using testing::json;

/// A value read, as the cases below show it: "=" and the value. Appended rather than `"=" + value`,
/// on which GCC 12 at -O3 reports a false -Wrestrict.
std::string read_as(std::string_view value) { return std::string("=").append(value); }

// Renders with debug_text, so names show as enum identifiers such as Batch rather than their
// document spelling.
std::string dshape_of(std::string_view text) {
    auto read = deserialize_dshape(json(text));
    return read ? read_as(debug_text(*read)) : read.error().message;
}

// Each scale is printed with std::to_string's six decimals and a trailing comma; an empty list
// gives "=[]".
std::string scales_of(std::string_view text) {
    auto read = deserialize_scales(json(text));
    if (!read) {
        return read.error().message;
    }
    std::string out = "=[";
    for (float f : *read) {
        out += std::to_string(f) + ",";
    }
    return out + "]";
}

// Three outcomes: the error message, "=absent" for a missing value, or the list of values.
std::string zero_points_of(std::string_view text) {
    auto read = deserialize_zero_points(json(text));
    if (!read) {
        return read.error().message;
    }
    if (!*read) {
        return "=absent";
    }
    std::string out = "=[";
    for (auto z : **read) {
        out += std::to_string(z) + ",";
    }
    return out + "]";
}

// A single stride prints as its number, and a pair prints as (first,second). second is read only
// when is_pair() holds.
std::string stride_of(std::string_view text) {
    auto read = deserialize_stride(json(text));
    if (!read) {
        return read.error().message;
    }
    if (!read->is_pair()) {
        return read_as(std::to_string(read->first));
    }
    return read_as(std::string("(").append(std::to_string(read->first)) + "," + std::to_string(*read->second) + ")");
}

std::string quant_of(std::string_view text) {
    auto read = deserialize_quant_tuple(json(text));
    return read ? read_as(std::to_string(read->scale) + "," + std::to_string(read->zero_point))
                : read.error().message;
}

std::string shape_of(std::string_view text) {
    auto read = deserialize_shape(json(text));
    return read ? read_as(format_shape(*read)) : read.error().message;
}

struct Case {
    const char* label;
    std::function<std::string(std::string_view)> read;
    const char* document;
    const char* expected;
};

// Many different faults produce these same generic untagged-enum messages, so those cases show
// that a read was refused, not which part caused it.
constexpr const char* kItem = "data did not match any variant of untagged enum DShapeItem";
constexpr const char* kOneKey = "dshape map entry must have exactly one key";
constexpr const char* kOneOrMany = "data did not match any variant of untagged enum OneOrMany";
constexpr const char* kStride = "data did not match any variant of untagged enum Stride";

TEST(ConfigValueForms, ReadOrRefuse) {
    // Rules these cases pin down. Dimension names match whole and case-sensitively, and anything
    // unrecognised becomes Unknown. A one-key map of the form {"batch": null} also counts as a
    // name. The one-key rule counts distinct names: anchors and stride both become Unknown, so the
    // later value is kept. Every item is read before key counts are checked, so the trailing 7
    // reports kItem. Scales accept integers but not strings. Zero points must be whole numbers
    // within i32, and strides within u32. 2^64 overflows u64, so it is parsed as a float and
    // refused as a type.
    const std::vector<Case> cases = {
        {"mixed forms keep order", dshape_of, R"([["batch", 1], {"num_features": 84}, ["num_boxes", 8400]])",
         "=[(Batch, 1), (NumFeatures, 84), (NumBoxes, 8400)]"},
        {"unrecognised name is Unknown", dshape_of, R"([["anchors", 3]])", "=[(Unknown, 3)]"},
        {"number is no name", dshape_of, R"([[3, 80]])", kItem},
        {"unit-map name", dshape_of, R"([[{"batch": null}, 1]])", "=[(Batch, 1)]"},
        {"unit-map name with a value", dshape_of, R"([[{"batch": 2}, 1]])", kItem},
        {"empty map", dshape_of, R"([{}])", kOneKey},
        {"two names", dshape_of, R"([{"height": 640, "width": 640}])", kOneKey},
        {"names that collapse, later wins", dshape_of, R"([{"anchors": 1, "stride": 2}])", "=[(Unknown, 2)]"},
        {"every element read first", dshape_of, R"([{"height": 640, "width": 640}, 7])", kItem},
        {"negative size", dshape_of, R"([["batch", -1]])", kItem},
        {"fractional size", dshape_of, R"([["batch", 1.5]])", kItem},
        {"name alone", dshape_of, R"([["batch"]])", kItem},
        {"three elements", dshape_of, R"([["batch", 1, 2]])", kItem},
        {"bare string", dshape_of, R"(["batch"])", kItem},
        {"negative size in map form", dshape_of, R"([{"batch": -1}])", kItem},
        {"names compare whole", dshape_of, R"([["Batch", 1], ["batch ", 1]])",
         "=[(Unknown, 1), (Unknown, 1)]"},
        {"null dshape", dshape_of, R"(null)", "invalid type: null, expected a sequence"},
        {"object dshape", dshape_of, R"({"batch": 1})", "invalid type: map, expected a sequence"},
        {"empty dshape", dshape_of, R"([])", "=[]"},

        {"one scale", scales_of, R"(0.5)", "=[0.500000,]"},
        {"integer scale", scales_of, R"(2)", "=[2.000000,]"},
        {"two scales", scales_of, R"([0.5, 0.25])", "=[0.500000,0.250000,]"},
        {"no scales", scales_of, R"([])", "=[]"},
        {"string scale", scales_of, R"("0.5")", kOneOrMany},
        {"null scale", scales_of, R"(null)", kOneOrMany},
        {"string inside list", scales_of, R"([0.5, "x"])", kOneOrMany},

        {"null zero point is absent", zero_points_of, R"(null)", "=absent"},
        {"one zero point", zero_points_of, R"(-128)", "=[-128,]"},
        {"zero point list", zero_points_of, R"([1, 2])", "=[1,2,]"},
        {"beyond 32 bits", zero_points_of, R"(3000000000)", kOneOrMany},
        {"i32 minimum", zero_points_of, R"(-2147483648)", "=[-2147483648,]"},
        {"below i32 minimum", zero_points_of, R"(-2147483649)", kOneOrMany},
        {"fractional zero point", zero_points_of, R"(1.0)", kOneOrMany},

        {"single stride", stride_of, R"(16)", "=16"},
        {"pair stride", stride_of, R"([16, 32])", "=(16,32)"},
        {"one-element stride", stride_of, R"([16])", kStride},
        {"negative stride", stride_of, R"(-8)", kStride},
        {"stride beyond 32 bits", stride_of, R"(4294967296)", kStride},
        {"largest stride", stride_of, R"(4294967295)", "=4294967295"},

        {"quant pair", quant_of, R"([0.1, 5])", "=0.100000,5"},
        {"fractional zero point in pair", quant_of, R"([0.1, 5.5])",
         "invalid type: floating point `5.5`, expected a signed 32-bit integer"},
        {"short pair", quant_of, R"([0.1])",
         "invalid length 1, expected tuple struct QuantTuple with 2 elements"},
        {"empty pair", quant_of, R"([])",
         "invalid length 0, expected tuple struct QuantTuple with 2 elements"},
        {"long pair", quant_of, R"([1, 2, 3])", "invalid length 3, expected 2 elements in sequence"},
        {"object pair", quant_of, R"({"scale": 0.1, "zero_point": 3})",
         "invalid type: map, expected tuple struct QuantTuple"},

        {"shape", shape_of, R"([1, 84, 8400])", "=[1, 84, 8400]"},
        {"empty shape", shape_of, R"([])", "=[]"},
        {"negative axis", shape_of, R"([1, -1])",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {"fractional axis", shape_of, R"([2.5])",
         "invalid type: floating point `2.5`, expected an unsigned 64-bit integer"},
        {"largest axis", shape_of, R"([18446744073709551615])", "=[18446744073709551615]"},
        {"axis beyond 64 bits is a float", shape_of, R"([18446744073709551616])",
         "invalid type: floating point `18446744073709551616.0`, expected an unsigned 64-bit integer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.document), c.expected) << c.label << ": " << c.document;
    }
}

// display_text gives the snake_case document spelling and debug_text the identifier spelling.
TEST(ConfigValueForms, DimNameTexts) {
    EXPECT_EQ(display_text(DimName::Unknown), "unknown");
    EXPECT_EQ(debug_text(DimName::Unknown), "Unknown");
    EXPECT_EQ(display_text(DimName::NumAnchorsXFeatures), "num_anchors_x_features");
    EXPECT_EQ(debug_text(DimName::NumAnchorsXFeatures), "NumAnchorsXFeatures");
    // The document form reads back as its name for every named value; "unknown" is no name.
    for (int code = 0; code < static_cast<int>(DimName::Unknown); ++code) {
        const auto name = static_cast<DimName>(code);
        EXPECT_EQ(dim_name_from(display_text(name)), name) << display_text(name);
    }
    // "unknown" maps to Unknown like any other unrecognised name, so Unknown has no round trip of
    // its own.
    EXPECT_EQ(dim_name_from("unknown"), DimName::Unknown);
}

TEST(ConfigValueForms, ScaleRoundsToNearestFloat) {
    // Beyond the float range a scale becomes infinity instead of an undefined conversion.
    auto huge = deserialize_scales(json("1e300"));
    ASSERT_TRUE(huge);
    EXPECT_TRUE(std::isinf(huge->front()));
    // 16777217 = 2^24 + 1 lies halfway between the floats 2^24 and 2^24 + 2. Ties go to the even
    // value, which is 2^24.
    auto big_int = deserialize_scales(json("16777217"));
    ASSERT_TRUE(big_int);
    EXPECT_EQ(big_int->front(), 16777216.0f);
    // This decimal rounds to the largest finite float, not to infinity.
    auto near_max = deserialize_scales(json("3.4028235e38"));
    ASSERT_TRUE(near_max);
    EXPECT_EQ(near_max->front(), std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace velmora::decoder

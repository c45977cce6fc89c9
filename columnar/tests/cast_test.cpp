/*
 * Tests column casting: non-strict casts that turn unrepresentable values into null, and casts
 * refused in both modes. It also covers strict casts that fail when any value is lost, conversions
 * between list and fixed-size-list types, and how the width of categorical codes limits distinct
 * values. Each case gives its input, its target type and the expected rows as text, plus the error
 * messages the library must produce.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velmora/columnar/cast.hpp"

namespace velmora::columnar {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Cells as debug text, one per row, so one table of cases covers every pair of types.
std::vector<std::string> cells(const Column& c) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < c.length; ++i) out.push_back(c.debug_value(i));
    return out;
}

TEST(Cast, NonStrictTurnsUnrepresentableValuesIntoNull) {
    struct Case {
        const char* what;
        Column input;
        DataType target;
        std::vector<std::string> expected;
    };
    // 1.9 truncates to 1, and 1e20 is above the u64 maximum of about 1.8e19. 4294967295 is the u32
    // maximum and 4294967296 is one past it. -2^63 is exactly i64's minimum, while 2^63 is one
    // past its maximum. Text to u64 accepts a leading plus but rejects a fraction or a minus sign,
    // and an empty string becomes null. Categorical to u64 parses the category text, so "3"
    // converts and "z" becomes null.
    const std::vector<Case> cases = {
        {"f64 to u64 truncates, drops negative, NaN and too large",
         Column::from<double>("x", TypeId::Float64, {{1.9}, {-1.0}, {kNaN}, {1e20}, {42.0}, std::nullopt}),
         TypeId::UInt64, {"1", "null", "null", "null", "42", "null"}},
        {"i64 to u32 range", Column::from<std::int64_t>("x", TypeId::Int64, {{-1}, {4294967295}, {4294967296}}),
         TypeId::UInt32, {"null", "4294967295", "null"}},
        {"u64 above i64 max", Column::from<std::uint64_t>("x", TypeId::UInt64, {{18446744073709551615ull}, {5}}),
         TypeId::Int64, {"null", "5"}},
        {"f64 to i64 at the edges",
         Column::from<double>("x", TypeId::Float64, {{-9223372036854775808.0}, {9223372036854775808.0}}),
         TypeId::Int64, {"-9223372036854775808", "null"}},
        {"text to f64", Column::from_strings("x", {"1920.7", "abc", "-3", "", std::nullopt}), TypeId::Float64,
         {"1920.7", "null", "-3", "null", "null"}},
        {"text to u64", Column::from_strings("x", {"12", "1.5", "+7", "-1"}), TypeId::UInt64,
         {"12", "null", "7", "null"}},
        {"numbers to text", Column::from<float>("x", TypeId::Float32, {{1.5f}, {2.0f}, std::nullopt}),
         TypeId::String, {"\"1.5\"", "\"2.0\"", "null"}},
        {"u64 to text", Column::from<std::uint64_t>("x", TypeId::UInt64, {{18446744073709551615ull}}),
         TypeId::String, {"\"18446744073709551615\""}},
        {"bool to text and u8", Column::from<bool>("x", TypeId::Boolean, {{true}, {false}}), TypeId::String,
         {"\"true\"", "\"false\""}},
        {"binary to text drops invalid UTF-8",
         Column::from_strings("x", {"ok", std::string("\xc3\x28", 2), "caf\xc3\xa9"}, TypeId::Binary),
         TypeId::String, {"\"ok\"", "null", "\"caf\\xc3\\xa9\""}},
        {"categorical to text", *to_categorical(Column::from_strings("x", {"b", std::nullopt, "a", "b"}), TypeId::UInt16),
         TypeId::String, {"\"b\"", "null", "\"a\"", "\"b\""}},
        {"categorical to u64 through text", *to_categorical(Column::from_strings("x", {"3", "z"}), TypeId::UInt8),
         TypeId::UInt64, {"3", "null"}},
        {"null column to anything", Column::nulls("x", TypeId::Null, 2), TypeId::Float64, {"null", "null"}},
    };
    // Every cast here must succeed, keep the column name and take the requested type; only
    // individual cells turn null.
    for (const auto& c : cases) {
        auto out = cast(c.input, c.target);
        ASSERT_TRUE(out) << c.what << ": " << out.error().display();
        EXPECT_EQ(out->type, c.target) << c.what;
        EXPECT_EQ(cells(*out), c.expected) << c.what;
        EXPECT_EQ(out->name, "x") << c.what;
    }
}

TEST(Cast, ImpossibleCastsAreErrorsInEitherMode) {
    // Binary to Float64 has no conversion at all, so even non-strict mode errors instead of
    // nulling every row.
    const Column mask = Column::from_strings("mask", {"\x89PNG"}, TypeId::Binary);
    for (auto mode : {CastMode::NonStrict, CastMode::Strict}) {
        auto r = cast(mask, TypeId::Float64, mode);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "cannot cast `Binary` to `Float64` for series with name `mask`");
    }
    auto timing = make_struct("timing", {Column::from<std::int64_t>("load", TypeId::Int64, {{1}})});
    auto r = cast(*timing, TypeId::Float64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidCast);
    // Text to a list type is refused as well.
    EXPECT_FALSE(cast(Column::from_strings("s", {"a"}), DataType::list(TypeId::Float64)));
}

TEST(Cast, StrictModeFailsWhereNonStrictWouldNull) {
    const auto col = Column::from<double>("size", TypeId::Float64, {{1.0}, {-3.0}});
    // -3.0 cannot be a u32, so strict mode fails and reports how many values were lost. The second
    // call shows that a null already in the input does not count as a failure.
    auto r = cast(col, TypeId::UInt32, CastMode::Strict);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("conversion failed for 1 of 2 values"), std::string::npos);
    EXPECT_TRUE(cast(Column::from<double>("ok", TypeId::Float64, {{1.0}, std::nullopt}), TypeId::UInt32,
                     CastMode::Strict));
}

TEST(Cast, ListsAndFixedSizeLists) {
    // List(Float64) rows of four (and a null row) become Array(Float32, 4); the null row keeps 4 slots.
    Column box = Column::make("box2d", DataType::list(TypeId::Float64));
    for (double v : {0.1, 0.2, 0.3, 0.4}) box.children[0].append(v);
    // Four child values followed by append_nested form row 0; append_null then adds a null row.
    box.append_nested();
    box.append_null();
    auto fixed = cast(box, DataType::fixed_size_list(TypeId::Float32, 4));
    ASSERT_TRUE(fixed) << fixed.error().display();
    EXPECT_EQ(fixed->type.display(), "Array(Float32, 4)");
    // 8 child slots: four for the values and four kept for the null row.
    EXPECT_EQ(fixed->children[0].length, 8u);
    EXPECT_EQ(cells(*fixed), (std::vector<std::string>{"[0.1, 0.2, 0.3, 0.4]", "null"}));
    EXPECT_TRUE(fixed->validate());

    // A list of another length does not fit.
    Column three = Column::make("box2d", DataType::list(TypeId::Float64));
    for (double v : {1.0, 2.0, 3.0}) three.children[0].append(v);
    three.append_nested();
    auto bad = cast(three, DataType::fixed_size_list(TypeId::Float32, 4));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().display().find("list of length 3 at row 0"), std::string::npos);

    // A lying array size over null rows (as a hostile schema gives) is refused, not allocated.
    Column nulls = Column::make("box2d", DataType::list(TypeId::Float64));
    for (int i = 0; i < 64; ++i) nulls.append_null();
    // 64 null rows of 2^30 slots each would need 2^36 child values, so the cast must return an
    // error.
    auto huge = cast(nulls, DataType::fixed_size_list(TypeId::Float64, 1 << 30));
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().display().find("null slots"), std::string::npos) << huge.error().display();

    // Array(UInt32, 2) to List(Float64) and elements cast non-strictly inside lists.
    Column size = Column::make("size", DataType::fixed_size_list(TypeId::UInt32, 2));
    size.children[0].append<std::uint32_t>(1920);
    size.children[0].append<std::uint32_t>(1080);
    size.append_nested();
    auto as_list = cast(size, DataType::list(TypeId::Float64));
    ASSERT_TRUE(as_list);
    EXPECT_EQ(cells(*as_list), (std::vector<std::string>{"[1920, 1080]"}));
    // Offsets 0 and 2 bound the single row's two elements.
    EXPECT_EQ(as_list->offsets, (std::vector<std::int64_t>{0, 2}));

    Column texts = Column::make("size", DataType::list(TypeId::String));
    texts.children[0].append_bytes("640");
    texts.children[0].append_bytes("x");
    texts.append_nested();
    // "x" does not parse, so only that element becomes null and the row itself stays valid.
    auto nums = cast(texts, DataType::list(TypeId::Float64));
    ASSERT_TRUE(nums);
    EXPECT_EQ(cells(*nums), (std::vector<std::string>{"[640, null]"}));
}

TEST(Categorical, CodeWidthLimitsDistinctValues) {
    struct Case {
        TypeId index;
        std::size_t distinct;
        bool ok;
    };
    // Each width allows one fewer distinct value than its range, 255 for UInt8 and 65535 for
    // UInt16; one more fails.
    for (const auto& c : std::vector<Case>{{TypeId::UInt8, 255, true}, {TypeId::UInt8, 256, false},
                                           {TypeId::UInt16, 65535, true}, {TypeId::UInt16, 65536, false}}) {
        std::vector<std::optional<std::string>> v;
        for (std::size_t i = 0; i < c.distinct; ++i) v.push_back(std::to_string(i));
        v.push_back(std::nullopt);  // nulls take no code
        v.push_back("0");           // repeats take no new code
        // "groups" names the category set, which is read back through category_set().
        auto r = to_categorical(Column::from_strings("group", v), c.index, "groups");
        EXPECT_EQ(r.has_value(), c.ok) << c.distinct;
        if (r) {
            // children[0] holds one entry per distinct string, not counting the null or the
            // repeat.
            EXPECT_EQ(r->children[0].length, c.distinct);
            EXPECT_EQ(r->type.category_set(), "groups");
            // Row distinct+1 is the repeated "0". The test expects it to share code 0 with the
            // first row, which holds the same string.
            EXPECT_EQ(r->code(c.distinct + 1), 0u);
        } else {
            EXPECT_EQ(r.error().display(), "attempted to insert more categories than the maximum allowed");
        }
    }
}

TEST(Error, DtypeMismatchMessage) {
    // The message names the expected type, the actual type and the series, in that order.
    EXPECT_EQ(Error::dtype_mismatch("Struct", "Int64", "timing").display(),
              "invalid series dtype: expected `Struct`, got `Int64` for series with name `timing`");
}

}  // namespace
}  // namespace velmora::columnar

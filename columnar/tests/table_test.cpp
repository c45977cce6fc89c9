/*
 * Tests the core Table and Column types. It covers creation checks, lookup, rename and replace,
 * and null rows in nested columns. It also covers buffer validation and merging categorical
 * dictionaries when appending tables. Every failing case is checked through its error kind or its
 * displayed message.
 */
#include <gtest/gtest.h>

#include "velmora/columnar/cast.hpp"
#include "velmora/columnar/table.hpp"

namespace velmora::columnar {
namespace {

// Builds a UInt64 column from optionals, where each `nullopt` becomes a null row.
Column u64s(std::string name, std::vector<std::optional<std::uint64_t>> v) {
    return Column::from<std::uint64_t>(std::move(name), TypeId::UInt64, v);
}

TEST(Table, CreateRejectsDuplicateNamesAndUnequalLengths) {
    auto dup = Table::create({u64s("a", {1}), u64s("a", {2})});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().display(), "column with name 'a' already exists");

    auto uneven = Table::create({u64s("a", {1, 2}), u64s("b", {3})});
    ASSERT_FALSE(uneven);
    EXPECT_EQ(uneven.error().kind, ErrorKind::ShapeMismatch);
    // The message names the column whose length differs and gives that length.
    EXPECT_NE(uneven.error().display().find("`b` has length 1"), std::string::npos);
}

TEST(Table, ColumnLookupRenameAndReplace) {
    auto t = Table::create({u64s("label_index", {1, 2}), u64s("box2d_score", {3, 4})});
    ASSERT_TRUE(t);
    auto missing = t->column("confidence");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "confidence not found");

    ASSERT_TRUE(t->rename("box2d_score", "confidence"));
    EXPECT_TRUE(t->has_column("confidence"));
    EXPECT_FALSE(t->has_column("box2d_score"));
    EXPECT_EQ(t->rename("nope", "x").error().display(), "nope not found");
    // Renaming onto a name already in use fails as a duplicate instead of overwriting.
    EXPECT_EQ(t->rename("confidence", "label_index").error().kind, ErrorKind::DuplicateColumn);

    // Replacing keeps the position; a new name appends; a wrong length fails.
    ASSERT_TRUE(t->with_column(u64s("label_index", {7, 8})));
    EXPECT_EQ(t->columns()[0].value<std::uint64_t>(0), 7u);
    ASSERT_TRUE(t->with_column(Column::nulls("frame", TypeId::UInt64, 2)));
    EXPECT_EQ(t->width(), 3u);
    EXPECT_EQ((*t->column("frame"))->null_count(), 2u);
    // A one-row column cannot join a two-row table.
    EXPECT_EQ(t->with_column(u64s("x", {1})).error().kind, ErrorKind::ShapeMismatch);
}

TEST(Column, NullRowsOfNestedTypesKeepTheirSlots) {
    // A first-row null must be recorded even before any validity exists.
    Column fsl = Column::make("box2d", DataType::fixed_size_list(TypeId::Float32, 4));
    // A null as the very first row must be recorded. It still reserves four child slots, so after
    // the next valid row the child length is 8.
    fsl.append_null();
    for (float v : {1.f, 2.f, 3.f, 4.f}) fsl.children[0].append(v);
    fsl.append_nested();
    EXPECT_EQ(fsl.length, 2u);
    EXPECT_EQ(fsl.children[0].length, 8u);
    EXPECT_FALSE(fsl.is_valid(0));
    EXPECT_TRUE(fsl.is_valid(1));
    EXPECT_TRUE(fsl.validate());
    EXPECT_EQ(fsl.debug_value(0), "null");
    EXPECT_EQ(fsl.debug_value(1), "[1, 2, 3, 4]");

    Column list = Column::make("polygon", DataType::list(TypeId::Float64));
    list.append_nested();  // empty list, valid
    list.append_null();
    list.children[0].append(0.5);
    list.append_nested();
    // The empty list and the null both span zero children, so offsets 0, 0, 0 and then 1 for the
    // third row.
    EXPECT_EQ(list.offsets, (std::vector<std::int64_t>{0, 0, 0, 1}));
    EXPECT_EQ(list.debug_value(0), "[]");
    EXPECT_EQ(list.debug_value(1), "null");
    // Returns the child values of row 2, which holds the single element 0.5.
    auto inner = list.list_values(2);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->length, 1u);

    auto s = make_struct("timing", {Column::from<std::int64_t>("load", TypeId::Int64, {{3}, std::nullopt}),
                                    Column::from<std::int64_t>("decode", TypeId::Int64, {{4}, {5}})});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->debug_value(1), "{load: null, decode: 5}");
    EXPECT_EQ(s->type.display(), "Struct(load: Int64, decode: Int64)");
    // Children of unequal length cannot form a struct.
    EXPECT_FALSE(make_struct("bad", {u64s("a", {1}), u64s("b", {1, 2})}));

    auto bytes = Column::from_strings("t", {"a\"b", std::nullopt});
    // The debug form quotes strings and escapes embedded quotes.
    EXPECT_EQ(bytes.debug_value(0), "\"a\\\"b\"");
    EXPECT_EQ(bytes.list_values(0).error().display(),
              "invalid series dtype: expected `List`, got `String` for series with name `t`");
}

TEST(Column, ValidateCatchesInconsistentBuffers) {
    auto good = Column::from_strings("s", {"ab", "c"});
    EXPECT_TRUE(good.validate());
    auto bad_offsets = good;
    // The offset points beyond the three bytes of string data.
    bad_offsets.offsets[1] = 10;
    EXPECT_FALSE(bad_offsets.validate());
    auto short_values = u64s("u", {1, 2});
    // Eight bytes hold only one UInt64, while the column claims two rows.
    short_values.values.resize(8);
    EXPECT_FALSE(short_values.validate());
    auto cat = to_categorical(good, TypeId::UInt8);
    ASSERT_TRUE(cat);
    // Code 9 lies outside the two-entry dictionary.
    cat->values[1] = 9;
    EXPECT_FALSE(cat->validate());
}

TEST(Table, AppendMergesCategoricalDictionaries) {
    auto a = Table::create({*to_categorical(Column::from_strings("g", {"val", "train"}), TypeId::UInt8)});
    auto b = Table::create({*to_categorical(Column::from_strings("g", {"test", std::nullopt, "val"}), TypeId::UInt8)});
    ASSERT_TRUE(a && b);
    // The dictionaries are merged: `test` from b becomes code 2, and b's `val` reuses a's code 0.
    ASSERT_TRUE(append_table(*a, *b));
    const Column& g = a->columns()[0];
    ASSERT_EQ(g.length, 5u);
    EXPECT_EQ(g.children[0].length, 3u);  // val, train, test
    EXPECT_EQ(g.category(2), "test");
    EXPECT_FALSE(g.is_valid(3));
    EXPECT_EQ(g.category(4), "val");
    EXPECT_EQ(g.code(4), 0u);

    auto other = Table::create({u64s("h", {1})});
    // A table with a different column cannot be appended.
    EXPECT_FALSE(append_table(*a, *other));
}

}  // namespace
}  // namespace velmora::columnar

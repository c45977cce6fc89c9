/*
 * Exercises the table loading path. load_eval_frame checks the required columns and normalises the
 * table: it adds typed all-null optional columns, takes box2d_score as confidence and derives
 * millisecond columns from a timing struct. extract_frame_samples then turns each row into a
 * sample and reports bad values by column and row. open_eval_file chooses a reader from the file
 * extension and returns a normalised table, and build_categories reads category names from a
 * dictionary-encoded label.
 */
#include "velmora/metrics/dataset/loader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "velmora/columnar/cast.hpp"
#include "velmora/columnar/ipc.hpp"
#include "velmora/columnar/parquet.hpp"

namespace velmora::metrics {
namespace {

using columnar::Column;
using columnar::DataType;
using columnar::Table;
using columnar::TypeId;

// Builds a list column of float64, or a fixed-size list whose width is the first row's length, so
// rows[0] must be present when fixed is set. Each row's values go into the child column first,
// then append_nested closes the row. A missing row becomes a null list and a missing value a null
// child.
Column list_f64(std::string name, const std::vector<std::optional<std::vector<std::optional<double>>>>& rows,
                bool fixed = false) {
    Column c = Column::make(std::move(name), fixed ? DataType::fixed_size_list(TypeId::Float64, static_cast<int>(rows[0]->size()))
                                                   : DataType::list(TypeId::Float64));
    for (const auto& row : rows) {
        if (!row) {
            c.append_null();
            continue;
        }
        for (const auto& v : *row) {
            if (v) {
                c.children[0].append<double>(*v);
            } else {
                c.children[0].append_null();
            }
        }
        c.append_nested();
    }
    return c;
}

// The four required columns of `n` rows: name, label_index, box2d, size.
Table minimal(std::size_t n = 2) {
    std::vector<std::optional<std::string>> names;
    std::vector<std::optional<std::uint64_t>> idx;
    std::vector<std::optional<std::vector<std::optional<double>>>> boxes, sizes;
    for (std::size_t i = 0; i < n; ++i) {
        names.push_back("img" + std::to_string(i));
        // label_index alternates 0 and 1; every box has four values and every size two.
        idx.push_back(i % 2);
        boxes.push_back(std::vector<std::optional<double>>{0.5, 0.5, 0.2, 0.2});
        sizes.push_back(std::vector<std::optional<double>>{640, 480});
    }
    return *Table::create({Column::from_strings("name", names), Column::from<std::uint64_t>("label_index", TypeId::UInt64, idx),
                           list_f64("box2d", boxes), list_f64("size", sizes, true)});
}

TEST(Loader, FillsTypedNullColumnsAndChecksRequiredOnes) {
    const auto t = load_eval_frame(minimal());
    ASSERT_TRUE(t) << t.error().format_chain();
    for (const char* name : {"frame", "object_id", "mask", "mask_path", "label", "confidence", "preprocess_ms"}) {
        ASSERT_TRUE(t->has_column(name)) << name;
        // Two rows and none of these columns given, so each added column holds two nulls.
        EXPECT_EQ((*t->column(name))->null_count(), 2u);
    }
    // The added columns carry real types: mask is Binary and confidence Float32.
    EXPECT_EQ((*t->column("mask"))->type.id(), TypeId::Binary);
    EXPECT_EQ((*t->column("confidence"))->type.id(), TypeId::Float32);

    Table lacking = minimal();
    // Size is erased first so index 1 still points at label_index for the second erase.
    lacking.columns().erase(lacking.columns().begin() + 3);  // size
    lacking.columns().erase(lacking.columns().begin() + 1);  // label_index
    auto t2 = Table::create(lacking.columns());
    const auto r = load_eval_frame(*t2);
    ASSERT_FALSE(r);
    // Both missing columns are named in one message.
    EXPECT_EQ(r.error().display(), "Velmora input missing required columns: [\"label_index\", \"size\"]");
}

TEST(Loader, ScoreRenameAndTimingDerivation) {
    Table t = minimal(3);
    ASSERT_TRUE(t.with_column(Column::from<float>("box2d_score", TypeId::Float32, std::vector<std::optional<float>>{0.5f, 0.25f, std::nullopt})));
    const Column load = Column::from<std::int64_t>("load", TypeId::Int64, std::vector<std::optional<std::int64_t>>{3'000'000, std::nullopt, 1});
    const Column pre = Column::from<std::int64_t>("preprocess", TypeId::Int64, std::vector<std::optional<std::int64_t>>{5'500'000, 2, 3});
    const Column inf = Column::from<std::int32_t>("inference", TypeId::Int32, std::vector<std::optional<std::int32_t>>{7, 8, 9});
    ASSERT_TRUE(t.with_column(*columnar::make_struct("timing", {load, pre, inf})));
    const auto r = load_eval_frame(t);
    ASSERT_TRUE(r) << r.error().format_chain();
    const auto pre_ms = *read_f64_column(*r, "preprocess_ms");
    // preprocess_ms adds load and preprocess: 3,000,000 + 5,500,000 ns = 8.5 ms, and a null load
    // gives a null sum.
    EXPECT_EQ(pre_ms[0], 8.5);
    EXPECT_EQ(pre_ms[1], std::nullopt);  // load null
    // Nanoseconds are divided by 1e6, so 7 ns becomes 7e-6 ms; an Int32 field is accepted too.
    EXPECT_EQ(*read_f64_column(*r, "inference_ms"), (std::vector<std::optional<double>>{7e-6, 8e-6, 9e-6}));
    EXPECT_EQ((*r->column("postprocess_ms"))->null_count(), 3u);  // no decode field: filled with nulls
    // box2d_score becomes confidence, with its null kept and its float32 values read back as
    // doubles.
    EXPECT_EQ(*read_f64_column(*r, "confidence"), (std::vector<std::optional<double>>{0.5, 0.25, std::nullopt}));

    // Without a load field the preprocess field alone; an existing column is left unchanged.
    Table only_pre = minimal(3);
    ASSERT_TRUE(only_pre.with_column(*columnar::make_struct("timing", {pre})));
    ASSERT_TRUE(only_pre.with_column(Column::from<double>("inference_ms", TypeId::Float64, std::vector<std::optional<double>>{1, 2, 3})));
    const auto r2 = load_eval_frame(only_pre);
    // 5,500,000 ns alone gives 5.5 ms.
    EXPECT_EQ((*read_f64_column(*r2, "preprocess_ms"))[0], 5.5);
    EXPECT_EQ((*read_f64_column(*r2, "inference_ms"))[2], 3.0);

    // Both score columns: confidence stays the score.
    Table both = minimal(1);
    ASSERT_TRUE(both.with_column(Column::from<double>("confidence", TypeId::Float64, std::vector<std::optional<double>>{0.9})));
    ASSERT_TRUE(both.with_column(Column::from<double>("box2d_score", TypeId::Float64, std::vector<std::optional<double>>{0.1})));
    EXPECT_EQ((*read_f64_column(*load_eval_frame(both), "confidence"))[0], 0.9);

    Table bad = minimal(1);
    // All three millisecond columns already exist, yet a timing column that is not a struct is
    // still rejected.
    for (const char* c : {"preprocess_ms", "inference_ms", "postprocess_ms"}) {
        ASSERT_TRUE(bad.with_column(Column::from<double>(c, TypeId::Float64, std::vector<std::optional<double>>{1})));
    }
    ASSERT_TRUE(bad.with_column(Column::from<std::int64_t>("timing", TypeId::Int64, std::vector<std::optional<std::int64_t>>{1})));
    const auto e = load_eval_frame(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().format_chain(),
              "'timing' is not a struct column: invalid series dtype: expected `Struct`, got `Int64` for series with name `timing`");
}

TEST(Loader, ReaderMessages) {
    Table t = minimal(2);
    struct Case {
        const char* what;
        Column column;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"box2d of length 3", list_f64("box2d", {std::vector<std::optional<double>>{0.5, 0.5, 0.2}, std::nullopt}),
                     "'box2d' row 0: expected length 4, got 3"});
    // Row 0 is null and passes; the null element inside row 1 is what fails.
    cases.push_back({"null inside box2d",
                     list_f64("box2d", {std::nullopt, std::vector<std::optional<double>>{0.5, std::nullopt, 0.2, 0.1}}),
                     "'box2d' row 1: null value inside fixed-size array"});
    // A plain float column is not rejected by type up front: null row 0 passes, and the first
    // present value, 2.5, is quoted in the error.
    cases.push_back({"box2d not a list", Column::from<double>("box2d", TypeId::Float64, std::vector<std::optional<double>>{std::nullopt, 2.5}),
                     "'box2d' row 1: expected a list/array, got 2.5"});
    // The dtype is checked even when every value is null.
    cases.push_back({"mask of type String, all null", Column::nulls("mask", TypeId::String, 2),
                     "'mask' is not a binary column: invalid series dtype: expected `Binary`, got `String` for series with name `mask`"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case replaces one column in a copy. Loading succeeds, and only
        // extract_frame_samples rejects the value.
        Table copy = t;
        ASSERT_TRUE(copy.with_column(std::move(c.column)));
        auto loaded = load_eval_frame(copy);
        ASSERT_TRUE(loaded);
        const auto r = extract_frame_samples(*loaded);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().format_chain(), c.message);
    }
    // A missing column gets context naming it, and a wrong type reports the expected and actual
    // dtype. u64_column_values gives only the bare not-found message.
    const auto missing = read_f64_column(t, "e2e_ms");
    EXPECT_EQ(missing.error().format_chain(), "missing 'e2e_ms' column: e2e_ms not found");
    EXPECT_EQ(string_column_values(t, "label_index").error().display(),
              "invalid series dtype: expected `String`, got `UInt64` for series with name `label_index`");
    EXPECT_EQ(u64_column_values(t, "nope").error().display(), "nope not found");
}

TEST(Loader, SamplesSizesPolygonsAndCrowd) {
    Table t = minimal(3);
    // Sizes convert to u32 value by value: 1920.7 truncates to 1920, -3 and NaN become 0, and 5e12
    // clamps to 4294967295. A null row leaves size empty.
    ASSERT_TRUE(t.with_column(list_f64("size", {std::vector<std::optional<double>>{1920.7, -3},
                                                std::vector<std::optional<double>>{std::nan(""), 5e12}, std::nullopt})));
    Column polygon = Column::make("polygon", DataType::list(DataType::list(TypeId::Float32)));
    // Appends one ring of float32 values to the current polygon row and closes it;
    // polygon.append_nested then closes the row.
    auto ring = [&](std::vector<std::optional<float>> values) {
        auto& rings = polygon.children[0];
        for (auto v : values) {
            if (v) {
                rings.children[0].append<float>(*v);
            } else {
                rings.children[0].append_null();
            }
        }
        rings.append_nested();
    };
    ring({0.1f, std::nullopt, 0.2f, 0.3f, 0.4f, 0.5f});  // kept, the null as 0
    ring({0.1f, 0.2f, 0.3f, 0.4f, 0.5f});                // 5 values: dropped
    polygon.append_nested();
    ring({0.1f, 0.2f, 0.3f, 0.4f});  // 4 values: dropped, so the row has no polygon
    polygon.append_nested();
    // Row 2 has no polygon at all.
    polygon.append_null();
    ASSERT_TRUE(t.with_column(std::move(polygon)));
    ASSERT_TRUE(t.with_column(Column::from<bool>("iscrowd", TypeId::Boolean, std::vector<std::optional<bool>>{true, false, std::nullopt})));
    ASSERT_TRUE(t.with_column(Column::from<std::uint64_t>("sahi_tiles", TypeId::UInt64,
                                                          std::vector<std::optional<std::uint64_t>>{(1ull << 32) + 7, std::nullopt, 2})));
    const auto loaded = load_eval_frame(t);
    ASSERT_TRUE(loaded);
    // The polygon column makes the table count as having instance masks; the minimal table does
    // not.
    EXPECT_TRUE(table_has_instance_masks(*loaded));
    const auto s = extract_frame_samples(*loaded);
    ASSERT_TRUE(s) << s.error().format_chain();
    EXPECT_EQ((*s)[0].size, (std::array<std::uint32_t, 2>{1920, 0}));
    EXPECT_EQ((*s)[1].size, (std::array<std::uint32_t, 2>{0, 4294967295u}));
    EXPECT_FALSE((*s)[2].size);
    ASSERT_TRUE((*s)[0].polygon);
    ASSERT_EQ((*s)[0].polygon->size(), 1u);
    EXPECT_EQ((*(*s)[0].polygon)[0][1], 0.0);
    EXPECT_FLOAT_EQ(static_cast<float>((*(*s)[0].polygon)[0][2]), 0.2f);
    EXPECT_FALSE((*s)[1].polygon);
    EXPECT_EQ((*s)[0].iscrowd, true);
    EXPECT_EQ((*s)[2].iscrowd, std::nullopt);
    EXPECT_EQ((*s)[0].sahi_tiles, 7u);
    EXPECT_EQ((*s)[1].sahi_tiles, 0u);
    // No group column was given, so group is empty.
    EXPECT_FALSE((*s)[0].group);
    EXPECT_FALSE(table_has_instance_masks(*load_eval_frame(minimal(2))));
}

TEST(Loader, FileExtensionsAndOpenErrors) {
    // A per-process directory keeps parallel test runs apart.
    const auto dir = std::filesystem::temp_directory_path() / ("metrics_loader_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Table t = minimal(4);
    ASSERT_TRUE(columnar::write_parquet(t, (dir / "gt.PARQUET").string()));
    ASSERT_TRUE(columnar::write_ipc_file(t, (dir / "gt.Arrow").string()));
    ASSERT_TRUE(columnar::write_ipc_file(t, (dir / "gt.ipc").string()));
    std::filesystem::copy_file(dir / "gt.ipc", dir / "gt.feather");
    std::filesystem::copy_file(dir / "gt.ipc", dir / "gt");
    std::filesystem::copy_file(dir / "gt.ipc", dir / ".hidden");
    std::filesystem::copy_file(dir / "gt.ipc", dir / "wrong.parquet");
    // Extensions match regardless of case. The mask_path column shows the opened table went
    // through the same normalisation as load_eval_frame.
    for (const char* ok : {"gt.PARQUET", "gt.Arrow", "gt.ipc"}) {
        const auto r = open_eval_file((dir / ok).string());
        ASSERT_TRUE(r) << ok << ": " << r.error().format_chain();
        EXPECT_EQ(r->height(), 4u);
        EXPECT_TRUE(r->has_column("mask_path"));
    }
    struct Case {
        std::string file;
        std::string message;
    };
    // The extension alone picks the reader. wrong.parquet holds IPC bytes and fails as parquet,
    // and .feather is refused though its content is IPC. Names with no extension, or with only a
    // leading dot, report an empty extension.
    const Case cases[] = {
        {"gt.feather", "unsupported Velmora file extension: .feather"},
        {"gt", "unsupported Velmora file extension: ."},
        {".hidden", "unsupported Velmora file extension: ."},
        {"missing.feather", "failed to open " + (dir / "missing.feather").string()},
        {"wrong.parquet", "invalid parquet file"},
    };
    for (const auto& c : cases) {
        const auto r = open_eval_file((dir / c.file).string());
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error().display(), c.message);
    }
    // The explicit length keeps the NUL inside the string; the error adds a cause line below the
    // open failure.
    EXPECT_EQ(open_eval_file(std::string("a\0b.parquet", 11)).error().format_chain(),
              std::string("failed to open a\0b.parquet", 26) + ": file name contained an unexpected NUL byte");
    std::filesystem::remove_all(dir);
}

TEST(Loader, CategoriesFromADictionaryLabel) {
    Table t = minimal(3);
    // The labels are dictionary-encoded with UInt16 indices, and the null row is kept.
    auto labels = columnar::to_categorical(Column::from_strings("label", {"cat", "dog", std::nullopt}), TypeId::UInt16);
    ASSERT_TRUE(labels);
    ASSERT_TRUE(t.with_column(std::move(*labels)));
    const auto c = build_categories(*load_eval_frame(t));
    ASSERT_TRUE(c) << c.error().format_chain();
    ASSERT_EQ(c->categories.size(), 2u);
    EXPECT_EQ(c->categories[0].name, "cat");  // index 0: cat once, and the null row counts as class_0
    EXPECT_EQ(c->categories[1].name, "dog");
}

}  // namespace
}  // namespace velmora::metrics

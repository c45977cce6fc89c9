#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "fixture.hpp"
#include "velmora/columnar/parquet.hpp"

namespace velmora::columnar {
namespace {

std::vector<Field> small_schema() {
    return {{"name", TypeId::String, false}, {"score", TypeId::Float32, true}};
}

Table small_batch(std::size_t n, bool null_name = false) {
    Column name = Column::make("name", TypeId::String, false);
    Column score = Column::make("score", TypeId::Float32);
    for (std::size_t i = 0; i < n; ++i) {
        if (null_name && i == 0) {
            name.append_null();
        } else {
            name.append_bytes("f" + std::to_string(i));
        }
        score.append<float>(static_cast<float>(i));
    }
    return *Table::create({std::move(name), std::move(score)});
}

TEST(ParquetWriter, BatchedLifecycle) {
    std::vector<std::uint8_t> out;
    auto w = ParquetWriter::create(memory_sink(out), small_schema(), {}, "p.parquet");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(small_batch(3)));
    ASSERT_TRUE(w->write(small_batch(0)));  // an empty batch adds no row group
    ASSERT_TRUE(w->write(small_batch(2)));
    auto rows = w->finish();
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 5u);
    EXPECT_EQ(*w->finish(), 5u);  // finishing again changes nothing
    const auto size = out.size();
    EXPECT_FALSE(w->write(small_batch(1)));
    EXPECT_EQ(out.size(), size);
    ASSERT_GE(out.size(), 12u);
    EXPECT_EQ(std::memcmp(out.data(), "PAR1", 4), 0);
    EXPECT_EQ(std::memcmp(out.data() + out.size() - 4, "PAR1", 4), 0);
}

TEST(ParquetWriter, SmallBatchesShareRowGroups) {
    // 250 batches of 3 rows with a gathering threshold of 100 rows: row groups of 102 rows and a
    // remainder written by finish; the rows come back in order either way.
    std::vector<std::size_t> sizes;
    for (std::size_t min_rows : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
        std::vector<std::uint8_t> out;
        ParquetWriteOptions o;
        o.min_row_group_rows = min_rows;
        auto w = ParquetWriter::create(memory_sink(out), small_schema(), o);
        ASSERT_TRUE(w);
        for (int b = 0; b < 250; ++b) ASSERT_TRUE(w->write(small_batch(3)));
        ASSERT_EQ(*w->finish(), 750u);
        auto back = read_parquet_buffer(out, "small.parquet");
        ASSERT_TRUE(back) << back.error().display();
        ASSERT_EQ(back->height(), 750u);
        EXPECT_EQ((*back->column("name"))->bytes(749), "f2");
        EXPECT_EQ((*back->column("score"))->value<float>(748), 1.0f);
        sizes.push_back(out.size());
    }
    // One row group per 3-row batch costs far more footer and page headers than gathered rows.
    EXPECT_GT(sizes[0], 3 * sizes[1]);
    EXPECT_GT(sizes[1], sizes[2]);
}

TEST(ParquetWriter, RejectsBatchesThatDoNotFitTheSchema) {
    std::vector<std::uint8_t> out;
    auto w = ParquetWriter::create(memory_sink(out), small_schema());
    ASSERT_TRUE(w);
    // Wrong column type.
    auto wrong = Table::create({Column::from_strings("name", {"a"}),
                                Column::from<double>("score", TypeId::Float64, {{1.0}})});
    auto r = w->write(*wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid series dtype: expected `Float32`, got `Float64` for series with name `score`");
    // Missing column.
    EXPECT_FALSE(w->write(*Table::create({Column::from_strings("name", {"a"})})));
    // Nulls in a non-nullable column.
    auto nulls = w->write(small_batch(2, true));
    ASSERT_FALSE(nulls);
    EXPECT_NE(nulls.error().display().find("`name` is not nullable"), std::string::npos);
    // Buffers that disagree with the column length are refused, not read past.
    auto broken = small_batch(2);
    broken.columns()[1].values.resize(4);
    EXPECT_EQ(w->write(broken).error().kind, ErrorKind::ShapeMismatch);
    // A Null-typed column has no parquet form.
    EXPECT_FALSE(ParquetWriter::create(memory_sink(out), {{"x", TypeId::Null, true}}));
}

TEST(ParquetWriter, CreateReportsThePath) {
    auto w = ParquetWriter::create("/nonexistent-dir/predictions.parquet", small_schema());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, ErrorKind::Io);
    EXPECT_NE(w.error().display().find("/nonexistent-dir/predictions.parquet: failed to create"), std::string::npos);
}

TEST(ParquetWriter, FileAtPathIsTruncatedAndComplete) {
    char path[] = "/tmp/velmora-pq-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "old content that is longer than nothing", 39), 39);
    close(fd);
    ASSERT_TRUE(write_parquet(testing::fixture_table(10), path));
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::memcmp(bytes->data(), "PAR1", 4), 0);
    std::remove(path);
}

TEST(Parquet, RoundTripsEveryTypeWithEachCodec) {
    const Table t = testing::fixture_table(700);
    struct Case {
        ParquetCompression codec;
        bool dictionary;
        std::size_t page_size;
        std::size_t row_group_rows;
    };
    for (const auto& c : std::vector<Case>{{ParquetCompression::Uncompressed, true, 1 << 20, 1 << 20},
                                           {ParquetCompression::Snappy, false, 512, 100},
                                           {ParquetCompression::Gzip, true, 2048, 333},
                                           {ParquetCompression::Zstd, true, 1 << 20, 1 << 20},
                                           {ParquetCompression::Lz4Raw, false, 4096, 699}}) {
        ParquetWriteOptions o;
        o.compression = c.codec;
        o.dictionary = c.dictionary;
        o.page_size = c.page_size;
        o.row_group_rows = c.row_group_rows;
        auto bytes = write_parquet_buffer(t, o);
        ASSERT_TRUE(bytes) << bytes.error().display();
        auto back = read_parquet_buffer(*bytes, "rt.parquet");
        ASSERT_TRUE(back) << back.error().display();
        // The stored Arrow schema brings back fixed-size lists, unsigned and categorical types.
        EXPECT_EQ(testing::table_diff(t, *back), "") << static_cast<int>(c.codec);
        EXPECT_EQ(back->schema(), t.schema());
    }
}

// Large row groups encode and decode their column chunks on several threads: the file must be the
// same bytes as a single-threaded write, and read back equal, with failures still reported.
TEST(Parquet, ParallelChunksGiveTheSameFile) {
    const Table t = testing::fixture_table(40000);
    ParquetWriteOptions one;
    one.threads = 1;
    one.row_group_rows = 35000;  // one tall row group and one short one
    ParquetWriteOptions many = one;
    many.threads = 8;
    auto a = write_parquet_buffer(t, one);
    auto b = write_parquet_buffer(t, many);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
    auto back = read_parquet_buffer(*b, "par.parquet");
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(testing::table_diff(t, *back), "");

    // A corrupt page header in the tall row group still fails the read, naming file and row group.
    auto bad = *b;
    bad[4] = 0xff;  // first byte of the first chunk's first page header
    auto broken = read_parquet_buffer(bad, "par.parquet");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().display().find("par.parquet"), std::string::npos) << broken.error().display();
    EXPECT_NE(broken.error().display().find("row group 0"), std::string::npos) << broken.error().display();
}

TEST(Parquet, EmptyTableAndAllNullColumns) {
    const Table empty = Table::empty(testing::fixture_table(1).schema());
    auto bytes = write_parquet_buffer(empty);
    ASSERT_TRUE(bytes);
    auto back = read_parquet_buffer(*bytes, "empty.parquet");
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->height(), 0u);
    EXPECT_EQ(back->schema(), empty.schema());

    auto nulls = Table::create({Column::nulls("label", TypeId::String, 5),
                                Column::nulls("box2d", DataType::fixed_size_list(TypeId::Float32, 4), 5),
                                Column::nulls("polygon", DataType::list(DataType::list(TypeId::Float32)), 5)});
    auto nb = write_parquet_buffer(*nulls);
    ASSERT_TRUE(nb);
    auto nback = read_parquet_buffer(*nb, "nulls.parquet");
    ASSERT_TRUE(nback) << nback.error().display();
    EXPECT_EQ(testing::table_diff(*nulls, *nback), "");
}

TEST(Parquet, ManyBatchesBecomeOneTable) {
    std::vector<std::uint8_t> out;
    const Table t = testing::fixture_table(250);
    auto w = ParquetWriter::create(memory_sink(out), t.schema());
    ASSERT_TRUE(w);
    for (std::size_t b = 0; b < 250; b += 100) ASSERT_TRUE(w->write(*Table::create([&] {
        std::vector<Column> cols;
        for (const auto& c : t.columns()) cols.push_back(c.slice(b, std::min<std::size_t>(100, 250 - b)));
        return cols;
    }())));
    ASSERT_EQ(*w->finish(), 250u);
    auto back = read_parquet_buffer(out, "batches.parquet");
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(testing::table_diff(t, *back), "");
}

}  // namespace
}  // namespace velmora::columnar

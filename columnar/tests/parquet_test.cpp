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

}  // namespace
}  // namespace velmora::columnar

/*
 * Tests the Arrow IPC file and stream formats in memory. It writes the fixture table under each
 * compression and batch size, reads it back and expects `table_diff` to be empty. Further cases
 * cover an empty table, all-null columns, input at an odd address, and feeding one format's bytes
 * to the other's reader.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.hpp"
#include "velmora/columnar/ipc.hpp"

namespace velmora::columnar {
namespace {

TEST(Ipc, RoundTripsEveryTypeInFileAndStreamWithEachCompression) {
    const Table t = testing::fixture_table(300);
    for (auto codec : {IpcCompression::None, IpcCompression::Lz4Frame, IpcCompression::Zstd}) {
        // A batch size of 64 splits the 300 rows into five batches, the last holding 44 rows. A
        // batch size of 1<<20 writes them as one.
        for (std::size_t batch : {std::size_t{64}, std::size_t{1} << 20}) {
            IpcWriteOptions o{codec, batch};
            auto file = write_ipc_file_buffer(t, o);
            ASSERT_TRUE(file) << file.error().display();
            // The name passed to the reader appears in its error messages, as the format test
            // below shows.
            auto back = read_ipc_file_buffer(*file, "t.arrow");
            ASSERT_TRUE(back) << back.error().display();
            EXPECT_EQ(testing::table_diff(t, *back), "") << static_cast<int>(codec) << " batch " << batch;
            // Categorical columns keep their code width.
            EXPECT_EQ((*back->column("label_cat"))->type.index_type(), TypeId::UInt16);
            EXPECT_EQ((*back->column("category"))->type.index_type(), TypeId::UInt8);

            auto stream = write_ipc_stream_buffer(t, o);
            ASSERT_TRUE(stream);
            auto sback = read_ipc_stream_buffer(*stream, "t.arrows");
            ASSERT_TRUE(sback) << sback.error().display();
            EXPECT_EQ(testing::table_diff(t, *sback), "");
        }
    }
}

TEST(Ipc, EmptyTableKeepsItsSchema) {
    // An empty table built from a one-row fixture's schema keeps every column type while having
    // zero rows.
    const Table t = Table::empty(testing::fixture_table(1).schema());
    auto bytes = write_ipc_file_buffer(t);
    ASSERT_TRUE(bytes);
    auto back = read_ipc_file_buffer(*bytes, "empty.arrow");
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->height(), 0u);
    EXPECT_EQ(back->schema(), t.schema());
}

TEST(Ipc, NullColumnsAndEmptyTextsSurvive) {
    // A Null-typed column, an all-null fixed-size list of six floats, and a text column holding
    // empty strings around a null.
    auto t = Table::create({Column::nulls("polygon", TypeId::Null, 3), Column::from_strings("s", {"", std::nullopt, ""}),
                            Column::nulls("box3d", DataType::fixed_size_list(TypeId::Float32, 6), 3)});
    ASSERT_TRUE(t);
    for (auto codec : {IpcCompression::None, IpcCompression::Zstd}) {
        // A batch size of 2 over 3 rows gives two batches, the second holding one row.
        auto bytes = write_ipc_stream_buffer(*t, {codec, 2});
        ASSERT_TRUE(bytes);
        auto back = read_ipc_stream_buffer(*bytes, "n.arrows");
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(testing::table_diff(*t, *back), "");
        EXPECT_EQ((*back->column("polygon"))->null_count(), 3u);
    }
}

TEST(Ipc, ReadsDataAtAnUnalignedAddress) {
    // Metadata is read from an aligned copy when the bytes sit at an odd address.
    const Table t = testing::fixture_table(20);
    for (bool file : {true, false}) {
        auto bytes = file ? write_ipc_file_buffer(t) : write_ipc_stream_buffer(t);
        ASSERT_TRUE(bytes);
        // The copy starts one byte into the vector, so the view begins at an address one past the
        // allocation.
        std::vector<std::uint8_t> shifted(bytes->size() + 1);
        std::memcpy(shifted.data() + 1, bytes->data(), bytes->size());
        const auto view = std::span<const std::uint8_t>(shifted).subspan(1);
        auto back = file ? read_ipc_file_buffer(view, "odd.arrow") : read_ipc_stream_buffer(view, "odd.arrows");
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(testing::table_diff(t, *back), "");
    }
}

TEST(Ipc, FileIsNotReadAsStreamAndViceVersa) {
    const Table t = testing::fixture_table(5);
    auto file = write_ipc_file_buffer(t);
    auto stream = write_ipc_stream_buffer(t);
    ASSERT_TRUE(file && stream);
    // Stream bytes read as a file fail, and the message names the given path.
    auto r = read_ipc_file_buffer(*stream, "s.arrow");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "s.arrow: not an Arrow IPC file (missing ARROW1 magic at the start)");
    EXPECT_FALSE(read_ipc_stream_buffer(*file, "f.arrows"));
}

}  // namespace
}  // namespace velmora::columnar

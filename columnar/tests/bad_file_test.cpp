/*
 * Checks that damaged Arrow IPC and parquet inputs, and missing paths, give errors instead of
 * crashes. Each error message must start with the name passed to the reader. Valid buffers are
 * written from the 40-row fixture table with small batches, row groups and pages. They are then
 * cut short, changed one byte at a time, or patched at known offsets before being read back.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "velmora/columnar/ipc.hpp"
#include "velmora/columnar/parquet.hpp"

namespace velmora::columnar {
namespace {

// Damaged Arrow IPC files: every one is an error naming the file, never a crash.
TEST(BadIpcFile, TruncationsAndCorruptionsAreErrors) {
    const auto good = *write_ipc_file_buffer(testing::fixture_table(40), {IpcCompression::Zstd, 16});
    const auto stream = *write_ipc_stream_buffer(testing::fixture_table(40), {IpcCompression::Lz4Frame, 16});
    // Every prefix of both formats.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        auto r = read_ipc_file_buffer(std::span(good).first(n), "cut.arrow");
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().display().rfind("cut.arrow: ", 0), 0u) << r.error().display();
    }
    // Only cuts at least 8 bytes before the end are tried, and a cut may still read successfully.
    for (std::size_t n = 0; n + 8 < stream.size(); n += 5) {
        auto r = read_ipc_stream_buffer(std::span(stream).first(n), "cut.arrows");
        if (r) continue;  // a cut exactly at a message boundary is a shorter valid stream
        EXPECT_EQ(r.error().display().rfind("cut.arrows: ", 0), 0u) << r.error().display();
    }
    // Single-byte corruptions anywhere: any outcome but a crash; failures name the file.
    for (std::size_t i = 0; i < good.size(); i += 5) {
        auto bad = good;
        // XOR with 0x5a always changes the byte, but decoding may still succeed, so only failures
        // are checked.
        bad[i] ^= 0x5a;
        auto r = read_ipc_file_buffer(bad, "flip.arrow");
        if (!r) {
            EXPECT_EQ(r.error().display().rfind("flip.arrow: ", 0), 0u) << r.error().display();
        }
    }
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // Overwrites the low and high bytes of the little-endian 32-bit footer length that sits just
    // before the trailing 6-byte magic. This makes the length far larger than the file.
    auto lying_footer = good;
    lying_footer[good.size() - 10] = 0xff;
    lying_footer[good.size() - 7] = 0x7f;
    auto wrong_magic = good;
    wrong_magic[0] = 'X';
    for (const auto& c : std::vector<Case>{
             {"wrong magic", wrong_magic, "x.arrow: not an Arrow IPC file (missing ARROW1 magic at the start)"},
             {"footer length lies", lying_footer, "does not fit the file"},
             {"empty", {}, "missing ARROW1 magic"}}) {
        auto r = read_ipc_file_buffer(c.bytes, "x.arrow");
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.what << ": " << r.error().display();
    }
}

// Damaged parquet files: errors name the file and say what is wrong.
TEST(BadParquetFile, TruncationsAndCorruptionsAreErrors) {
    ParquetWriteOptions o;
    o.row_group_rows = 16;
    o.page_size = 256;
    const auto good = *write_parquet_buffer(testing::fixture_table(40), o);
    for (std::size_t n = 0; n < good.size(); n += 7) {
        auto r = read_parquet_buffer(std::span(good).first(n), "cut.parquet");
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().display().rfind("cut.parquet: ", 0), 0u) << r.error().display();
    }
    for (std::size_t i = 0; i < good.size(); i += 5) {
        auto bad = good;
        bad[i] ^= 0x5a;
        auto r = read_parquet_buffer(bad, "flip.parquet");
        if (!r) {
            EXPECT_EQ(r.error().display().rfind("flip.parquet: ", 0), 0u) << r.error().display();
        }
    }
    auto lying = good;
    // Same patch for parquet, whose footer length is the 4 bytes before the trailing 4-byte magic.
    lying[good.size() - 8] = 0xff;
    lying[good.size() - 5] = 0x7f;
    // Index 1 breaks the leading magic, and the last byte below breaks the trailing one.
    auto magic = good;
    magic[1] = 'X';
    auto end_magic = good;
    end_magic[good.size() - 1] = '0';
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    for (const auto& c : std::vector<Case>{
             {"wrong magic", magic, "x.parquet: not a parquet file (missing PAR1 magic at the start)"},
             {"missing end magic", end_magic, "x.parquet: truncated parquet file (missing PAR1 magic at the end)"},
             {"footer length lies", lying, "does not fit the file"},
             {"tiny", {'P', 'A', 'R', '1'}, "too small to be a parquet file"}}) {
        auto r = read_parquet_buffer(c.bytes, "x.parquet");
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.what << ": " << r.error().display();
    }
}

TEST(BadFile, MissingFileNamesThePath) {
    // The three readers share one signature, so they can sit in one list. Each must report an Io
    // error that names the path.
    for (auto read : {read_parquet, read_ipc_file, read_ipc_stream}) {
        auto r = read("/nonexistent/gt.parquet");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Io);
        EXPECT_NE(r.error().display().find("/nonexistent/gt.parquet: failed to open"), std::string::npos);
    }
}

}  // namespace
}  // namespace velmora::columnar

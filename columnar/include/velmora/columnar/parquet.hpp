#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/columnar/io.hpp"
#include "velmora/columnar/table.hpp"

namespace velmora::columnar {

/// Column-chunk compression of a parquet file.
enum class ParquetCompression : std::uint8_t { Uncompressed, Snappy, Gzip, Zstd, Lz4Raw };

struct ParquetWriteOptions {
    ParquetCompression compression = ParquetCompression::Zstd;
    int compression_level = 1;
    /// Dictionary-encode text and binary columns whose dictionary stays small.
    bool dictionary = true;
    /// Write min/max and null-count statistics per column chunk.
    bool statistics = true;
    /// Target uncompressed size of a data page.
    std::size_t page_size = 1 << 20;
    /// Rows per row group; a batch larger than this is split.
    std::size_t row_group_rows = 1 << 20;
    /// Smaller batches are gathered until this many rows before they are written as one row group
    /// (many tiny row groups make large footers and slow readers); `finish` writes the rest.
    std::size_t min_row_group_rows = 1 << 16;
    /// Threads that encode the column chunks of a large row group; 0 means one per core. Small row
    /// groups are always encoded on the calling thread.
    std::size_t threads = 0;
};

namespace detail {
struct ParquetWriterState;
}

/// A batched parquet writer: `create`, then `write` per batch (each batch becomes one or more row
/// groups), then `finish` (writes the footer). The file is valid only after `finish`.
class ParquetWriter {
public:
    /// Writes to a new file at `path` (created or truncated); the error names the path.
    static std::expected<ParquetWriter, Error> create(const std::string& path, std::vector<Field> schema,
                                                      ParquetWriteOptions options = {});
    /// Writes to `sink`; `name` is used in messages.
    static std::expected<ParquetWriter, Error> create(std::unique_ptr<OutputSink> sink, std::vector<Field> schema,
                                                      ParquetWriteOptions options = {},
                                                      std::string name = "<memory>");
    ParquetWriter(ParquetWriter&&) noexcept;
    ParquetWriter& operator=(ParquetWriter&&) noexcept;
    ~ParquetWriter();

    /// Appends the batch; its columns must match the schema by name and type, in order. The rows may
    /// be held back (see `min_row_group_rows`) until more arrive or `finish` is called.
    std::expected<void, Error> write(const Table& batch);
    /// Writes the footer and closes the sink; returns the total number of rows. Idempotent.
    std::expected<std::uint64_t, Error> finish();

private:
    explicit ParquetWriter(std::unique_ptr<detail::ParquetWriterState> state);
    std::unique_ptr<detail::ParquetWriterState> state_;
};

/// Writes `table` as one parquet file at `path`.
std::expected<void, Error> write_parquet(const Table& table, const std::string& path,
                                         const ParquetWriteOptions& options = {});
/// Writes `table` as parquet bytes.
std::expected<std::vector<std::uint8_t>, Error> write_parquet_buffer(const Table& table,
                                                                     const ParquetWriteOptions& options = {});

/// Reads every column of every row group of the parquet file at `path`.
std::expected<Table, Error> read_parquet(const std::string& path);
/// Reads parquet bytes; `name` names the source in messages.
std::expected<Table, Error> read_parquet_buffer(std::span<const std::uint8_t> bytes, std::string_view name);

}  // namespace velmora::columnar

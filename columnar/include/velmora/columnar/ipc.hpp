#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/columnar/table.hpp"

namespace velmora::columnar {

/// Body compression of Arrow IPC record batches.
enum class IpcCompression : std::uint8_t { None, Lz4Frame, Zstd };

struct IpcWriteOptions {
    IpcCompression compression = IpcCompression::None;
    /// Rows per record batch; the table is split into batches of at most this many rows.
    std::size_t batch_rows = 1 << 20;
};

/// Arrow IPC file format (magic, messages, footer) as bytes.
std::expected<std::vector<std::uint8_t>, Error> write_ipc_file_buffer(const Table& table,
                                                                      const IpcWriteOptions& options = {});
/// Arrow IPC stream format (messages and end-of-stream marker) as bytes.
std::expected<std::vector<std::uint8_t>, Error> write_ipc_stream_buffer(const Table& table,
                                                                        const IpcWriteOptions& options = {});
/// Writes the IPC file format to `path` (created or truncated).
std::expected<void, Error> write_ipc_file(const Table& table, const std::string& path,
                                          const IpcWriteOptions& options = {});
/// Writes the IPC stream format to `path`.
std::expected<void, Error> write_ipc_stream(const Table& table, const std::string& path,
                                            const IpcWriteOptions& options = {});

/// Reads an Arrow IPC file (with footer); all record batches become one table.
std::expected<Table, Error> read_ipc_file(const std::string& path);
std::expected<Table, Error> read_ipc_file_buffer(std::span<const std::uint8_t> bytes, std::string_view name);
/// Reads an Arrow IPC stream; all record batches become one table.
std::expected<Table, Error> read_ipc_stream(const std::string& path);
std::expected<Table, Error> read_ipc_stream_buffer(std::span<const std::uint8_t> bytes, std::string_view name);

namespace detail {
/// The schema as an encapsulated IPC Schema message (the parquet "ARROW:schema" value before base64).
std::vector<std::uint8_t> encode_ipc_schema(const std::vector<Field>& schema);
/// Decodes such a message; nullopt-like error on malformed input.
std::expected<std::vector<Field>, Error> decode_ipc_schema(std::span<const std::uint8_t> bytes,
                                                           std::string_view name);
}  // namespace detail

}  // namespace velmora::columnar

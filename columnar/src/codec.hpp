#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::columnar::detail {

/// Compression codecs, numbered as parquet's CompressionCodec.
enum class Codec : std::int32_t {
    Uncompressed = 0,
    Snappy = 1,
    Gzip = 2,
    Lzo = 3,
    Brotli = 4,
    Lz4Hadoop = 5,
    Zstd = 6,
    Lz4Raw = 7,
    Lz4Frame = 100,  // Arrow IPC body compression only
};

/// Appends the compressed form of `in` to `out`.
std::expected<void, std::string> compress(Codec codec, std::span<const std::uint8_t> in,
                                          std::vector<std::uint8_t>& out, int level);
/// Decompresses `in` into exactly `out_size` bytes at `out`; an error when the data is corrupt or
/// its decompressed size differs.
std::expected<void, std::string> decompress(Codec codec, std::span<const std::uint8_t> in, std::uint8_t* out,
                                            std::size_t out_size);

/// The decompressed size recorded in a zstd or LZ4 frame header, when the frame records one.
std::optional<std::uint64_t> frame_content_size(Codec codec, std::span<const std::uint8_t> in);

/// Decompresses an LZ4 frame of unrecorded size; fails past `limit` bytes.
std::expected<std::vector<std::uint8_t>, std::string> lz4_frame_decompress_all(std::span<const std::uint8_t> in,
                                                                              std::size_t limit);

}  // namespace velmora::columnar::detail

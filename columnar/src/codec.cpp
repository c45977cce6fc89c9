/*
 * Wraps zlib, snappy, zstd and lz4 behind one `Codec` value. `compress` appends to a caller's
 * vector and keeps the bytes already in it. `decompress` fills a caller buffer of a declared size
 * and fails unless exactly that many bytes come out. `frame_content_size` reads a declared size
 * from zstd or lz4 frame headers, and `lz4_frame_decompress_all` handles lz4 frames whose size is
 * unknown by growing a buffer up to a limit. zstd contexts are kept per thread and reused across
 * calls.
 */
#include "codec.hpp"

#include <lz4.h>
#include <lz4frame.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace velmora::columnar::detail {
namespace {

// Reads four bytes as a big-endian unsigned integer, as the Hadoop lz4 block headers store them.
std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Inflates into a buffer of exactly `out_size` bytes. It succeeds only when the stream ends and
// the buffer is exactly full.
std::expected<void, std::string> inflate_all(std::span<const std::uint8_t> in, std::uint8_t* out,
                                             std::size_t out_size) {
    z_stream zs{};
    // 32 + 15: accept both gzip and zlib headers.
    if (inflateInit2(&zs, 32 + 15) != Z_OK) return std::unexpected("gzip: cannot initialise");
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(out_size);
    int rc = Z_OK;
    while (rc == Z_OK) {
        rc = inflate(&zs, Z_FINISH);
        // Concatenated gzip members: restart after each member's end while input remains.
        if (rc == Z_STREAM_END && zs.avail_in > 0 && zs.avail_out > 0) {
            rc = inflateReset(&zs);
        } else if (rc == Z_BUF_ERROR && zs.avail_out > 0 && zs.avail_in > 0) {
            rc = Z_OK;
        }
    }
    const auto produced = out_size - zs.avail_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::unexpected("gzip: corrupt data");
    if (produced != out_size) return std::unexpected("gzip: decompressed size differs from the declared size");
    return {};
}

// Decodes one or more concatenated lz4 frames into exactly `out_size` bytes. LZ4F_decompress
// returns 0 at the end of a frame; otherwise it returns a hint of the input still expected.
std::expected<void, std::string> lz4_frame_decompress(std::span<const std::uint8_t> in, std::uint8_t* out,
                                                      std::size_t out_size) {
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) {
        return std::unexpected("lz4 frame: cannot initialise");
    }
    std::size_t in_pos = 0, out_pos = 0;
    std::size_t hint = 1;
    while (in_pos < in.size() && hint != 0) {
        std::size_t dst = out_size - out_pos, src = in.size() - in_pos;
        std::uint8_t dummy;
        // When the output is full, a one-byte dummy destination is passed with a capacity of 0, so
        // the end of the frame can still be read.
        hint = LZ4F_decompress(ctx, dst ? out + out_pos : &dummy, &dst, in.data() + in_pos, &src, nullptr);
        if (LZ4F_isError(hint)) {
            LZ4F_freeDecompressionContext(ctx);
            return std::unexpected(std::string("lz4 frame: ") + LZ4F_getErrorName(hint));
        }
        in_pos += src;
        out_pos += dst;
        // No progress on either side means truncated input; the loop stops, and the size check
        // below reports it.
        if (src == 0 && dst == 0) break;
        // A new frame may follow the end of one.
        if (hint == 0 && in_pos < in.size()) hint = 1;
    }
    LZ4F_freeDecompressionContext(ctx);
    if (out_pos != out_size) return std::unexpected("lz4 frame: decompressed size differs from the declared size");
    return {};
}

// Each block must fit the input and output still left, and must decode to exactly its declared
// size. All input must be used and the output exactly filled: one block with a size of 100 needs
// `out_size` 100.
std::expected<void, std::string> lz4_hadoop_decompress(std::span<const std::uint8_t> in, std::uint8_t* out,
                                                       std::size_t out_size) {
    // Hadoop framing: blocks of [big-endian decompressed size][big-endian compressed size][raw lz4].
    std::size_t ip = 0, op = 0;
    while (ip + 8 <= in.size()) {
        const std::size_t dsize = load_be32(in.data() + ip);
        const std::size_t csize = load_be32(in.data() + ip + 4);
        ip += 8;
        if (csize > in.size() - ip || dsize > out_size - op) return std::unexpected("lz4: bad block sizes");
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data() + ip),
                                          reinterpret_cast<char*>(out + op), static_cast<int>(csize),
                                          static_cast<int>(dsize));
        if (n < 0 || static_cast<std::size_t>(n) != dsize) return std::unexpected("lz4: corrupt block");
        ip += csize;
        op += dsize;
    }
    if (ip != in.size() || op != out_size) return std::unexpected("lz4: decompressed size differs");
    return {};
}

}  // namespace

// Appends compressed bytes after the existing contents of `out`, at offset `base`. It reserves the
// codec's worst-case bound, then shrinks to the size actually written.
std::expected<void, std::string> compress(Codec codec, std::span<const std::uint8_t> in,
                                          std::vector<std::uint8_t>& out, int level) {
    const auto base = out.size();
    switch (codec) {
        case Codec::Uncompressed:
            out.insert(out.end(), in.begin(), in.end());
            return {};
        case Codec::Snappy: {
            std::size_t n = snappy_max_compressed_length(in.size());
            out.resize(base + n);
            if (snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(),
                                reinterpret_cast<char*>(out.data() + base), &n) != SNAPPY_OK) {
                return std::unexpected("snappy: compression failed");
            }
            out.resize(base + n);
            return {};
        }
        case Codec::Gzip: {
            z_stream zs{};
            // Window bits 16 + 15 write a gzip header rather than a zlib one. A level of 0 or less
            // selects zlib's default.
            if (deflateInit2(&zs, level > 0 ? level : Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8,
                             Z_DEFAULT_STRATEGY) != Z_OK) {
                return std::unexpected("gzip: cannot initialise");
            }
            // The extra 32 bytes leave room for the gzip header and trailer, so that one Z_FINISH
            // call can complete the stream.
            const auto bound = deflateBound(&zs, static_cast<uLong>(in.size())) + 32;
            out.resize(base + bound);
            zs.next_in = const_cast<Bytef*>(in.data());
            zs.avail_in = static_cast<uInt>(in.size());
            zs.next_out = out.data() + base;
            zs.avail_out = static_cast<uInt>(bound);
            const int rc = deflate(&zs, Z_FINISH);
            const auto n = bound - zs.avail_out;
            deflateEnd(&zs);
            if (rc != Z_STREAM_END) return std::unexpected("gzip: compression failed");
            out.resize(base + n);
            return {};
        }
        case Codec::Zstd: {
            const auto bound = ZSTD_compressBound(in.size());
            out.resize(base + bound);
            // One context per thread, made on first use and reused; `level` goes straight to zstd.
            thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
            const auto n = ZSTD_compressCCtx(cctx.get(), out.data() + base, bound, in.data(), in.size(), level);
            if (ZSTD_isError(n)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
            out.resize(base + n);
            return {};
        }
        case Codec::Lz4Raw: {
            const int bound = LZ4_compressBound(static_cast<int>(in.size()));
            out.resize(base + static_cast<std::size_t>(bound));
            const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                               reinterpret_cast<char*>(out.data() + base),
                                               static_cast<int>(in.size()), bound);
            // An empty input is not treated as a failure.
            if (n <= 0 && !in.empty()) return std::unexpected("lz4: compression failed");
            out.resize(base + static_cast<std::size_t>(n));
            return {};
        }
        case Codec::Lz4Frame: {
            LZ4F_preferences_t prefs{};
            // Records the input size in the frame header, where `frame_content_size` can read it
            // back when decoding.
            prefs.frameInfo.contentSize = in.size();
            const auto bound = LZ4F_compressFrameBound(in.size(), &prefs);
            out.resize(base + bound);
            const auto n = LZ4F_compressFrame(out.data() + base, bound, in.data(), in.size(), &prefs);
            if (LZ4F_isError(n)) return std::unexpected(std::string("lz4 frame: ") + LZ4F_getErrorName(n));
            out.resize(base + n);
            return {};
        }
        // Codecs without a writer here, such as Lz4Hadoop, Lzo and Brotli, end up here.
        default:
            return std::unexpected("compression codec not supported for writing");
    }
}

// `out` must hold `out_size` bytes. Every codec fails unless exactly that many bytes come out.
std::expected<void, std::string> decompress(Codec codec, std::span<const std::uint8_t> in, std::uint8_t* out,
                                            std::size_t out_size) {
    switch (codec) {
        case Codec::Uncompressed:
            if (in.size() != out_size) return std::unexpected("uncompressed page size differs from its data size");
            if (out_size) std::memcpy(out, in.data(), out_size);
            return {};
        case Codec::Snappy: {
            std::size_t n = 0;
            // Snappy stores the uncompressed length up front, so a mismatch is caught before
            // anything is written to `out`.
            if (snappy_uncompressed_length(reinterpret_cast<const char*>(in.data()), in.size(), &n) != SNAPPY_OK ||
                n != out_size) {
                return std::unexpected("snappy: decompressed size differs from the declared size");
            }
            if (snappy_uncompress(reinterpret_cast<const char*>(in.data()), in.size(),
                                  reinterpret_cast<char*>(out), &n) != SNAPPY_OK) {
                return std::unexpected("snappy: corrupt data");
            }
            return {};
        }
        case Codec::Gzip:
            return inflate_all(in, out, out_size);
        case Codec::Zstd: {
            // One context per thread: creating one per call costs more than small buffers take.
            thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
            const auto n = ZSTD_decompressDCtx(dctx.get(), out, out_size, in.data(), in.size());
            if (ZSTD_isError(n)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
            if (n != out_size) return std::unexpected("zstd: decompressed size differs from the declared size");
            return {};
        }
        case Codec::Lz4Raw: {
            const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out),
                                              static_cast<int>(in.size()), static_cast<int>(out_size));
            if (n < 0) return std::unexpected("lz4: corrupt data");
            if (static_cast<std::size_t>(n) != out_size) {
                return std::unexpected("lz4: decompressed size differs from the declared size");
            }
            return {};
        }
        case Codec::Lz4Hadoop: {
            // Hadoop framing is tried first; if it fails, the same bytes are decoded as one raw
            // lz4 block.
            if (auto r = lz4_hadoop_decompress(in, out, out_size); r) return r;
            // Some writers put raw lz4 blocks under this codec.
            return decompress(Codec::Lz4Raw, in, out, out_size);
        }
        case Codec::Lz4Frame:
            return lz4_frame_decompress(in, out, out_size);
        case Codec::Lzo:
            return std::unexpected("compression codec LZO");
        case Codec::Brotli:
            return std::unexpected("compression codec BROTLI");
    }
    // Reached only for a value outside the listed codecs; the message gives its number.
    return std::unexpected("compression codec " + std::to_string(static_cast<int>(codec)));
}

// Returns the uncompressed size declared in a zstd or lz4 frame header. It returns nullopt for any
// other codec, or when the header is unreadable or has no size.
std::optional<std::uint64_t> frame_content_size(Codec codec, std::span<const std::uint8_t> in) {
    if (codec == Codec::Zstd) {
        const auto n = ZSTD_getFrameContentSize(in.data(), in.size());
        if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
        return n;
    }
    if (codec == Codec::Lz4Frame) {
        LZ4F_dctx* ctx = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return std::nullopt;
        LZ4F_frameInfo_t info{};
        std::size_t src = in.size();
        const auto rc = LZ4F_getFrameInfo(ctx, &info, in.data(), &src);
        LZ4F_freeDecompressionContext(ctx);
        // An lz4 content size of 0 means the frame did not record a size.
        if (LZ4F_isError(rc) || info.contentSize == 0) return std::nullopt;
        return info.contentSize;
    }
    return std::nullopt;
}

// Decodes lz4 frames of unknown size, never growing the output past `limit` bytes. The buffer
// starts at four times the input size, at least 64 and at most `limit`, then doubles. A 100-byte
// input with a 1 MiB limit starts at 400 bytes, then grows to 800 and 1600.
std::expected<std::vector<std::uint8_t>, std::string> lz4_frame_decompress_all(std::span<const std::uint8_t> in,
                                                                              std::size_t limit) {
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) {
        return std::unexpected("lz4 frame: cannot initialise");
    }
    std::vector<std::uint8_t> out(std::min<std::size_t>(limit, std::max<std::size_t>(in.size() * 4, 64)));
    std::size_t in_pos = 0, out_pos = 0;
    while (in_pos < in.size()) {
        if (out_pos == out.size()) {
            // The buffer is full at `limit` while input remains, so the data would exceed what is
            // allowed.
            if (out.size() >= limit) {
                LZ4F_freeDecompressionContext(ctx);
                return std::unexpected("lz4 frame: data larger than allowed");
            }
            out.resize(std::min(limit, out.size() * 2));
        }
        std::size_t dst = out.size() - out_pos, src = in.size() - in_pos;
        const auto hint = LZ4F_decompress(ctx, out.data() + out_pos, &dst, in.data() + in_pos, &src, nullptr);
        if (LZ4F_isError(hint)) {
            LZ4F_freeDecompressionContext(ctx);
            return std::unexpected(std::string("lz4 frame: ") + LZ4F_getErrorName(hint));
        }
        in_pos += src;
        out_pos += dst;
        // No progress means truncated input; the bytes decoded so far are returned, trimmed to
        // their length.
        if (src == 0 && dst == 0) break;
    }
    LZ4F_freeDecompressionContext(ctx);
    out.resize(out_pos);
    return out;
}

}  // namespace velmora::columnar::detail

#pragma once

// A protobuf encoder that writes into a caller-provided buffer and never allocates.
//
// Nested messages reserve one byte for their length and backfill it when they end; a body of 128
// bytes or more is shifted once to make room for the longer varint. The result is the minimal
// (canonical) encoding, so a decoder sees exactly what a generated encoder would write, while the
// common case (small nested messages) costs no second pass.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace velmora::vision_pipeline::trace {

/// Protobuf wire types used by the trace.
enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

/// Bytes of the varint encoding of `v` (1 to 10).
constexpr std::size_t varint_size(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}
static_assert(varint_size(0) == 1 && varint_size(127) == 1 && varint_size(128) == 2);
static_assert(varint_size(~std::uint64_t{0}) == 10);

/// Writes protobuf fields into a fixed buffer. When the buffer is too small the writer stops
/// writing and reports `overflowed()`; the caller retries with a larger buffer.
class ProtoWriter {
public:
    /// Where a nested message's length byte sits, as returned by `begin`.
    struct Nested {
        std::size_t length_at;
    };

    explicit ProtoWriter(std::span<std::uint8_t> buffer) noexcept
        : data_(buffer.data()), capacity_(buffer.size()) {}

    void varint_field(std::uint32_t field, std::uint64_t value) noexcept {
        tag(field, WireType::Varint);
        raw_varint(value);
    }
    void fixed64_field(std::uint32_t field, std::uint64_t value) noexcept {
        tag(field, WireType::Fixed64);
        if (!reserve(8)) return;
        for (int i = 0; i < 8; ++i) data_[pos_++] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void double_field(std::uint32_t field, double value) noexcept {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        fixed64_field(field, bits);
    }
    void bytes_field(std::uint32_t field, std::string_view bytes) noexcept {
        tag(field, WireType::Len);
        raw_varint(bytes.size());
        if (!reserve(bytes.size())) return;
        if (!bytes.empty()) std::memcpy(data_ + pos_, bytes.data(), bytes.size());
        pos_ += bytes.size();
    }

    /// Opens a length-delimited nested message of field `field`; close it with `end`.
    Nested begin(std::uint32_t field) noexcept {
        tag(field, WireType::Len);
        const Nested n{pos_};
        if (reserve(1)) data_[pos_++] = 0;
        return n;
    }
    /// Closes the nested message: writes its length, moving the body when the length needs more
    /// than one byte.
    void end(Nested n) noexcept {
        if (overflow_) return;
        const std::size_t body_at = n.length_at + 1;
        const std::size_t body = pos_ - body_at;
        const std::size_t len_bytes = varint_size(body);
        if (len_bytes > 1) {
            if (!reserve(len_bytes - 1)) return;
            std::memmove(data_ + body_at + len_bytes - 1, data_ + body_at, body);
            pos_ += len_bytes - 1;
        }
        put_varint(data_ + n.length_at, body);
    }

    /// The bytes written so far (meaningless once overflowed).
    std::size_t size() const noexcept { return pos_; }
    bool overflowed() const noexcept { return overflow_; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, pos_}; }

    void raw_varint(std::uint64_t value) noexcept {
        if (overflow_) return;
        if (capacity_ - pos_ < 10 && !reserve(varint_size(value))) return;
        pos_ += put_varint(data_ + pos_, value);
    }

private:
    void tag(std::uint32_t field, WireType type) noexcept {
        raw_varint((std::uint64_t{field} << 3) | static_cast<std::uint8_t>(type));
    }
    bool reserve(std::size_t n) noexcept {
        if (overflow_) return false;
        if (capacity_ - pos_ < n) {
            overflow_ = true;
            return false;
        }
        return true;
    }
    static std::size_t put_varint(std::uint8_t* out, std::uint64_t v) noexcept {
        std::size_t n = 0;
        while (v >= 0x80) {
            out[n++] = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        out[n++] = static_cast<std::uint8_t>(v);
        return n;
    }

    std::uint8_t* data_;
    std::size_t capacity_;
    std::size_t pos_ = 0;
    bool overflow_ = false;
};

}  // namespace velmora::vision_pipeline::trace

/*
 * Encodes and decodes the Thrift compact protocol. ThriftWriter appends field headers and values
 * to a caller-owned byte vector, and ThriftReader walks a byte range with bounds checks. Field ids
 * are written as deltas from the previous id in the same struct, so both sides keep a last id that
 * is saved when a nested struct starts and restored when it ends. Integers are zigzag-mapped, then
 * written as base-128 varints with the low group first. The reader keeps only the first error and
 * then acts as if the input were used up.
 */
#pragma once

// Thrift compact protocol: the encoding of parquet's footer and page headers.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::columnar::detail {

// These type codes appear in the low nibble of a field header and in list headers. Booleans carry
// their value in the type code itself.
enum ThriftType : std::uint8_t {
    kTStop = 0,
    kTTrue = 1,
    kTFalse = 2,
    kTByte = 3,
    kTI16 = 4,
    kTI32 = 5,
    kTI64 = 6,
    kTDouble = 7,
    kTBinary = 8,
    kTList = 9,
    kTSet = 10,
    kTMap = 11,
    kTStruct = 12,
};

class ThriftWriter {
public:
    // Holds a reference to out, which must outlive the writer; every write appends to it.
    explicit ThriftWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void i32(std::int16_t id, std::int32_t v) {
        field(id, kTI32);
        varint(zigzag(v));
    }
    void i64(std::int16_t id, std::int64_t v) {
        field(id, kTI64);
        varint(zigzag(v));
    }
    void i8(std::int16_t id, std::int8_t v) {
        field(id, kTByte);
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    // There is no payload byte: the value is the field's type code, 1 for true and 2 for false.
    void boolean(std::int16_t id, bool v) { field(id, v ? kTTrue : kTFalse); }
    void binary(std::int16_t id, std::string_view s) {
        field(id, kTBinary);
        raw_binary(s);
    }
    // Saves the enclosing struct's last id, because ids inside the nested struct count from 0
    // again.
    void struct_begin(std::int16_t id) {
        field(id, kTStruct);
        stack_.push_back(last_);
        last_ = 0;
    }
    void struct_end() {
        out_.push_back(kTStop);
        last_ = stack_.back();
        stack_.pop_back();
    }
    // Sizes 0 to 14 fit in the header byte's high nibble, so three i32 elements give 0x35. From 15
    // on, the nibble is 0xf and the size follows as a varint.
    void list_begin(std::int16_t id, ThriftType elem, std::size_t size) {
        field(id, kTList);
        if (size < 15) {
            out_.push_back(static_cast<std::uint8_t>((size << 4) | elem));
        } else {
            out_.push_back(static_cast<std::uint8_t>(0xf0 | elem));
            varint(size);
        }
    }
    // List elements.
    void elem_i32(std::int32_t v) { varint(zigzag(v)); }
    // Writes the length as a varint, then the raw bytes. Used both for binary fields and for list
    // elements.
    void raw_binary(std::string_view s) {
        varint(s.size());
        out_.insert(out_.end(), s.begin(), s.end());
    }
    // List elements carry no field header, so only the last id is saved.
    void elem_struct_begin() {
        stack_.push_back(last_);
        last_ = 0;
    }
    void elem_struct_end() { struct_end(); }
    /// Ends the outermost struct.
    void stop() { out_.push_back(kTStop); }

private:
    // Maps signed values to unsigned ones so small magnitudes stay short: 0→0, -1→1, 1→2, -2→3.
    static std::uint64_t zigzag(std::int64_t v) {
        return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    }
    // Seven bits per byte, low group first, with the high bit set on every byte but the last: 300
    // becomes 0xac 0x02.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    // An id 1 to 15 above the previous one packs into one byte as delta<<4 | type; with last 1 and
    // id 4 as i32, that is 0x35. Any other step, including a decrease or a first field with id 0,
    // writes the type byte and then the id as a zigzag varint.
    void field(std::int16_t id, std::uint8_t type) {
        const int delta = id - last_;
        if (delta > 0 && delta <= 15) {
            out_.push_back(static_cast<std::uint8_t>((delta << 4) | type));
        } else {
            out_.push_back(type);
            varint(zigzag(id));
        }
        last_ = id;
    }
    std::vector<std::uint8_t>& out_;
    // Holds the last ids of enclosing structs. Each struct_end and elem_struct_end pops one entry,
    // so every begin must be paired with an end.
    std::vector<std::int16_t> stack_;
    std::int16_t last_ = 0;
};

/// A bounds-checked compact-protocol reader. After any failure `ok()` is false and every read
/// returns zero values, so decoding code can check once per struct.
class ThriftReader {
public:
    // begin_ stays at the start so consumed() can report how many bytes decoding has used.
    ThriftReader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n), begin_(p) {}

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }
    // Keeps the first message and jumps to the end. Every later byte() then fails and returns 0,
    // so loops that test ok() stop.
    void fail(std::string what) {
        if (error_.empty()) error_ = std::move(what);
        p_ = end_;
    }

    /// Reads a field header; returns false at the struct's stop byte (or on failure).
    bool field(std::int16_t& last, std::uint8_t& type, std::int16_t& id) {
        // last is the caller's per-struct previous id and is updated here. A nonzero high nibble
        // is a delta from it; a zero nibble means the id follows as a zigzag varint.
        const std::uint8_t b = byte();
        if (!ok() || b == kTStop) return false;
        type = b & 0x0f;
        const int delta = b >> 4;
        if (delta != 0) {
            id = static_cast<std::int16_t>(last + delta);
        } else {
            id = static_cast<std::int16_t>(unzigzag(varint()));
        }
        last = id;
        return ok();
    }
    std::int64_t int_value() { return unzigzag(varint()); }
    std::string_view binary() {
        const auto n = varint();
        if (!ok()) return {};
        // The length is compared before advancing, so a length past the end fails instead of
        // reading outside the buffer.
        if (n > static_cast<std::uint64_t>(end_ - p_)) {
            fail("string length past the end of the metadata");
            return {};
        }
        std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        p_ += n;
        return s;
    }
    /// Reads a list header: element type and count (checked against the bytes left).
    std::size_t list(std::uint8_t& elem) {
        // Uses the same header layout as the writer's list_begin. Every element takes at least one
        // byte, so a count larger than the bytes left cannot be valid.
        const std::uint8_t b = byte();
        elem = b & 0x0f;
        std::uint64_t n = b >> 4;
        if (n == 15) n = varint();
        if (n > static_cast<std::uint64_t>(end_ - p_)) {
            fail("list length past the end of the metadata");
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    std::uint8_t byte() {
        if (p_ >= end_) {
            fail("metadata ends early");
            return 0;
        }
        return *p_++;
    }
    /// Skips a value of the given type.
    void skip(std::uint8_t type, int depth = 0) {
        // Depth bounds the recursion through nested lists, maps and structs.
        if (depth > 32) {
            fail("metadata nested too deeply");
            return;
        }
        switch (type) {
            case kTTrue:
            case kTFalse:
                return;
            case kTByte:
                byte();
                return;
            case kTI16:
            case kTI32:
            case kTI64:
                varint();
                return;
            case kTDouble:
                if (end_ - p_ < 8) {
                    fail("metadata ends early");
                    return;
                }
                p_ += 8;
                return;
            case kTBinary:
                binary();
                return;
            case kTList:
            case kTSet: {
                std::uint8_t elem;
                const auto n = list(elem);
                for (std::size_t i = 0; i < n && ok(); ++i) {
                    // Booleans inside a list take one byte each, unlike boolean fields, whose
                    // value sits in the type code.
                    if (elem == kTTrue || elem == kTFalse) {
                        byte();
                    } else {
                        skip(elem, depth + 1);
                    }
                }
                return;
            }
            case kTMap: {
                // A map is a varint count and, only when the count is nonzero, one byte with the
                // key type in the high nibble and the value type in the low nibble.
                const auto n = varint();
                if (n == 0) return;
                const std::uint8_t kv = byte();
                if (n > static_cast<std::uint64_t>(end_ - p_)) {
                    fail("map length past the end of the metadata");
                    return;
                }
                for (std::uint64_t i = 0; i < n && ok(); ++i) {
                    skip(kv >> 4, depth + 1);
                    skip(kv & 0x0f, depth + 1);
                }
                return;
            }
            case kTStruct: {
                // A skipped struct has its own id sequence starting at 0.
                std::int16_t last = 0, id = 0;
                std::uint8_t t = 0;
                while (field(last, t, id)) skip(t, depth + 1);
                return;
            }
            default:
                fail("unknown metadata field type " + std::to_string(type));
        }
    }

private:
    // Accepts at most ten bytes, which covers 64 bits. A tenth byte that still has the
    // continuation bit set is an error.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            if (!ok()) return 0;
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        fail("varint too long");
        return 0;
    }
    // Inverse of zigzag: 3 becomes -2 and 4 becomes 2.
    static std::int64_t unzigzag(std::uint64_t v) {
        return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const std::uint8_t* begin_;
    std::string error_;
};

}  // namespace velmora::columnar::detail

// Test tool for the interop scripts: writes the fixture table in our formats and dumps any table
// file we can read as JSON, so outside readers and writers can be compared with ours.
//
//   columnar_tool write-parquet OUT CODEC [ROWS]       CODEC: none snappy gzip zstd lz4_raw
//   columnar_tool write-ipc OUT file|stream CODEC [ROWS]  CODEC: none lz4 zstd
//   columnar_tool dump IN parquet|file|stream
//   columnar_tool dump-fixture ROWS                     the fixture table itself

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "fixture.hpp"
#include "velmora/columnar/ipc.hpp"
#include "velmora/columnar/parquet.hpp"

using namespace velmora::columnar;

namespace {

void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    out += '"';
}

// NaN and the infinities have no JSON number form, so they are written as quoted strings. Floats
// go through to_chars, which prints the shortest text that reads back to the same double. A float
// is widened first, so 0.1f prints as 0.10000000149011612.
template <class T>
void number(std::string& out, T v) {
    char buf[64];
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) {
            out += "\"NaN\"";
            return;
        }
        if (std::isinf(v)) {
            out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
            return;
        }
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v));
        out.append(buf, r.ptr);
    } else {
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
}

// Null slots and Null-typed columns write null before the type switch, so the cases below only see
// valid values.
void cell(std::string& out, const Column& c, std::size_t i) {
    if (!c.is_valid(i) || c.type.id() == TypeId::Null) {
        out += "null";
        return;
    }
    switch (c.type.id()) {
        case TypeId::Boolean: out += c.values[i] ? "true" : "false"; return;
        case TypeId::Int8: number(out, c.value<std::int8_t>(i)); return;
        case TypeId::Int16: number(out, c.value<std::int16_t>(i)); return;
        case TypeId::Int32: number(out, c.value<std::int32_t>(i)); return;
        case TypeId::UInt8: number(out, c.value<std::uint8_t>(i)); return;
        case TypeId::UInt16: number(out, c.value<std::uint16_t>(i)); return;
        case TypeId::UInt32: number(out, c.value<std::uint32_t>(i)); return;
        // 64-bit integers are quoted so that values beyond 2^53 reach readers that parse numbers
        // as doubles without being rounded.
        case TypeId::Int64:
            out += '"';
            number(out, c.value<std::int64_t>(i));
            out += '"';
            return;
        case TypeId::UInt64:
            out += '"';
            number(out, c.value<std::uint64_t>(i));
            out += '"';
            return;
        case TypeId::Float32: number(out, c.value<float>(i)); return;
        case TypeId::Float64: number(out, c.value<double>(i)); return;
        case TypeId::String: json_string(out, c.bytes(i)); return;
        case TypeId::Categorical: json_string(out, c.category(i)); return;
        // Binary is written as an object holding a lowercase hex string, two digits per byte, so
        // 0xab becomes "ab".
        case TypeId::Binary: {
            static const char* hex = "0123456789abcdef";
            out += "{\"hex\":\"";
            for (unsigned char ch : c.bytes(i)) {
                out += hex[ch >> 4];
                out += hex[ch & 15];
            }
            out += "\"}";
            return;
        }
        case TypeId::List:
        case TypeId::FixedSizeList: {
            // A List row spans offsets[i] to offsets[i+1] in the child. A fixed-size row of size 4
            // at row 2 spans child slots 8 to 12.
            std::size_t b, e;
            if (c.type.id() == TypeId::List) {
                b = static_cast<std::size_t>(c.offsets[i]);
                e = static_cast<std::size_t>(c.offsets[i + 1]);
            } else {
                b = i * static_cast<std::size_t>(c.type.list_size());
                e = b + static_cast<std::size_t>(c.type.list_size());
            }
            out += '[';
            for (std::size_t k = b; k < e; ++k) {
                if (k > b) out += ',';
                cell(out, c.children[0], k);
            }
            out += ']';
            return;
        }
        // Struct children are read at the same row index as the parent.
        case TypeId::Struct:
            out += '{';
            for (std::size_t k = 0; k < c.children.size(); ++k) {
                if (k) out += ',';
                json_string(out, c.children[k].name);
                out += ':';
                cell(out, c.children[k], i);
            }
            out += '}';
            return;
        // Types without a case here print null.
        default: out += "null"; return;
    }
}

// Exit code 1 means an operation failed; bad arguments exit with 2.
int fail(const Error& e) {
    std::fprintf(stderr, "error: %s\n", e.display().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: columnar_tool write-parquet|write-ipc|dump ...\n");
        return 2;
    }
    const std::string cmd = argv[1];
    // An unrecognised codec name falls back to Zstd. Rows default to 300, and std::stoul throws on
    // a count that is not a number.
    if (cmd == "write-parquet" && argc >= 4) {
        const std::string codec = argv[3];
        ParquetWriteOptions o;
        o.compression = codec == "none"     ? ParquetCompression::Uncompressed
                        : codec == "snappy" ? ParquetCompression::Snappy
                        : codec == "gzip"   ? ParquetCompression::Gzip
                        : codec == "lz4_raw" ? ParquetCompression::Lz4Raw
                                             : ParquetCompression::Zstd;
        const std::size_t rows = argc >= 5 ? std::stoul(argv[4]) : 300;
        // Small pages and row groups so readers cross page and row-group boundaries.
        o.page_size = 4096;
        // With 300 rows this gives row groups of 128, 128 and 44.
        o.row_group_rows = 128;
        auto t = testing::fixture_table(rows);
        if (auto r = write_parquet(t, argv[2], o); !r) return fail(r.error());
        return 0;
    }
    if (cmd == "write-ipc" && argc >= 5) {
        const std::string codec = argv[4];
        IpcWriteOptions o;
        // Here an unrecognised codec name means no compression.
        o.compression = codec == "lz4" ? IpcCompression::Lz4Frame
                        : codec == "zstd" ? IpcCompression::Zstd
                                          : IpcCompression::None;
        o.batch_rows = 128;
        const std::size_t rows = argc >= 6 ? std::stoul(argv[5]) : 300;
        auto t = testing::fixture_table(rows);
        // Any word other than stream writes the IPC file format.
        auto r = std::string(argv[3]) == "stream" ? write_ipc_stream(t, argv[2], o) : write_ipc_file(t, argv[2], o);
        if (!r) return fail(r.error());
        return 0;
    }
    if ((cmd == "dump" && argc >= 4) || cmd == "dump-fixture") {
        // dump-fixture takes the row count from argv[2], which the argc check at the top
        // guarantees. For dump, any kind other than fixture, parquet or stream reads an IPC file.
        const std::string kind = cmd == "dump" ? argv[3] : "fixture";
        auto t = kind == "fixture"   ? std::expected<Table, Error>(testing::fixture_table(std::stoul(argv[2])))
                 : kind == "parquet" ? read_parquet(argv[2])
                 : kind == "stream"  ? read_ipc_stream(argv[2])
                                     : read_ipc_file(argv[2]);
        if (!t) return fail(t.error());
        // Output is one JSON object: the schema as name and type-display pairs, then one object
        // per row, with rows separated by a comma and a newline.
        std::string out = "{\"schema\":[";
        for (std::size_t k = 0; k < t->width(); ++k) {
            if (k) out += ',';
            out += "{\"name\":";
            json_string(out, t->columns()[k].name);
            out += ",\"type\":";
            json_string(out, t->columns()[k].type.display());
            out += '}';
        }
        out += "],\"rows\":[";
        for (std::size_t i = 0; i < t->height(); ++i) {
            if (i) out += ",\n";
            out += '{';
            for (std::size_t k = 0; k < t->width(); ++k) {
                if (k) out += ',';
                json_string(out, t->columns()[k].name);
                out += ':';
                cell(out, t->columns()[k], i);
            }
            out += '}';
        }
        out += "]}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    std::fprintf(stderr, "columnar_tool: bad arguments\n");
    return 2;
}

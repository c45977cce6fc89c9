/*
 * Writes tables to the Parquet format, either to a file or to a sink, one row group at a time.
 * `create` maps the schema to flat Parquet schema elements and one `LeafDesc` per primitive leaf,
 * then writes the leading `PAR1` magic. `write` validates each batch and either holds it in
 * `pending` or cuts it into row groups. For each row group, every leaf is shredded into definition
 * and repetition levels plus value positions, and encoded into a dictionary page and data pages,
 * sometimes on several threads. Chunks are then emitted in leaf order with their offsets shifted
 * to file positions. `finish` flushes what is pending and appends the footer metadata, its length
 * and the magic.
 */
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "codec.hpp"
#include "parallel.hpp"
#include "parquet_format.hpp"
#include "rle.hpp"
#include "velmora/columnar/ipc.hpp"
#include "velmora/columnar/parquet.hpp"

namespace velmora::columnar {

namespace detail {

namespace {

using pq::Repetition;
using pq::SchemaElement;

// One step on the way from a top-level column down to a leaf. The shredders follow a leaf's path
// from its top-level column, one node per nesting level.
struct PathNode {
    // Leaf ends the path; List steps into child 0 and adds one repetition level; Struct steps into
    // the child named by `child`.
    enum Kind : std::uint8_t { Leaf, List, Struct } kind;
    // Whether this level has its own validity; a nullable node adds one to the definition level
    // when it holds a value.
    bool nullable;
    std::size_t child;  // field index of a struct node's next step
};

// Everything needed to shred and encode one Parquet column: where it sits in the top-level column,
// its dotted path names and its level limits.
struct LeafDesc {
    std::size_t column = 0;  // top-level column index
    std::vector<PathNode> path;
    std::vector<std::string> names;
    // One per nullable node plus one per list level, e.g. a nullable list of (always optional)
    // elements gives 3.
    int max_def = 0;
    // Number of list levels on the path; zero for flat and struct-only leaves.
    int max_rep = 0;
    DataType value_type;
    pq::Type physical = pq::Type::Boolean;
};

// Standard base64 with `=` padding, used to store the IPC schema as a key-value string. For 5
// input bytes the loop handles bytes 0 to 2 and the tail emits three characters and one `=`, 8 in
// all.
std::string base64(std::span<const std::uint8_t> in) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    // One or two bytes remain: the missing low bytes stay zero, and each missing input byte
    // becomes one `=`.
    if (i < in.size()) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (i + 1 < in.size()) v |= std::uint32_t{in[i + 1]} << 8;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Appends the schema elements of field `f` depth-first and one `LeafDesc` for each primitive it
// reaches. `current` is taken by value, so each branch of a struct carries its own copy of the
// path, names and levels built so far. Example: a nullable struct `s` with a nullable int32 `a`
// yields names [s, a], max_def 2 and a path of Struct(nullable, 0) then Leaf(nullable).
std::expected<void, Error> add_schema(const Field& f, std::vector<SchemaElement>& out, std::vector<LeafDesc>& leaves,
                                      LeafDesc current) {
    SchemaElement e;
    e.name = f.name;
    e.repetition = f.nullable ? Repetition::Optional : Repetition::Required;
    current.names.push_back(f.name);
    // Every nullable field, including the synthetic list element, costs one definition level.
    current.max_def += f.nullable;
    const auto& t = f.type;
    // Finishes a primitive: writes the element with its physical type and records the completed
    // leaf.
    auto leaf = [&](pq::Type physical) {
        e.type = physical;
        out.push_back(e);
        current.path.push_back({PathNode::Leaf, f.nullable, 0});
        current.value_type = t;
        current.physical = physical;
        leaves.push_back(std::move(current));
    };
    // Narrow and unsigned integers widen to Int32 or Int64 physically, with an integer logical
    // type giving the real width and signedness.
    auto integer = [&](pq::Type physical, int bits, bool is_signed, std::int32_t converted) {
        e.logical = pq::Logical::Integer;
        e.int_bit_width = static_cast<std::int8_t>(bits);
        e.int_signed = is_signed;
        e.converted = converted;
        leaf(physical);
    };
    switch (t.id()) {
        case TypeId::Boolean: leaf(pq::Type::Boolean); break;
        case TypeId::Int8: integer(pq::Type::Int32, 8, true, pq::kInt8); break;
        case TypeId::Int16: integer(pq::Type::Int32, 16, true, pq::kInt16); break;
        case TypeId::Int32: leaf(pq::Type::Int32); break;
        case TypeId::Int64: leaf(pq::Type::Int64); break;
        case TypeId::UInt8: integer(pq::Type::Int32, 8, false, pq::kUInt8); break;
        case TypeId::UInt16: integer(pq::Type::Int32, 16, false, pq::kUInt16); break;
        case TypeId::UInt32: integer(pq::Type::Int32, 32, false, pq::kUInt32); break;
        case TypeId::UInt64: integer(pq::Type::Int64, 64, false, pq::kUInt64); break;
        case TypeId::Float32: leaf(pq::Type::Float); break;
        case TypeId::Float64: leaf(pq::Type::Double); break;
        // Categorical columns are written as their category strings; the encoder turns their codes
        // into a dictionary page.
        case TypeId::String:
        case TypeId::Categorical:
            e.logical = pq::Logical::String;
            e.converted = pq::kUtf8;
            leaf(pq::Type::ByteArray);
            break;
        case TypeId::Binary: leaf(pq::Type::ByteArray); break;
        case TypeId::Null:
            return std::unexpected(Error::invalid_argument("column `" + f.name +
                                                           "` of type Null cannot be written to parquet"));
        case TypeId::List:
        case TypeId::FixedSizeList: {
            // Three-level list: <name> (LIST) { repeated group list { optional element } }.
            e.num_children = 1;
            e.logical = pq::Logical::List;
            e.converted = pq::kList;
            out.push_back(e);
            SchemaElement rep;
            rep.name = "list";
            rep.repetition = Repetition::Repeated;
            rep.num_children = 1;
            out.push_back(rep);
            // The list node keeps the list field's own nullability; the repeated group adds one
            // definition level (present but empty vs. has elements) and one repetition level.
            current.path.push_back({PathNode::List, f.nullable, 0});
            current.names.push_back("list");
            current.max_def += 1;
            current.max_rep += 1;
            // The element is always written as optional, so its leaf gets one more definition
            // level whatever the element type's validity.
            return add_schema(Field{"element", t.element(), true}, out, leaves, std::move(current));
        }
        case TypeId::Struct: {
            e.num_children = static_cast<std::int32_t>(t.fields().size());
            // An empty struct would produce no leaf, so it is refused.
            if (t.fields().empty()) {
                return std::unexpected(Error::invalid_argument("struct column `" + f.name +
                                                               "` without fields cannot be written to parquet"));
            }
            out.push_back(e);
            for (std::size_t k = 0; k < t.fields().size(); ++k) {
                // Each field branches off a copy so that sibling fields do not see each other's
                // path nodes.
                LeafDesc sub = current;
                sub.path.push_back({PathNode::Struct, f.nullable, k});
                if (auto r = add_schema(t.fields()[k], out, leaves, std::move(sub)); !r) return r;
            }
            break;
        }
    }
    return {};
}

// Levels and value positions of one leaf over a run of rows.
struct Shredded {
    // One entry per level; `rep` runs parallel to `def` and has the same length.
    std::vector<std::uint8_t> def;
    std::vector<std::uint8_t> rep;
    // Only levels that reach max_def push a position, so `idx.size()` is the number of values to
    // encode.
    std::vector<std::uint32_t> idx;  // positions in the leaf column of the non-null values
    // The innermost column holding the values; `idx` indexes into it, not into the top-level
    // column.
    const Column* leaf = nullptr;
    std::size_t rows = 0;
};

// General shredder for paths with lists: walks one row down the leaf's path and emits a (rep, def)
// pair for every element, null or empty list on the way.
class Shredder {
public:
    Shredder(const LeafDesc& d, Shredded& out) : d_(d), out_(out) {}
    // Each row starts at repetition level 0, so a data page can end before any level whose rep is
    // 0.
    void row(const Column& c, std::size_t i) { walk(c, i, 0, 0, 0, 0); }

private:
    void emit(int rep, int def) {
        out_.def.push_back(static_cast<std::uint8_t>(def));
        out_.rep.push_back(static_cast<std::uint8_t>(rep));
    }
    // `k` is the path node, `def` the level reached so far, `rep` the level to emit for the first
    // output of this subtree and `depth` the list nesting so far. Example for a nullable list of
    // int32: the row [1, null] emits (0,3) then (1,2), an empty list emits (0,1) and a null list
    // (0,0).
    void walk(const Column& c, std::size_t i, std::size_t k, int def, int rep, int depth) {
        const auto& node = d_.path[k];
        // A null stops the descent: the level emitted is the one reached before this node.
        if (node.nullable && !c.is_valid(i)) {
            emit(rep, def);
            return;
        }
        // Non-nullable nodes add nothing, so a required struct inside a list does not shift the
        // levels.
        const int d = def + (node.nullable ? 1 : 0);
        switch (node.kind) {
            case PathNode::Leaf:
                out_.leaf = &c;
                emit(rep, d);
                // Positions are in the leaf column's own indexing, which differs from the row
                // index once a list has been crossed.
                out_.idx.push_back(static_cast<std::uint32_t>(i));
                return;
            case PathNode::Struct:
                walk(c.children[node.child], i, k + 1, d, rep, depth);
                return;
            // Variable lists take their element range from offsets; fixed-size lists have n
            // elements per row starting at i * n.
            case PathNode::List: {
                std::size_t b, e;
                if (c.type.id() == TypeId::List) {
                    b = static_cast<std::size_t>(c.offsets[i]);
                    e = static_cast<std::size_t>(c.offsets[i + 1]);
                } else {
                    const auto n = static_cast<std::size_t>(c.type.list_size());
                    b = i * n;
                    e = b + n;
                }
                // An empty list is defined up to the list level but has no element, so no position
                // is recorded.
                if (b == e) {
                    emit(rep, d);
                    return;
                }
                for (std::size_t j = b; j < e; ++j) {
                    // Only the first element inherits the caller's repetition level; later ones
                    // repeat at this list's depth, which tells readers a new element of this list
                    // starts.
                    walk(c.children[0], j, k + 1, d + 1, j == b ? rep : depth + 1, depth + 1);
                }
                return;
            }
        }
    }
    const LeafDesc& d_;
    Shredded& out_;
};

// Follows every node but the last; list nodes have their elements as child 0.
const Column& leaf_column(const Column& top, const LeafDesc& d) {
    const Column* c = &top;
    for (std::size_t k = 0; k + 1 < d.path.size(); ++k) c = &c->children[d.path[k].kind == PathNode::Struct ? d.path[k].child : 0];
    return *c;
}

// Fills `s` with levels and value positions of leaf `d` over rows [row_begin, row_end), clearing
// what an earlier chunk left. Flat, struct-only and top-level fixed-size-list leaves take direct
// loops; anything else goes through `Shredder`.
void shred(const Column& top, std::size_t row_begin, std::size_t row_end, const LeafDesc& d, Shredded& s) {
    s.def.clear();
    s.rep.clear();
    s.idx.clear();
    s.rows = row_end - row_begin;
    s.leaf = &leaf_column(top, d);
    if (d.path.size() == 1) {
        // Flat column: one level per row, no repetition.
        s.def.resize(s.rows, 1);
        s.rep.assign(s.rows, 0);
        s.idx.reserve(s.rows);
        for (std::size_t i = row_begin; i < row_end; ++i) {
            const bool v = top.is_valid(i);
            if (d.max_def == 0 || v) {
                s.idx.push_back(static_cast<std::uint32_t>(i));
                s.def[i - row_begin] = static_cast<std::uint8_t>(d.max_def);
            } else {
                s.def[i - row_begin] = 0;
            }
        }
        return;
    }
    const bool has_list = std::any_of(d.path.begin(), d.path.end(), [](const PathNode& n) { return n.kind == PathNode::List; });
    if (!has_list) {
        // Structs only: still one level per row, from the chain of validities.
        std::vector<const Column*> chain{&top};
        for (std::size_t k = 0; k + 1 < d.path.size(); ++k) chain.push_back(&chain.back()->children[d.path[k].child]);
        s.def.resize(s.rows);
        s.rep.assign(s.rows, 0);
        s.idx.reserve(s.rows);
        for (std::size_t i = row_begin; i < row_end; ++i) {
            int def = 0;
            bool defined = true;
            for (std::size_t k = 0; k < d.path.size(); ++k) {
                if (!d.path[k].nullable) continue;
                // The first null ancestor stops the count: a null struct over a valid field still
                // gives the struct's level.
                if (!chain[k]->is_valid(i)) {
                    defined = false;
                    break;
                }
                ++def;
            }
            s.def[i - row_begin] = static_cast<std::uint8_t>(def);
            if (defined) s.idx.push_back(static_cast<std::uint32_t>(i));
        }
        return;
    }
    // Fast path for a top-level fixed-size list of primitives, avoiding the recursive walk over
    // every element.
    if (d.path.size() == 2 && top.type.id() == TypeId::FixedSizeList) {
        // A top-level fixed-size list of a primitive: every non-null row has `n` elements.
        const auto& elems = top.children[0];
        const auto n = static_cast<std::size_t>(top.type.list_size());
        const int list_def = d.path[0].nullable ? 1 : 0;
        // Example: a nullable list of n = 3 elements gives list_def 1 and elem_def 3, so a null
        // row emits def 0, and each element emits 3 when valid or 2 when null, with rep 0, 1, 1.
        const int elem_def = list_def + 1 + (d.path[1].nullable ? 1 : 0);
        s.def.reserve(s.rows * std::max<std::size_t>(n, 1));
        s.rep.reserve(s.rows * std::max<std::size_t>(n, 1));
        s.idx.reserve(s.rows * n);
        for (std::size_t i = row_begin; i < row_end; ++i) {
            // Rows with zero-length lists emit one level: the list level if valid, 0 if null.
            if ((d.path[0].nullable && !top.is_valid(i)) || n == 0) {
                s.def.push_back(static_cast<std::uint8_t>(n == 0 && top.is_valid(i) ? list_def : 0));
                s.rep.push_back(0);
                continue;
            }
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t e = i * n + j;
                const bool v = !d.path[1].nullable || elems.is_valid(e);
                s.def.push_back(static_cast<std::uint8_t>(v ? elem_def : elem_def - 1));
                s.rep.push_back(j == 0 ? 0 : 1);
                if (v) s.idx.push_back(static_cast<std::uint32_t>(e));
            }
        }
        return;
    }
    s.def.reserve(s.rows);
    s.rep.reserve(s.rows);
    // Levels can outnumber rows here; the reserve is only a starting size.
    Shredder w(d, s);
    for (std::size_t i = row_begin; i < row_end; ++i) w.row(top, i);
}

// Appends the raw bytes of `v` in the machine's byte order.
template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
    const auto old = out.size();
    out.resize(old + sizeof(T));
    std::memcpy(out.data() + old, &v, sizeof(T));
}

// Reads an integer column stored in 8, 16 or 32 bits as int32; other types take the default
// branch.
std::int32_t as_int32(const Column& c, std::size_t i) {
    switch (c.type.id()) {
        case TypeId::Int8: return c.value<std::int8_t>(i);
        case TypeId::Int16: return c.value<std::int16_t>(i);
        case TypeId::UInt8: return c.value<std::uint8_t>(i);
        case TypeId::UInt16: return c.value<std::uint16_t>(i);
        default: return c.value<std::int32_t>(i);
    }
}

// Categorical values resolve through their dictionary; other byte columns give their own bytes.
std::string_view leaf_bytes(const Column& c, std::size_t i) {
    return c.type.id() == TypeId::Categorical ? c.category(i) : c.bytes(i);
}

// Appends the `w`-byte values at positions idx[0, n); runs of consecutive positions copy as one block.
void gather(const Column& c, const std::uint32_t* idx, std::size_t n, std::size_t w, std::vector<std::uint8_t>& out) {
    const auto old = out.size();
    out.resize(old + n * w);
    auto* p = out.data() + old;
    std::size_t k = 0;
    while (k < n) {
        std::size_t e = k + 1;
        while (e < n && idx[e] == idx[e - 1] + 1) ++e;
        std::memcpy(p + k * w, c.values.data() + static_cast<std::size_t>(idx[k]) * w, (e - k) * w);
        k = e;
    }
}

// PLAIN values of the positions idx[0, n).
void encode_plain(const Column& c, pq::Type physical, const std::uint32_t* idx, std::size_t n,
                  std::vector<std::uint8_t>& out) {
    switch (physical) {
        // Packs one bit per value, the first value in the low bit; 10 values give two bytes, the
        // second holding two bits.
        case pq::Type::Boolean: {
            std::uint8_t acc = 0;
            for (std::size_t k = 0; k < n; ++k) {
                if (c.values[idx[k]]) acc |= static_cast<std::uint8_t>(1u << (k % 8));
                if (k % 8 == 7) {
                    out.push_back(acc);
                    acc = 0;
                }
            }
            if (n % 8) out.push_back(acc);
            return;
        }
        case pq::Type::Int32: {
            const auto old = out.size();
            out.resize(old + n * 4);
            auto* p = out.data() + old;
            // Four-byte columns copy directly; narrower integers are widened one by one through
            // `as_int32`.
            if (c.type.byte_width() == 4) {
                out.resize(old);
                gather(c, idx, n, 4, out);
            } else {
                for (std::size_t k = 0; k < n; ++k) {
                    const std::int32_t v = as_int32(c, idx[k]);
                    std::memcpy(p + k * 4, &v, 4);
                }
            }
            return;
        }
        case pq::Type::Int64:
        case pq::Type::Double:
            gather(c, idx, n, 8, out);
            return;
        case pq::Type::Float:
            gather(c, idx, n, 4, out);
            return;
        // Each value is a 4-byte length followed by its bytes.
        case pq::Type::ByteArray:
            for (std::size_t k = 0; k < n; ++k) {
                const auto s = leaf_bytes(c, idx[k]);
                put<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
                out.insert(out.end(), s.begin(), s.end());
            }
            return;
        default:
            return;
    }
}

// Min/max statistics in the logical type's order, encoded as PLAIN values.
std::optional<std::pair<std::string, std::string>> min_max(const Column& c, pq::Type physical,
                                                           const std::vector<std::uint32_t>& idx) {
    if (idx.empty()) return std::nullopt;
    auto raw = [](auto v) {
        std::string s(sizeof(v), '\0');
        std::memcpy(s.data(), &v, sizeof(v));
        return s;
    };
    // Scans the positions as type T, which sets the order: unsigned types compare unsigned
    // although stored in Int32 or Int64.
    auto scan = [&]<class T>(auto conv) -> std::optional<std::pair<std::string, std::string>> {
        bool any = false;
        T lo{}, hi{};
        for (auto i : idx) {
            const T v = conv(i);
            if constexpr (std::is_floating_point_v<T>) {
                // NaN is skipped since it would make every comparison false; a column of only NaN
                // gets no min or max.
                if (std::isnan(v)) continue;
            }
            if (!any) {
                lo = hi = v;
                any = true;
            } else {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        if (!any) return std::nullopt;
        // A zero bound is written as -0 for the minimum and +0 for the maximum so that both signs
        // of zero fall within the range.
        if constexpr (std::is_floating_point_v<T>) {
            if (lo == T(0)) lo = -T(0);
            if (hi == T(0)) hi = T(0);
        }
        return std::make_pair(raw(lo), raw(hi));
    };
    switch (c.type.id()) {
        case TypeId::Boolean:
            return scan.operator()<std::uint8_t>([&](std::size_t i) { return c.values[i]; });
        case TypeId::Int8:
        case TypeId::Int16:
        case TypeId::Int32:
            return scan.operator()<std::int32_t>([&](std::size_t i) { return as_int32(c, i); });
        case TypeId::UInt8:
        case TypeId::UInt16:
        case TypeId::UInt32:
            return scan.operator()<std::uint32_t>(
                [&](std::size_t i) { return static_cast<std::uint32_t>(as_int32(c, i)); });
        case TypeId::Int64:
            return scan.operator()<std::int64_t>([&](std::size_t i) { return c.value<std::int64_t>(i); });
        case TypeId::UInt64:
            return scan.operator()<std::uint64_t>([&](std::size_t i) { return c.value<std::uint64_t>(i); });
        case TypeId::Float32:
            return scan.operator()<float>([&](std::size_t i) { return c.value<float>(i); });
        case TypeId::Float64:
            return scan.operator()<double>([&](std::size_t i) { return c.value<double>(i); });
        default: {
            (void)physical;
            // Byte values compare as string_views, starting from the first position.
            std::string_view lo = leaf_bytes(c, idx[0]), hi = lo;
            for (auto i : idx) {
                const auto s = leaf_bytes(c, i);
                if (s < lo) lo = s;
                if (s > hi) hi = s;
            }
            // Long values make poor statistics; leave them out rather than store megabytes.
            if (lo.size() > 64 || hi.size() > 64) return std::nullopt;
            return std::make_pair(std::string(lo), std::string(hi));
        }
    }
}

// Working buffers of one column-chunk encoder; each worker thread has its own.
struct ChunkScratch {
    // Reused for every chunk the worker encodes, so buffers keep their capacity across chunks and
    // row groups.
    Shredded shredded;
    std::vector<std::uint8_t> page, compressed, header;
};

// One encoded column chunk: its bytes and metadata with offsets counted from the chunk's start.
struct EncodedChunk {
    // Offsets in `cc` start at 0 here and are shifted by the file offset when `write_row_groups`
    // emits the chunk.
    std::vector<std::uint8_t> bytes;
    pq::ColumnChunk cc;
};

}  // namespace

// Row groups at least this tall encode their column chunks in parallel.
constexpr std::size_t kParallelRows = 1 << 15;

// Holds everything a `ParquetWriter` owns, from creation to `finish`.
struct ParquetWriterState {
    std::unique_ptr<OutputSink> sink;
    std::string name;
    std::vector<Field> schema;
    ParquetWriteOptions options;
    // One per Parquet column, in the order the schema elements were appended; chunks are emitted
    // in this order.
    std::vector<LeafDesc> leaves;
    pq::FileMetaData meta;
    // Bytes sent to the sink so far, starting at 4 after the magic; chunk offsets in the metadata
    // are derived from it.
    std::uint64_t offset = 0;
    // Rows already written in row groups; rows still in `pending` are not counted until flushed.
    std::uint64_t rows = 0;
    bool finished = false;
    std::vector<ChunkScratch> scratch;  // one per worker
    std::vector<EncodedChunk> encoded;  // one per leaf of the row group being written
    Table pending;  // batches held back until they fill a row group
    // Categorical batches are written as they come: merging their dictionaries could overflow the
    // code width although each batch fits.
    bool has_categorical = false;

    std::expected<void, Error> write_row_groups(const Table& batch);

    // Maps the option to the codec; a value outside the listed cases falls back to uncompressed.
    Codec codec() const {
        switch (options.compression) {
            case ParquetCompression::Uncompressed: return Codec::Uncompressed;
            case ParquetCompression::Snappy: return Codec::Snappy;
            case ParquetCompression::Gzip: return Codec::Gzip;
            case ParquetCompression::Zstd: return Codec::Zstd;
            case ParquetCompression::Lz4Raw: return Codec::Lz4Raw;
        }
        return Codec::Uncompressed;
    }

    std::expected<void, Error> emit(std::span<const std::uint8_t> bytes) {
        offset += bytes.size();
        return sink->write(bytes);
    }

    // Compresses `x.page` and appends header + body to `chunk`.
    std::expected<void, Error> add_page(ChunkScratch& x, std::vector<std::uint8_t>& chunk, pq::PageHeader h,
                                        std::int64_t& uncompressed_total) const {
        auto& page = x.page;
        auto& compressed = x.compressed;
        auto& header = x.header;
        compressed.clear();
        // The codec's error is wrapped with the writer's name, which is the path when created from
        // a file.
        if (auto r = compress(codec(), page, compressed, options.compression_level); !r) {
            return std::unexpected(Error::io(name, r.error()));
        }
        // Sizes in the header cover the page body only; the header is encoded after they are set,
        // so its length is known just then.
        h.uncompressed_size = static_cast<std::int32_t>(page.size());
        h.compressed_size = static_cast<std::int32_t>(compressed.size());
        header.clear();
        pq::encode(h, header);
        // The uncompressed total counts header plus uncompressed body, while the chunk gets header
        // plus compressed body.
        uncompressed_total += static_cast<std::int64_t>(header.size() + page.size());
        chunk.insert(chunk.end(), header.begin(), header.end());
        chunk.insert(chunk.end(), compressed.begin(), compressed.end());
        return {};
    }

    // Encodes one leaf over rows [rb, re) into `out`. Touches only `x` and `out`, so leaves encode in
    // parallel.
    std::expected<void, Error> encode_chunk(const Column& top, std::size_t rb, std::size_t re, const LeafDesc& d,
                                            ChunkScratch& x, EncodedChunk& out) const {
        Shredded& s = x.shredded;
        shred(top, rb, re, d, s);
        const Column& leaf = *s.leaf;
        auto& chunk = out.bytes;
        auto& page = x.page;
        chunk.clear();
        pq::ColumnMetaData md;
        md.type = d.physical;
        md.path = d.names;
        md.codec = static_cast<std::int32_t>(codec());
        // num_values counts levels, so nulls and empty lists are included.
        md.num_values = static_cast<std::int64_t>(s.def.size());
        std::int64_t uncompressed_total = 0;
        // Offsets are recorded relative to 0 and rebased by the caller once the file position is
        // known.
        const std::uint64_t chunk_start = 0;  // moved to the file offset when the chunk is emitted

        // Dictionary: the categorical's own, or one built for text and binary.
        std::vector<std::uint32_t> codes;
        bool use_dict = false;
        std::vector<std::uint32_t> dict_idx;  // positions of the dictionary entries in `leaf` (built case)
        // A categorical always uses its own dictionary: its codes are written as they are and
        // every category goes into the dictionary page.
        if (leaf.type.id() == TypeId::Categorical) {
            use_dict = true;
            codes.reserve(s.idx.size());
            for (auto i : s.idx) codes.push_back(leaf.code(i));
        } else if (options.dictionary && d.physical == pq::Type::ByteArray && !s.idx.empty()) {
            std::unordered_map<std::string_view, std::uint32_t> map;
            std::size_t dict_bytes = 0;
            use_dict = true;
            codes.reserve(s.idx.size());
            std::string_view last;
            std::uint32_t last_code = 0;
            for (auto i : s.idx) {
                const auto v = leaf.bytes(i);
                // Runs of one value (a frame's rows repeat its name and group) skip the hash lookup.
                if (!codes.empty() && v == last) {
                    codes.push_back(last_code);
                    continue;
                }
                // `codes[k]` is the dictionary index of `s.idx[k]`; `dict_idx[c]` is the leaf
                // position whose value is entry c.
                auto [it, added] = map.try_emplace(v, static_cast<std::uint32_t>(dict_idx.size()));
                if (added) {
                    dict_idx.push_back(i);
                    dict_bytes += v.size() + 4;
                    if (dict_bytes > options.page_size || dict_idx.size() > s.idx.size() / 2 + 16) {
                        use_dict = false;
                        break;
                    }
                }
                codes.push_back(it->second);
                last = v;
                last_code = it->second;
            }
            // After abandoning, the values are written as PLAIN and the partial codes are dropped.
            if (!use_dict) {
                codes.clear();
                dict_idx.clear();
            }
        } else if (options.dictionary && d.physical != pq::Type::Boolean && d.physical != pq::Type::ByteArray &&
                   s.idx.size() >= 64) {
            // Numbers with few distinct values (constant columns, class indices, image sizes) shrink to
            // a few bits each. A sample decides first, so columns of distinct values pay little.
            const std::size_t w = leaf.type.byte_width();
            auto key = [&](std::uint32_t i) {
                std::uint64_t k = 0;
                std::memcpy(&k, leaf.values.data() + static_cast<std::size_t>(i) * w, w);
                return k;
            };
            const std::size_t sample = std::min<std::size_t>(s.idx.size(), 2048);
            std::unordered_map<std::uint64_t, std::uint32_t> map;
            // The sample loop stops as soon as distinct values exceed one eighth of the sample;
            // with 2048 sampled values at most 256 distinct may remain.
            for (std::size_t k = 0; k < sample && map.size() * 8 <= sample; ++k) map.emplace(key(s.idx[k]), 0);
            if (map.size() * 8 <= sample) {
                map.clear();
                use_dict = true;
                codes.reserve(s.idx.size());
                // The full pass allows n/8 + 16 entries, capped at 65536. With 10000 values the
                // limit is 1266.
                const std::size_t limit = std::min<std::size_t>(s.idx.size() / 8 + 16, 1 << 16);
                std::uint64_t last = 0;
                std::uint32_t last_code = 0;
                for (auto i : s.idx) {
                    const auto v = key(i);
                    if (!codes.empty() && v == last) {
                        codes.push_back(last_code);
                        continue;
                    }
                    auto [it, added] = map.try_emplace(v, static_cast<std::uint32_t>(dict_idx.size()));
                    if (added) {
                        dict_idx.push_back(i);
                        if (dict_idx.size() > limit) {
                            use_dict = false;
                            break;
                        }
                    }
                    codes.push_back(it->second);
                    last = v;
                    last_code = it->second;
                }
                if (!use_dict) {
                    codes.clear();
                    dict_idx.clear();
                }
            }
        }
        // RLE is listed for the level encoding in both cases.
        std::vector<std::int32_t> encodings{pq::kRle};
        if (use_dict) {
            page.clear();
            std::int32_t entries;
            // The categorical dictionary is written directly as PLAIN byte arrays, in code order,
            // so codes index it unchanged.
            if (leaf.type.id() == TypeId::Categorical) {
                const auto& dict = leaf.children[0];
                for (std::size_t k = 0; k < dict.length; ++k) {
                    const auto v = dict.bytes(k);
                    put<std::uint32_t>(page, static_cast<std::uint32_t>(v.size()));
                    page.insert(page.end(), v.begin(), v.end());
                }
                entries = static_cast<std::int32_t>(dict.length);
            } else {
                encode_plain(leaf, d.physical, dict_idx.data(), dict_idx.size(), page);
                entries = static_cast<std::int32_t>(dict_idx.size());
            }
            pq::PageHeader h;
            h.type = pq::kDictionaryPage;
            // Dictionary pages go first, at the chunk's start.
            h.dictionary = pq::DictionaryPageHeader{entries, pq::kPlain};
            md.dictionary_page_offset = static_cast<std::int64_t>(chunk_start);
            if (auto r = add_page(x, chunk, h, uncompressed_total); !r) return std::unexpected(r.error());
            encodings.push_back(pq::kPlain);
            encodings.push_back(pq::kRleDictionary);
        } else {
            encodings.push_back(pq::kPlain);
        }
        // Data pages start right after the dictionary page, or at the chunk's start without one.
        md.data_page_offset = static_cast<std::int64_t>(chunk_start + chunk.size());

        // Data pages: split at row starts so no row spans two pages.
        const std::size_t levels = s.def.size();
        // Byte arrays are estimated at 16 bytes a value to size pages; fixed types use their
        // width.
        const std::size_t value_size = d.physical == pq::Type::ByteArray
                                           ? 16
                                           : std::max<std::size_t>(1, leaf.type.byte_width());
        // Levels per page, at least 1024. An 8-byte column with a 1 MiB page_size gets 131072
        // levels per page.
        const std::size_t per_page = std::max<std::size_t>(1024, options.page_size / value_size);
        const int def_width = bit_width_of(static_cast<std::uint64_t>(d.max_def));
        const int rep_width = bit_width_of(static_cast<std::uint64_t>(d.max_rep));
        std::uint32_t max_code = 0;
        if (use_dict) {
            max_code = leaf.type.id() == TypeId::Categorical ? static_cast<std::uint32_t>(leaf.children[0].length)
                                                              : static_cast<std::uint32_t>(dict_idx.size());
            // The highest code is one less than the dictionary size, and sets the bit width of the
            // packed codes.
            max_code = max_code ? max_code - 1 : 0;
        }
        const int code_width = bit_width_of(max_code);
        std::size_t pos = 0, value_pos = 0;
        while (pos < levels) {
            std::size_t end = std::min(levels, pos + per_page);
            while (end < levels && s.rep[end] != 0) ++end;
            std::size_t nvalues = 0;
            // Only levels at max_def carry a value, which matches how positions were pushed to
            // `idx` and keeps `value_pos` aligned with it.
            for (std::size_t k = pos; k < end; ++k) nvalues += s.def[k] == d.max_def;
            page.clear();
            // Each level run is written as a 4-byte length prefix followed by the RLE data; the
            // length is filled in afterwards.
            auto levels_block = [&](const std::vector<std::uint8_t>& lv, int width) {
                const auto at = page.size();
                page.resize(at + 4);
                rle_encode(lv.data() + pos, end - pos, width, page);
                const auto len = static_cast<std::uint32_t>(page.size() - at - 4);
                std::memcpy(page.data() + at, &len, 4);
            };
            // Repetition levels come before definition levels; a level kind with max 0 is left out
            // entirely.
            if (d.max_rep > 0) levels_block(s.rep, rep_width);
            if (d.max_def > 0) levels_block(s.def, def_width);
            if (use_dict) {
                // Dictionary codes are written after one byte giving their bit width.
                page.push_back(static_cast<std::uint8_t>(code_width));
                rle_encode(codes.data() + value_pos, nvalues, code_width, page);
            } else {
                encode_plain(leaf, d.physical, s.idx.data() + value_pos, nvalues, page);
            }
            pq::PageHeader h;
            h.type = pq::kDataPage;
            // The page's value count is its number of levels, not the number of non-null values.
            h.data = pq::DataPageHeader{static_cast<std::int32_t>(end - pos),
                                        use_dict ? pq::kRleDictionary : pq::kPlain, pq::kRle, pq::kRle};
            if (auto r = add_page(x, chunk, h, uncompressed_total); !r) return std::unexpected(r.error());
            value_pos += nvalues;
            pos = end;
        }
        md.encodings = encodings;
        md.total_uncompressed_size = uncompressed_total;
        md.total_compressed_size = static_cast<std::int64_t>(chunk.size());
        if (options.statistics) {
            pq::Statistics st;
            // Counts levels without a value, so empty lists and nulls at any level all count.
            st.null_count = static_cast<std::int64_t>(levels - s.idx.size());
            // With a dictionary built from the values, its entries have the same min and max.
            if (auto mm = min_max(leaf, d.physical, use_dict && !dict_idx.empty() ? dict_idx : s.idx)) {
                st.min_value = std::move(mm->first);
                st.max_value = std::move(mm->second);
            }
            md.statistics = std::move(st);
        }
        out.cc = pq::ColumnChunk{};
        out.cc.file_offset = static_cast<std::int64_t>(chunk_start);
        out.cc.meta = std::move(md);
        return {};
    }
};

}  // namespace detail

ParquetWriter::ParquetWriter(std::unique_ptr<detail::ParquetWriterState> state) : state_(std::move(state)) {}
ParquetWriter::ParquetWriter(ParquetWriter&&) noexcept = default;
ParquetWriter& ParquetWriter::operator=(ParquetWriter&&) noexcept = default;
ParquetWriter::~ParquetWriter() = default;

std::expected<ParquetWriter, Error> ParquetWriter::create(const std::string& path, std::vector<Field> schema,
                                                          ParquetWriteOptions options) {
    // The path doubles as the writer's name in error messages.
    auto sink = open_file_sink(path);
    if (!sink) return std::unexpected(sink.error());
    return create(std::move(*sink), std::move(schema), options, path);
}

std::expected<ParquetWriter, Error> ParquetWriter::create(std::unique_ptr<OutputSink> sink, std::vector<Field> schema,
                                                          ParquetWriteOptions options, std::string name) {
    // Builds the leaf descriptions and schema metadata, then writes the 4-byte magic; the returned
    // writer is ready for `write`.
    auto st = std::make_unique<detail::ParquetWriterState>();
    st->sink = std::move(sink);
    st->name = std::move(name);
    st->options = options;
    detail::pq::SchemaElement root;
    root.name = "schema";
    // Root element whose children are the top-level fields only; nested elements follow through
    // `add_schema`.
    root.num_children = static_cast<std::int32_t>(schema.size());
    st->meta.schema.push_back(root);
    for (std::size_t i = 0; i < schema.size(); ++i) {
        detail::LeafDesc d;
        d.column = i;
        const auto before = st->leaves.size();
        // A schema error such as a Null column or an empty struct stops creation before anything
        // is written to the sink.
        if (auto r = detail::add_schema(schema[i], st->meta.schema, st->leaves, d); !r) return std::unexpected(r.error());
        for (auto k = before; k < st->leaves.size(); ++k) st->leaves[k].column = i;
    }
    st->schema = std::move(schema);
    // Any categorical leaf, even nested, turns off the batch buffering in `write`.
    for (const auto& leaf : st->leaves) st->has_categorical |= leaf.value_type.id() == TypeId::Categorical;
    st->meta.version = 1;
    st->meta.created_by = "velmora-columnar version 0.1.0";
    // The IPC-encoded schema goes into the key-value metadata so Arrow-aware readers can restore
    // the original column types.
    st->meta.key_value.push_back({"ARROW:schema", detail::base64(detail::encode_ipc_schema(st->schema))});
    static constexpr std::uint8_t kMagic[4] = {'P', 'A', 'R', '1'};
    if (auto r = st->emit(kMagic); !r) return std::unexpected(r.error());
    return ParquetWriter(std::move(st));
}

// Checks the batch against the schema first, so a mismatch never leaves a half-written row group.
// Empty batches return before buffering. Small batches accumulate until they reach
// `min_row_group_rows`.
std::expected<void, Error> ParquetWriter::write(const Table& batch) {
    auto& st = *state_;
    if (st.finished) return std::unexpected(Error::invalid_argument("parquet writer already finished"));
    if (batch.width() != st.schema.size()) {
        return std::unexpected(Error::shape("batch has " + std::to_string(batch.width()) +
                                            " columns, the file schema " + std::to_string(st.schema.size())));
    }
    for (std::size_t i = 0; i < st.schema.size(); ++i) {
        const auto& c = batch.columns()[i];
        // Names and types must match the schema exactly and in order.
        if (c.name != st.schema[i].name || !(c.type == st.schema[i].type)) {
            return std::unexpected(Error::dtype_mismatch(st.schema[i].type.display(), c.type.display(), c.name));
        }
        // A column whose buffers disagree with its length would be read out of bounds below.
        if (auto v = c.validate(); !v) return std::unexpected(v.error());
        if (!st.schema[i].nullable && c.null_count() > 0) {
            return std::unexpected(Error::invalid_argument("column `" + c.name +
                                                           "` is not nullable but holds null values"));
        }
    }
    if (batch.height() == 0) return {};
    // Small batches wait in `pending` until they make a row group of a useful size.
    if (!st.has_categorical && st.pending.height() + batch.height() < st.options.min_row_group_rows) {
        if (auto r = append_table(st.pending, batch); !r) return r;
        return {};
    }
    // Once the pending rows plus this batch reach the minimum, both go out together and `pending`
    // restarts empty.
    if (st.pending.height() > 0) {
        if (auto r = append_table(st.pending, batch); !r) return r;
        Table all = std::move(st.pending);
        st.pending = Table();
        return st.write_row_groups(all);
    }
    return st.write_row_groups(batch);
}

namespace detail {

std::expected<void, Error> ParquetWriterState::write_row_groups(const Table& batch) {
    auto& st = *this;
    // A `row_group_rows` of 0 is treated as 1. With 250000 rows and a step of 100000, groups cover
    // [0, 100000), [100000, 200000) and [200000, 250000).
    const std::size_t step = std::max<std::size_t>(1, st.options.row_group_rows);
    const std::size_t nleaves = st.leaves.size();
    encoded.resize(nleaves);
    for (std::size_t rb = 0; rb < batch.height(); rb += step) {
        const std::size_t re = std::min(batch.height(), rb + step);
        // Column chunks are independent: large row groups encode them on several threads. Small ones
        // (a run's batches of predictions) stay on the caller's thread.
        const std::size_t workers = (re - rb) >= kParallelRows ? worker_count(nleaves, options.threads) : 1;
        if (scratch.size() < workers) scratch.resize(workers);
        std::vector<std::optional<Error>> failures(nleaves);
        // Each leaf writes only `encoded[k]` and `failures[k]`, and each worker index uses only
        // its own scratch.
        parallel_for(nleaves, workers, [&](std::size_t k, std::size_t w) {
            const auto& leaf = st.leaves[k];
            if (auto r = encode_chunk(batch.columns()[leaf.column], rb, re, leaf, scratch[w], encoded[k]); !r) {
                failures[k] = std::move(r.error());
            }
        });
        detail::pq::RowGroup rg;
        rg.num_rows = static_cast<std::int64_t>(re - rb);
        for (std::size_t k = 0; k < nleaves; ++k) {
            // Errors are checked in leaf order, so the first failing leaf's error is the one
            // returned.
            if (failures[k]) return std::unexpected(std::move(*failures[k]));
            auto& e = encoded[k];
            // Chunks are emitted in leaf order, so the current offset is where this chunk's bytes
            // will start in the file.
            const auto start = static_cast<std::int64_t>(offset);
            e.cc.file_offset += start;
            e.cc.meta->data_page_offset += start;
            if (e.cc.meta->dictionary_page_offset) *e.cc.meta->dictionary_page_offset += start;
            if (auto r = emit(e.bytes); !r) return std::unexpected(r.error());
            // The row group's byte size adds up uncompressed sizes, headers included.
            rg.total_byte_size += e.cc.meta->total_uncompressed_size;
            rg.columns.push_back(std::move(e.cc));
        }
        st.meta.row_groups.push_back(std::move(rg));
        st.rows += re - rb;
    }
    return {};
}

}  // namespace detail

// Flushes pending rows, then writes the footer: the encoded metadata, its 4-byte little-endian
// length and the closing magic. A second call returns the row count without writing again.
std::expected<std::uint64_t, Error> ParquetWriter::finish() {
    auto& st = *state_;
    // `finished` is set before any writing, so a later `write` is refused even when this call
    // fails.
    if (st.finished) return st.rows;
    st.finished = true;
    if (st.pending.height() > 0) {
        Table rest = std::move(st.pending);
        st.pending = Table();
        if (auto r = st.write_row_groups(rest); !r) return std::unexpected(r.error());
    }
    st.meta.num_rows = static_cast<std::int64_t>(st.rows);
    std::vector<std::uint8_t> footer;
    detail::pq::encode(st.meta, footer);
    const auto len = static_cast<std::uint32_t>(footer.size());
    // The length covers the metadata alone, not the length field or magic.
    for (int b = 0; b < 4; ++b) footer.push_back(static_cast<std::uint8_t>(len >> (8 * b)));
    for (char ch : {'P', 'A', 'R', '1'}) footer.push_back(static_cast<std::uint8_t>(ch));
    if (auto r = st.emit(footer); !r) return std::unexpected(r.error());
    if (auto r = st.sink->close(); !r) return std::unexpected(r.error());
    return st.rows;
}

// Writes the whole table as one batch and finishes the file, giving up the row count.
std::expected<void, Error> write_parquet(const Table& table, const std::string& path,
                                         const ParquetWriteOptions& options) {
    auto w = ParquetWriter::create(path, table.schema(), options);
    if (!w) return std::unexpected(w.error());
    if (auto r = w->write(table); !r) return r;
    auto f = w->finish();
    if (!f) return std::unexpected(f.error());
    return {};
}

// Writes the whole table through `memory_sink(out)`, then returns `out`.
std::expected<std::vector<std::uint8_t>, Error> write_parquet_buffer(const Table& table,
                                                                     const ParquetWriteOptions& options) {
    std::vector<std::uint8_t> out;
    auto w = ParquetWriter::create(memory_sink(out), table.schema(), options);
    if (!w) return std::unexpected(w.error());
    if (auto r = w->write(table); !r) return std::unexpected(r.error());
    if (auto f = w->finish(); !f) return std::unexpected(f.error());
    return out;
}

}  // namespace velmora::columnar

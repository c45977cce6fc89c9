/*
 * Reads a whole Parquet file held in memory into a Table. ParquetReader::read checks the magic
 * bytes and decodes the footer. It turns the flat schema into a tree of LNode lists, structs and
 * leaves, then flattens that tree into Leaf entries that carry each column's maximum definition
 * and repetition levels. Each row group's column chunks are walked page by page, decompressed and
 * decoded into dense values plus level streams, and assemble rebuilds nested columns from those
 * levels. Row groups are concatenated, and types named by an embedded Arrow schema are restored by
 * casting at the end.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec.hpp"
#include "parallel.hpp"
#include "parquet_format.hpp"
#include "rle.hpp"
#include "velmora/columnar/cast.hpp"
#include "velmora/columnar/ipc.hpp"
#include "velmora/columnar/parquet.hpp"

namespace velmora::columnar {
namespace {

namespace pq = detail::pq;

// Cap on any page's claimed uncompressed size (1 GiB). It is also the expansion limit inflate
// falls back to for codecs without a tighter bound.
constexpr std::uint64_t kMaxPage = 1ull << 30;
// Values of one page: bounds what a lying count can make us allocate (real pages hold far fewer).
constexpr std::size_t kMaxPageValues = std::size_t{1} << 27;

// Logical tree over the flat parquet schema.
struct LNode {
    // A List always has exactly one child, its element; a Struct has one child per field. Only a
    // Leaf uses `leaf` and `elem`.
    enum Kind : std::uint8_t { Leaf, List, Struct } kind = Leaf;
    std::string name;
    bool nullable = false;  // has its own definition level for null
    DataType type;
    std::vector<LNode> children;
    // Handed out by build_node in depth-first order. read_row_group pairs chunk k of every row
    // group with leaf k.
    std::size_t leaf = 0;                    // leaf: index of its column chunk
    // Points into meta_.schema, which is not changed after the footer is decoded.
    const pq::SchemaElement* elem = nullptr;  // leaf: physical description
};

// One entry per column chunk, in leaf order. max_def adds one for each nullable node on the path
// and one more for each list; max_rep adds one per list. `path` runs from root to leaf and points
// into top_.
struct Leaf {
    const pq::SchemaElement* elem = nullptr;
    DataType type;  // logical value type
    DataType stored;  // type the pages decode to (differs for decimals, read as Float64)
    bool decimal = false;
    int max_def = 0;
    int max_rep = 0;
    std::vector<const LNode*> path;
};

// Accepts both the standard and the URL-safe alphabet and skips padding and line breaks. Any other
// character clears `ok` and yields an empty string. Bits are gathered six at a time and a byte is
// emitted whenever eight are ready, so four characters give three bytes and three characters give
// two, with two leftover bits dropped.
std::string b64decode(std::string_view in, bool& ok) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    ok = true;
    for (char c : in) {
        if (c == '=' || c == '\n' || c == '\r') continue;
        const int v = val(c);
        if (v < 0) {
            ok = false;
            return {};
        }
        // Older bits shifting out of the 32-bit accumulator do no harm, because only the low `bits
        // + 8` bits are ever read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// Row groups at least this tall decode their column chunks in parallel.
constexpr std::int64_t kParallelRows = 1 << 15;

// Holds the borrowed input and all state that read() builds: footer metadata, schema tree, leaf
// list and Arrow type targets. The span and the name must outlive the reader. read() is meant to
// run once, since build_node keeps numbering leaves through leaf_count_ and top_ only grows.
class ParquetReader {
public:
    ParquetReader(std::span<const std::uint8_t> data, std::string_view name) : data_(data), name_(name) {}

    // Errors carry the name given to the constructor. bad marks corrupt input; unsupported marks
    // valid Parquet that this reader does not handle.
    std::unexpected<Error> bad(std::string what) const {
        return std::unexpected(Error::invalid_file(std::string(name_), std::move(what)));
    }
    std::unexpected<Error> unsupported(std::string what) const {
        return std::unexpected(Error::unsupported(std::string(name_), std::move(what)));
    }

    std::expected<Table, Error> read() {
        // Twelve bytes is the smallest possible layout: the leading magic, a 4-byte footer length
        // and the trailing magic.
        if (data_.size() < 12) return bad("too small to be a parquet file (" + std::to_string(data_.size()) + " bytes)");
        if (std::memcmp(data_.data(), "PAR1", 4) != 0) return bad("not a parquet file (missing PAR1 magic at the start)");
        if (std::memcmp(data_.data() + data_.size() - 4, "PAR1", 4) != 0) {
            // A trailing PARE magic marks a file whose footer is encrypted.
            if (std::memcmp(data_.data() + data_.size() - 4, "PARE", 4) == 0) return unsupported("encrypted footer");
            return bad("truncated parquet file (missing PAR1 magic at the end)");
        }
        std::uint32_t footer_len;
        // The footer length is the little-endian 32-bit word just before the trailing magic.
        std::memcpy(&footer_len, data_.data() + data_.size() - 8, 4);
        // Keeps the footer between the leading magic and the last 8 bytes. For example, a 100-byte
        // file allows at most 88, which puts footer_start_ at 100 - 8 - 88 = 4.
        if (footer_len > data_.size() - 12) {
            return bad("footer length " + std::to_string(footer_len) + " does not fit the file of " +
                       std::to_string(data_.size()) + " bytes");
        }
        footer_start_ = data_.size() - 8 - footer_len;
        detail::ThriftReader tr(data_.data() + footer_start_, footer_len);
        if (!pq::decode(tr, meta_)) return bad("malformed footer: " + tr.error());
        if (meta_.schema.empty()) return bad("footer has an empty schema");
        // Element 0 is the schema root. Its children follow depth-first, and each build_node call
        // moves pos past one whole subtree.
        std::size_t pos = 1;
        const auto& root = meta_.schema[0];
        if (root.num_children < 0) return bad("schema root has a negative child count");
        for (std::int32_t i = 0; i < root.num_children; ++i) {
            auto node = build_node(pos, 0);
            if (!node) return std::unexpected(node.error());
            top_.push_back(std::move(*node));
        }
        // Child counts that cover fewer elements than the list holds would leave orphans, so they
        // are rejected here.
        if (pos != meta_.schema.size()) return bad("schema holds elements outside its tree");
        // Must run after the whole tree is built: Leaf::path keeps pointers into top_, which must
        // not reallocate afterwards.
        for (const auto& n : top_) collect_leaves(n, {}, 0, 0);
        apply_arrow_schema();

        std::vector<Field> fields;
        for (const auto& n : top_) fields.push_back({n.name, n.type, n.nullable});
        // With no row groups, this empty table carrying the schema's fields is the result.
        Table out = Table::empty(fields);
        bool first = true;
        for (std::size_t g = 0; g < meta_.row_groups.size(); ++g) {
            auto t = read_row_group(meta_.row_groups[g], g);
            if (!t) return std::unexpected(t.error());
            // The first row group becomes the result as it stands and later ones are appended. An
            // append error is reported with the group's index.
            if (first) {
                out = std::move(*t);
                first = false;
            } else if (auto r = append_table(out, *t); !r) {
                return bad("row group " + std::to_string(g) + ": " + r.error().display());
            }
        }
        // Arrow type restoration runs once on the joined table rather than per row group.
        return finish_types(std::move(out));
    }

private:
    // ---------------------------------------------------------------- schema

    std::expected<LNode, Error> build_node(std::size_t& pos, int depth) {
        // Consumes the element at `pos` and its whole subtree, leaving `pos` just after it. Depth
        // is capped at 64 so that deep nesting cannot exhaust the recursion.
        if (depth > 64) return bad("schema nested too deeply");
        if (pos >= meta_.schema.size()) return bad("schema tree has fewer elements than its child counts say");
        const auto& e = meta_.schema[pos++];
        // An element without a repetition counts as optional, which also makes it nullable.
        const auto rep = e.repetition.value_or(pq::Repetition::Optional);
        LNode n;
        n.name = e.name;
        n.nullable = rep == pq::Repetition::Optional;
        // A physical type marks a leaf. A repeated leaf becomes a list of required values through
        // bare_list.
        if (e.type) {
            auto t = leaf_type(e);
            if (!t) return std::unexpected(t.error());
            n.kind = LNode::Leaf;
            n.type = *t;
            n.elem = &e;
            // Leaves are numbered in the same depth-first order in which collect_leaves later
            // visits them, so leaves_[k] belongs to the node with index k.
            n.leaf = leaf_count_++;
            if (rep == pq::Repetition::Repeated) return bare_list(std::move(n));
            return n;
        }
        // Groups must have children; this check also rejects a negative count.
        if (e.num_children <= 0) return bad("group `" + e.name + "` has no children");
        std::vector<LNode> kids;
        const bool list_annotated = e.logical == pq::Logical::List || e.converted == pq::kList;
        const bool map_annotated = e.logical == pq::Logical::Map || e.converted == pq::kMap ||
                                   e.converted == pq::kMapKeyValue;
        // Only a non-repeated annotated group with a single child takes this path. Any other
        // annotated group falls through to the struct handling below.
        if ((list_annotated || map_annotated) && e.num_children == 1 && rep != pq::Repetition::Repeated) {
            // LIST/MAP: one repeated child. Three-level lists wrap the element in a repeated group of
            // one field; two-level lists repeat the element itself.
            const std::size_t child_pos = pos;
            if (child_pos >= meta_.schema.size()) return bad("list `" + e.name + "` lacks its repeated field");
            const auto& r = meta_.schema[child_pos];
            if (r.repetition != pq::Repetition::Repeated) {
                return bad("list `" + e.name + "` child `" + r.name + "` is not repeated");
            }
            // Three-level form: the repeated child is a group of one field that is not named
            // `array` or `<list>_tuple`, and the parent is not a map. Maps always take the
            // two-level branch, so their repeated key/value group becomes a struct element.
            const bool three_level = !r.type && r.num_children == 1 && r.name != "array" &&
                                     r.name != e.name + "_tuple" && !map_annotated;
            LNode list;
            list.kind = LNode::List;
            list.name = e.name;
            list.nullable = n.nullable;
            if (three_level) {
                // The repeated group adds no node of its own. The List node stands for its level
                // in collect_leaves and slots_of, and its single field is built next as the
                // element.
                ++pos;  // the repeated group itself
                auto elem = build_node(pos, depth + 1);
                if (!elem) return elem;
                list.children.push_back(std::move(*elem));
            } else {
                // Here the repeated child is the element itself. Built on its own, it comes back
                // wrapped by bare_list, so it is unwrapped to keep the list from nesting twice.
                auto elem = build_node(pos, depth + 1);
                if (!elem) return elem;
                // The repeated child came back as a bare list: its element is the list's element.
                if (elem->kind != LNode::List || elem->children.size() != 1) return bad("malformed list `" + e.name + "`");
                LNode inner = std::move(elem->children[0]);
                list.children.push_back(std::move(inner));
            }
            list.type = DataType::list(list.children[0].type);
            return list;
        }
        // Any other group becomes a struct of its children in schema order, including an annotated
        // group that does not fit the list shape.
        for (std::int32_t i = 0; i < e.num_children; ++i) {
            auto k = build_node(pos, depth + 1);
            if (!k) return k;
            kids.push_back(std::move(*k));
        }
        n.kind = LNode::Struct;
        std::vector<Field> fields;
        for (const auto& k : kids) fields.push_back({k.name, k.type, k.nullable});
        n.type = DataType::struct_of(std::move(fields));
        n.children = std::move(kids);
        // A repeated group outside a LIST or MAP annotation reads as a list of non-null structs.
        if (rep == pq::Repetition::Repeated) return bare_list(std::move(n));
        return n;
    }

    // A repeated field outside a LIST group: a non-null list of required elements.
    static LNode bare_list(LNode element) {
        // Neither the list nor its element can be null. The only level a repeated field adds
        // separates empty lists from non-empty ones, and collect_leaves counts that level through
        // the List kind.
        LNode list;
        list.kind = LNode::List;
        list.name = element.name;
        list.nullable = false;
        element.nullable = false;
        list.type = DataType::list(element.type);
        list.children.push_back(std::move(element));
        return list;
    }

    // Either annotation counts, but only on the physical types decimal_to_f64 can read. A decimal
    // annotation on any other type is read as that plain type.
    static bool is_decimal(const pq::SchemaElement& e) {
        if (e.logical != pq::Logical::Decimal && e.converted != pq::kDecimal) return false;
        return e.type == pq::Type::Int32 || e.type == pq::Type::Int64 || e.type == pq::Type::FixedLenByteArray ||
               e.type == pq::Type::ByteArray;
    }

    // Decimals (unscaled integers, or big-endian two's complement bytes) as their Float64 values.
    static std::expected<Column, std::string> decimal_to_f64(const Column& raw, std::int32_t scale) {
        // Scales outside 0..76 are rejected before 10^scale is computed.
        if (scale < 0 || scale > 76) return std::unexpected("decimal scale " + std::to_string(scale));
        const double div = std::pow(10.0, scale);
        Column out = Column::make(raw.name, TypeId::Float64);
        out.values.reserve(raw.length * 8);
        // For example, an Int32 of 12345 with scale 2 becomes 123.45.
        for (std::size_t i = 0; i < raw.length; ++i) {
            double v;
            if (raw.type.id() == TypeId::Int32) {
                v = static_cast<double>(raw.value<std::int32_t>(i));
            } else if (raw.type.id() == TypeId::Int64) {
                v = static_cast<double>(raw.value<std::int64_t>(i));
            } else {
                const auto b = raw.bytes(i);
                if (b.size() > 16) return std::unexpected("decimal of " + std::to_string(b.size()) + " bytes");
                // Sign-extends from the first byte's top bit, then shifts bytes in most
                // significant first. Bytes FF 85 give -123, which scale 1 turns into -12.3, and an
                // empty value gives 0. Sixteen bytes is the most the 128-bit accumulator holds.
                __int128 x = (!b.empty() && (static_cast<unsigned char>(b[0]) & 0x80)) ? -1 : 0;
                for (unsigned char ch : b) x = static_cast<__int128>((static_cast<unsigned __int128>(x) << 8) | ch);
                v = static_cast<double>(x);
            }
            out.append<double>(v / div);
        }
        return out;
    }

    std::expected<DataType, Error> leaf_type(const pq::SchemaElement& e) {
        // Decimals surface as Float64 whatever their physical type. The physical form their pages
        // decode to is set in collect_leaves.
        if (is_decimal(e)) return DataType(TypeId::Float64);
        const auto conv = e.converted.value_or(-1);
        const bool is_int = e.logical == pq::Logical::Integer;
        switch (*e.type) {
            case pq::Type::Boolean: return DataType(TypeId::Boolean);
            case pq::Type::Int32: {
                // A LogicalType integer annotation takes precedence over converted types. Bit
                // widths other than 8 and 16, including 64 written on INT32, map to the 32-bit
                // type.
                if (is_int) {
                    switch (e.int_bit_width) {
                        case 8: return DataType(e.int_signed ? TypeId::Int8 : TypeId::UInt8);
                        case 16: return DataType(e.int_signed ? TypeId::Int16 : TypeId::UInt16);
                        default: return DataType(e.int_signed ? TypeId::Int32 : TypeId::UInt32);
                    }
                }
                switch (conv) {
                    case pq::kInt8: return DataType(TypeId::Int8);
                    case pq::kInt16: return DataType(TypeId::Int16);
                    case pq::kUInt8: return DataType(TypeId::UInt8);
                    case pq::kUInt16: return DataType(TypeId::UInt16);
                    case pq::kUInt32: return DataType(TypeId::UInt32);
                    default: return DataType(TypeId::Int32);
                }
            }
            case pq::Type::Int64:
                // INT64 is read as unsigned only under an unsigned integer annotation or UINT_64.
                // Narrower converted types on INT64 stay Int64.
                if ((is_int && !e.int_signed) || conv == pq::kUInt64) return DataType(TypeId::UInt64);
                return DataType(TypeId::Int64);
            case pq::Type::Float: return DataType(TypeId::Float32);
            case pq::Type::Double: return DataType(TypeId::Float64);
            case pq::Type::ByteArray:
                // String, enum and JSON annotations read as text; any other byte array stays
                // binary.
                if (e.logical == pq::Logical::String || e.logical == pq::Logical::Enum ||
                    e.logical == pq::Logical::Json || conv == pq::kUtf8 || conv == pq::kEnum || conv == pq::kJson) {
                    return DataType(TypeId::String);
                }
                return DataType(TypeId::Binary);
            case pq::Type::FixedLenByteArray:
                // Fixed-length values read as binary. A zero length passes and yields empty
                // values.
                if (e.type_length < 0) return bad("fixed-length column `" + e.name + "` has a negative length");
                return DataType(TypeId::Binary);
            case pq::Type::Int96:
                return unsupported("INT96 column `" + e.name + "`");
        }
        return bad("column `" + e.name + "` has unknown physical type " + std::to_string(static_cast<int>(*e.type)));
    }

    // Walks the tree depth-first, copying `path` per branch. Levels accumulate exactly as slots_of
    // recomputes them: a nullable node adds one definition level, and a list adds one definition
    // level and one repetition level. For example, an optional list of optional int32 gives
    // max_def 3 and max_rep 1.
    void collect_leaves(const LNode& n, std::vector<const LNode*> path, int def, int rep) {
        path.push_back(&n);
        def += n.nullable ? 1 : 0;
        if (n.kind == LNode::List) {
            def += 1;
            rep += 1;
        }
        if (n.kind == LNode::Leaf) {
            Leaf l;
            l.elem = n.elem;
            l.type = n.type;
            l.stored = n.type;
            l.decimal = is_decimal(*n.elem);
            // Pages of a decimal decode to its physical form; read_chunk converts them to Float64
            // after the last page.
            if (l.decimal) {
                const auto t = *n.elem->type;
                l.stored = t == pq::Type::Int32 ? DataType(TypeId::Int32)
                           : t == pq::Type::Int64 ? DataType(TypeId::Int64)
                                                  : DataType(TypeId::Binary);
            }
            l.max_def = def;
            l.max_rep = rep;
            l.path = std::move(path);
            leaves_.push_back(std::move(l));
            return;
        }
        for (const auto& c : n.children) collect_leaves(c, path, def, rep);
    }

    // The Arrow schema some writers store restores fixed-size lists and dictionary text; it only
    // changes types whose parquet form it agrees with.
    void apply_arrow_schema() {
        // Only the first ARROW:schema entry with a value is used. A base64 or IPC decode failure,
        // or a different top-level field count, leaves target_ empty so the parquet types stand.
        for (const auto& kv : meta_.key_value) {
            if (kv.key != "ARROW:schema" || !kv.value) continue;
            bool ok = false;
            const auto raw = b64decode(*kv.value, ok);
            if (!ok) return;
            auto fields = detail::decode_ipc_schema(
                std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), name_);
            if (!fields || fields->size() != top_.size()) return;
            for (std::size_t i = 0; i < top_.size(); ++i) {
                // Fields are paired by position and kept only when the names match as well.
                // Whether the types fit is checked later in finish_types.
                if ((*fields)[i].name == top_[i].name) target_.emplace_back(i, (*fields)[i].type);
            }
            return;
        }
    }

    // Whether `want` is `have` with lists turned fixed-size or text turned categorical.
    static bool compatible(const DataType& have, const DataType& want) {
        // Recurses through list elements and through struct fields by position, and a struct must
        // keep its field count and names. Apart from equality, only text becoming categorical and
        // lists becoming fixed-size are allowed.
        if (have == want) return true;
        if (want.id() == TypeId::Categorical) return have.id() == TypeId::String;
        if (want.id() == TypeId::FixedSizeList) return have.id() == TypeId::List && compatible(have.element(), want.element());
        if (want.id() == TypeId::List) return have.id() == TypeId::List && compatible(have.element(), want.element());
        if (want.id() == TypeId::Struct && have.id() == TypeId::Struct) {
            if (want.fields().size() != have.fields().size()) return false;
            for (std::size_t k = 0; k < want.fields().size(); ++k) {
                if (want.fields()[k].name != have.fields()[k].name ||
                    !compatible(have.fields()[k].type, want.fields()[k].type)) {
                    return false;
                }
            }
            return true;
        }
        return false;
    }

    // Casts each targeted top-level column whose type differs but is compatible. This never
    // returns an error, since failed casts are skipped.
    std::expected<Table, Error> finish_types(Table t) {
        for (const auto& [i, want] : target_) {
            auto& col = t.columns()[i];
            if (col.type == want || !compatible(col.type, want)) continue;
            auto c = cast(col, want);
            if (!c) continue;  // keep the parquet form when the data does not fit the stored schema
            // The nullability read from parquet is kept over whatever the cast produced.
            c->nullable = col.nullable;
            col = std::move(*c);
        }
        return t;
    }

    // ---------------------------------------------------------------- data

    struct Decoded {
        // def and rep get the same number of entries on every page, one per level slot of the
        // chunk.
        std::vector<std::uint8_t> def, rep;
        Column values;  // dense: only the defined leaf values
    };

    std::expected<Table, Error> read_row_group(const pq::RowGroup& g, std::size_t gi) {
        // Chunk k is decoded for leaf k, so the chunk count must equal the leaf count.
        if (g.columns.size() != leaves_.size()) {
            return bad("row group " + std::to_string(gi) + " has " + std::to_string(g.columns.size()) +
                       " column chunks, the schema " + std::to_string(leaves_.size()) + " leaf columns");
        }
        if (g.num_rows < 0) return bad("row group " + std::to_string(gi) + " has a negative row count");
        std::vector<Decoded> decoded(leaves_.size());
        // Column chunks decode, and top-level columns assemble, independently: large row groups spread
        // them over the cores.
        const std::size_t workers = g.num_rows >= kParallelRows ? detail::worker_count(leaves_.size()) : 1;
        // Each task writes only its own entries of decoded and failures, so no locking is needed.
        // The first failure in leaf order is reported, whichever task hit it first.
        std::vector<std::optional<Error>> failures(leaves_.size());
        detail::parallel_for(leaves_.size(), workers, [&](std::size_t k, std::size_t) {
            if (auto r = read_chunk(g.columns[k], leaves_[k], decoded[k], gi); !r) failures[k] = std::move(r.error());
        });
        for (auto& f : failures) {
            if (f) return std::unexpected(std::move(*f));
        }
        std::vector<std::optional<std::expected<Column, Error>>> built(top_.size());
        // Tasks use disjoint entries of decoded, because each top-level column reads only the
        // leaves under it and leaf_column moves their values out.
        detail::parallel_for(top_.size(), std::min(workers, top_.size()), [&](std::size_t k, std::size_t) {
            built[k] = assemble(top_[k], decoded, static_cast<std::size_t>(g.num_rows));
        });
        std::vector<Column> cols;
        cols.reserve(top_.size());
        for (auto& c : built) {
            if (!*c) return std::unexpected(std::move(c->error()));
            cols.push_back(std::move(**c));
        }
        auto t = Table::create(std::move(cols));
        if (!t) return bad("row group " + std::to_string(gi) + ": " + t.error().display());
        // A table without columns has no height to check against the metadata.
        if (t->width() > 0 && t->height() != static_cast<std::size_t>(g.num_rows)) {
            return bad("row group " + std::to_string(gi) + " holds " + std::to_string(t->height()) +
                       " rows, its metadata says " + std::to_string(g.num_rows));
        }
        return t;
    }

    // Decodes one column chunk. Pages are read in file order from the earliest page offset until
    // the levels seen reach the chunk's num_values or its bytes run out. A dictionary page sets
    // the dictionary for the pages after it. Each data page appends its repetition levels,
    // definition levels and defined values to `out`.
    std::expected<void, Error> read_chunk(const pq::ColumnChunk& cc, const Leaf& leaf, Decoded& out, std::size_t gi) {
        const std::string col = leaf.elem->name;
        auto where = [&] { return "column `" + col + "` in row group " + std::to_string(gi); };
        if (!cc.meta) return unsupported(where() + " stored outside the footer's metadata");
        const auto& md = *cc.meta;
        if (md.type != *leaf.elem->type) return bad(where() + ": chunk type differs from the schema");
        std::int64_t start = md.data_page_offset;
        // The dictionary page comes before the data pages, so the chunk starts at the smaller
        // offset. A dictionary offset of zero or less is ignored.
        if (md.dictionary_page_offset && *md.dictionary_page_offset > 0 && *md.dictionary_page_offset < start) {
            start = *md.dictionary_page_offset;
        }
        // The chunk must start after the leading magic and end at or before the footer.
        if (start < 4 || static_cast<std::uint64_t>(start) >= footer_start_ || md.total_compressed_size < 0 ||
            static_cast<std::uint64_t>(md.total_compressed_size) > footer_start_ - static_cast<std::uint64_t>(start)) {
            return bad(where() + ": chunk (offset " + std::to_string(start) + ", " +
                       std::to_string(md.total_compressed_size) + " bytes) lies outside the file's data");
        }
        if (md.num_values < 0) return bad(where() + ": negative value count");
        const auto codec = static_cast<detail::Codec>(md.codec);
        std::size_t pos = static_cast<std::size_t>(start);
        const std::size_t end = pos + static_cast<std::size_t>(md.total_compressed_size);
        out.values = Column::make(col, leaf.stored);
        // Room for the chunk's values up front (bounded, since the count comes from the file).
        out.values.values.reserve(std::min<std::size_t>(static_cast<std::size_t>(md.num_values), std::size_t{1} << 24) *
                                  leaf.type.byte_width());
        out.def.reserve(std::min<std::size_t>(static_cast<std::size_t>(md.num_values), std::size_t{1} << 24));
        std::optional<Column> dict;
        std::uint64_t levels_read = 0;
        std::vector<std::uint8_t> page;
        // num_values counts level entries, including nulls and empty lists, so progress is tracked
        // in levels rather than in decoded values.
        while (levels_read < static_cast<std::uint64_t>(md.num_values) && pos < end) {
            pq::PageHeader h;
            // The page header is Thrift-encoded inline and limited to the chunk's remaining bytes;
            // consumed() moves pos to the page body.
            detail::ThriftReader tr(data_.data() + pos, end - pos);
            if (!pq::decode(tr, h)) return bad(where() + ": malformed page header: " + tr.error());
            pos += tr.consumed();
            // The body must fit inside the chunk. Uncompressed sizes are capped separately at
            // kMaxPage.
            if (h.compressed_size < 0 || static_cast<std::size_t>(h.compressed_size) > end - pos) {
                return bad(where() + ": page of " + std::to_string(h.compressed_size) + " bytes runs past its chunk");
            }
            if (h.uncompressed_size < 0 || static_cast<std::uint64_t>(h.uncompressed_size) > kMaxPage) {
                return bad(where() + ": page claims " + std::to_string(h.uncompressed_size) + " uncompressed bytes");
            }
            const auto body = data_.subspan(pos, static_cast<std::size_t>(h.compressed_size));
            pos += static_cast<std::size_t>(h.compressed_size);
            if (h.type == pq::kDictionaryPage) {
                if (!h.dictionary) return bad(where() + ": dictionary page without its header");
                if (auto r = inflate(codec, body, static_cast<std::size_t>(h.uncompressed_size), page, where()); !r) {
                    return r;
                }
                if (h.dictionary->num_values < 0) return bad(where() + ": negative dictionary size");
                // The dictionary is PLAIN-encoded in the stored type, so a decimal dictionary
                // holds unscaled integers or bytes just like its pages.
                Column d = Column::make("dictionary", leaf.stored);
                std::size_t used = 0;
                if (auto r = plain(page, 0, static_cast<std::size_t>(h.dictionary->num_values), leaf, d, used, where());
                    !r) {
                    return r;
                }
                // A later dictionary page replaces the previous one.
                dict = std::move(d);
                continue;
            }
            if (h.type == pq::kDataPage) {
                if (!h.data) return bad(where() + ": data page without its header");
                if (auto r = inflate(codec, body, static_cast<std::size_t>(h.uncompressed_size), page, where()); !r) {
                    return r;
                }
                if (h.data->num_values < 0) return bad(where() + ": negative value count in a page");
                const auto n = static_cast<std::size_t>(h.data->num_values);
                // Also keeps the page within the chunk's remaining levels; with 100 values and 80
                // already read, at most 20 are allowed.
                if (n > kMaxPageValues || n > static_cast<std::uint64_t>(md.num_values) - levels_read) {
                    return bad(where() + ": page claims " + std::to_string(n) + " values, more than its chunk holds");
                }
                std::size_t at = 0;
                // V1 pages hold repetition levels first and then definition levels, each with a
                // 4-byte length prefix unless its maximum is 0. The values start wherever `at`
                // ends.
                if (auto r = levels_v1(page, at, n, leaf.max_rep, out.rep, where()); !r) return r;
                if (auto r = levels_v1(page, at, n, leaf.max_def, out.def, where()); !r) return r;
                if (auto r = values(page, at, n, h.data->encoding, leaf, out, dict, where()); !r) return r;
                levels_read += n;
                continue;
            }
            if (h.type == pq::kDataPageV2) {
                if (!h.data_v2) return bad(where() + ": data page v2 without its header");
                const auto& v = *h.data_v2;
                // Level sizes must fit both the stored body and the declared uncompressed size.
                // This also keeps rest_size below from going negative.
                if (v.num_values < 0 || v.def_length < 0 || v.rep_length < 0 ||
                    static_cast<std::uint64_t>(v.def_length) + static_cast<std::uint64_t>(v.rep_length) > body.size() ||
                    static_cast<std::uint64_t>(v.def_length) + static_cast<std::uint64_t>(v.rep_length) >
                        static_cast<std::uint64_t>(h.uncompressed_size)) {
                    return bad(where() + ": data page v2 level lengths do not fit the page");
                }
                const auto n = static_cast<std::size_t>(v.num_values);
                if (n > kMaxPageValues || n > static_cast<std::uint64_t>(md.num_values) - levels_read) {
                    return bad(where() + ": page claims " + std::to_string(n) + " values, more than its chunk holds");
                }
                const auto lv = static_cast<std::size_t>(v.rep_length + v.def_length);
                // The levels are copied as stored and the values are inflated behind them, so page
                // ends up holding levels then values, all uncompressed.
                page.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(lv));
                std::vector<std::uint8_t> rest;
                const auto rest_size = static_cast<std::size_t>(h.uncompressed_size) - lv;
                if (v.is_compressed) {
                    if (auto r = inflate(codec, body.subspan(lv), rest_size, rest, where()); !r) return r;
                } else {
                    rest.assign(body.begin() + static_cast<std::ptrdiff_t>(lv), body.end());
                }
                page.insert(page.end(), rest.begin(), rest.end());
                // Unlike v1, v2 levels have no length prefix; their sizes come from the page
                // header.
                if (auto r = levels_raw(page, 0, static_cast<std::size_t>(v.rep_length), n, leaf.max_rep, out.rep,
                                        where());
                    !r) {
                    return r;
                }
                if (auto r = levels_raw(page, static_cast<std::size_t>(v.rep_length),
                                        static_cast<std::size_t>(v.def_length), n, leaf.max_def, out.def, where());
                    !r) {
                    return r;
                }
                std::size_t at = lv;
                if (auto r = values(page, at, n, v.encoding, leaf, out, dict, where()); !r) return r;
                levels_read += n;
                continue;
            }
            // Index pages and unknown page types carry nothing we need.
        }
        // The conversion runs once over the chunk's dense values, leaving the levels untouched.
        if (leaf.decimal) {
            auto f = decimal_to_f64(out.values, leaf.elem->scale);
            if (!f) return bad(where() + ": " + f.error());
            out.values = std::move(*f);
        }
        // A chunk whose pages end before num_values levels is rejected here.
        if (levels_read != static_cast<std::uint64_t>(md.num_values)) {
            return bad(where() + ": pages hold " + std::to_string(levels_read) + " values, the metadata says " +
                       std::to_string(md.num_values));
        }
        return {};
    }

    // Decompresses `in` into `out`, resized to exactly `size`. A declared size beyond what the
    // codec could expand `in` to is refused before anything is allocated. An uncompressed page may
    // claim no more than its stored bytes, and Zstd uses the frame's own content size when it has
    // one, otherwise kMaxPage.
    std::expected<void, Error> inflate(detail::Codec codec, std::span<const std::uint8_t> in, std::size_t size,
                                       std::vector<std::uint8_t>& out, const std::string& where) {
        // Bound what a lying size can make us allocate by what the codec can expand to.
        std::uint64_t limit = kMaxPage;
        switch (codec) {
            case detail::Codec::Uncompressed: limit = in.size(); break;
            case detail::Codec::Gzip: limit = in.size() * 1032 + 1024; break;
            case detail::Codec::Lz4Raw:
            case detail::Codec::Lz4Hadoop: limit = in.size() * 256 + 1024; break;
            case detail::Codec::Snappy: limit = in.size() * 64 + 1024; break;
            case detail::Codec::Zstd:
                if (auto n = detail::frame_content_size(codec, in)) limit = *n;
                break;
            default: break;
        }
        if (size > limit) {
            return bad(where + ": page claims " + std::to_string(size) + " uncompressed bytes from " +
                       std::to_string(in.size()) + " compressed");
        }
        out.resize(size);
        if (auto r = detail::decompress(codec, in, out.data(), size); !r) {
            // Codecs outside the handled set report unsupported; a failure in a handled codec
            // means corrupt data.
            if (codec != detail::Codec::Uncompressed && codec != detail::Codec::Snappy && codec != detail::Codec::Gzip &&
                codec != detail::Codec::Zstd && codec != detail::Codec::Lz4Raw && codec != detail::Codec::Lz4Hadoop) {
                return unsupported(where + ": " + r.error());
            }
            return bad(where + ": " + r.error());
        }
        return {};
    }

    std::expected<void, Error> levels_v1(const std::vector<std::uint8_t>& page, std::size_t& at, std::size_t n,
                                         int max_level, std::vector<std::uint8_t>& out, const std::string& where) {
        // With a maximum of 0 every level is 0 and none are stored, so nothing is consumed.
        if (max_level == 0) {
            out.resize(out.size() + n, 0);
            return {};
        }
        // The 4-byte little-endian length must fit, and then its payload must fit too; `at` ends
        // past both.
        if (page.size() - at < 4) return bad(where + ": levels run past the page");
        std::uint32_t len;
        std::memcpy(&len, page.data() + at, 4);
        at += 4;
        if (len > page.size() - at) return bad(where + ": levels of " + std::to_string(len) + " bytes run past the page");
        auto r = levels_raw(page, at, len, n, max_level, out, where);
        at += len;
        return r;
    }

    std::expected<void, Error> levels_raw(const std::vector<std::uint8_t>& page, std::size_t at, std::size_t len,
                                          std::size_t n, int max_level, std::vector<std::uint8_t>& out,
                                          const std::string& where) {
        // Appends n levels decoded from the hybrid RLE/bit-packed run at page[at, at + len), using
        // the bit width that bit_width_of gives for max_level.
        const auto old = out.size();
        if (max_level == 0) {
            out.resize(old + n, 0);
            return {};
        }
        if (n > kMaxPageValues) return bad(where + ": page claims " + std::to_string(n) + " values");
        out.resize(old + n);
        detail::RleDecoder dec(page.data() + at, len, detail::bit_width_of(static_cast<std::uint64_t>(max_level)));
        if (!dec.decode(out.data() + old, n)) return bad(where + ": levels end early or are corrupt");
        // Each level is checked, because levels above the maximum would break the slot arithmetic
        // in slots_of.
        for (std::size_t i = old; i < old + n; ++i) {
            if (out[i] > max_level) return bad(where + ": level " + std::to_string(out[i]) + " above the maximum");
        }
        return {};
    }

    // Appends `count` PLAIN values starting at `at`; `used` returns the bytes consumed.
    std::expected<void, Error> plain(const std::vector<std::uint8_t>& page, std::size_t at, std::size_t count,
                                     const Leaf& leaf, Column& out, std::size_t& used, const std::string& where) {
        const auto* p = page.data() + at;
        const std::size_t avail = page.size() - at;
        switch (*leaf.elem->type) {
            // Booleans are bit-packed least significant bit first: value i is bit i % 8 of byte i
            // / 8, so 10 values take 2 bytes.
            case pq::Type::Boolean: {
                if ((count + 7) / 8 > avail) return bad(where + ": values run past the page");
                for (std::size_t i = 0; i < count; ++i) out.append<bool>((p[i / 8] >> (i % 8)) & 1);
                used = (count + 7) / 8;
                return {};
            }
            case pq::Type::Int32:
            case pq::Type::Float: {
                // Dividing avail instead of multiplying count keeps the bound check free of
                // overflow.
                if (count > avail / 4) return bad(where + ": values run past the page");
                append_fixed(p, count, 4, out);
                used = count * 4;
                return {};
            }
            case pq::Type::Int64:
            case pq::Type::Double: {
                if (count > avail / 8) return bad(where + ": values run past the page");
                append_fixed(p, count, 8, out);
                used = count * 8;
                return {};
            }
            // Each value is a 4-byte length followed by that many bytes, and every length is
            // checked against the bytes left.
            case pq::Type::ByteArray: {
                std::size_t q = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    if (avail - q < 4) return bad(where + ": values run past the page");
                    std::uint32_t len;
                    std::memcpy(&len, p + q, 4);
                    q += 4;
                    if (len > avail - q) return bad(where + ": a value of " + std::to_string(len) + " bytes runs past the page");
                    out.append_bytes({reinterpret_cast<const char*>(p + q), len});
                    q += len;
                }
                used = q;
                return {};
            }
            case pq::Type::FixedLenByteArray: {
                const auto w = static_cast<std::size_t>(leaf.elem->type_length);
                // A zero width skips the check and appends `count` empty values without reading
                // anything.
                if (w > 0 && count > avail / w) return bad(where + ": values run past the page");
                for (std::size_t i = 0; i < count; ++i) out.append_bytes({reinterpret_cast<const char*>(p + i * w), w});
                used = count * w;
                return {};
            }
            default:
                return unsupported(where + ": physical type");
        }
    }

    // Physical 4- or 8-byte values into the logical column (narrowing INT32 to 8/16 bits).
    static void append_fixed(const std::uint8_t* p, std::size_t count, std::size_t w, Column& out) {
        // When the column is narrower than the physical value (INT8 or INT16 read from INT32), the
        // first ow bytes of each value are copied; for little-endian data these are the low-order
        // bytes.
        if (count == 0) return;
        const auto ow = out.type.byte_width();
        const auto old = out.values.size();
        out.values.resize(old + count * ow);
        if (ow == w) {
            std::memcpy(out.values.data() + old, p, count * w);
        } else {
            for (std::size_t i = 0; i < count; ++i) std::memcpy(out.values.data() + old + i * ow, p + i * w, ow);
        }
        out.length += count;
        // A column that already tracks validity gets its new values marked valid.
        if (!out.validity.empty()) out.validity.resize(out.length, 1);
    }

    std::expected<void, Error> values(const std::vector<std::uint8_t>& page, std::size_t at, std::size_t n,
                                      std::int32_t encoding, const Leaf& leaf, Decoded& out,
                                      const std::optional<Column>& dict, const std::string& where) {
        std::size_t count = 0;
        // Only slots at max_def carry a stored value, counted over the n levels this page just
        // appended. For example, definition levels 2,0,2,1,2 with max_def 2 give count 3.
        for (std::size_t i = out.def.size() - n; i < out.def.size(); ++i) count += out.def[i] == leaf.max_def;
        if (at > page.size()) return bad(where + ": values run past the page");
        switch (encoding) {
            case pq::kPlain: {
                std::size_t used = 0;
                return plain(page, at, count, leaf, out.values, used, where);
            }
            case pq::kPlainDictionary:
            case pq::kRleDictionary: {
                // Both dictionary encodings share one layout: a bit-width byte followed by hybrid
                // RLE/bit-packed indices into dict.
                if (!dict) return bad(where + ": dictionary-encoded page without a dictionary page");
                // A page holding only nulls reads nothing, not even the width byte.
                if (count == 0) return {};
                if (at >= page.size()) return bad(where + ": dictionary indices missing");
                const int width = page[at];
                if (width > 32) return bad(where + ": dictionary index width " + std::to_string(width));
                std::vector<std::uint32_t> idx(count);
                detail::RleDecoder dec(page.data() + at + 1, page.size() - at - 1, width);
                if (!dec.decode(idx.data(), count)) return bad(where + ": dictionary indices end early or are corrupt");
                return gather(*dict, idx, out.values, where);
            }
            case pq::kRle: {
                if (*leaf.elem->type != pq::Type::Boolean) return unsupported(where + ": RLE encoding of non-booleans");
                // RLE booleans carry a 4-byte length prefix before a width-1 hybrid run.
                if (page.size() - at < 4) return bad(where + ": values run past the page");
                std::uint32_t len;
                std::memcpy(&len, page.data() + at, 4);
                if (len > page.size() - at - 4) return bad(where + ": values run past the page");
                std::vector<std::uint8_t> bits(count);
                detail::RleDecoder dec(page.data() + at + 4, len, 1);
                if (!dec.decode(bits.data(), count)) return bad(where + ": boolean values end early");
                for (auto b : bits) out.values.append<bool>(b != 0);
                return {};
            }
            default:
                // Delta and byte-stream-split encodings, as well as unknown codes, go to
                // decode_other.
                return decode_other(page, at, count, encoding, leaf, out.values, where);
        }
    }

    std::expected<void, Error> gather(const Column& dict, const std::vector<std::uint32_t>& idx, Column& out,
                                      const std::string& where) {
        // Fixed-width types copy raw value bytes, while variable-width ones (width 0) append each
        // dictionary value's bytes. Every index is checked against dict.length.
        const auto w = dict.type.byte_width();
        if (w > 0) {
            const auto old = out.values.size();
            out.values.resize(old + idx.size() * w);
            for (std::size_t i = 0; i < idx.size(); ++i) {
                if (idx[i] >= dict.length) return bad(where + ": dictionary index " + std::to_string(idx[i]) + " out of range");
                std::memcpy(out.values.data() + old + i * w, dict.values.data() + idx[i] * w, w);
            }
            out.length += idx.size();
            if (!out.validity.empty()) out.validity.resize(out.length, 1);
            return {};
        }
        for (auto i : idx) {
            if (i >= dict.length) return bad(where + ": dictionary index " + std::to_string(i) + " out of range");
            out.append_bytes(dict.bytes(i));
        }
        return {};
    }

    std::expected<void, Error> decode_other(const std::vector<std::uint8_t>& page, std::size_t at, std::size_t count,
                                            std::int32_t encoding, const Leaf& leaf, Column& out,
                                            const std::string& where);

    // ---------------------------------------------------------------- assembly

    // Per path node of one leaf: validity per slot and, for lists, offsets.
    struct NodeSlots {
        // One entry per slot the node has in this row group: 1 for valid, 0 for null.
        std::vector<std::uint8_t> valid;
        // Lists only: slot i's elements are child slots offsets[i] up to offsets[i + 1], with a
        // final closing entry.
        std::vector<std::int64_t> offsets;
    };

    // For each node on the leaf's path, `present` is the definition level at which the node is
    // non-null. `nonempty` is the level at which it has content for its child, which for a list
    // means at least one element. `enclosing` is the repetition level of the list around it. A
    // level entry opens a slot at node k unless its repetition level is deeper than enclosing[k].
    // The walk down the path stops at the first node whose parent is null or empty.
    std::expected<std::vector<NodeSlots>, Error> slots_of(const Leaf& leaf, const Decoded& d) {
        const auto& path = leaf.path;
        const std::size_t depth = path.size();
        std::vector<int> present(depth), nonempty(depth), enclosing(depth);
        int def = 0, rep = 0;
        for (std::size_t k = 0; k < depth; ++k) {
            enclosing[k] = rep;
            def += path[k]->nullable ? 1 : 0;
            present[k] = def;
            if (path[k]->kind == LNode::List) {
                def += 1;
                rep += 1;
            }
            nonempty[k] = def;
        }
        std::vector<NodeSlots> out(depth);
        std::vector<std::int64_t> counts(depth, 0);
        // Take an optional list of optional int32 (present 1 and 3, nonempty 2 and 3, enclosing 0
        // and 1). Levels (d, r) = (3,0), (2,1), (0,0), (1,0) for the rows [1, null], null and []
        // give list valid 1,0,1 with offsets 0,2,2,2, and element valid 1,0.
        for (std::size_t t = 0; t < d.def.size(); ++t) {
            const int dl = d.def[t], rl = d.rep[t];
            // rep has as many entries as def, since every page fills both; the first entry must
            // start a row.
            if (t == 0 && rl != 0) return bad("column `" + leaf.elem->name + "` starts inside a row");
            for (std::size_t k = 0; k < depth; ++k) {
                if (k > 0 && dl < nonempty[k - 1]) break;  // the parent is null or empty
                if (rl > enclosing[k]) continue;           // continues a slot of this node
                out[k].valid.push_back(dl >= present[k] ? 1 : 0);
                // A list slot's offset is its child's slot count at the moment the slot opens.
                if (path[k]->kind == LNode::List) out[k].offsets.push_back(counts[k + 1]);
                ++counts[k];
            }
        }
        // The closing offset is the child's total slot count.
        for (std::size_t k = 0; k < depth; ++k) {
            if (path[k]->kind == LNode::List) out[k].offsets.push_back(counts[k + 1]);
        }
        return out;
    }

    // Spreads the dense leaf values over the slots (nulls where a slot is not valid).
    // Consumes `dense` (each leaf is built once).
    std::expected<Column, Error> leaf_column(const LNode& n, Column& dense, const std::vector<std::uint8_t>& valid) {
        // The defined slots must match the dense values one to one.
        std::size_t nvalid = 0;
        for (auto v : valid) nvalid += v;
        if (nvalid != dense.length) {
            return bad("column `" + n.name + "` has " + std::to_string(dense.length) + " values for " +
                       std::to_string(nvalid) + " defined slots");
        }
        // With no nulls the dense column is taken over unchanged and gets no validity vector.
        if (nvalid == valid.size()) {
            Column c = std::move(dense);
            c.name = n.name;
            c.nullable = n.nullable;
            return c;
        }
        Column c = Column::make(n.name, n.type, n.nullable);
        const auto w = n.type.byte_width();
        std::size_t j = 0;
        // Null slots of fixed-width types become zeroed value bytes.
        if (w > 0) {
            c.values.assign(valid.size() * w, 0);
            for (std::size_t i = 0; i < valid.size(); ++i) {
                if (valid[i]) std::memcpy(c.values.data() + i * w, dense.values.data() + (j++) * w, w);
            }
            c.length = valid.size();
            c.validity = valid;
            return c;
        }
        // Null slots of variable-width types become empty ranges, each starting where the next
        // dense value would. For example, dense offsets 0,2,5 with valid 1,0,1 give 0,2,2,5.
        c.values = dense.values;
        c.offsets.reserve(valid.size() + 1);
        for (std::size_t i = 0; i < valid.size(); ++i) {
            c.offsets.push_back(dense.offsets[j]);
            if (valid[i]) ++j;
        }
        c.offsets.push_back(dense.offsets[j]);
        c.offsets.erase(c.offsets.begin());  // make() put a leading 0
        c.length = valid.size();
        c.validity = valid;
        return c;
    }

    const Leaf& leaf_of(const LNode& n) const {
        // Follows first children down to the leftmost leaf under n.
        const LNode* p = &n;
        while (p->kind != LNode::Leaf) p = &p->children[0];
        return leaves_[p->leaf];
    }

    std::expected<Column, Error> build(const LNode& n, std::size_t depth, std::vector<Decoded>& decoded,
                                       std::vector<std::vector<NodeSlots>>& slots) {
        // Slots come from the leftmost leaf under n and are computed once per leaf, then cached in
        // `slots`. Any leaf under n gives the same slots at this depth, because such leaves share
        // the path down to n and through a list's only child.
        const Leaf& first = leaf_of(n);
        const std::size_t li = &first - leaves_.data();
        if (slots[li].empty()) {
            auto s = slots_of(first, decoded[li]);
            if (!s) return std::unexpected(s.error());
            slots[li] = std::move(*s);
        }
        const NodeSlots& mine = slots[li][depth];
        switch (n.kind) {
            case LNode::Leaf:
                return leaf_column(n, decoded[li].values, mine.valid);
            case LNode::List: {
                auto child = build(n.children[0], depth + 1, decoded, slots);
                if (!child) return child;
                Column c;
                c.name = n.name;
                c.type = n.type;
                c.nullable = n.nullable;
                c.length = mine.valid.size();
                c.offsets = mine.offsets;
                // A validity vector is attached only when some slot is null.
                if (std::find(mine.valid.begin(), mine.valid.end(), 0) != mine.valid.end()) c.validity = mine.valid;
                // The last offset must equal the element column's length, which ties the list's
                // slots to the child built from the same levels.
                if (static_cast<std::uint64_t>(c.offsets.back()) != child->length) {
                    return bad("list `" + n.name + "` does not match its elements");
                }
                c.children.push_back(std::move(*child));
                return c;
            }
            case LNode::Struct: {
                Column c;
                c.name = n.name;
                c.type = n.type;
                c.nullable = n.nullable;
                c.length = mine.valid.size();
                if (std::find(mine.valid.begin(), mine.valid.end(), 0) != mine.valid.end()) c.validity = mine.valid;
                for (const auto& k : n.children) {
                    auto ch = build(k, depth + 1, decoded, slots);
                    if (!ch) return ch;
                    // Fields are built from different leaves, so each one's row count is checked
                    // against the struct's slots.
                    if (ch->length != c.length) {
                        return bad("struct `" + n.name + "` field `" + k.name + "` has " + std::to_string(ch->length) +
                                   " rows, the struct " + std::to_string(c.length));
                    }
                    c.children.push_back(std::move(*ch));
                }
                return c;
            }
        }
        return bad("unknown schema node");
    }

    std::expected<Column, Error> assemble(const LNode& top, std::vector<Decoded>& decoded, std::size_t rows) {
        // The slot cache is local to one top-level column, since only the leaves under it are
        // used.
        std::vector<std::vector<NodeSlots>> slots(leaves_.size());
        auto c = build(top, 0, decoded, slots);
        if (!c) return c;
        if (c->length != rows) {
            return bad("column `" + top.name + "` holds " + std::to_string(c->length) + " rows, its row group " +
                       std::to_string(rows));
        }
        return c;
    }

    // Borrowed file bytes, which must outlive the reader.
    std::span<const std::uint8_t> data_;
    std::string_view name_;
    // Where the footer begins; column chunks must end at or before this offset.
    std::size_t footer_start_ = 0;
    pq::FileMetaData meta_;
    // Top-level schema nodes; Leaf::path points into this vector.
    std::vector<LNode> top_;
    std::vector<Leaf> leaves_;
    // Next leaf index for build_node to hand out.
    std::size_t leaf_count_ = 0;
    // Top-level column index and the Arrow type to restore, filled by apply_arrow_schema.
    std::vector<std::pair<std::size_t, DataType>> target_;
};

namespace {

// DELTA_BINARY_PACKED: blocks of bit-packed deltas from a running value; wraps as two's complement.
class DeltaDecoder {
public:
    DeltaDecoder(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n), begin_(p) {}

    // Reads the header: block size, miniblocks per block, value count and a zigzag first value. It
    // rejects counts above max_values, blocks that are not a multiple of 128, and miniblocks that
    // do not hold a multiple of 32 values. Each block then gives a zigzag minimum delta, one width
    // byte per miniblock, and the packed deltas. Every value is the previous one plus min_delta
    // plus the unpacked delta, in wrapping 64-bit arithmetic.
    bool decode(std::vector<std::uint64_t>& out, std::size_t max_values) {
        std::uint64_t block, mini, total;
        std::int64_t first;
        if (!varint(block) || !varint(mini) || !varint(total) || !zigzag(first)) return false;
        if (block == 0 || block % 128 != 0 || mini == 0 || block % mini != 0 || (block / mini) % 32 != 0 ||
            mini > block || total > max_values) {
            return false;
        }
        out.clear();
        out.reserve(static_cast<std::size_t>(total));
        if (total == 0) return true;
        std::uint64_t value = static_cast<std::uint64_t>(first);
        // The first value comes from the header, so the blocks supply only the remaining total - 1
        // values.
        out.push_back(value);
        // Values per miniblock: a block of 128 with 4 miniblocks gives 32, and a width of 3 packs
        // those into 12 bytes.
        const std::uint64_t per_mini = block / mini;
        while (out.size() < total) {
            std::int64_t min_delta;
            if (!zigzag(min_delta)) return false;
            if (static_cast<std::uint64_t>(end_ - p_) < mini) return false;
            const std::uint8_t* widths = p_;
            p_ += mini;
            // Once total values are read, the block's remaining miniblocks are not visited,
            // although their width bytes have already been consumed.
            for (std::uint64_t m = 0; m < mini && out.size() < total; ++m) {
                const int w = widths[m];
                if (w > 64) return false;
                const std::uint64_t bytes = per_mini * static_cast<std::uint64_t>(w) / 8;
                const std::uint8_t* q = p_;
                const std::uint64_t avail = static_cast<std::uint64_t>(end_ - p_);
                // The last miniblock may be cut short by writers that do not pad it.
                const std::uint8_t* qend = p_ + std::min(bytes, avail);
                unsigned __int128 acc = 0;
                int bits = 0;
                for (std::uint64_t k = 0; k < per_mini && out.size() < total; ++k) {
                    // Bits are taken least significant first and refilled a byte at a time; 128
                    // bits of room hold a 64-bit value plus a partial byte.
                    while (bits < w) {
                        if (q >= qend) return false;
                        acc |= static_cast<unsigned __int128>(*q++) << bits;
                        bits += 8;
                    }
                    const std::uint64_t mask = w == 64 ? ~0ull : ((1ull << w) - 1);
                    const std::uint64_t d = static_cast<std::uint64_t>(acc) & mask;
                    acc >>= w;
                    bits -= w;
                    value += static_cast<std::uint64_t>(min_delta) + d;
                    out.push_back(value);
                }
                // Jumps to the end of the miniblock's bytes, skipping any padding after its last
                // value.
                p_ = qend;
            }
        }
        return true;
    }
    // Bytes read so far, which locates the data stored right after this run.
    std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }

private:
    // Unsigned LEB128: 7 bits per byte, low bits first, at most 10 bytes. Running out of input, or
    // a 10th byte that still has its continuation bit, fails.
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ >= end_) return false;
            const std::uint8_t b = *p_++;
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    bool zigzag(std::int64_t& v) {
        std::uint64_t u;
        if (!varint(u)) return false;
        // Zigzag maps 0, 1, 2, 3 to 0, -1, 1, -2.
        v = static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
        return true;
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const std::uint8_t* begin_;
};

}  // namespace

// Handles the encodings that values() passes on, each only for the physical types it applies to. A
// mismatch or an unknown code falls through to unsupported.
std::expected<void, Error> ParquetReader::decode_other(const std::vector<std::uint8_t>& page, std::size_t at,
                                                       std::size_t count, std::int32_t encoding, const Leaf& leaf,
                                                       Column& out, const std::string& where) {
    const auto* p = page.data() + at;
    const std::size_t avail = page.size() - at;
    const auto physical = *leaf.elem->type;
    auto corrupt = [&] { return bad(where + ": corrupt encoded values (encoding " + std::to_string(encoding) + ")"); };
    switch (encoding) {
        case pq::kDeltaBinaryPacked: {
            if (physical != pq::Type::Int32 && physical != pq::Type::Int64) break;
            DeltaDecoder dec(p, avail);
            std::vector<std::uint64_t> v;
            // The run must hold exactly count values.
            if (!dec.decode(v, count) || v.size() != count) return corrupt();
            const std::size_t w = physical == pq::Type::Int32 ? 4 : 8;
            std::vector<std::uint8_t> raw(count * w);
            for (std::size_t i = 0; i < count; ++i) std::memcpy(raw.data() + i * w, &v[i], w);  // little-endian low bytes
            append_fixed(raw.data(), count, w, out);
            return {};
        }
        // The lengths come first as one delta run, followed by all value bytes back to back,
        // starting where that run ends.
        case pq::kDeltaLengthByteArray: {
            if (physical != pq::Type::ByteArray) break;
            DeltaDecoder dec(p, avail);
            std::vector<std::uint64_t> lens;
            if (!dec.decode(lens, count) || lens.size() != count) return corrupt();
            std::size_t q = dec.consumed();
            for (auto len : lens) {
                if (len > avail - q) return corrupt();
                out.append_bytes({reinterpret_cast<const char*>(p + q), static_cast<std::size_t>(len)});
                q += static_cast<std::size_t>(len);
            }
            return {};
        }
        // Two delta runs, prefix lengths and then suffix lengths, come before the suffix bytes.
        // Each value keeps a prefix of the previous one and appends its suffix, so a previous
        // `abcde` with prefix 3 and suffix `xy` gives `abcxy`.
        case pq::kDeltaByteArray: {
            if (physical != pq::Type::ByteArray && physical != pq::Type::FixedLenByteArray) break;
            DeltaDecoder pre(p, avail);
            std::vector<std::uint64_t> prefixes, suffixes;
            if (!pre.decode(prefixes, count) || prefixes.size() != count) return corrupt();
            DeltaDecoder suf(p + pre.consumed(), avail - pre.consumed());
            if (!suf.decode(suffixes, count) || suffixes.size() != count) return corrupt();
            std::size_t q = pre.consumed() + suf.consumed();
            std::string last;
            for (std::size_t i = 0; i < count; ++i) {
                // Since `last` starts empty, the first value's prefix must be 0.
                if (prefixes[i] > last.size() || suffixes[i] > avail - q) return corrupt();
                last.resize(static_cast<std::size_t>(prefixes[i]));
                last.append(reinterpret_cast<const char*>(p + q), static_cast<std::size_t>(suffixes[i]));
                q += static_cast<std::size_t>(suffixes[i]);
                out.append_bytes(last);
            }
            return {};
        }
        // Byte k of value i sits at p[k * count + i], so all first bytes come first, then all
        // second bytes, and so on. With two 4-byte values, value 0 takes stream bytes 0, 2, 4 and
        // 6.
        case pq::kByteStreamSplit: {
            std::size_t w = 0;
            if (physical == pq::Type::Float || physical == pq::Type::Int32) w = 4;
            if (physical == pq::Type::Double || physical == pq::Type::Int64) w = 8;
            if (w == 0) break;
            if (count > avail / w) return corrupt();
            std::vector<std::uint8_t> raw(count * w);
            for (std::size_t k = 0; k < w; ++k) {
                for (std::size_t i = 0; i < count; ++i) raw[i * w + k] = p[k * count + i];
            }
            append_fixed(raw.data(), count, w, out);
            return {};
        }
        default:
            break;
    }
    return unsupported(where + ": encoding " + std::to_string(encoding));
}

}  // namespace

// Parses a Parquet file already in memory. `name` is used in error messages and passed on to the
// IPC schema decoder.
std::expected<Table, Error> read_parquet_buffer(std::span<const std::uint8_t> bytes, std::string_view name) {
    ParquetReader r(bytes, name);
    return r.read();
}

// Loads the whole file into memory first, then uses the path as the name in errors.
std::expected<Table, Error> read_parquet(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return read_parquet_buffer(*bytes, path);
}

}  // namespace velmora::columnar

#include <algorithm>
#include <map>
#include <memory>

#include "arrow_file_generated.h"
#include "arrow_message_generated.h"
#include "arrow_schema_generated.h"
#include "codec.hpp"
#include "velmora/columnar/io.hpp"
#include "velmora/columnar/ipc.hpp"

namespace velmora::columnar {
namespace {

namespace fbs = velmora::columnar::fb;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Written at offset 0 (followed by two zero bytes) and again as the last 6 bytes after the footer
// length; read_ipc_file_buffer checks both copies.
constexpr std::uint8_t kFileMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
// Leading 32-bit word of every message header written here, followed by the metadata length; a
// continuation word followed by a length of 0 marks end of stream for message_at.
constexpr std::uint32_t kContinuation = 0xffffffffu;
// A decompressed buffer may not exceed this; it bounds what a lying length can make us allocate.
constexpr std::uint64_t kMaxBuffer = 1ull << 30;

// Rounds up to a multiple of 8, e.g. 13 gives 16 and 16 stays 16; used so every buffer and every
// message body starts 8-byte aligned.
std::size_t pad8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Element i of a vector of flatbuffer structs, copied out: the verifier checks such vectors only for
// 4-byte alignment, while the structs hold 8-byte fields.
template <class T>
T struct_at(const flatbuffers::Vector<const T*>* v, std::size_t i) {
    T out;
    // The byte offset i * sizeof(T) is not bounds checked here; every caller first checks i
    // against the vector's size().
    std::memcpy(static_cast<void*>(&out), reinterpret_cast<const std::uint8_t*>(v->Data()) + i * sizeof(T), sizeof(T));
    return out;
}

// ---------------------------------------------------------------- writing

struct DictionaryRef {
    // Assigned in the same depth-first order that build_field numbers DictionaryEncoding ids, so
    // each dictionary batch carries the id its schema field declares.
    std::int64_t id;
    const Column* column;  // the categorical column; its children[0] is the dictionary
};

// Maps an integer TypeId to an Arrow Int type of the matching width and signedness; any id not
// listed, UInt64 included, falls through to unsigned 64-bit, so callers pass only integer ids.
Offset<fbs::Int> int_type(FlatBufferBuilder& b, TypeId id) {
    switch (id) {
        case TypeId::Int8: return fbs::CreateInt(b, 8, true);
        case TypeId::Int16: return fbs::CreateInt(b, 16, true);
        case TypeId::Int32: return fbs::CreateInt(b, 32, true);
        case TypeId::Int64: return fbs::CreateInt(b, 64, true);
        case TypeId::UInt8: return fbs::CreateInt(b, 8, false);
        case TypeId::UInt16: return fbs::CreateInt(b, 16, false);
        case TypeId::UInt32: return fbs::CreateInt(b, 32, false);
        default: return fbs::CreateInt(b, 64, false);
    }
}

// Builds one schema Field recursively; child fields, the name string and the children vector are
// all created before CreateField, because a flatbuffer table can only reference objects already
// finished in the builder. next_dict_id is shared across the whole schema and bumped once per
// categorical field.
Offset<fbs::Field> build_field(FlatBufferBuilder& b, const std::string& name, const DataType& t, bool nullable,
                               std::int64_t& next_dict_id) {
    std::vector<Offset<fbs::Field>> children;
    Offset<fbs::DictionaryEncoding> dict = 0;
    fbs::Type type_type = fbs::Type::NONE;
    Offset<void> type;
    switch (t.id()) {
        case TypeId::Null: type_type = fbs::Type::Null; type = fbs::CreateNull(b).Union(); break;
        case TypeId::Boolean: type_type = fbs::Type::Bool; type = fbs::CreateBool(b).Union(); break;
        case TypeId::Int8:
        case TypeId::Int16:
        case TypeId::Int32:
        case TypeId::Int64:
        case TypeId::UInt8:
        case TypeId::UInt16:
        case TypeId::UInt32:
        case TypeId::UInt64:
            type_type = fbs::Type::Int;
            type = int_type(b, t.id()).Union();
            break;
        case TypeId::Float32:
            type_type = fbs::Type::FloatingPoint;
            type = fbs::CreateFloatingPoint(b, fbs::Precision::SINGLE).Union();
            break;
        case TypeId::Float64:
            type_type = fbs::Type::FloatingPoint;
            type = fbs::CreateFloatingPoint(b, fbs::Precision::DOUBLE).Union();
            break;
        case TypeId::String: type_type = fbs::Type::Utf8; type = fbs::CreateUtf8(b).Union(); break;
        case TypeId::Binary: type_type = fbs::Type::Binary; type = fbs::CreateBinary(b).Union(); break;
        // A categorical field is declared as Utf8 values plus a DictionaryEncoding holding the
        // next id and the column's index type; the trailing false leaves the encoding unordered.
        // The dictionary's own values field is not emitted as a child.
        case TypeId::Categorical: {
            type_type = fbs::Type::Utf8;
            type = fbs::CreateUtf8(b).Union();
            auto index = int_type(b, t.index_type());
            dict = fbs::CreateDictionaryEncoding(b, next_dict_id++, index, false);
            break;
        }
        // List and fixed-size list children are always named item and declared nullable, whatever
        // the element type's own nullability is.
        case TypeId::List:
            children.push_back(build_field(b, "item", t.element(), true, next_dict_id));
            type_type = fbs::Type::List;
            type = fbs::CreateList(b).Union();
            break;
        case TypeId::FixedSizeList:
            children.push_back(build_field(b, "item", t.element(), true, next_dict_id));
            type_type = fbs::Type::FixedSizeList;
            type = fbs::CreateFixedSizeList(b, t.list_size()).Union();
            break;
        case TypeId::Struct:
            for (const auto& f : t.fields()) children.push_back(build_field(b, f.name, f.type, f.nullable, next_dict_id));
            type_type = fbs::Type::Struct_;
            type = fbs::CreateStruct_(b).Union();
            break;
    }
    auto name_off = b.CreateString(name);
    auto kids = b.CreateVector(children);
    return fbs::CreateField(b, name_off, nullable, type_type, type, dict, kids);
}

// Ids restart at 0 for each schema built; write_ipc numbers its DictionaryRefs from 0 over the
// same columns, so the two agree as long as a nested column's children follow its type's element
// or fields.
Offset<fbs::Schema> build_schema(FlatBufferBuilder& b, const std::vector<Field>& schema) {
    std::int64_t next_id = 0;
    std::vector<Offset<fbs::Field>> fields;
    for (const auto& f : schema) fields.push_back(build_field(b, f.name, f.type, f.nullable, next_id));
    auto v = b.CreateVector(fields);
    return fbs::CreateSchema(b, fbs::Endianness::Little, v);
}

// Appends one DictionaryRef per categorical column in depth-first order and does not descend into
// a categorical's own children, mirroring how build_field consumes ids.
void collect_dictionaries(const Column& c, std::vector<DictionaryRef>& out, std::int64_t& next_id) {
    if (c.type.id() == TypeId::Categorical) {
        out.push_back({next_id++, &c});
        return;
    }
    // Children in schema order; a list's element column, a struct's fields.
    if (c.type.is_nested()) {
        for (const auto& ch : c.children) collect_dictionaries(ch, out, next_id);
    }
}

// Accumulates one message body: buffer() appends bytes and records their location, node() records
// a field node. write_array calls these in the exact order read_array later consumes nodes and
// buffers.
class BodyWriter {
public:
    BodyWriter(detail::Codec codec, bool compressed) : codec_(codec), compressed_(compressed) {}

    std::expected<void, Error> buffer(std::span<const std::uint8_t> bytes) {
        // Pads the end of the previous buffer with zeros so this one starts 8-byte aligned; the
        // padding is not counted in the previous buffer's recorded length.
        body_.resize(pad8(body_.size()), 0);
        const auto at = body_.size();
        // Empty buffers stay zero length even under compression, with no size prefix; next_buffer
        // takes the same shortcut for empty bytes.
        if (!compressed_ || bytes.empty()) {
            body_.insert(body_.end(), bytes.begin(), bytes.end());
        } else {
            // A compressed buffer begins with an 8-byte prefix holding the uncompressed size,
            // written in native byte order, followed by the compressed payload.
            const std::int64_t raw = static_cast<std::int64_t>(bytes.size());
            body_.resize(at + 8);
            std::memcpy(body_.data() + at, &raw, 8);
            // The compressed bytes are appended to body_ after the prefix; a codec failure is
            // reported as invalid_argument and aborts the whole write.
            if (auto r = detail::compress(codec_, bytes, body_, 1); !r) {
                return std::unexpected(Error::invalid_argument(r.error()));
            }
        }
        // The recorded length covers prefix plus payload, e.g. 100 raw bytes that compress to 40
        // are recorded as length 48 at the aligned offset.
        buffers_.emplace_back(static_cast<std::int64_t>(at), static_cast<std::int64_t>(body_.size() - at));
        return {};
    }
    void node(std::size_t length, std::size_t nulls) {
        nodes_.emplace_back(static_cast<std::int64_t>(length), static_cast<std::int64_t>(nulls));
    }
    // Pads the tail so the body length is a multiple of 8; call it only after the last buffer,
    // because write_message appends exactly these bytes and the metadata records their size.
    std::vector<std::uint8_t>& body() {
        body_.resize(pad8(body_.size()), 0);
        return body_;
    }
    const std::vector<fbs::FieldNode>& nodes() const { return nodes_; }
    const std::vector<fbs::Buffer>& buffers() const { return buffers_; }

private:
    detail::Codec codec_;
    bool compressed_;
    std::vector<std::uint8_t> body_;
    std::vector<fbs::FieldNode> nodes_;
    std::vector<fbs::Buffer> buffers_;
};

// Packs one byte per element into least-significant-bit-first bits, starting at element from; any
// nonzero byte sets its bit, e.g. bytes {1, 0, 3} give the byte 0b101.
std::vector<std::uint8_t> bitmap_of(const std::vector<std::uint8_t>& bytes, std::size_t n, std::size_t from = 0) {
    std::vector<std::uint8_t> bits((n + 7) / 8, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[from + i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return bits;
}

// Writes one column depth first: its field node, the validity buffer, the type's own buffers, then
// its children. read_array must consume in exactly this order or every later buffer is
// misassigned.
std::expected<void, Error> write_array(const Column& c, BodyWriter& w) {
    // A Null column reports every row as null and writes only its node, no buffers at all.
    const std::size_t nulls = c.type.id() == TypeId::Null ? c.length : c.null_count();
    w.node(c.length, nulls);
    if (c.type.id() == TypeId::Null) return {};
    // With no nulls the validity buffer is written empty rather than all ones; the reader's
    // validity() treats an empty bitmap as every row valid.
    auto validity = nulls ? bitmap_of(c.validity, c.length) : std::vector<std::uint8_t>{};
    if (auto r = w.buffer(validity); !r) return r;
    // Narrows 64-bit offsets to the 32-bit layout of Utf8, Binary and List; any offset above
    // 0x7fffffff fails the write instead of wrapping into a negative value.
    auto offsets32 = [&](const std::vector<std::int64_t>& offs) -> std::expected<void, Error> {
        std::vector<std::uint8_t> out(offs.size() * 4);
        for (std::size_t i = 0; i < offs.size(); ++i) {
            if (offs[i] > 0x7fffffff) {
                return std::unexpected(Error::invalid_argument("column `" + c.name +
                                                               "` holds more than 2 GiB of data in one batch"));
            }
            const auto v = static_cast<std::int32_t>(offs[i]);
            std::memcpy(out.data() + i * 4, &v, 4);
        }
        return w.buffer(out);
    };
    switch (c.type.id()) {
        case TypeId::Boolean:
            // Booleans are held as one byte per row in memory but bit-packed on the wire, so 10
            // values take 2 bytes.
            return w.buffer(bitmap_of(c.values, c.length));
        case TypeId::String:
        case TypeId::Binary:
            if (auto r = offsets32(c.offsets); !r) return r;
            return w.buffer(c.values);
        case TypeId::List:
            if (auto r = offsets32(c.offsets); !r) return r;
            return write_array(c.children[0], w);
        // A fixed-size list writes no offsets; after its validity comes only the child column.
        case TypeId::FixedSizeList:
            return write_array(c.children[0], w);
        case TypeId::Struct:
            for (const auto& ch : c.children) {
                if (auto r = write_array(ch, w); !r) return r;
            }
            return {};
        // Categorical columns write only their codes here; their dictionary values travel in the
        // separate dictionary batches written before any record batch.
        default:  // fixed width and categorical codes
            return w.buffer(c.values);
    }
}

// Location of one message for the file footer: where its header starts, the header plus padded
// metadata length, and the body length.
struct Block {
    std::int64_t offset;
    std::int32_t meta_length;
    std::int64_t body_length;
};

// Frames one message as continuation word, padded metadata length, metadata, zero padding, then
// the body; when blocks is non-null the message's location is appended for the footer.
void write_message(std::vector<std::uint8_t>& out, FlatBufferBuilder& b, std::span<const std::uint8_t> body,
                   std::vector<Block>* blocks) {
    const auto at = out.size();
    const std::size_t fb_len = b.GetSize();
    // Pads so header plus metadata ends on a multiple of 8, e.g. fb_len 100 gives pad8(108) = 112
    // and padded 104; the length word stores this padded size, so the body stays aligned.
    const std::size_t padded = pad8(8 + fb_len) - 8;
    std::uint32_t words[2] = {kContinuation, static_cast<std::uint32_t>(padded)};
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(words), reinterpret_cast<const std::uint8_t*>(words) + 8);
    out.insert(out.end(), b.GetBufferPointer(), b.GetBufferPointer() + fb_len);
    out.resize(at + 8 + padded, 0);
    out.insert(out.end(), body.begin(), body.end());
    if (blocks) {
        // meta_length includes the 8-byte continuation and length prefix, e.g. 8 + 104 = 112 in
        // the example above.
        blocks->push_back({static_cast<std::int64_t>(at), static_cast<std::int32_t>(8 + padded),
                           static_cast<std::int64_t>(body.size())});
    }
}

// Builds one RecordBatch message from cols, or wraps it in a DictionaryBatch when dictionary_id is
// set; all columns share one body and one length.
std::expected<void, Error> write_batch_message(std::vector<std::uint8_t>& out, const std::vector<const Column*>& cols,
                                               std::size_t length, const IpcWriteOptions& opt,
                                               std::optional<std::int64_t> dictionary_id, std::vector<Block>* blocks) {
    const bool compressed = opt.compression != IpcCompression::None;
    // The codec matters only when compressed is true; every compression option other than Zstd
    // maps to LZ4 frame.
    const auto codec = opt.compression == IpcCompression::Zstd ? detail::Codec::Zstd : detail::Codec::Lz4Frame;
    BodyWriter w(codec, compressed);
    for (const auto* c : cols) {
        if (auto r = write_array(*c, w); !r) return r;
    }
    // The body is padded before its size goes into the metadata, so bodyLength matches the bytes
    // write_message appends.
    auto& body = w.body();
    FlatBufferBuilder b(1024);
    // Node and buffer vectors are created before the RecordBatch table because the table must
    // reference finished vectors.
    auto nodes = b.CreateVectorOfStructs(w.nodes());
    auto buffers = b.CreateVectorOfStructs(w.buffers());
    Offset<fbs::BodyCompression> comp = 0;
    if (compressed) {
        comp = fbs::CreateBodyCompression(b, opt.compression == IpcCompression::Zstd ? fbs::CompressionType::ZSTD
                                                                                     : fbs::CompressionType::LZ4_FRAME);
    }
    auto batch = fbs::CreateRecordBatch(b, static_cast<std::int64_t>(length), nodes, buffers, comp);
    Offset<fbs::Message> msg;
    if (dictionary_id) {
        // isDelta is false: each dictionary is always sent whole, once.
        auto db = fbs::CreateDictionaryBatch(b, *dictionary_id, batch, false);
        msg = fbs::CreateMessage(b, fbs::MetadataVersion::V5, fbs::MessageHeader::DictionaryBatch, db.Union(),
                                 static_cast<std::int64_t>(body.size()));
    } else {
        msg = fbs::CreateMessage(b, fbs::MetadataVersion::V5, fbs::MessageHeader::RecordBatch, batch.Union(),
                                 static_cast<std::int64_t>(body.size()));
    }
    b.Finish(msg);
    write_message(out, b, body, blocks);
    return {};
}

// Encodes the whole table into memory; file selects the file layout (magic, block list, footer)
// over the plain stream layout.
std::expected<std::vector<std::uint8_t>, Error> write_ipc(const Table& table, const IpcWriteOptions& opt, bool file) {
    for (const auto& c : table.columns()) {
        // A column whose buffers disagree with its length would be read out of bounds below.
        if (auto v = c.validate(); !v) return std::unexpected(v.error());
    }
    std::vector<std::uint8_t> out;
    if (file) {
        out.insert(out.end(), kFileMagic, kFileMagic + 6);
        // The 6 magic bytes are padded to 8 so the first message starts 8-byte aligned.
        out.resize(8, 0);
    }
    // The schema is kept because the file footer embeds a second copy built with a fresh builder.
    const auto schema = table.schema();
    {
        FlatBufferBuilder b(1024);
        auto s = build_schema(b, schema);
        b.Finish(fbs::CreateMessage(b, fbs::MetadataVersion::V5, fbs::MessageHeader::Schema, s.Union(), 0));
        write_message(out, b, {}, nullptr);
    }
    std::vector<Block> dict_blocks, batch_blocks;
    // Dictionaries: one batch per categorical column, before the record batches that use them. All
    // batches of the table share the column's one dictionary.
    std::vector<DictionaryRef> dicts;
    std::int64_t next_id = 0;
    for (const auto& c : table.columns()) collect_dictionaries(c, dicts, next_id);
    for (const auto& d : dicts) {
        const Column& dict = d.column->children[0];
        // Each dictionary batch holds only the category values column, with the batch length taken
        // from the dictionary itself.
        if (auto r = write_batch_message(out, {&dict}, dict.length, opt, d.id, file ? &dict_blocks : nullptr); !r) {
            return std::unexpected(r.error());
        }
    }
    // A batch_rows of 0 is treated as 1, so the loop always advances.
    const std::size_t step = std::max<std::size_t>(1, opt.batch_rows);
    // An empty table produces no record batches, only schema, dictionaries and end-of-stream; the
    // readers then return an empty table built from the schema.
    for (std::size_t rb = 0; rb < table.height() || (rb == 0 && table.height() == 0 && false); rb += step) {
        // The last batch takes the remainder, e.g. height 10 with step 4 gives batches of 4, 4 and
        // 2 rows.
        const std::size_t n = std::min(step, table.height() - rb);
        std::vector<Column> slices;
        slices.reserve(table.width());
        // When a single batch covers the whole table the columns are used unsliced, avoiding the
        // copies slice would make.
        for (const auto& c : table.columns()) slices.push_back(rb == 0 && n == table.height() ? c : c.slice(rb, n));
        std::vector<const Column*> ptrs;
        // These pointers refer into slices, which stays alive until write_batch_message returns.
        for (const auto& s : slices) ptrs.push_back(&s);
        if (auto r = write_batch_message(out, ptrs, n, opt, std::nullopt, file ? &batch_blocks : nullptr); !r) {
            return std::unexpected(r.error());
        }
    }
    // End-of-stream marker.
    const std::uint32_t eos[2] = {kContinuation, 0};
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(eos), reinterpret_cast<const std::uint8_t*>(eos) + 8);
    // The footer repeats the schema and lists every dictionary and record batch block, followed by
    // the footer length as int32 and the trailing magic.
    if (file) {
        FlatBufferBuilder b(1024);
        auto s = build_schema(b, schema);
        std::vector<fbs::Block> db, rb;
        for (const auto& x : dict_blocks) db.emplace_back(x.offset, x.meta_length, x.body_length);
        for (const auto& x : batch_blocks) rb.emplace_back(x.offset, x.meta_length, x.body_length);
        auto dv = b.CreateVectorOfStructs(db);
        auto rv = b.CreateVectorOfStructs(rb);
        b.Finish(fbs::CreateFooter(b, fbs::MetadataVersion::V5, s, dv, rv));
        out.insert(out.end(), b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        const auto len = static_cast<std::int32_t>(b.GetSize());
        out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&len), reinterpret_cast<const std::uint8_t*>(&len) + 4);
        out.insert(out.end(), kFileMagic, kFileMagic + 6);
    }
    return out;
}

// ---------------------------------------------------------------- reading

struct FieldInfo {
    // The decoded schema node exposed to callers; the other members carry wire details read_array
    // needs to decode this field's buffers.
    Field field;
    // Dictionary ids of the categorical fields in this subtree, depth first.
    std::optional<std::int64_t> dict_id;
    // Child fields in schema order, used when decoding list, fixed-size list and struct columns.
    std::vector<FieldInfo> children;
    bool large_offsets = false;  // LargeUtf8, LargeBinary, LargeList
};

// Parses one IPC buffer. Schema fields, dictionaries, the batch count and aligned copies
// accumulate across calls to handle, so one Reader serves exactly one stream or file.
class Reader {
public:
    Reader(std::span<const std::uint8_t> data, std::string_view name) : data_(data), name_(name) {}

    // Errors carry the input's name so the caller can tell which file failed.
    std::unexpected<Error> bad(std::string what) const {
        return std::unexpected(Error::invalid_file(std::string(name_), std::move(what)));
    }
    std::unexpected<Error> unsupported(std::string what) const {
        return std::unexpected(Error::unsupported(std::string(name_), std::move(what)));
    }

    // Converts one schema Field, children first, so list and struct types can be built from their
    // already converted element types; nesting beyond 64 levels is rejected to bound recursion.
    std::expected<FieldInfo, Error> field_of(const fbs::Field* f, int depth) {
        if (depth > 64) return bad("schema nested too deeply");
        FieldInfo info;
        // A field without a name gets the empty string.
        info.field.name = f->name() ? f->name()->str() : std::string();
        info.field.nullable = f->nullable();
        if (f->children()) {
            for (const auto* ch : *f->children()) {
                if (ch == nullptr) return bad("schema field without content");
                auto c = field_of(ch, depth + 1);
                if (!c) return c;
                info.children.push_back(std::move(*c));
            }
        }
        // List and fixed-size list fields need exactly one child; a mismatch is rejected rather
        // than indexed.
        auto need_children = [&](std::size_t n) -> bool { return info.children.size() == n; };
        DataType t;
        switch (f->type_type()) {
            case fbs::Type::Null: t = TypeId::Null; break;
            case fbs::Type::Bool: t = TypeId::Boolean; break;
            case fbs::Type::Int: {
                const auto* it = f->type_as_Int();
                if (!it) return bad("integer field without width");
                auto id = int_id(it->bitWidth(), it->is_signed());
                if (!id) return bad("integer field `" + info.field.name + "` of width " + std::to_string(it->bitWidth()));
                t = *id;
                break;
            }
            case fbs::Type::FloatingPoint: {
                const auto* fp = f->type_as_FloatingPoint();
                if (fp && fp->precision() == fbs::Precision::SINGLE) {
                    t = TypeId::Float32;
                } else if (fp && fp->precision() == fbs::Precision::DOUBLE) {
                    t = TypeId::Float64;
                } else {
                    return unsupported("half-precision field `" + info.field.name + "`");
                }
                break;
            }
            case fbs::Type::Utf8: t = TypeId::String; break;
            case fbs::Type::LargeUtf8: t = TypeId::String; info.large_offsets = true; break;
            case fbs::Type::Binary: t = TypeId::Binary; break;
            case fbs::Type::LargeBinary: t = TypeId::Binary; info.large_offsets = true; break;
            // Dates, times, timestamps and durations become plain integers of their storage width
            // and lose their units; a DAY date is Int32, any other or missing date unit gives
            // Int64.
            case fbs::Type::Date: {
                const auto* d = f->type_as_Date();
                t = d && d->unit() == fbs::DateUnit::DAY ? TypeId::Int32 : TypeId::Int64;
                break;
            }
            case fbs::Type::Time: {
                const auto* d = f->type_as_Time();
                // A 32-bit time becomes Int32; any other or missing width gives Int64.
                t = d && d->bitWidth() == 32 ? TypeId::Int32 : TypeId::Int64;
                break;
            }
            case fbs::Type::Timestamp:
            case fbs::Type::Duration: t = TypeId::Int64; break;
            case fbs::Type::List:
            case fbs::Type::LargeList:
                if (!need_children(1)) return bad("list field `" + info.field.name + "` needs one child");
                info.large_offsets = f->type_type() == fbs::Type::LargeList;
                // The list's element type is the converted type of its only child.
                t = DataType::list(info.children[0].field.type);
                break;
            case fbs::Type::FixedSizeList: {
                const auto* fl = f->type_as_FixedSizeList();
                // A missing FixedSizeList table or negative size is rejected before the size is
                // used to compute element counts.
                if (!need_children(1) || !fl || fl->listSize() < 0) {
                    return bad("fixed-size list field `" + info.field.name + "` is malformed");
                }
                t = DataType::fixed_size_list(info.children[0].field.type, fl->listSize());
                break;
            }
            case fbs::Type::Struct_: {
                std::vector<Field> fields;
                for (const auto& ch : info.children) fields.push_back(ch.field);
                t = DataType::struct_of(std::move(fields));
                break;
            }
            default:
                return unsupported("type (flatbuffer type id " + std::to_string(static_cast<int>(f->type_type())) +
                                   ") of field `" + info.field.name + "`");
        }
        // Only string-valued dictionaries are accepted; the field's type becomes categorical with
        // the declared index type, Int32 when none is given, and 64-bit indexes are refused.
        if (const auto* d = f->dictionary()) {
            if (t.id() != TypeId::String) {
                return unsupported("dictionary of non-text values in field `" + info.field.name + "`");
            }
            TypeId index = TypeId::Int32;
            if (d->indexType()) {
                auto id = int_id(d->indexType()->bitWidth(), d->indexType()->is_signed());
                if (!id || *id == TypeId::Int64 || *id == TypeId::UInt64) {
                    return unsupported("dictionary index type of field `" + info.field.name + "`");
                }
                index = *id;
            }
            info.dict_id = d->id();
            // Records whether this dictionary's values use 64-bit offsets, which handle needs when
            // the dictionary batch arrives; a repeated id overwrites the earlier entry.
            dict_value_large_[d->id()] = info.large_offsets;
            t = DataType::categorical(index);
        }
        info.field.type = t;
        return info;
    }

    // Replaces any earlier fields; have_schema_ is set only after every field converted, so a
    // failed schema leaves it false.
    std::expected<void, Error> read_schema(const fbs::Schema* s) {
        if (s == nullptr) return bad("schema message without schema");
        // Buffers are copied into values without byte swapping, so only little-endian data is
        // accepted.
        if (s->endianness() != fbs::Endianness::Little) return unsupported("big-endian data");
        fields_.clear();
        if (s->fields()) {
            for (const auto* f : *s->fields()) {
                if (f == nullptr) return bad("schema field without content");
                auto info = field_of(f, 0);
                if (!info) return std::unexpected(info.error());
                fields_.push_back(std::move(*info));
            }
        }
        have_schema_ = true;
        return {};
    }

    // One message at `pos`: metadata and body; returns false at end of stream.
    struct MessageView {
        const fbs::Message* message = nullptr;
        std::span<const std::uint8_t> body;
        // Offset just past this message's body, where the next message starts.
        std::size_t next = 0;
    };

    // Reads the framing at pos: an optional continuation word, a 32-bit metadata length, verified
    // metadata, then bodyLength bytes. Returns nullopt exactly at the end of the data or on a zero
    // length, which is end of stream.
    std::expected<std::optional<MessageView>, Error> message_at(std::size_t pos) {
        if (pos == data_.size()) return std::nullopt;
        // Each check compares against the bytes remaining after pos, so no sum of pos and a length
        // can overflow.
        if (data_.size() - pos < 4) return bad("truncated message header at offset " + std::to_string(pos));
        std::uint32_t len;
        std::memcpy(&len, data_.data() + pos, 4);
        pos += 4;
        // Without a continuation word, the first word is itself the metadata length.
        if (len == kContinuation) {
            if (data_.size() - pos < 4) return bad("truncated message header at offset " + std::to_string(pos));
            std::memcpy(&len, data_.data() + pos, 4);
            pos += 4;
        }
        if (len == 0) return std::nullopt;
        if (len > data_.size() - pos) {
            return bad("message metadata of " + std::to_string(len) + " bytes at offset " + std::to_string(pos) +
                       " runs past the end of the data");
        }
        const auto* meta = aligned(data_.data() + pos, len);
        // The flatbuffers Verifier is limited to a nesting depth of 64 and 1000000 tables,
        // bounding the work on hostile metadata.
        flatbuffers::Verifier v(meta, len, 64, 1000000);
        if (!fbs::VerifyMessageBuffer(v)) return bad("malformed message metadata at offset " + std::to_string(pos));
        MessageView mv;
        mv.message = fbs::GetMessage(meta);
        pos += len;
        const auto body_len = mv.message->bodyLength();
        // A negative body length is rejected before the cast to unsigned could turn it into a huge
        // size.
        if (body_len < 0 || static_cast<std::uint64_t>(body_len) > data_.size() - pos) {
            return bad("message body of " + std::to_string(body_len) + " bytes at offset " + std::to_string(pos) +
                       " runs past the end of the data");
        }
        mv.body = data_.subspan(pos, static_cast<std::size_t>(body_len));
        mv.next = pos + static_cast<std::size_t>(body_len);
        return mv;
    }

    // Applies one message to the reader's state or to out, according to its header type; any other
    // message type is reported as unsupported.
    std::expected<void, Error> handle(const MessageView& mv, Table& out) {
        const auto* m = mv.message;
        switch (m->header_type()) {
            case fbs::MessageHeader::Schema:
                if (have_schema_) return {};  // the file format repeats the schema in its footer
                return read_schema(m->header_as_Schema());
            case fbs::MessageHeader::DictionaryBatch: {
                if (!have_schema_) return bad("dictionary batch before the schema");
                const auto* db = m->header_as_DictionaryBatch();
                if (!db || !db->data()) return bad("dictionary batch without data");
                // The id must have been declared by the schema; the map also tells whether the
                // dictionary's values use 64-bit offsets.
                auto it = dict_value_large_.find(db->id());
                if (it == dict_value_large_.end()) return bad("dictionary batch for unknown id " + std::to_string(db->id()));
                FieldInfo value;
                // Dictionary values are decoded as a non-nullable String column named categories,
                // whatever the field's name is.
                value.field = {"categories", TypeId::String, false};
                value.large_offsets = it->second;
                // The cursor walks the RecordBatch nested inside the DictionaryBatch, over this
                // message's body.
                Cursor cur{db->data(), mv.body};
                if (auto r = prepare(cur); !r) return r;
                auto col = read_array(value, cur, 0);
                if (!col) return std::unexpected(col.error());
                col->validity.clear();  // dictionary entries are never null for our purposes
                auto& slot = dictionaries_[db->id()];
                // A delta appends to an existing non-empty dictionary; anything else replaces it.
                // Columns already decoded keep their own copy, so a replacement affects only later
                // batches.
                if (db->isDelta() && slot.length > 0) {
                    if (auto r = append_column(slot, *col); !r) return bad("dictionary delta: " + r.error().display());
                } else {
                    slot = std::move(*col);
                }
                return {};
            }
            case fbs::MessageHeader::RecordBatch: {
                if (!have_schema_) return bad("record batch before the schema");
                const auto* rb = m->header_as_RecordBatch();
                if (!rb) return bad("record batch without content");
                Cursor cur{rb, mv.body};
                if (auto r = prepare(cur); !r) return r;
                std::vector<Column> cols;
                // One top-level column per schema field, in schema order, consuming nodes and
                // buffers sequentially through the shared cursor.
                for (const auto& f : fields_) {
                    auto c = read_array(f, cur, 0);
                    if (!c) return std::unexpected(c.error());
                    // Each top-level column must have exactly the batch's declared row count, or
                    // the table's columns would disagree.
                    if (c->length != static_cast<std::size_t>(rb->length())) {
                        return bad("column `" + f.field.name + "` has " + std::to_string(c->length) +
                                   " rows in a record batch of " + std::to_string(rb->length()));
                    }
                    cols.push_back(std::move(*c));
                }
                auto t = Table::create(std::move(cols));
                if (!t) return bad("record batch: " + t.error().display());
                // The first record batch becomes the table; later ones are appended, which fails
                // if their columns don't match.
                if (out.width() == 0 && batches_ == 0) {
                    out = std::move(*t);
                } else if (auto r = append_table(out, *t); !r) {
                    return bad("record batch: " + r.error().display());
                }
                ++batches_;
                return {};
            }
            default:
                return unsupported("message type " + std::to_string(static_cast<int>(m->header_type())));
        }
    }

    // Flatbuffer metadata must sit at an 8-byte aligned address; a writer (or a damaged file) may put
    // it elsewhere, so such metadata is read from an aligned copy kept for the reader's lifetime.
    const std::uint8_t* aligned(const std::uint8_t* p, std::size_t n) {
        if (reinterpret_cast<std::uintptr_t>(p) % 8 == 0) return p;
        // Allocates n rounded up to 8-byte words plus one spare, e.g. n = 13 gives 3 words; uint64
        // storage supplies the alignment and copies_ keeps the copy alive.
        copies_.emplace_back(new std::uint64_t[(n + 7) / 8 + 1]);
        auto* dst = reinterpret_cast<std::uint8_t*>(copies_.back().get());
        std::memcpy(dst, p, n);
        return dst;
    }

    // Builds a zero-row table from the schema, used when no record batches were read and by
    // decode_ipc_schema.
    Table empty_table() const {
        std::vector<Field> schema;
        for (const auto& f : fields_) schema.push_back(f.field);
        return Table::empty(schema);
    }
    bool have_schema() const { return have_schema_; }
    std::size_t batches() const { return batches_; }

private:
    // Position within one RecordBatch: index of the next field node and next buffer, plus the
    // compression settings filled in by prepare.
    struct Cursor {
        const fbs::RecordBatch* batch;
        std::span<const std::uint8_t> body;
        std::size_t node = 0;
        std::size_t buffer = 0;
        bool compressed = false;
        detail::Codec codec = detail::Codec::Lz4Frame;
    };

    // Reads the batch's compression settings into the cursor; only ZSTD or LZ4 frame with
    // per-buffer compression is accepted, and absence means uncompressed.
    std::expected<void, Error> prepare(Cursor& cur) {
        if (const auto* c = cur.batch->compression()) {
            cur.compressed = true;
            if (c->codec() == fbs::CompressionType::ZSTD) {
                cur.codec = detail::Codec::Zstd;
            } else if (c->codec() == fbs::CompressionType::LZ4_FRAME) {
                cur.codec = detail::Codec::Lz4Frame;
            } else {
                return unsupported("body compression codec " + std::to_string(static_cast<int>(c->codec())));
            }
            if (c->method() != fbs::BodyCompressionMethod::BUFFER) return unsupported("body compression method");
        }
        return {};
    }

    // Widths other than 8, 16, 32 and 64 give nullopt, which callers report as an error.
    static std::optional<TypeId> int_id(int bits, bool is_signed) {
        switch (bits) {
            case 8: return is_signed ? TypeId::Int8 : TypeId::UInt8;
            case 16: return is_signed ? TypeId::Int16 : TypeId::UInt16;
            case 32: return is_signed ? TypeId::Int32 : TypeId::UInt32;
            case 64: return is_signed ? TypeId::Int64 : TypeId::UInt64;
            default: return std::nullopt;
        }
    }

    // Takes the next field node in order; rejects a negative length or null count, a null count
    // above the length, or a length above 2^40, so later size arithmetic stays bounded.
    std::expected<fbs::FieldNode, Error> next_node(Cursor& cur, const std::string& field) {
        const auto* nodes = cur.batch->nodes();
        if (!nodes || cur.node >= nodes->size()) return bad("record batch lacks a field node for `" + field + "`");
        const auto node = struct_at(nodes, cur.node++);
        const auto* n = &node;
        if (n->length() < 0 || n->null_count() < 0 || n->null_count() > n->length() ||
            static_cast<std::uint64_t>(n->length()) > (1ull << 40)) {
            return bad("field node of `" + field + "` has an invalid length or null count");
        }
        return *n;
    }

    // The bytes of the next buffer, decompressed when the batch is compressed.
    // `need` is the size the field's layout calls for; a compressed buffer may decompress to at most
    // about twice that, so a lying length cannot make us allocate without bound.
    std::expected<std::vector<std::uint8_t>, Error> next_buffer(Cursor& cur, const std::string& field,
                                                                std::uint64_t need) {
        const auto* bufs = cur.batch->buffers();
        if (!bufs || cur.buffer >= bufs->size()) return bad("record batch lacks a buffer for `" + field + "`");
        const auto buffer = struct_at(bufs, cur.buffer++);
        const auto* b = &buffer;
        // The offset is checked against the body first and the length against what remains after
        // it, so offset plus length never overflows.
        if (b->offset() < 0 || b->length() < 0 || static_cast<std::uint64_t>(b->offset()) > cur.body.size() ||
            static_cast<std::uint64_t>(b->length()) > cur.body.size() - static_cast<std::uint64_t>(b->offset())) {
            return bad("buffer of `" + field + "` (offset " + std::to_string(b->offset()) + ", length " +
                       std::to_string(b->length()) + ") lies outside the message body of " +
                       std::to_string(cur.body.size()) + " bytes");
        }
        auto bytes = cur.body.subspan(static_cast<std::size_t>(b->offset()), static_cast<std::size_t>(b->length()));
        // Uncompressed batches and empty buffers are copied as they are; an empty buffer carries
        // no size prefix even in a compressed batch.
        if (!cur.compressed || bytes.empty()) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        if (bytes.size() < 8) return bad("compressed buffer of `" + field + "` lacks its length prefix");
        std::int64_t raw;
        std::memcpy(&raw, bytes.data(), 8);
        auto payload = bytes.subspan(8);
        // A prefix of -1 marks a buffer stored uncompressed inside a compressed batch; the payload
        // after the prefix is used directly.
        if (raw == -1) return std::vector<std::uint8_t>(payload.begin(), payload.end());
        // The decompressed size: the frame's own content size when it records one (some writers put
        // the compressed size in the prefix), else the prefix.
        std::uint64_t size = raw < 0 ? kMaxBuffer + 1 : static_cast<std::uint64_t>(raw);
        if (auto frame = detail::frame_content_size(cur.codec, payload)) {
            size = *frame;
        } else if (cur.codec == detail::Codec::Lz4Frame) {
            auto all = detail::lz4_frame_decompress_all(payload, std::min<std::uint64_t>(kMaxBuffer, 2 * need + (1u << 20)));
            if (!all) return bad("buffer of `" + field + "`: " + all.error());
            return std::move(*all);
        }
        // For example need 1000 gives min(2^30, 2000 + 1048576) = 1050576 bytes; the 1 MiB slack
        // covers buffers whose need is 0 or small.
        const std::uint64_t limit = std::min<std::uint64_t>(kMaxBuffer, 2 * need + (1u << 20));
        if (size > limit) {
            return bad("compressed buffer of `" + field + "` claims " + std::to_string(size) +
                       " bytes, more than its " + std::to_string(need) + " bytes of data allow");
        }
        // The output is allocated at exactly the expected size before decompressing into it.
        std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
        if (auto r = detail::decompress(cur.codec, payload, out.data(), out.size()); !r) {
            return bad("buffer of `" + field + "`: " + r.error());
        }
        return out;
    }

    // Expands a least-significant-bit-first bitmap into one byte per row, 1 meaning valid. Zero
    // nulls or an empty bitmap yield an empty vector, meaning all valid; a non-empty bitmap is
    // ignored when the node reports zero nulls.
    std::expected<std::vector<std::uint8_t>, Error> validity(const std::vector<std::uint8_t>& bits, std::size_t n,
                                                             std::size_t nulls, const std::string& field) {
        if (nulls == 0 || bits.empty()) {
            if (nulls != 0) return bad("field `" + field + "` has nulls but no validity bitmap");
            return std::vector<std::uint8_t>{};
        }
        // For example 10 rows need (10 + 7) / 8 = 2 bitmap bytes.
        if (bits.size() < (n + 7) / 8) return bad("validity bitmap of `" + field + "` is shorter than its length");
        std::vector<std::uint8_t> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = (bits[i / 8] >> (i % 8)) & 1;
        return out;
    }

    // Decodes n + 1 offsets of 4 or 8 bytes each and checks that they are non-negative and never
    // decrease; n = 0 with an empty buffer yields the single offset 0.
    std::expected<std::vector<std::int64_t>, Error> offsets(const std::vector<std::uint8_t>& buf, std::size_t n,
                                                            bool large, const std::string& field) {
        const std::size_t w = large ? 8 : 4;
        if (n == 0 && buf.empty()) return std::vector<std::int64_t>(1, 0);
        // Dividing the size by the width avoids overflowing (n + 1) * w; e.g. 3 rows of 32-bit
        // offsets need 16 bytes.
        if (buf.size() / w < n + 1) return bad("offsets of `" + field + "` are shorter than its length");
        std::vector<std::int64_t> out(n + 1, 0);
        for (std::size_t i = 0; i <= n; ++i) {
            if (large) {
                std::memcpy(&out[i], buf.data() + i * 8, 8);
            } else {
                std::int32_t v;
                std::memcpy(&v, buf.data() + i * 4, 4);
                out[i] = v;
            }
            if (out[i] < 0 || (i > 0 && out[i] < out[i - 1])) return bad("offsets of `" + field + "` are not increasing");
        }
        return out;
    }

    // Decodes one column and its children in the writer's order: node, validity buffer, type
    // buffers, children. Depth is capped at 64, and every length read from the data is checked
    // against the buffers before use.
    std::expected<Column, Error> read_array(const FieldInfo& f, Cursor& cur, int depth) {
        if (depth > 64) return bad("data nested too deeply");
        const auto& name = f.field.name;
        auto node = next_node(cur, name);
        if (!node) return std::unexpected(node.error());
        const auto n = static_cast<std::size_t>(node->length());
        const auto nulls = static_cast<std::size_t>(node->null_count());
        Column c;
        c.name = name;
        c.type = f.field.type;
        c.nullable = f.field.nullable;
        c.length = n;
        // A Null column carries no buffers; its validity is set to all zeros so every row reads as
        // null.
        if (c.type.id() == TypeId::Null) {
            // Null columns have no buffers to check a length against; bound it instead.
            if (n > (1u << 26)) return unsupported("null column `" + name + "` of " + std::to_string(n) + " rows");
            c.validity.assign(n, 0);
            return c;
        }
        // For example n = 10 gives 2 bitmap bytes and, with 32-bit offsets, 44 offset bytes; these
        // only bound decompression sizes.
        const std::uint64_t bits_need = (n + 7) / 8;
        const std::uint64_t offsets_need = (n + 1) * (f.large_offsets ? 8u : 4u);
        // The validity buffer is always consumed first, even when empty, because write_array
        // always emits one for non-Null columns.
        auto vbuf = next_buffer(cur, name, bits_need);
        if (!vbuf) return std::unexpected(vbuf.error());
        auto valid = validity(*vbuf, n, nulls, name);
        if (!valid) return std::unexpected(valid.error());
        c.validity = std::move(*valid);
        switch (c.type.id()) {
            case TypeId::Boolean: {
                auto bits = next_buffer(cur, name, bits_need);
                if (!bits) return std::unexpected(bits.error());
                if (bits->size() < (n + 7) / 8) return bad("values of `" + name + "` are shorter than its length");
                c.values.resize(n);
                for (std::size_t i = 0; i < n; ++i) c.values[i] = ((*bits)[i / 8] >> (i % 8)) & 1;
                return c;
            }
            case TypeId::String:
            case TypeId::Binary: {
                auto ob = next_buffer(cur, name, offsets_need);
                if (!ob) return std::unexpected(ob.error());
                auto offs = offsets(*ob, n, f.large_offsets, name);
                if (!offs) return std::unexpected(offs.error());
                // The expected data size is the last offset, which offsets() has already checked
                // to be non-negative.
                auto data = next_buffer(cur, name, static_cast<std::uint64_t>(offs->back()));
                if (!data) return std::unexpected(data.error());
                if (static_cast<std::uint64_t>(offs->back()) > data->size()) {
                    return bad("offsets of `" + name + "` point past its data");
                }
                c.offsets = std::move(*offs);
                c.values = std::move(*data);
                c.values.resize(static_cast<std::size_t>(c.offsets.back()));  // drop the buffer's padding
                return c;
            }
            case TypeId::List: {
                auto ob = next_buffer(cur, name, offsets_need);
                if (!ob) return std::unexpected(ob.error());
                auto offs = offsets(*ob, n, f.large_offsets, name);
                if (!offs) return std::unexpected(offs.error());
                // The child is read after the offsets buffer, matching the writer's order.
                auto child = read_array(f.children[0], cur, depth + 1);
                if (!child) return child;
                // The last offset may not exceed the child's length, so every list slice lies
                // within the elements.
                if (static_cast<std::uint64_t>(offs->back()) > child->length) {
                    return bad("list offsets of `" + name + "` point past its elements");
                }
                c.offsets = std::move(*offs);
                c.children.push_back(std::move(*child));
                return c;
            }
            case TypeId::FixedSizeList: {
                auto child = read_array(f.children[0], cur, depth + 1);
                if (!child) return child;
                // For example 3 rows of list size 4 need 12 elements; a longer child is trimmed to
                // 12, a shorter one is rejected.
                const auto want = n * static_cast<std::size_t>(c.type.list_size());
                if (child->length < want) return bad("fixed-size list `" + name + "` has too few elements");
                if (child->length > want) *child = child->slice(0, want);
                c.children.push_back(std::move(*child));
                return c;
            }
            case TypeId::Struct:
                for (const auto& ch : f.children) {
                    auto col = read_array(ch, cur, depth + 1);
                    if (!col) return col;
                    // A child longer than the struct is trimmed to the struct's row count, a
                    // shorter one is rejected.
                    if (col->length < n) return bad("struct field `" + ch.field.name + "` is shorter than `" + name + "`");
                    if (col->length > n) *col = col->slice(0, n);
                    c.children.push_back(std::move(*col));
                }
                return c;
            case TypeId::Categorical: {
                // The code width comes from the categorical's index type, e.g. Int16 codes take 2
                // bytes per row.
                auto codes = next_buffer(cur, name, n * c.type.byte_width());
                if (!codes) return std::unexpected(codes.error());
                const auto w = c.type.byte_width();
                if (codes->size() < n * w) return bad("dictionary codes of `" + name + "` are shorter than its length");
                // Buffer padding past n codes is dropped so values holds exactly n * w bytes.
                codes->resize(n * w);
                c.values = std::move(*codes);
                auto it = dictionaries_.find(*f.dict_id);
                if (it == dictionaries_.end()) {
                    return bad("record batch uses dictionary " + std::to_string(*f.dict_id) + " before it was sent");
                }
                // The column takes its own copy of the dictionary as it stands now, so later
                // replacements don't change it.
                c.children.push_back(it->second);
                // Each code of a valid row must index the dictionary, e.g. a dictionary of 3
                // entries allows codes 0 to 2; codes of null rows are not checked.
                for (std::size_t i = 0; i < n; ++i) {
                    if (c.is_valid(i)) {
                        std::int64_t code = 0;
                        switch (c.type.index_type()) {
                            // Int8 codes are read straight from the byte; the unsigned index types
                            // fall to c.code.
                            case TypeId::Int8: code = static_cast<std::int8_t>(c.values[i]); break;
                            case TypeId::Int16: code = c.value<std::int16_t>(i); break;
                            case TypeId::Int32: code = c.value<std::int32_t>(i); break;
                            default: code = c.code(i); break;
                        }
                        if (code < 0 || static_cast<std::uint64_t>(code) >= c.children[0].length) {
                            return bad("dictionary code " + std::to_string(code) + " of `" + name +
                                       "` is outside its dictionary of " + std::to_string(c.children[0].length));
                        }
                    }
                }
                return c;
            }
            default: {
                // Fixed-width numbers: the buffer must hold at least n values of the type's byte
                // width, and any padding beyond them is dropped.
                auto vals = next_buffer(cur, name, n * c.type.byte_width());
                if (!vals) return std::unexpected(vals.error());
                const auto w = c.type.byte_width();
                // Dividing by the width avoids overflowing n * w in the comparison.
                if (vals->size() / w < n) return bad("values of `" + name + "` are shorter than its length");
                vals->resize(n * w);
                c.values = std::move(*vals);
                return c;
            }
        }
    }

    std::span<const std::uint8_t> data_;
    std::string_view name_;
    std::vector<FieldInfo> fields_;
    // Latest decoded values per dictionary id; record batches copy from here.
    std::map<std::int64_t, Column> dictionaries_;
    // Whether each declared dictionary's values use 64-bit offsets, filled by field_of.
    std::map<std::int64_t, bool> dict_value_large_;
    bool have_schema_ = false;
    // Record batches handled so far; distinguishes the first batch from later ones and an empty
    // result.
    std::size_t batches_ = 0;
    // Aligned metadata copies made by aligned(); the pointers handed out stay valid while the
    // Reader lives.
    std::vector<std::unique_ptr<std::uint64_t[]>> copies_;
};

// Zero record batches yield an empty table with the schema's columns instead of the default Table.
std::expected<Table, Error> finish_table(Reader& r, Table out) {
    if (!r.have_schema()) return r.bad("no schema message");
    if (r.batches() == 0) return r.empty_table();
    return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> write_ipc_file_buffer(const Table& table, const IpcWriteOptions& o) {
    return write_ipc(table, o, true);
}
std::expected<std::vector<std::uint8_t>, Error> write_ipc_stream_buffer(const Table& table,
                                                                        const IpcWriteOptions& o) {
    return write_ipc(table, o, false);
}

namespace {
// Writes through a sink with a 64 KiB buffer; returning close's result surfaces errors from the
// final flush.
std::expected<void, Error> write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    auto sink = open_file_sink(path, 1 << 16);
    if (!sink) return std::unexpected(sink.error());
    if (auto r = (*sink)->write(bytes); !r) return r;
    return (*sink)->close();
}
}  // namespace

// The whole file is encoded in memory first, so an encoding error returns before the sink is
// opened.
std::expected<void, Error> write_ipc_file(const Table& table, const std::string& path, const IpcWriteOptions& o) {
    auto b = write_ipc(table, o, true);
    if (!b) return std::unexpected(b.error());
    return write_bytes(path, *b);
}
std::expected<void, Error> write_ipc_stream(const Table& table, const std::string& path, const IpcWriteOptions& o) {
    auto b = write_ipc(table, o, false);
    if (!b) return std::unexpected(b.error());
    return write_bytes(path, *b);
}

// Handles messages from offset 0 until the end of the data or the end-of-stream marker; bytes
// after the marker are ignored.
std::expected<Table, Error> read_ipc_stream_buffer(std::span<const std::uint8_t> bytes, std::string_view name) {
    Reader r(bytes, name);
    Table out;
    std::size_t pos = 0;
    while (true) {
        auto m = r.message_at(pos);
        if (!m) return std::unexpected(m.error());
        if (!*m) break;
        if (auto h = r.handle(**m, out); !h) return std::unexpected(h.error());
        pos = (*m)->next;
    }
    return finish_table(r, std::move(out));
}

// Reads a file through its footer: the schema comes from the footer, then every dictionary block
// and every record batch block is read at its recorded offset.
std::expected<Table, Error> read_ipc_file_buffer(std::span<const std::uint8_t> bytes, std::string_view name) {
    Reader r(bytes, name);
    if (bytes.size() < 6 || std::memcmp(bytes.data(), kFileMagic, 6) != 0) {
        return r.bad("not an Arrow IPC file (missing ARROW1 magic at the start)");
    }
    // 18 bytes is the least that holds the 8 leading bytes, the 4-byte footer length and the
    // trailing 6-byte magic.
    if (bytes.size() < 8 + 10 || std::memcmp(bytes.data() + bytes.size() - 6, kFileMagic, 6) != 0) {
        return r.bad("truncated Arrow IPC file (missing ARROW1 magic at the end)");
    }
    std::int32_t footer_len;
    // The footer length sits just before the trailing magic, and the footer just before it.
    std::memcpy(&footer_len, bytes.data() + bytes.size() - 10, 4);
    // The footer must fit between the 8 leading bytes and the 10-byte trailer, e.g. a 100-byte
    // file allows at most 82 footer bytes.
    if (footer_len <= 0 || static_cast<std::uint64_t>(footer_len) > bytes.size() - 18) {
        return r.bad("footer length " + std::to_string(footer_len) + " does not fit the file");
    }
    const auto* fptr = r.aligned(bytes.data() + bytes.size() - 10 - footer_len, static_cast<std::size_t>(footer_len));
    flatbuffers::Verifier v(fptr, static_cast<std::size_t>(footer_len), 64, 1000000);
    if (!fbs::VerifyFooterBuffer(v)) return r.bad("malformed footer");
    const auto* footer = fbs::GetFooter(fptr);
    // The leading schema message is never read; the footer's copy alone defines the fields.
    if (auto s = r.read_schema(footer->schema()); !s) return std::unexpected(s.error());
    Table out;
    // Where the footer begins; every block must start before it.
    const std::size_t data_end = bytes.size() - 10 - static_cast<std::size_t>(footer_len);
    auto run_blocks = [&](const flatbuffers::Vector<const fbs::Block*>* blocks, fbs::MessageHeader want)
        -> std::expected<void, Error> {
        if (!blocks) return {};
        for (std::size_t bi = 0; bi < blocks->size(); ++bi) {
            const auto block = struct_at(blocks, bi);
            const auto* b = &block;
            // Offsets below 8 would overlap the leading magic; message_at still checks the
            // message's lengths against the whole buffer.
            if (b->offset() < 8 || static_cast<std::uint64_t>(b->offset()) >= data_end) {
                return r.bad("footer block offset " + std::to_string(b->offset()) + " lies outside the file");
            }
            auto m = r.message_at(static_cast<std::size_t>(b->offset()));
            if (!m) return std::unexpected(m.error());
            // Each block must frame a message of the expected kind; end of stream there is
            // rejected too.
            if (!*m || (*m)->message->header_type() != want) {
                return r.bad("footer block at offset " + std::to_string(b->offset()) + " is not the expected message");
            }
            if (auto h = r.handle(**m, out); !h) return h;
        }
        return {};
    };
    // All dictionary blocks run before any record batch block, so every batch finds its
    // dictionaries.
    if (auto d = run_blocks(footer->dictionaries(), fbs::MessageHeader::DictionaryBatch); !d) {
        return std::unexpected(d.error());
    }
    if (auto b = run_blocks(footer->recordBatches(), fbs::MessageHeader::RecordBatch); !b) {
        return std::unexpected(b.error());
    }
    return finish_table(r, std::move(out));
}

// Reads the whole file into memory and names errors after path.
std::expected<Table, Error> read_ipc_file(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return read_ipc_file_buffer(*bytes, path);
}
std::expected<Table, Error> read_ipc_stream(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return read_ipc_stream_buffer(*bytes, path);
}

namespace detail {

// Frames a single schema message with an empty body, the same way write_ipc does, with no
// end-of-stream marker after it.
std::vector<std::uint8_t> encode_ipc_schema(const std::vector<Field>& schema) {
    FlatBufferBuilder b(1024);
    auto s = build_schema(b, schema);
    b.Finish(fbs::CreateMessage(b, fbs::MetadataVersion::V5, fbs::MessageHeader::Schema, s.Union(), 0));
    std::vector<std::uint8_t> out;
    write_message(out, b, {}, nullptr);
    return out;
}

// Reads only the first message, which must be a schema; trailing bytes are ignored and the fields
// are returned through an empty table.
std::expected<std::vector<Field>, Error> decode_ipc_schema(std::span<const std::uint8_t> bytes, std::string_view name) {
    Reader r(bytes, name);
    auto m = r.message_at(0);
    if (!m) return std::unexpected(m.error());
    if (!*m || (*m)->message->header_type() != fbs::MessageHeader::Schema) return r.bad("not a schema message");
    if (auto s = r.read_schema((*m)->message->header_as_Schema()); !s) return std::unexpected(s.error());
    return r.empty_table().schema();
}

}  // namespace detail
}  // namespace velmora::columnar

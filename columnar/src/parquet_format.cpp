/*
 * Serializes and parses Parquet footer metadata (FileMetaData) and page headers as Thrift
 * compact-protocol structs, using ThriftWriter and ThriftReader. The encode overloads write fields
 * in ascending id order and write only the fields that are set or that the format requires. The
 * decode overloads loop over fields until the struct ends. They keep a field only when both its id
 * and its wire type match, skip everything else, and report success through the reader's ok state.
 * Nested structs are handled by helpers in the anonymous namespaces, and each helper tracks its
 * own field ids.
 */
#include "parquet_format.hpp"

namespace velmora::columnar::detail::pq {
namespace {

// Writes Statistics as a nested struct under the given id, using only the min/max fields 6 and 5
// plus null count 3. Absent optionals are left out, so an empty Statistics becomes an empty
// struct.
void encode_stats(ThriftWriter& w, std::int16_t id, const Statistics& s) {
    w.struct_begin(id);
    if (s.null_count) w.i64(3, *s.null_count);
    if (s.max_value) w.binary(5, *s.max_value);
    if (s.min_value) w.binary(6, *s.min_value);
    w.struct_end();
}

// type_length (2) is written only for fixed-length byte arrays, and num_children (5) only for
// group nodes, which are the elements without a physical type. The name (4) is always written. Of
// the logical types, only String, List and Integer get a member inside the field-10 union.
void encode_schema_element(ThriftWriter& w, const SchemaElement& e) {
    w.elem_struct_begin();
    if (e.type) w.i32(1, static_cast<std::int32_t>(*e.type));
    if (e.type == Type::FixedLenByteArray) w.i32(2, e.type_length);
    if (e.repetition) w.i32(3, static_cast<std::int32_t>(*e.repetition));
    w.binary(4, e.name);
    if (!e.type) w.i32(5, e.num_children);
    if (e.converted) w.i32(6, *e.converted);
    if (e.logical != Logical::None) {
        w.struct_begin(10);
        switch (e.logical) {
            case Logical::String:
                w.struct_begin(1);
                w.struct_end();
                break;
            case Logical::List:
                w.struct_begin(3);
                w.struct_end();
                break;
            // The Integer annotation carries its bit width and signedness; an unsigned 16-bit
            // column writes 16 and false.
            case Logical::Integer:
                w.struct_begin(10);
                w.i8(1, e.int_bit_width);
                w.boolean(2, e.int_signed);
                w.struct_end();
                break;
            default:
                break;
        }
        w.struct_end();
    }
    w.elem_struct_end();
}

}  // namespace

// Appends the footer to out. Every column chunk must have meta set, because it is dereferenced
// without a check. Row-group and column lists are written with their element counts up front, so
// each count must match the number of elements the following loop emits.
void encode(const FileMetaData& m, std::vector<std::uint8_t>& out) {
    ThriftWriter w(out);
    w.i32(1, m.version);
    w.list_begin(2, kTStruct, m.schema.size());
    for (const auto& e : m.schema) encode_schema_element(w, e);
    w.i64(3, m.num_rows);
    w.list_begin(4, kTStruct, m.row_groups.size());
    for (const auto& rg : m.row_groups) {
        w.elem_struct_begin();
        w.list_begin(1, kTStruct, rg.columns.size());
        for (const auto& cc : rg.columns) {
            w.elem_struct_begin();
            w.i64(2, cc.file_offset);
            const auto& md = *cc.meta;
            w.struct_begin(3);
            w.i32(1, static_cast<std::int32_t>(md.type));
            w.list_begin(2, kTI32, md.encodings.size());
            for (auto e : md.encodings) w.elem_i32(e);
            w.list_begin(3, kTBinary, md.path.size());
            for (const auto& p : md.path) w.raw_binary(p);
            w.i32(4, md.codec);
            w.i64(5, md.num_values);
            w.i64(6, md.total_uncompressed_size);
            w.i64(7, md.total_compressed_size);
            w.i64(9, md.data_page_offset);
            if (md.dictionary_page_offset) w.i64(11, *md.dictionary_page_offset);
            if (md.statistics) encode_stats(w, 12, *md.statistics);
            w.struct_end();
            w.elem_struct_end();
        }
        w.i64(2, rg.total_byte_size);
        w.i64(3, rg.num_rows);
        w.elem_struct_end();
    }
    // The key/value list is optional and is omitted when empty rather than written with zero
    // entries.
    if (!m.key_value.empty()) {
        w.list_begin(5, kTStruct, m.key_value.size());
        for (const auto& kv : m.key_value) {
            w.elem_struct_begin();
            w.binary(1, kv.key);
            if (kv.value) w.binary(2, *kv.value);
            w.elem_struct_end();
        }
    }
    w.binary(6, m.created_by);
    // Column orders: type-defined order for every leaf, so readers trust min/max statistics.
    std::size_t leaves = 0;
    // Only leaf elements carry a physical type, so counting the set types gives the leaf count; a
    // root plus three columns yields three entries.
    for (const auto& e : m.schema) leaves += e.type.has_value();
    w.list_begin(7, kTStruct, leaves);
    for (std::size_t i = 0; i < leaves; ++i) {
        w.elem_struct_begin();
        // Field 1 of each entry is an empty struct, which selects type-defined ordering.
        w.struct_begin(1);
        w.struct_end();
        w.elem_struct_end();
    }
    w.stop();
}

// Writes a page header. Which of the data (5), dictionary (7) and v2 (8) sub-headers appear
// depends only on which optionals are set, so the caller chooses the page kind by filling them.
void encode(const PageHeader& h, std::vector<std::uint8_t>& out) {
    ThriftWriter w(out);
    w.i32(1, h.type);
    w.i32(2, h.uncompressed_size);
    w.i32(3, h.compressed_size);
    if (h.data) {
        w.struct_begin(5);
        w.i32(1, h.data->num_values);
        w.i32(2, h.data->encoding);
        w.i32(3, h.data->def_encoding);
        w.i32(4, h.data->rep_encoding);
        w.struct_end();
    }
    if (h.dictionary) {
        w.struct_begin(7);
        w.i32(1, h.dictionary->num_values);
        w.i32(2, h.dictionary->encoding);
        w.struct_end();
    }
    if (h.data_v2) {
        const auto& v = *h.data_v2;
        w.struct_begin(8);
        w.i32(1, v.num_values);
        w.i32(2, v.num_nulls);
        w.i32(3, v.num_rows);
        w.i32(4, v.encoding);
        w.i32(5, v.def_length);
        w.i32(6, v.rep_length);
        w.boolean(7, v.is_compressed);
        w.struct_end();
    }
    w.stop();
}

namespace {

// Narrows the reader's integer to the 32-bit form that the i32 fields use.
std::int32_t i32_of(ThriftReader& r) { return static_cast<std::int32_t>(r.int_value()); }

// Fills s with min/max from fields 6 and 5 and the null count from field 3. Other ids, and known
// ids with an unexpected wire type, are not stored in s.
bool decode_stats(ThriftReader& r, Statistics& s) {
    std::int16_t last = 0, id = 0;
    std::uint8_t t = 0;
    std::optional<std::string> old_min, old_max;
    while (r.field(last, t, id)) {
        if (id == 1 && t == kTBinary) {
            old_max = std::string(r.binary());
        } else if (id == 2 && t == kTBinary) {
            old_min = std::string(r.binary());
        } else if (id == 3 && t == kTI64) {
            s.null_count = r.int_value();
        } else if (id == 5 && t == kTBinary) {
            s.max_value = std::string(r.binary());
        } else if (id == 6 && t == kTBinary) {
            s.min_value = std::string(r.binary());
        } else {
            r.skip(t);
        }
    }
    return r.ok();
}

// Reads the logical-type union, where the id of the struct member selects the Logical value. Most
// members are empty structs skipped whole, while Decimal and Integer are read field by field to
// pick up scale, bit width and sign. Unknown member ids become Logical::Other, and non-struct
// members are skipped without changing e.
void decode_logical(ThriftReader& r, SchemaElement& e) {
    std::int16_t last = 0, id = 0;
    std::uint8_t t = 0;
    while (r.field(last, t, id)) {
        if (t != kTStruct) {
            r.skip(t);
            continue;
        }
        switch (id) {
            case 1: e.logical = Logical::String; r.skip(t); break;
            case 2: e.logical = Logical::Map; r.skip(t); break;
            case 3: e.logical = Logical::List; r.skip(t); break;
            case 4: e.logical = Logical::Enum; r.skip(t); break;
            case 12: e.logical = Logical::Json; r.skip(t); break;
            case 5: {
                e.logical = Logical::Decimal;
                std::int16_t l2 = 0, id2 = 0;
                std::uint8_t t2 = 0;
                while (r.field(l2, t2, id2)) {
                    if (id2 == 1 && t2 == kTI32) {
                        e.scale = static_cast<std::int32_t>(r.int_value());
                    } else {
                        r.skip(t2);
                    }
                }
                break;
            }
            case 10: {
                e.logical = Logical::Integer;
                std::int16_t l2 = 0, id2 = 0;
                std::uint8_t t2 = 0;
                while (r.field(l2, t2, id2)) {
                    if (id2 == 1 && t2 == kTByte) {
                        e.int_bit_width = static_cast<std::int8_t>(r.byte());
                    } else if (id2 == 2 && (t2 == kTTrue || t2 == kTFalse)) {
                        e.int_signed = t2 == kTTrue;
                    } else {
                        r.skip(t2);
                    }
                }
                break;
            }
            default: e.logical = Logical::Other; r.skip(t); break;
        }
    }
}

// Fills e from one schema element. Missing fields keep e's defaults, so a type that stays empty
// marks a group node.
bool decode_schema_element(ThriftReader& r, SchemaElement& e) {
    std::int16_t last = 0, id = 0;
    std::uint8_t t = 0;
    while (r.field(last, t, id)) {
        if (id == 1 && t == kTI32) {
            e.type = static_cast<Type>(i32_of(r));
        } else if (id == 2 && t == kTI32) {
            e.type_length = i32_of(r);
        } else if (id == 3 && t == kTI32) {
            e.repetition = static_cast<Repetition>(i32_of(r));
        } else if (id == 4 && t == kTBinary) {
            e.name = std::string(r.binary());
        } else if (id == 5 && t == kTI32) {
            e.num_children = i32_of(r);
        } else if (id == 6 && t == kTI32) {
            e.converted = i32_of(r);
        } else if (id == 7 && t == kTI32) {
            // The scale from the logical Decimal member wins over field 7. If the logical struct
            // was seen first, field 7 is still read to keep the reader aligned, then dropped. For
            // example, Decimal scale 3 followed by field 7 holding 2 leaves scale 3.
            if (e.logical != Logical::Decimal) e.scale = i32_of(r); else r.int_value();
        } else if (id == 10 && t == kTStruct) {
            decode_logical(r, e);
        } else {
            r.skip(t);
        }
    }
    return r.ok();
}

// Fills m from a column-metadata struct. List element types are read but not checked; each element
// is read as an integer or as binary, according to which field the list belongs to.
bool decode_column_meta(ThriftReader& r, ColumnMetaData& m) {
    std::int16_t last = 0, id = 0;
    std::uint8_t t = 0;
    while (r.field(last, t, id)) {
        if (id == 1 && t == kTI32) {
            m.type = static_cast<Type>(i32_of(r));
        } else if (id == 2 && t == kTList) {
            std::uint8_t et;
            const auto n = r.list(et);
            // The r.ok() check ends the list as soon as the reader fails, instead of pushing n
            // entries from a corrupt count.
            for (std::size_t i = 0; i < n && r.ok(); ++i) m.encodings.push_back(i32_of(r));
        } else if (id == 3 && t == kTList) {
            std::uint8_t et;
            const auto n = r.list(et);
            for (std::size_t i = 0; i < n && r.ok(); ++i) m.path.emplace_back(r.binary());
        } else if (id == 4 && t == kTI32) {
            m.codec = i32_of(r);
        } else if (id == 5 && t == kTI64) {
            m.num_values = r.int_value();
        } else if (id == 6 && t == kTI64) {
            m.total_uncompressed_size = r.int_value();
        } else if (id == 7 && t == kTI64) {
            m.total_compressed_size = r.int_value();
        } else if (id == 9 && t == kTI64) {
            m.data_page_offset = r.int_value();
        } else if (id == 11 && t == kTI64) {
            m.dictionary_page_offset = r.int_value();
        } else if (id == 12 && t == kTStruct) {
            // statistics is engaged before decoding, so a present but empty struct yields a
            // Statistics with every optional unset.
            m.statistics.emplace();
            decode_stats(r, *m.statistics);
        } else {
            r.skip(t);
        }
    }
    return r.ok();
}

// A column chunk gets meta only when field 3 is present. encode dereferences meta, so a chunk
// decoded without it cannot be passed back to encode as is.
bool decode_row_group(ThriftReader& r, RowGroup& g) {
    std::int16_t last = 0, id = 0;
    std::uint8_t t = 0;
    while (r.field(last, t, id)) {
        if (id == 1 && t == kTList) {
            std::uint8_t et;
            const auto n = r.list(et);
            for (std::size_t i = 0; i < n && r.ok(); ++i) {
                ColumnChunk cc;
                std::int16_t l2 = 0, id2 = 0;
                std::uint8_t t2 = 0;
                // Each nested struct uses its own last/id pair because field ids are tracked per
                // struct.
                while (r.field(l2, t2, id2)) {
                    if (id2 == 2 && t2 == kTI64) {
                        cc.file_offset = r.int_value();
                    } else if (id2 == 3 && t2 == kTStruct) {
                        cc.meta.emplace();
                        decode_column_meta(r, *cc.meta);
                    } else {
                        r.skip(t2);
                    }
                }
                g.columns.push_back(std::move(cc));
            }
        } else if (id == 2 && t == kTI64) {
            g.total_byte_size = r.int_value();
        } else if (id == 3 && t == kTI64) {
            g.num_rows = r.int_value();
        } else {
            r.skip(t);
        }
    }
    return r.ok();
}

}  // namespace

// Decodes the footer into m, appending to its vectors, so m should start empty. Field 7 (column
// orders) and any unknown fields are skipped. Returns false when the reader reports failure, and
// entries decoded before the failure stay in m.
bool decode(ThriftReader& r, FileMetaData& m) {
    std::int16_t last = 0, id = 0;
    std::uint8_t t = 0;
    while (r.field(last, t, id)) {
        if (id == 1 && t == kTI32) {
            m.version = i32_of(r);
        } else if (id == 2 && t == kTList) {
            std::uint8_t et;
            const auto n = r.list(et);
            for (std::size_t i = 0; i < n && r.ok(); ++i) {
                SchemaElement e;
                // The helper's return value is not used; a failure shows in r.ok(), which ends
                // this loop and is returned at the end.
                decode_schema_element(r, e);
                m.schema.push_back(std::move(e));
            }
        } else if (id == 3 && t == kTI64) {
            m.num_rows = r.int_value();
        } else if (id == 4 && t == kTList) {
            std::uint8_t et;
            const auto n = r.list(et);
            for (std::size_t i = 0; i < n && r.ok(); ++i) {
                RowGroup g;
                decode_row_group(r, g);
                m.row_groups.push_back(std::move(g));
            }
        } else if (id == 5 && t == kTList) {
            std::uint8_t et;
            const auto n = r.list(et);
            for (std::size_t i = 0; i < n && r.ok(); ++i) {
                KeyValue kv;
                std::int16_t l2 = 0, id2 = 0;
                std::uint8_t t2 = 0;
                while (r.field(l2, t2, id2)) {
                    if (id2 == 1 && t2 == kTBinary) {
                        kv.key = std::string(r.binary());
                    } else if (id2 == 2 && t2 == kTBinary) {
                        kv.value = std::string(r.binary());
                    } else {
                        r.skip(t2);
                    }
                }
                m.key_value.push_back(std::move(kv));
            }
        } else if (id == 6 && t == kTBinary) {
            m.created_by = std::string(r.binary());
        } else {
            r.skip(t);
        }
    }
    return r.ok();
}

// Reads a page header. Each sub-header is emplaced when its field appears, so the engaged optional
// tells the caller which page kind follows. Inside the sub-headers each i32 field is read and
// assigned by id, and non-i32 fields are skipped.
bool decode(ThriftReader& r, PageHeader& h) {
    std::int16_t last = 0, id = 0;
    std::uint8_t t = 0;
    while (r.field(last, t, id)) {
        if (id == 1 && t == kTI32) {
            h.type = i32_of(r);
        } else if (id == 2 && t == kTI32) {
            h.uncompressed_size = i32_of(r);
        } else if (id == 3 && t == kTI32) {
            h.compressed_size = i32_of(r);
        } else if (id == 5 && t == kTStruct) {
            auto& d = h.data.emplace();
            std::int16_t l2 = 0, id2 = 0;
            std::uint8_t t2 = 0;
            while (r.field(l2, t2, id2)) {
                if (t2 != kTI32) {
                    r.skip(t2);
                    continue;
                }
                const auto v = i32_of(r);
                if (id2 == 1) d.num_values = v;
                if (id2 == 2) d.encoding = v;
                if (id2 == 3) d.def_encoding = v;
                if (id2 == 4) d.rep_encoding = v;
            }
        } else if (id == 7 && t == kTStruct) {
            auto& d = h.dictionary.emplace();
            std::int16_t l2 = 0, id2 = 0;
            std::uint8_t t2 = 0;
            while (r.field(l2, t2, id2)) {
                if (t2 != kTI32) {
                    r.skip(t2);
                    continue;
                }
                const auto v = i32_of(r);
                if (id2 == 1) d.num_values = v;
                if (id2 == 2) d.encoding = v;
            }
        } else if (id == 8 && t == kTStruct) {
            auto& d = h.data_v2.emplace();
            std::int16_t l2 = 0, id2 = 0;
            std::uint8_t t2 = 0;
            while (r.field(l2, t2, id2)) {
                // The v2 compressed flag is a compact boolean held in the type, so the loop
                // continues without reading a value. is_compressed keeps its default when the
                // field is absent.
                if (id2 == 7 && (t2 == kTTrue || t2 == kTFalse)) {
                    d.is_compressed = t2 == kTTrue;
                    continue;
                }
                if (t2 != kTI32) {
                    r.skip(t2);
                    continue;
                }
                const auto v = i32_of(r);
                if (id2 == 1) d.num_values = v;
                if (id2 == 2) d.num_nulls = v;
                if (id2 == 3) d.num_rows = v;
                if (id2 == 4) d.encoding = v;
                if (id2 == 5) d.def_length = v;
                if (id2 == 6) d.rep_length = v;
            }
        } else {
            r.skip(t);
        }
    }
    return r.ok();
}

}  // namespace velmora::columnar::detail::pq

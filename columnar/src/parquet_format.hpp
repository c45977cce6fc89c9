/*
 * Declares the Parquet footer and page-header structures as plain structs, with encoders that
 * write them into a byte vector and decoders that fill them from a ThriftReader. FileMetaData owns
 * the flat schema list, in which each group's children follow it depth-first, along with the row
 * groups and their column chunks. A PageHeader carries the sub-header that matches its page type.
 * The enumerations hold the format's integer codes; several fields stay plain int32 and are
 * compared against them.
 */
#pragma once

// Parquet file metadata (the Thrift structures of the footer and page headers) and their
// compact-protocol encoding and decoding.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "thrift.hpp"

namespace velmora::columnar::detail::pq {

enum class Type : std::int32_t { Boolean = 0, Int32 = 1, Int64 = 2, Int96 = 3, Float = 4, Double = 5, ByteArray = 6,
                                 FixedLenByteArray = 7 };
enum class Repetition : std::int32_t { Required = 0, Optional = 1, Repeated = 2 };
// Converted and Encoding are unscoped, so the int32 fields that hold these codes compare with them
// directly, as in `e.converted == pq::kList`.
enum Converted : std::int32_t {
    kUtf8 = 0, kMap = 1, kMapKeyValue = 2, kList = 3, kEnum = 4, kDecimal = 5, kDate = 6,
    kUInt8 = 11, kUInt16 = 12, kUInt32 = 13, kUInt64 = 14, kInt8 = 15, kInt16 = 16, kInt32 = 17, kInt64 = 18,
    kJson = 19,
};
enum Encoding : std::int32_t {
    kPlain = 0, kPlainDictionary = 2, kRle = 3, kBitPacked = 4, kDeltaBinaryPacked = 5, kDeltaLengthByteArray = 6,
    kDeltaByteArray = 7, kRleDictionary = 8, kByteStreamSplit = 9,
};
enum PageType : std::int32_t { kDataPage = 0, kIndexPage = 1, kDictionaryPage = 2, kDataPageV2 = 3 };

/// The LogicalType union member that matters for reading and writing.
enum class Logical : std::uint8_t { None, String, Map, List, Enum, Integer, Json, Decimal, Other };

// An element with `type` set is a leaf; one without it is a group whose `num_children` children
// follow it depth-first in FileMetaData::schema. The width, sign and scale fields matter only
// under the matching annotation.
struct SchemaElement {
    std::optional<Type> type;
    std::int32_t type_length = 0;
    std::optional<Repetition> repetition;
    std::string name;
    std::int32_t num_children = 0;
    std::optional<std::int32_t> converted;
    Logical logical = Logical::None;
    std::int8_t int_bit_width = 0;
    std::int32_t scale = 0;  // DECIMAL
    bool int_signed = true;
};

struct Statistics {
    std::optional<std::int64_t> null_count;
    std::optional<std::string> min_value;
    std::optional<std::string> max_value;
};

// `path` names the column from the schema root down to its leaf; the offsets are byte positions in
// the whole file.
struct ColumnMetaData {
    Type type = Type::Boolean;
    std::vector<std::int32_t> encodings;
    std::vector<std::string> path;
    std::int32_t codec = 0;
    std::int64_t num_values = 0;
    std::int64_t total_uncompressed_size = 0;
    std::int64_t total_compressed_size = 0;
    std::int64_t data_page_offset = 0;
    std::optional<std::int64_t> dictionary_page_offset;
    std::optional<Statistics> statistics;
};

// `meta` is empty when the chunk's metadata is not carried in the footer itself.
struct ColumnChunk {
    std::int64_t file_offset = 0;
    std::optional<ColumnMetaData> meta;
};

struct RowGroup {
    std::vector<ColumnChunk> columns;
    std::int64_t total_byte_size = 0;
    std::int64_t num_rows = 0;
};

struct KeyValue {
    std::string key;
    std::optional<std::string> value;
};

struct FileMetaData {
    std::int32_t version = 1;
    std::vector<SchemaElement> schema;
    std::int64_t num_rows = 0;
    std::vector<RowGroup> row_groups;
    std::vector<KeyValue> key_value;
    std::string created_by;
};

struct DataPageHeader {
    std::int32_t num_values = 0;
    std::int32_t encoding = 0;
    std::int32_t def_encoding = kRle;
    std::int32_t rep_encoding = kRle;
};

struct DictionaryPageHeader {
    std::int32_t num_values = 0;
    std::int32_t encoding = kPlain;
};

// Levels of a v2 page come first and are stored uncompressed, with `rep_length` and `def_length`
// bytes; `is_compressed` applies only to the values behind them.
struct DataPageHeaderV2 {
    std::int32_t num_values = 0;
    std::int32_t num_nulls = 0;
    std::int32_t num_rows = 0;
    std::int32_t encoding = 0;
    std::int32_t def_length = 0;
    std::int32_t rep_length = 0;
    bool is_compressed = true;
};

// `type` is a PageType code, and the sub-header matching it is expected to be set. The reader
// rejects data and dictionary pages that lack theirs.
struct PageHeader {
    std::int32_t type = 0;
    std::int32_t uncompressed_size = 0;
    std::int32_t compressed_size = 0;
    std::optional<DataPageHeader> data;
    std::optional<DictionaryPageHeader> dictionary;
    std::optional<DataPageHeaderV2> data_v2;
};

// Serialize the structures in compact-protocol form into `out`.
void encode(const FileMetaData& m, std::vector<std::uint8_t>& out);
void encode(const PageHeader& h, std::vector<std::uint8_t>& out);
/// Decoders return false with `r.error()` set on malformed input.
bool decode(ThriftReader& r, FileMetaData& m);
bool decode(ThriftReader& r, PageHeader& h);

}  // namespace velmora::columnar::detail::pq

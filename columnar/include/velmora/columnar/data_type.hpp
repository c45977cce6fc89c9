#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::columnar {

/// Logical column types.
enum class TypeId : std::uint8_t {
    Null,
    Boolean,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    String,
    Binary,
    List,           ///< variable-length list of one element type
    FixedSizeList,  ///< fixed-size list ("Array") of `list_size` elements
    Struct,         ///< named fields of equal length
    Categorical,    ///< text through a dictionary, codes of `index_type`
};

struct Field;

/// A logical type; nested types carry their element type or fields.
class DataType {
public:
    DataType() = default;
    DataType(TypeId id) : id_(id) {}  // NOLINT: implicit from a plain type id is the common spelling

    static DataType list(DataType element);
    static DataType fixed_size_list(DataType element, std::int32_t size);
    static DataType struct_of(std::vector<Field> fields);
    /// Dictionary-coded text; `index` is UInt8, UInt16 or UInt32; `category_set` names the categories.
    static DataType categorical(TypeId index = TypeId::UInt32, std::string category_set = {});

    TypeId id() const { return id_; }
    /// Element type of a List or FixedSizeList.
    const DataType& element() const { return *element_; }
    std::int32_t list_size() const { return list_size_; }
    const std::vector<Field>& fields() const { return *fields_; }
    TypeId index_type() const { return index_; }
    const std::string& category_set() const { return category_set_; }

    bool is_integer() const;
    bool is_signed_integer() const;
    bool is_unsigned_integer() const;
    bool is_float() const { return id_ == TypeId::Float32 || id_ == TypeId::Float64; }
    bool is_numeric() const { return is_integer() || is_float(); }
    bool is_list_like() const { return id_ == TypeId::List || id_ == TypeId::FixedSizeList; }
    bool is_nested() const { return is_list_like() || id_ == TypeId::Struct; }
    /// Bytes per value in the column's value buffer (0 for variable-size and nested types).
    std::size_t byte_width() const;

    /// Display form used in messages: `Float64`, `List(Float32)`, `Array(UInt32, 2)`, `Struct(...)`.
    std::string display() const;

    bool operator==(const DataType& other) const;

private:
    TypeId id_ = TypeId::Null;
    std::shared_ptr<const DataType> element_;
    std::int32_t list_size_ = 0;
    std::shared_ptr<const std::vector<Field>> fields_;
    TypeId index_ = TypeId::UInt32;
    std::string category_set_;
};

/// A named, typed slot of a schema or a struct.
struct Field {
    std::string name;
    DataType type;
    bool nullable = true;
    bool operator==(const Field&) const = default;
};

/// Byte width of a plain type id (0 when not fixed-width).
std::size_t byte_width(TypeId id);
/// Display name of a plain type id.
const char* type_name(TypeId id);

}  // namespace velmora::columnar

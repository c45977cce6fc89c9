/*
 * Implements DataType. Factory functions attach parameters (element type, list size, field list,
 * index type, category set) to a TypeId. Queries then derive byte width, display text and
 * structural equality from those parameters. Element and field descriptions are held through
 * `shared_ptr` to const, so nested types are immutable once built.
 */
#include "velmora/columnar/data_type.hpp"

namespace velmora::columnar {

DataType DataType::list(DataType element) {
    DataType t(TypeId::List);
    t.element_ = std::make_shared<const DataType>(std::move(element));
    return t;
}

DataType DataType::fixed_size_list(DataType element, std::int32_t size) {
    DataType t(TypeId::FixedSizeList);
    t.element_ = std::make_shared<const DataType>(std::move(element));
    t.list_size_ = size;
    return t;
}

DataType DataType::struct_of(std::vector<Field> fields) {
    DataType t(TypeId::Struct);
    t.fields_ = std::make_shared<const std::vector<Field>>(std::move(fields));
    return t;
}

// The category set is stored, but `operator==` does not compare it. Two categoricals with the same
// index type and different sets therefore compare equal.
DataType DataType::categorical(TypeId index, std::string category_set) {
    DataType t(TypeId::Categorical);
    t.index_ = index;
    t.category_set_ = std::move(category_set);
    return t;
}

bool DataType::is_integer() const { return is_signed_integer() || is_unsigned_integer(); }
bool DataType::is_signed_integer() const {
    return id_ == TypeId::Int8 || id_ == TypeId::Int16 || id_ == TypeId::Int32 || id_ == TypeId::Int64;
}
bool DataType::is_unsigned_integer() const {
    return id_ == TypeId::UInt8 || id_ == TypeId::UInt16 || id_ == TypeId::UInt32 || id_ == TypeId::UInt64;
}

// Gives the bytes per stored value for fixed-width ids, with Boolean taking a full byte. Null,
// String, Binary and the nested types return 0, so column code that multiplies by this width
// copies no value bytes for them.
std::size_t byte_width(TypeId id) {
    switch (id) {
        case TypeId::Boolean:
        case TypeId::Int8:
        case TypeId::UInt8:
            return 1;
        case TypeId::Int16:
        case TypeId::UInt16:
            return 2;
        case TypeId::Int32:
        case TypeId::UInt32:
        case TypeId::Float32:
            return 4;
        case TypeId::Int64:
        case TypeId::UInt64:
        case TypeId::Float64:
            return 8;
        default:
            return 0;
    }
}

// A Categorical's width is that of its index type. For example, Categorical(UInt16) stores 2-byte
// codes.
std::size_t DataType::byte_width() const {
    if (id_ == TypeId::Categorical) return columnar::byte_width(index_);
    return columnar::byte_width(id_);
}

const char* type_name(TypeId id) {
    switch (id) {
        case TypeId::Null: return "Null";
        case TypeId::Boolean: return "Boolean";
        case TypeId::Int8: return "Int8";
        case TypeId::Int16: return "Int16";
        case TypeId::Int32: return "Int32";
        case TypeId::Int64: return "Int64";
        case TypeId::UInt8: return "UInt8";
        case TypeId::UInt16: return "UInt16";
        case TypeId::UInt32: return "UInt32";
        case TypeId::UInt64: return "UInt64";
        case TypeId::Float32: return "Float32";
        case TypeId::Float64: return "Float64";
        case TypeId::String: return "String";
        case TypeId::Binary: return "Binary";
        case TypeId::List: return "List";
        // FixedSizeList is shown as "Array", matching `display`.
        case TypeId::FixedSizeList: return "Array";
        case TypeId::Struct: return "Struct";
        case TypeId::Categorical: return "Categorical";
    }
    // Reached only for a TypeId value outside the listed enumerators.
    return "Unknown";
}

// Builds display text recursively. For example, a list of a struct with field `a` Int32 gives
// "List(Struct(a: Int32))", and a fixed-size list of 3 Float32 gives "Array(Float32, 3)".
std::string DataType::display() const {
    switch (id_) {
        case TypeId::List:
            return "List(" + element_->display() + ")";
        case TypeId::FixedSizeList:
            return "Array(" + element_->display() + ", " + std::to_string(list_size_) + ")";
        case TypeId::Struct: {
            std::string s = "Struct(";
            for (std::size_t i = 0; i < fields_->size(); ++i) {
                if (i) s += ", ";
                s += (*fields_)[i].name + ": " + (*fields_)[i].type.display();
            }
            return s + ")";
        }
        case TypeId::Categorical:
            return std::string("Categorical(") + type_name(index_) + ")";
        default:
            return type_name(id_);
    }
}

// Compares structurally, recursing into element types and using Field's `==` for struct field
// vectors. Categoricals compare only their index types, and all other types are equal when their
// ids match.
bool DataType::operator==(const DataType& other) const {
    if (id_ != other.id_) return false;
    switch (id_) {
        case TypeId::List:
            return *element_ == *other.element_;
        case TypeId::FixedSizeList:
            return list_size_ == other.list_size_ && *element_ == *other.element_;
        case TypeId::Struct:
            return *fields_ == *other.fields_;
        case TypeId::Categorical:
            return index_ == other.index_;
        default:
            return true;
    }
}

}  // namespace velmora::columnar

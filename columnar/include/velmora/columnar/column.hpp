#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/columnar/data_type.hpp"
#include "velmora/columnar/error.hpp"

namespace velmora::columnar {

/// One named column (a series): values in an Arrow-like layout.
///
/// - fixed-width types: `values` holds `length` little-endian values (Boolean: one byte each, 0 or 1);
/// - String and Binary: `offsets` (length + 1 entries) into the bytes of `values`;
/// - List: `offsets` (length + 1) into `children[0]`, the elements;
/// - FixedSizeList: `children[0]` holds `length * list_size` elements;
/// - Struct: `children` holds one column per field, each of `length` rows;
/// - Categorical: `values` holds the codes (of the index type), `children[0]` the String dictionary.
///
/// `validity` holds one byte per row (1 = valid) or is empty when every row is valid. A null row of a
/// nested column still occupies its slots (an empty list, `list_size` null elements, null fields).
struct Column {
    std::string name;
    DataType type;
    bool nullable = true;
    std::size_t length = 0;
    std::vector<std::uint8_t> validity;
    std::vector<std::uint8_t> values;
    std::vector<std::int64_t> offsets;
    std::vector<Column> children;

    /// An empty column of `type` with the nested children set up.
    static Column make(std::string name, DataType type, bool nullable = true);
    /// A column of `length` nulls of `type`.
    static Column nulls(std::string name, DataType type, std::size_t length);
    /// A column from optional values of a fixed-width type T (bool, integers, float, double).
    template <class T>
    static Column from(std::string name, DataType type, const std::vector<std::optional<T>>& cells);
    /// A String (or Binary, by `type`) column from optional texts.
    static Column from_strings(std::string name, const std::vector<std::optional<std::string>>& cells,
                               DataType type = TypeId::String);

    bool is_valid(std::size_t i) const { return validity.empty() || validity[i] != 0; }
    std::size_t null_count() const;
    /// Value i of a fixed-width column, read as T (T must match the byte width).
    template <class T>
    T value(std::size_t i) const {
        T v;
        std::memcpy(&v, values.data() + i * sizeof(T), sizeof(T));
        return v;
    }
    /// Bytes of row i of a String or Binary column.
    std::string_view bytes(std::size_t i) const {
        return {reinterpret_cast<const char*>(values.data()) + offsets[i],
                static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
    }
    /// Text of row i of a Categorical column (through its dictionary).
    std::string_view category(std::size_t i) const;
    /// Code of row i of a Categorical column.
    std::uint32_t code(std::size_t i) const;

    /// Appends a fixed-width value.
    template <class T>
    void append(T v) {
        const auto old = values.size();
        values.resize(old + sizeof(T));
        std::memcpy(values.data() + old, &v, sizeof(T));
        mark(true);
    }
    /// Appends a String or Binary value.
    void append_bytes(std::string_view s);
    /// Closes one row of a nested column whose elements or fields were appended to the children.
    void append_nested(bool valid = true);
    /// Appends a null row of any type (nested types get their empty or null slots).
    void append_null();
    /// Marks one more row with the given validity (for code that fills the buffers directly).
    void mark(bool valid) {
        if (validity.empty()) {
            if (valid) {
                ++length;
                return;
            }
            validity.assign(length, 1);
        }
        validity.push_back(valid ? 1 : 0);
        ++length;
    }

    /// The elements of list or fixed-size list row i as a column; an error for other types.
    std::expected<Column, Error> list_values(std::size_t i) const;
    /// Rows [offset, offset + count) as a new column.
    Column slice(std::size_t offset, std::size_t count) const;
    /// Row i in a debug form for messages: `null`, `1.5`, `"text"`, `[1.0, 2.0]`, `{load: 3}`.
    std::string debug_value(std::size_t i) const;
    /// Checks the buffers against `type` and `length` (sizes, offsets in range and monotone).
    std::expected<void, Error> validate() const;
};

/// Appends the rows of `other` (same type) to `into`.
std::expected<void, Error> append_column(Column& into, const Column& other);

}  // namespace velmora::columnar

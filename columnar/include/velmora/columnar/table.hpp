#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/columnar/column.hpp"

namespace velmora::columnar {

/// Named columns of equal length (a data frame).
class Table {
public:
    Table() = default;
    /// A table of the columns; fails when lengths differ or a name repeats.
    static std::expected<Table, Error> create(std::vector<Column> columns);
    /// An empty table (no rows) with the schema's columns.
    static Table empty(const std::vector<Field>& schema);

    std::size_t height() const { return height_; }
    std::size_t width() const { return columns_.size(); }
    const std::vector<Column>& columns() const { return columns_; }
    std::vector<Column>& columns() { return columns_; }
    bool has_column(std::string_view name) const;
    /// The column of that name; error "{name} not found".
    std::expected<const Column*, Error> column(std::string_view name) const;
    /// Renames a column; fails when it is absent or the new name is taken.
    std::expected<void, Error> rename(std::string_view from, std::string to);
    /// Adds the column, or replaces the column of the same name; its length must be the height
    /// (a table without columns takes the column's length).
    std::expected<void, Error> with_column(Column column);
    /// The schema: name, type and nullability of each column.
    std::vector<Field> schema() const;

private:
    std::vector<Column> columns_;
    std::size_t height_ = 0;
};

/// Appends the rows of `other` to `into`; the schemas must match by name and type.
std::expected<void, Error> append_table(Table& into, const Table& other);

}  // namespace velmora::columnar

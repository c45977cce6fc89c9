/*
 * Builds and edits a table as an ordered list of named columns that share one height. create
 * checks names and lengths before it takes the columns. with_column adds or replaces one column,
 * checked against the stored height. append_table grows one table by another, column by column,
 * and rebuilds through create so the same checks run on the result. Lookups by name scan the list
 * in order.
 */
#include "velmora/columnar/table.hpp"

#include <unordered_set>

namespace velmora::columnar {

// A repeated name is rejected before lengths are compared, so a column that is both repeated and
// of the wrong length reports the duplicate. Every length is compared with column 0's: lengths 3,
// 3, 5 fail at the third column, with a message naming it and the first. An empty vector gives
// height 0.
std::expected<Table, Error> Table::create(std::vector<Column> columns) {
    Table t;
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (!names.insert(columns[i].name).second) return std::unexpected(Error::duplicate(columns[i].name));
        if (i > 0 && columns[i].length != columns[0].length) {
            return std::unexpected(Error::shape("could not create a new DataFrame: series `" + columns[i].name +
                                                "` has length " + std::to_string(columns[i].length) +
                                                " while series `" + columns[0].name + "` has length " +
                                                std::to_string(columns[0].length)));
        }
    }
    t.height_ = columns.empty() ? 0 : columns[0].length;
    t.columns_ = std::move(columns);
    return t;
}

// Each field becomes a column from Column::make with the field's name, type and nullability, in
// schema order.
Table Table::empty(const std::vector<Field>& schema) {
    Table t;
    for (const auto& f : schema) t.columns_.push_back(Column::make(f.name, f.type, f.nullable));
    return t;
}

bool Table::has_column(std::string_view name) const {
    for (const auto& c : columns_) {
        if (c.name == name) return true;
    }
    return false;
}

std::expected<const Column*, Error> Table::column(std::string_view name) const {
    for (const auto& c : columns_) {
        if (c.name == name) return &c;
    }
    return std::unexpected(Error::column_not_found(std::string(name)));
}

// The loop keeps the last column whose name matches. Renaming a column to its own name is allowed.
// Renaming onto another existing name fails and leaves the table unchanged.
std::expected<void, Error> Table::rename(std::string_view from, std::string to) {
    Column* found = nullptr;
    for (auto& c : columns_) {
        if (c.name == from) found = &c;
    }
    if (found == nullptr) return std::unexpected(Error::column_not_found(std::string(from)));
    if (from != to && has_column(to)) return std::unexpected(Error::duplicate(to));
    found->name = std::move(to);
    return {};
}

std::expected<void, Error> Table::with_column(Column column) {
    // With no columns yet, the first column sets the height, so the check below always passes for
    // it.
    if (columns_.empty()) height_ = column.length;
    if (column.length != height_) {
        return std::unexpected(Error::shape("unable to add a column of length " + std::to_string(column.length) +
                                            " to a DataFrame of height " + std::to_string(height_)));
    }
    // A column with an existing name replaces that column in place and keeps its position. The
    // height check above has already run, so a replacement cannot change the height.
    for (auto& c : columns_) {
        if (c.name == column.name) {
            c = std::move(column);
            return {};
        }
    }
    columns_.push_back(std::move(column));
    return {};
}

std::vector<Field> Table::schema() const {
    std::vector<Field> s;
    s.reserve(columns_.size());
    for (const auto& c : columns_) s.push_back({c.name, c.type, c.nullable});
    return s;
}

// An empty target (no columns and height 0) just takes a copy of other. Otherwise both tables must
// have the same width and the same names in the same order; types are left to append_column. The
// result goes through create, so the height is recomputed from the grown columns.
std::expected<void, Error> append_table(Table& into, const Table& other) {
    if (into.width() == 0 && into.height() == 0) {
        into = other;
        return {};
    }
    if (into.width() != other.width()) {
        return std::unexpected(Error::shape("cannot append a table of " + std::to_string(other.width()) +
                                            " columns to one of " + std::to_string(into.width())));
    }
    for (std::size_t i = 0; i < into.width(); ++i) {
        if (into.columns()[i].name != other.columns()[i].name) {
            return std::unexpected(Error::shape("cannot append column `" + other.columns()[i].name +
                                                "` to column `" + into.columns()[i].name + "`"));
        }
    }
    std::vector<Column> cols = std::move(into.columns());
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (auto r = append_column(cols[i], other.columns()[i]); !r) return r;
    }
    auto t = Table::create(std::move(cols));
    if (!t) return std::unexpected(t.error());
    into = std::move(*t);
    return {};
}

}  // namespace velmora::columnar

#pragma once

// Small tables and scratch files for the validator tests.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/columnar/column.hpp"
#include "velmora/columnar/table.hpp"

namespace velmora::validator::testing {

using columnar::Column;
using columnar::DataType;
using columnar::Table;
using columnar::TypeId;

template <class T>
using Cells = std::vector<std::optional<T>>;
template <class T>
using ListCells = std::vector<std::optional<std::vector<std::optional<T>>>>;

/// A scratch directory, removed with its contents at scope exit.
class TempDir {
  public:
    explicit TempDir(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
                ("velmora-validator-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

/// Makes `dir` the working directory for its lifetime.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() { std::filesystem::current_path(old_); }

  private:
    std::filesystem::path old_;
};

/// A list column (or a fixed-size list of `fixed` elements) of `element` values; T is the element's
/// C++ type (std::string for String and Binary elements).
template <class T>
Column list_column(std::string name, DataType element, const ListCells<T>& rows, int fixed = 0) {
    Column c = Column::make(std::move(name),
                            fixed > 0 ? DataType::fixed_size_list(element, fixed) : DataType::list(element));
    for (const auto& row : rows) {
        if (!row) {
            c.append_null();
            continue;
        }
        for (const auto& v : *row) {
            if (!v) {
                c.children[0].append_null();
            } else if constexpr (std::is_same_v<T, std::string>) {
                c.children[0].append_bytes(*v);
            } else {
                c.children[0].append(*v);
            }
        }
        c.append_nested();
    }
    return c;
}

/// One annotated or predicted object: image name, class index, normalised centre box.
struct Row {
    std::optional<std::string> name;
    std::uint64_t label_index = 0;
    std::optional<std::vector<double>> box;
};

/// name, label_index and box2d of the rows (the columns every evaluation table needs but `size`).
inline Table object_table(const std::vector<Row>& rows) {
    Cells<std::string> names;
    Cells<std::uint64_t> labels;
    ListCells<double> boxes;
    for (const Row& r : rows) {
        names.push_back(r.name);
        labels.push_back(r.label_index);
        if (r.box) {
            boxes.emplace_back(std::vector<std::optional<double>>(r.box->begin(), r.box->end()));
        } else {
            boxes.emplace_back(std::nullopt);
        }
    }
    return *Table::create({Column::from_strings("name", names),
                           Column::from<std::uint64_t>("label_index", TypeId::UInt64, labels),
                           list_column<double>("box2d", TypeId::Float64, boxes)});
}

/// A `size` column of [width, height] pairs as f64 (fixed-size lists of 2).
inline Column size_column(const ListCells<double>& sizes) {
    return list_column<double>("size", TypeId::Float64, sizes, 2);
}

/// `table` with `column` added or replaced.
inline Table with(Table table, Column column) {
    if (auto r = table.with_column(std::move(column)); !r) throw std::runtime_error(r.error().display());
    return table;
}

}  // namespace velmora::validator::testing

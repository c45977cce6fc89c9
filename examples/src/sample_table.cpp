// velmora-sample-table ROWS.json OUT.parquet
//
// Writes the ground truth of the sample data set (examples/make-sample) as a parquet table in the
// evaluation layout: one row per object with name, label_index, label, box2d (cx, cy, w, h as
// fractions of the picture) and size (width, height); a picture without objects has one row whose
// label_index, label and box2d are null. The rows come as a JSON array of objects with those keys.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/columnar/parquet.hpp"
#include "velmora/columnar/table.hpp"

namespace {

using velmora::columnar::Column;
using velmora::columnar::DataType;
using velmora::columnar::Table;
using velmora::columnar::TypeId;

/// The table of the rows, or a message naming what is wrong.
std::optional<Table> build_table(const nlohmann::json& rows, std::string& message) {
    if (!rows.is_array()) {
        message = "the rows are not a JSON array";
        return std::nullopt;
    }
    Column name = Column::make("name", TypeId::String, false);
    Column label_index = Column::make("label_index", TypeId::UInt64);
    Column label = Column::make("label", TypeId::String);
    Column box2d = Column::make("box2d", DataType::fixed_size_list(TypeId::Float32, 4));
    Column size = Column::make("size", DataType::fixed_size_list(TypeId::UInt32, 2), false);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto has_box = row.contains("box2d");
        if (!row.is_object() || !row.contains("name") || !row["name"].is_string() || !row.contains("size") ||
            !row["size"].is_array() || row["size"].size() != 2 ||
            (has_box && (!row["box2d"].is_array() || row["box2d"].size() != 4 || !row.contains("label_index") ||
                         !row.contains("label")))) {
            message = "row " + std::to_string(i) + " lacks name, size or, with a box, label_index and label";
            return std::nullopt;
        }
        try {
            name.append_bytes(row["name"].get<std::string>());
            for (const auto& v : row["size"]) size.children[0].append(v.get<std::uint32_t>());
            size.append_nested();
            if (has_box) {
                label_index.append(row["label_index"].get<std::uint64_t>());
                label.append_bytes(row["label"].get<std::string>());
                for (const auto& v : row["box2d"]) box2d.children[0].append(v.get<float>());
                box2d.append_nested();
            } else {
                label_index.append_null();
                label.append_null();
                box2d.append_null();
            }
        } catch (const nlohmann::json::exception& e) {
            message = "row " + std::to_string(i) + ": " + e.what();
            return std::nullopt;
        }
    }
    auto table = Table::create(
        {std::move(name), std::move(label_index), std::move(label), std::move(box2d), std::move(size)});
    if (!table) {
        message = table.error().display();
        return std::nullopt;
    }
    return std::move(*table);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora-sample-table ROWS.json OUT.parquet\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "Error: Failed to open %s\n", argv[1]);
        return 1;
    }
    nlohmann::json rows;
    try {
        rows = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "Error: Failed to read %s: %s\n", argv[1], e.what());
        return 1;
    }
    std::string message;
    const auto table = build_table(rows, message);
    if (!table) {
        std::fprintf(stderr, "Error: Failed to build the table from %s: %s\n", argv[1], message.c_str());
        return 1;
    }
    if (auto written = velmora::columnar::write_parquet(*table, argv[2]); !written) {
        std::fprintf(stderr, "Error: Failed to write %s: %s\n", argv[2], written.error().display().c_str());
        return 1;
    }
    return 0;
}

/*
 * Builds a deterministic test table whose cell values follow from the row index `r` through modulo
 * patterns, and compares two tables cell by cell. `fixture_table` fills each column row by row,
 * then gathers the four timing columns into a struct and turns two string columns into
 * categoricals before assembling the table. `table_diff` returns the first mismatch as text, or an
 * empty string when the tables match. The round-trip tests write the fixture, read it back and
 * expect an empty diff.
 */
#pragma once

// A table with every column shape the library supports, shared by the unit tests and the interop tool.

#include <cmath>
#include <cstdint>
#include <string>

#include "velmora/columnar/cast.hpp"
#include "velmora/columnar/table.hpp"

namespace velmora::columnar::testing {

/// `rows` rows shaped like predictions.parquet plus the ground-truth cache's extra shapes. Every
/// column has nulls (where nullable), edge values (2^63 and above for UInt64, above 2^31 for UInt32,
/// empty texts, empty lists) and repeats, so dictionary encoding applies to the text columns.
inline Table fixture_table(std::size_t rows) {
    using T = TypeId;
    // Shared element type for the `box2d` and `polygon` lists.
    const auto f32 = DataType(T::Float32);
    // The third argument `false` marks the column non-nullable. None of the non-nullable columns
    // here ever receives `append_null`.
    Column name = Column::make("name", T::String, false);
    Column label = Column::make("label", T::String);
    Column label_index = Column::make("label_index", T::UInt64);
    Column group = Column::make("group", T::String, false);
    Column box2d = Column::make("box2d", DataType::fixed_size_list(f32, 4));
    Column score = Column::make("box2d_score", T::Float32);
    Column size = Column::make("size", DataType::fixed_size_list(T::UInt32, 2), false);
    Column mask = Column::make("mask", T::Binary);
    Column t_load = Column::make("load", T::Int64), t_pre = Column::make("preprocess", T::Int64),
           t_inf = Column::make("inference", T::Int64), t_dec = Column::make("decode", T::Int64);
    Column capture = Column::make("capture_ms", T::Float64, false);
    Column emit = Column::make("emit_ts_ns", T::UInt64, false);
    Column tiles = Column::make("sahi_tiles", T::UInt32, false);
    Column overlap = Column::make("sahi_overlap", T::Float32, false);
    Column polygon = Column::make("polygon", DataType::list(DataType::list(f32)));
    Column flag = Column::make("iscrowd", T::Boolean);
    Column i8 = Column::make("i8", T::Int8), u8 = Column::make("u8", T::UInt8);
    Column i16 = Column::make("i16", T::Int16), u16 = Column::make("u16", T::UInt16);
    Column i32 = Column::make("i32", T::Int32);
    Column neg = Column::make("neg_label_indices", DataType::list(T::UInt32));
    Column cat_src = Column::make("category", T::String);

    static const char* labels[] = {"person", "car", "", "bicycle", "traffic light", "caf\xc3\xa9"};
    for (std::size_t r = 0; r < rows; ++r) {
        // Rows with `r % 7 == 3`, such as 3, 10 and 17, carry no detection, so every detection
        // column is null in them.
        const bool det = r % 7 != 3;
        // The name changes every three rows, so rows 0 to 2 share `img_0.jpg`. This gives the text
        // column repeats.
        name.append_bytes("img_" + std::to_string(r / 3) + ".jpg");
        group.append_bytes(r % 11 == 0 ? "train" : "val");
        if (det) {
            label.append_bytes(labels[r % 6]);
            // Rows with `r % 6 == 5` store UInt64 max, in the same rows that take the last label.
            label_index.append<std::uint64_t>(r % 6 == 5 ? 18446744073709551615ull : r % 6);
            // For a fixed-size list, the four child values are appended first, and `append_nested`
            // then closes the row.
            auto& el = box2d.children[0];
            el.append<float>(0.5f + static_cast<float>(r % 10) * 0.01f);
            el.append<float>(0.25f);
            el.append<float>(1.0f / 3.0f);
            el.append<float>(static_cast<float>(r) * 1e-3f);
            box2d.append_nested();
            score.append<float>(static_cast<float>(r % 100) / 100.0f);
            // Among detection rows, `r % 5 == 0` gives a null mask. Other rows get the eight-byte
            // PNG signature followed by `r % 4` copies of the low byte of `r`.
            if (r % 5 == 0) {
                mask.append_null();
            } else {
                std::string png = "\x89PNG\r\n\x1a\n";
                png += std::string(r % 4, static_cast<char>(r & 0xff));
                mask.append_bytes(png);
            }
        } else {
            label.append_null();
            label_index.append_null();
            // A bare `append_null` is enough for the fixed-size list. The table tests show that a
            // null row still takes its child slots.
            box2d.append_null();
            score.append_null();
            mask.append_null();
        }
        size.children[0].append<std::uint32_t>(640 + static_cast<std::uint32_t>(r % 3));
        // Rows with `r % 13 == 0` put UInt32 max in the second element.
        size.children[0].append<std::uint32_t>(r % 13 == 0 ? 4294967295u : 480u);
        size.append_nested();
        const auto ri = static_cast<std::int64_t>(r);
        t_load.append<std::int64_t>(3'000'000 + ri);
        if (r % 9 == 4) {
            t_pre.append_null();
        } else {
            t_pre.append<std::int64_t>(-ri);
        }
        t_inf.append<std::int64_t>(ri * 1'000'003);
        // Alternates between the Int64 extremes.
        t_dec.append<std::int64_t>(r % 2 ? INT64_MIN : INT64_MAX);
        capture.append<double>(static_cast<double>(r) / 7.0);
        // 2^63 plus `r` lies above the signed 64-bit range, so unsigned values must survive
        // without a sign change.
        emit.append<std::uint64_t>(9223372036854775808ull + r);
        // Rows with `r % 4 == 0` hold 3000000000, which is above 2^31.
        tiles.append<std::uint32_t>(r % 4 == 0 ? 3000000000u : static_cast<std::uint32_t>(r % 4));
        // Negative zero checks that the sign of zero survives.
        overlap.append<float>(r % 3 == 0 ? -0.0f : 0.2f);
        // polygon: null, empty list, a list holding an empty ring, or rings of points.
        auto& rings = polygon.children[0];
        if (r % 6 == 1) {
            polygon.append_null();
        } else {
            // For rows where `r % 6` is not 1: a remainder of 2 gives an empty list, and otherwise
            // there are `(r % 3) + 1` rings. For example, r = 4 gives two rings of 4 and 6 floats.
            const std::size_t nrings = r % 6 == 2 ? 0 : (r % 3) + 1;
            for (std::size_t k = 0; k < nrings; ++k) {
                // When `r % 6 == 3`, the first ring is empty. For example, r = 3 gives one ring
                // with no points.
                const std::size_t npts = r % 6 == 3 && k == 0 ? 0 : 2 * (k + 2);
                for (std::size_t p = 0; p < npts; ++p) rings.children[0].append<float>(static_cast<float>(p) * 0.125f);
                // Each ring closes its inner row, and `polygon.append_nested` closes the outer row
                // only after all rings are in.
                rings.append_nested();
            }
            polygon.append_nested();
        }
        if (r % 8 == 7) {
            flag.append_null();
        } else {
            flag.append<bool>(r % 3 == 0);
        }
        i8.append<std::int8_t>(static_cast<std::int8_t>(r % 2 ? -128 : 127));
        u8.append<std::uint8_t>(static_cast<std::uint8_t>(255 - r % 256));
        i16.append<std::int16_t>(static_cast<std::int16_t>(r % 2 ? -32768 : static_cast<int>(r)));
        if (r % 10 == 9) {
            u16.append_null();
        } else {
            u16.append<std::uint16_t>(static_cast<std::uint16_t>(65535 - r));
        }
        i32.append<std::int32_t>(r % 2 ? INT32_MIN : static_cast<std::int32_t>(r));
        if (r % 4 == 2) {
            neg.append_null();
        } else {
            // Appends `r % 3` elements, so rows with `r % 3 == 0` hold an empty, valid list.
            for (std::size_t k = 0; k < r % 3; ++k) neg.children[0].append<std::uint32_t>(static_cast<std::uint32_t>(k + r));
            neg.append_nested();
        }
        if (r % 5 == 4) {
            cat_src.append_null();
        } else {
            cat_src.append_bytes(r % 2 ? "common" : "rare");
        }
    }
    // The timing columns become the children of one struct column. The dereference at the push
    // below assumes creation succeeded.
    auto timing = make_struct("timing", {std::move(t_load), std::move(t_pre), std::move(t_inf), std::move(t_dec)});
    // Categorical with UInt8 codes. The IPC tests check that this code width survives a round
    // trip.
    auto category = to_categorical(cat_src, TypeId::UInt8, "cat_freq");
    auto label_cat = to_categorical(label, TypeId::UInt16, "labels");
    // The rename keeps it from clashing with `label`, which stays in the table. `Table::create`
    // rejects duplicate names.
    label_cat->name = "label_cat";
    std::vector<Column> cols;
    cols.push_back(std::move(name));
    cols.push_back(std::move(label));
    cols.push_back(std::move(label_index));
    cols.push_back(std::move(group));
    cols.push_back(std::move(box2d));
    cols.push_back(std::move(score));
    cols.push_back(std::move(size));
    cols.push_back(std::move(mask));
    cols.push_back(std::move(*timing));
    cols.push_back(std::move(capture));
    cols.push_back(std::move(emit));
    cols.push_back(std::move(tiles));
    cols.push_back(std::move(overlap));
    cols.push_back(std::move(polygon));
    cols.push_back(std::move(flag));
    cols.push_back(std::move(i8));
    cols.push_back(std::move(u8));
    cols.push_back(std::move(i16));
    cols.push_back(std::move(u16));
    cols.push_back(std::move(i32));
    cols.push_back(std::move(neg));
    cols.push_back(std::move(*category));
    cols.push_back(std::move(*label_cat));
    // `Table::create` checks that the names are unique and the lengths equal. The dereference
    // assumes it succeeded.
    return *Table::create(std::move(cols));
}

}  // namespace velmora::columnar::testing

namespace velmora::columnar::testing {

/// The first difference between two tables (names, types, then cells in debug form), or "".
inline std::string table_diff(const Table& a, const Table& b) {
    // Checks run in this order: width, height, then each column's name, its type and its cells.
    if (a.width() != b.width()) return "width " + std::to_string(a.width()) + " vs " + std::to_string(b.width());
    if (a.height() != b.height()) return "height " + std::to_string(a.height()) + " vs " + std::to_string(b.height());
    for (std::size_t k = 0; k < a.width(); ++k) {
        const auto& x = a.columns()[k];
        const auto& y = b.columns()[k];
        if (x.name != y.name) return "column " + std::to_string(k) + " name " + x.name + " vs " + y.name;
        if (!(x.type == y.type)) return x.name + " type " + x.type.display() + " vs " + y.type.display();
        for (std::size_t i = 0; i < a.height(); ++i) {
            // Cells are compared through their debug text, so nested values and nulls are compared
            // by how they render.
            if (x.debug_value(i) != y.debug_value(i)) {
                return x.name + " row " + std::to_string(i) + ": " + x.debug_value(i) + " vs " + y.debug_value(i);
            }
        }
    }
    // An empty string means no difference was found.
    return "";
}

}  // namespace velmora::columnar::testing

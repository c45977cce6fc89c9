/*
 * Reads Parquet or Arrow IPC files into columnar tables, brings them into the column set
 * evaluation expects, and extracts one FrameSample per row. read_table_file opens the file,
 * chooses a reader by extension and reads the whole file into memory. load_eval_frame renames,
 * derives and null-fills columns, then checks the required ones. extract_frame_samples casts each
 * column and assembles the rows, and evaluate_frames joins these steps into evaluate_samples.
 * Column readers return one optional cell per row, and type errors name the column and the first
 * offending row.
 */
#include "velmora/metrics/dataset/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "velmora/columnar/cast.hpp"
#include "velmora/columnar/ipc.hpp"
#include "velmora/columnar/parquet.hpp"
#include "velmora/metrics/selection.hpp"

namespace velmora::metrics {

using columnar::Column;
using columnar::DataType;
using columnar::Table;
using columnar::TypeId;

namespace {

ErrorReport dtype_error(std::string_view expected, const DataType& got, std::string_view name) {
    return ErrorReport::from(columnar::Error::dtype_mismatch(std::string(expected), got.display(), std::string(name)));
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// A missing column becomes an error whose context names the column.
Result<const Column*> find_column(const Table& table, std::string_view name) {
    auto column = table.column(name);
    if (!column) return std::unexpected(ErrorReport::from(column.error()).context("missing " + quoted(name) + " column"));
    return *column;
}

// Finds and casts a column to `target` (non-strict), with the reader messages.
Result<Column> cast_column(const Table& table, std::string_view name, TypeId target, std::string_view refusal) {
    auto column = find_column(table, name);
    if (!column) return std::unexpected(std::move(column).error());
    auto cast = columnar::cast(**column, target);
    if (!cast) return std::unexpected(ErrorReport::from(cast.error()).context(quoted(name) + " " + std::string(refusal)));
    // A non-strict cast can succeed yet yield another type, so the resulting type id is checked
    // explicitly.
    if (cast->type.id() != target) {
        return std::unexpected(dtype_error(columnar::type_name(target), cast->type, name).context(quoted(name) + " cast"));
    }
    return std::move(*cast);
}

// Produces one cell per row, and null cells stay empty.
template <class T>
std::vector<std::optional<T>> fixed_cells(const Column& c) {
    std::vector<std::optional<T>> out(c.length);
    for (std::size_t i = 0; i < c.length; ++i) {
        if (c.is_valid(i)) out[i] = c.value<T>(i);
    }
    return out;
}

// The element range of row i of a list or fixed-size list column.
std::pair<std::size_t, std::size_t> list_range(const Column& c, std::size_t i) {
    // A variable list uses offsets: row i spans offsets[i] to offsets[i+1]. A fixed list of size 4
    // puts row 2 at [8, 12).
    if (c.type.id() == TypeId::List) return {static_cast<std::size_t>(c.offsets[i]), static_cast<std::size_t>(c.offsets[i + 1])};
    const auto size = static_cast<std::size_t>(c.type.list_size());
    return {i * size, (i + 1) * size};
}

// Returns the first non-null row, or nothing when every row is null or the column is empty.
std::optional<std::size_t> first_valid(const Column& c) {
    for (std::size_t i = 0; i < c.length; ++i) {
        if (c.is_valid(i)) return i;
    }
    return std::nullopt;
}

std::uint32_t to_u32_saturating(double v) {
    // Non-positive values and NaN become 0, values at or above the u32 maximum saturate, and
    // fractions are truncated, so 1919.7 becomes 1919.
    if (!(v > 0)) return 0;  // negative and NaN
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

// The extension of the path's final component, lower-cased; empty when there is none.
std::string file_extension(const std::string& path) {
    // Only '/' is treated as a separator.
    const std::size_t slash = path.find_last_of('/');
    const std::string component = slash == std::string::npos ? path : path.substr(slash + 1);
    if (component == "..") return {};
    const std::size_t dot = component.find_last_of('.');
    // A leading dot, as in ".parquet", means no extension.
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = component.substr(dot + 1);
    // An extension that is not valid UTF-8 counts as none.
    for (std::size_t i = 0; i < ext.size();) {
        const auto c = static_cast<unsigned char>(ext[i]);
        // The lead byte gives the sequence length: under 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3,
        // 11110xxx is 4, and anything else is rejected.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > ext.size()) return {};
        for (std::size_t k = 1; k < n; ++k) {
            // Each following byte must have the 10xxxxxx form of a continuation byte.
            if ((static_cast<unsigned char>(ext[i + k]) >> 6) != 0x2) return {};
        }
        i += n;
    }
    // Only ASCII letters are lower-cased, so "PARQUET" matches "parquet".
    for (auto& ch : ext) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return ext;
}

// An open file descriptor, closed on scope exit.
struct Fd {
    // -1 means no descriptor is held, so the destructor closes nothing.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::vector<std::uint8_t>> read_all(int fd, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    // When fstat reports a size, the buffer is reserved up front; a failed fstat only skips this
    // reservation.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            return std::unexpected(ErrorReport(std::strerror(errno)).context("failed to open " + path));
        }
        // A read of zero bytes marks end of file.
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

}  // namespace

Result<std::vector<std::optional<std::string>>> read_text_column(const Table& table, std::string_view name) {
    // Any column the columnar library can cast to string is accepted.
    auto c = cast_column(table, name, TypeId::String, "is not string-castable");
    if (!c) return std::unexpected(std::move(c).error());
    std::vector<std::optional<std::string>> out(c->length);
    for (std::size_t i = 0; i < c->length; ++i) {
        if (c->is_valid(i)) out[i] = std::string(c->bytes(i));
    }
    return out;
}

Result<std::vector<std::optional<double>>> read_f64_column(const Table& table, std::string_view name) {
    auto c = cast_column(table, name, TypeId::Float64, "is not numeric");
    if (!c) return std::unexpected(std::move(c).error());
    return fixed_cells<double>(*c);
}

Result<std::vector<std::optional<std::uint64_t>>> read_u64_column(const Table& table, std::string_view name) {
    auto c = cast_column(table, name, TypeId::UInt64, "is not integer-castable");
    if (!c) return std::unexpected(std::move(c).error());
    return fixed_cells<std::uint64_t>(*c);
}

// Reads a list column whose non-null rows must each hold exactly n non-null numbers, such as 4 for
// box2d and 2 for size.
Result<std::vector<std::optional<std::vector<double>>>> read_fixed_list_column(const Table& table, std::string_view name,
                                                                              std::size_t n) {
    auto found = find_column(table, name);
    if (!found) return std::unexpected(std::move(found).error());
    const Column& c = **found;
    const std::string label = quoted(name);
    std::vector<std::optional<std::vector<double>>> out(c.length);
    // A non-list column is accepted only when every cell is null, in which case the result is all
    // nulls.
    if (!c.type.is_list_like()) {
        if (auto i = first_valid(c)) {
            return std::unexpected(ErrorReport(label + " row " + std::to_string(*i) + ": expected a list/array, got " +
                                               c.debug_value(*i)));
        }
        return out;
    }
    const auto first = first_valid(c);
    // A list column with only nulls returns before its elements are cast.
    if (!first) return out;
    // All elements are cast once; cast errors cite the first non-null row, since they do not say
    // which row failed.
    auto elements = columnar::cast(c.children[0], TypeId::Float64);
    if (!elements) {
        return std::unexpected(ErrorReport::from(elements.error()).context(label + " row " + std::to_string(*first)));
    }
    if (elements->type.id() != TypeId::Float64) {
        return std::unexpected(dtype_error("Float64", elements->type, c.children[0].name)
                                   .context(label + " row " + std::to_string(*first)));
    }
    for (std::size_t i = 0; i < c.length; ++i) {
        if (!c.is_valid(i)) continue;
        const auto [begin, end] = list_range(c, i);
        const std::string row = label + " row " + std::to_string(i);
        // A row's length must match exactly: a box2d row with 3 values is rejected.
        if (end - begin != n) {
            return std::unexpected(ErrorReport(row + ": expected length " + std::to_string(n) + ", got " +
                                               std::to_string(end - begin)));
        }
        std::vector<double> values(n);
        for (std::size_t k = 0; k < n; ++k) {
            if (!elements->is_valid(begin + k)) return std::unexpected(ErrorReport(row + ": null value inside fixed-size array"));
            values[k] = elements->value<double>(begin + k);
        }
        out[i] = std::move(values);
    }
    return out;
}

// Returns nothing, rather than an error, when the column is not a struct, the field is absent, or
// the field will not cast to Int64.
std::optional<std::vector<std::optional<std::int64_t>>> read_timing_field(const Column& timing, std::string_view field) {
    if (timing.type.id() != TypeId::Struct) return std::nullopt;
    const auto& fields = timing.type.fields();
    // Bounded by both the field list and the children, so a struct with fewer children than fields
    // is not overrun.
    for (std::size_t f = 0; f < fields.size() && f < timing.children.size(); ++f) {
        if (fields[f].name != field) continue;
        auto cast = columnar::cast(timing.children[f], TypeId::Int64);
        if (!cast || cast->type.id() != TypeId::Int64) return std::nullopt;
        auto cells = fixed_cells<std::int64_t>(*cast);
        for (std::size_t i = 0; i < cells.size() && i < timing.length; ++i) {
            // Rows where the whole struct is null lose their field value as well.
            if (!timing.is_valid(i)) cells[i].reset();
        }
        return cells;
    }
    return std::nullopt;
}

// Unlike read_text_column, no cast is done; the column must already be String.
Result<std::vector<std::optional<std::string>>> string_column_values(const Table& table, std::string_view name) {
    auto c = table.column(name);
    if (!c) return std::unexpected(ErrorReport::from(c.error()));
    if ((*c)->type.id() != TypeId::String) return std::unexpected(dtype_error("String", (*c)->type, name));
    std::vector<std::optional<std::string>> out((*c)->length);
    for (std::size_t i = 0; i < (*c)->length; ++i) {
        if ((*c)->is_valid(i)) out[i] = std::string((*c)->bytes(i));
    }
    return out;
}

Result<std::vector<std::optional<std::uint64_t>>> u64_column_values(const Table& table, std::string_view name) {
    auto c = table.column(name);
    if (!c) return std::unexpected(ErrorReport::from(c.error()));
    if ((*c)->type.id() != TypeId::UInt64) return std::unexpected(dtype_error("UInt64", (*c)->type, name));
    return fixed_cells<std::uint64_t>(**c);
}

// Collects the table's column names and hands them to the overload that takes a list of names.
std::vector<std::string> missing_required_columns(const Table& table, std::span<const std::string_view> names) {
    std::vector<std::string> present;
    for (const auto& c : table.columns()) present.push_back(c.name);
    return missing_required_columns(std::span<const std::string>(present), names);
}

// The steps run in this order: rename, derive from timing, fill with nulls, then check required
// columns.
Result<Table> load_eval_frame(Table table) {
    // box2d_score supplies confidence only when the table has no confidence column.
    if (!table.has_column("confidence") && table.has_column("box2d_score")) {
        if (auto r = table.rename("box2d_score", "confidence"); !r) {
            return std::unexpected(ErrorReport::from(r.error()).context("renaming box2d_score"));
        }
    }
    if (table.has_column("timing")) {
        auto timing_column = table.column("timing");
        if (!timing_column) return std::unexpected(ErrorReport::from(timing_column.error()).context("reading 'timing'"));
        // Copied, so the with_column calls below, which change the table, do not affect the column
        // still being read.
        const Column timing = **timing_column;
        if (timing.type.id() != TypeId::Struct) {
            return std::unexpected(dtype_error("Struct", timing.type, "timing").context("'timing' is not a struct column"));
        }
        using Cells = std::vector<std::optional<std::int64_t>>;
        // Converts integer cells to doubles divided by 1e6, so 2,500,000 becomes 2.5. Absent cells
        // add no column, and the fill step below supplies nulls instead.
        auto derive = [&](const char* column, std::optional<Cells> cells) -> Result<void> {
            if (!cells) return {};
            std::vector<std::optional<double>> ms(cells->size());
            for (std::size_t i = 0; i < cells->size(); ++i) {
                if ((*cells)[i]) ms[i] = static_cast<double>(*(*cells)[i]) / 1e6;
            }
            if (auto r = table.with_column(Column::from<double>(column, TypeId::Float64, ms)); !r) {
                return std::unexpected(ErrorReport::from(r.error()).context(std::string("adding ") + column));
            }
            return {};
        };
        if (!table.has_column("preprocess_ms")) {
            auto load = read_timing_field(timing, "load");
            auto pre = read_timing_field(timing, "preprocess");
            std::optional<Cells> sum;
            // Per row, load and preprocess are summed; the row is null if either value is null or
            // the sum overflows int64. Only as many rows as the shorter field are summed.
            if (load && pre) {
                sum.emplace(std::min(load->size(), pre->size()));
                for (std::size_t i = 0; i < sum->size(); ++i) {
                    std::int64_t s = 0;
                    if ((*load)[i] && (*pre)[i] && !__builtin_add_overflow(*(*load)[i], *(*pre)[i], &s)) (*sum)[i] = s;
                }
            } else {
                // When only one of the two fields exists, its values are used alone.
                sum = load ? std::move(load) : std::move(pre);
            }
            if (auto r = derive("preprocess_ms", std::move(sum)); !r) return std::unexpected(std::move(r).error());
        }
        if (!table.has_column("inference_ms")) {
            if (auto r = derive("inference_ms", read_timing_field(timing, "inference")); !r) return std::unexpected(std::move(r).error());
        }
        if (!table.has_column("postprocess_ms")) {
            // postprocess_ms is derived from the "decode" field.
            if (auto r = derive("postprocess_ms", read_timing_field(timing, "decode")); !r) return std::unexpected(std::move(r).error());
        }
    }
    // Absent columns are added as all-null of the given type. After this step only name,
    // label_index, box2d and size can still be reported missing.
    const std::pair<const char*, TypeId> fills[] = {
        {"frame", TypeId::UInt64},       {"object_id", TypeId::String},     {"mask", TypeId::Binary},
        {"mask_path", TypeId::String},   {"label", TypeId::String},         {"confidence", TypeId::Float32},
        {"preprocess_ms", TypeId::Float32}, {"inference_ms", TypeId::Float32}, {"postprocess_ms", TypeId::Float32},
    };
    for (const auto& [name, type] : fills) {
        if (table.has_column(name)) continue;
        if (auto r = table.with_column(Column::nulls(name, type, table.height())); !r) {
            return std::unexpected(ErrorReport::from(r.error()).context(std::string("filling '") + name + "'"));
        }
    }
    static constexpr std::string_view kRequired[] = {"name",         "label_index",  "box2d",          "confidence", "size",
                                                     "preprocess_ms", "inference_ms", "postprocess_ms", "frame",      "object_id",
                                                     "mask",         "mask_path",    "label"};
    const auto missing = missing_required_columns(table, kRequired);
    if (!missing.empty()) return std::unexpected(ErrorReport(missing_columns_message(missing)));
    return table;
}

Result<Table> read_table_file(const std::string& path) {
    // A NUL byte would cut the path short when passed to open, so it is rejected first.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(ErrorReport("file name contained an unexpected NUL byte").context("failed to open " + path));
    }
    // Opened before the extension is judged, so a missing file reports the open failure.
    Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) {
        return std::unexpected(ErrorReport::from_io({errno, std::system_category()}).context("failed to open " + path));
    }
    const std::string ext = file_extension(path);
    const bool parquet = ext == "parquet";
    const bool ipc = ext == "arrow" || ext == "ipc";
    // A path with no extension reports just ".".
    if (!parquet && !ipc) return std::unexpected(ErrorReport("unsupported Velmora file extension: ." + ext));
    auto bytes = read_all(fd.fd, path);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    // The whole file is held in memory and parsed from the buffer.
    auto table = parquet ? columnar::read_parquet_buffer(*bytes, path) : columnar::read_ipc_file_buffer(*bytes, path);
    if (!table) {
        return std::unexpected(ErrorReport::from(table.error()).context(parquet ? "invalid parquet file" : "invalid Arrow IPC file"));
    }
    return std::move(*table);
}

Result<Table> open_eval_file(const std::string& path) {
    auto table = read_table_file(path);
    if (!table) return std::unexpected(std::move(table).error());
    return load_eval_frame(std::move(*table));
}

// The polygon column is optional, and without it every row is null. A row is a list of rings and a
// ring is a flat coordinate list. Null rings are skipped and null coordinates read as 0.0. A row
// with no kept ring stays null.
Result<std::vector<std::optional<std::vector<std::vector<double>>>>> read_polygon_column(const Table& table) {
    std::vector<std::optional<std::vector<std::vector<double>>>> out(table.height());
    if (!table.has_column("polygon")) return out;
    const Column& c = **table.column("polygon");
    // The output follows the column's length, which replaces the table height used for the absent
    // case.
    out.resize(c.length);
    const auto first_row = first_valid(c);
    if (!first_row) return out;
    if (!c.type.is_list_like()) {
        return std::unexpected(ErrorReport("polygon row " + std::to_string(*first_row) + ": expected a list of rings, got " +
                                           c.debug_value(*first_row)));
    }
    const Column& rings = c.children[0];
    // The first non-null ring names the row and ring of a type error.
    std::optional<std::pair<std::size_t, std::size_t>> first_ring;
    // Finds the first non-null ring, which is the only place its type is checked.
    for (std::size_t j = 0; j < c.length && !first_ring; ++j) {
        if (!c.is_valid(j)) continue;
        const auto [b, e] = list_range(c, j);
        for (std::size_t r = b; r < e; ++r) {
            if (rings.is_valid(r)) {
                first_ring = {j, r - b};
                break;
            }
        }
    }
    // If no ring is non-null, the column's element types are never checked.
    if (!first_ring) return out;
    const std::string where = "polygon row " + std::to_string(first_ring->first) + " ring " + std::to_string(first_ring->second);
    if (!rings.type.is_list_like()) {
        const auto [b, e] = list_range(c, first_ring->first);
        (void)e;
        // The offending ring is shown at its absolute position, which is the row's start plus its
        // index within the row.
        return std::unexpected(ErrorReport(where + ": expected a coordinate list, got " + rings.debug_value(b + first_ring->second)));
    }
    auto values = columnar::cast(rings.children[0], TypeId::Float64);
    if (!values) return std::unexpected(ErrorReport::from(values.error()).context(where));
    if (values->type.id() != TypeId::Float64) return std::unexpected(dtype_error("Float64", values->type, rings.children[0].name).context(where));
    for (std::size_t j = 0; j < c.length; ++j) {
        if (!c.is_valid(j)) continue;
        const auto [b, e] = list_range(c, j);
        std::vector<std::vector<double>> kept;
        for (std::size_t r = b; r < e; ++r) {
            if (!rings.is_valid(r)) continue;
            const auto [vb, ve] = list_range(rings, r);
            std::vector<double> ring;
            ring.reserve(ve - vb);
            for (std::size_t k = vb; k < ve; ++k) ring.push_back(values->is_valid(k) ? values->value<double>(k) : 0.0);
            // A ring is kept only with at least six values and an even count, so 8 values are kept
            // while 4 or 5 are dropped.
            if (ring.size() >= 6 && ring.size() % 2 == 0) kept.push_back(std::move(ring));
        }
        if (!kept.empty()) out[j] = std::move(kept);
    }
    return out;
}

// True when the mask column has any non-null cell or any polygon row keeps a ring. A polygon read
// error counts as no masks.
bool table_has_instance_masks(const Table& table) {
    if (auto mask = table.column("mask"); mask && (*mask)->null_count() < table.height()) return true;
    const auto polygons = read_polygon_column(table);
    if (!polygons) return false;
    for (const auto& p : *polygons) {
        if (p) return true;
    }
    return false;
}

// The required columns are read first, and the first failure aborts. Optional columns are read
// only when present, and an empty vector leaves that field unset on every row.
Result<std::vector<FrameSample>> extract_frame_samples(const Table& table) {
    auto name = read_text_column(table, "name");
    if (!name) return std::unexpected(std::move(name).error());
    auto label_index = read_u64_column(table, "label_index");
    if (!label_index) return std::unexpected(std::move(label_index).error());
    auto label = read_text_column(table, "label");
    if (!label) return std::unexpected(std::move(label).error());
    auto box2d = read_fixed_list_column(table, "box2d", 4);
    if (!box2d) return std::unexpected(std::move(box2d).error());
    auto confidence = read_f64_column(table, "confidence");
    if (!confidence) return std::unexpected(std::move(confidence).error());
    auto size = read_fixed_list_column(table, "size", 2);
    if (!size) return std::unexpected(std::move(size).error());
    auto mask = find_column(table, "mask");
    if (!mask) return std::unexpected(std::move(mask).error());
    // mask is not cast; it must already be Binary.
    if ((*mask)->type.id() != TypeId::Binary) {
        return std::unexpected(dtype_error("Binary", (*mask)->type, "mask").context("'mask' is not a binary column"));
    }
    auto polygon = read_polygon_column(table);
    if (!polygon) return std::unexpected(std::move(polygon).error());
    using Texts = std::vector<std::optional<std::string>>;
    using Numbers = std::vector<std::optional<double>>;
    using Counts = std::vector<std::optional<std::uint64_t>>;
    Texts group;
    if (table.has_column("group")) {
        auto g = read_text_column(table, "group");
        if (!g) return std::unexpected(std::move(g).error());
        group = std::move(*g);
    }
    // The three stage columns are assumed to exist, which holds after load_eval_frame fills them.
    Numbers stage[3];
    const char* stage_names[] = {"preprocess_ms", "inference_ms", "postprocess_ms"};
    for (int s = 0; s < 3; ++s) {
        auto v = read_f64_column(table, stage_names[s]);
        if (!v) return std::unexpected(std::move(v).error());
        stage[s] = std::move(*v);
    }
    auto optional_f64 = [&](const char* column, Numbers& into) -> Result<void> {
        if (!table.has_column(column)) return {};
        auto v = read_f64_column(table, column);
        if (!v) return std::unexpected(std::move(v).error());
        into = std::move(*v);
        return {};
    };
    auto optional_u64 = [&](const char* column, Counts& into) -> Result<void> {
        if (!table.has_column(column)) return {};
        auto v = read_u64_column(table, column);
        if (!v) return std::unexpected(std::move(v).error());
        into = std::move(*v);
        return {};
    };
    Numbers capture, e2e, overlap, sahi_e2e, sahi_merge;
    Counts emit, tiles;
    // Every optional read runs while the list is built, before any result is checked, so the error
    // returned is the first failure in list order.
    for (auto r : {optional_f64("capture_ms", capture), optional_f64("e2e_ms", e2e), optional_u64("emit_ts_ns", emit),
                   optional_u64("sahi_tiles", tiles), optional_f64("sahi_overlap", overlap),
                   optional_f64("sahi_e2e_ms", sahi_e2e), optional_f64("sahi_merge_ms", sahi_merge)}) {
        if (!r) return std::unexpected(std::move(r).error());
    }
    // Crowd regions, where the table marks them.
    std::vector<std::optional<bool>> crowd;
    if (table.has_column("iscrowd")) {
        auto c = cast_column(table, "iscrowd", TypeId::Boolean, "is not boolean-castable");
        if (!c) return std::unexpected(std::move(c).error());
        crowd.resize(c->length);
        for (std::size_t i = 0; i < c->length; ++i) {
            // A nonzero value marks the row as crowd.
            if (c->is_valid(i)) crowd[i] = c->values[i] != 0;
        }
    }

    const std::size_t n = table.height();
    std::vector<FrameSample> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        FrameSample& s = out[i];
        // A null name becomes the empty string.
        s.name = (*name)[i].value_or("");
        s.label_index = (*label_index)[i];
        s.label = (*label)[i];
        if (const auto& b = (*box2d)[i]) s.box2d = std::array<double, 4>{(*b)[0], (*b)[1], (*b)[2], (*b)[3]};
        s.confidence = (*confidence)[i];
        // Each size value saturates separately, so [1920.0, -1] becomes [1920, 0].
        if (const auto& z = (*size)[i]) s.size = std::array<std::uint32_t, 2>{to_u32_saturating((*z)[0]), to_u32_saturating((*z)[1])};
        if ((*mask)->is_valid(i)) {
            const auto bytes = (*mask)->bytes(i);
            s.mask = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        }
        s.polygon = std::move((*polygon)[i]);
        if (!group.empty()) s.group = group[i];
        if (!crowd.empty()) s.iscrowd = crowd[i];
        s.preprocess_ms = stage[0][i];
        s.inference_ms = stage[1][i];
        s.postprocess_ms = stage[2][i];
        if (!capture.empty()) s.capture_ms = capture[i];
        if (!e2e.empty()) s.e2e_ms = e2e[i];
        if (!emit.empty()) s.emit_ts_ns = emit[i];
        // When a SAHI column exists, its null cells become 0 instead of being left unset.
        if (!tiles.empty()) s.sahi_tiles = static_cast<std::uint32_t>(tiles[i].value_or(0));
        if (!overlap.empty()) s.sahi_overlap = static_cast<float>(overlap[i].value_or(0.0));
        if (!sahi_e2e.empty()) s.sahi_e2e_ms = sahi_e2e[i].value_or(0.0);
        if (!sahi_merge.empty()) s.sahi_merge_ms = sahi_merge[i].value_or(0.0);
    }
    return out;
}

// Categories come from the ground-truth table only.
Result<CategoryTable> build_categories(const Table& truth) {
    auto label_index = read_u64_column(truth, "label_index");
    if (!label_index) return std::unexpected(std::move(label_index).error());
    auto label = read_text_column(truth, "label");
    if (!label) return std::unexpected(std::move(label).error());
    return build_categories(*label_index, *label);
}

Result<GroundTruthIndex> ground_truth_index(const Table& truth, const CategoryTable& categories, std::string_view group) {
    auto samples = extract_frame_samples(truth);
    if (!samples) return std::unexpected(std::move(samples).error());
    // Group filtering applies only when the ground-truth table has a group column.
    return group_truths_by_image(*samples, truth.has_column("group"), categories, group);
}

Result<TableEvaluation> evaluate_frames(const Table& truth, const Table& predictions, std::string_view group,
                                        const TableEvaluationOptions& options, const StageTimingInputs& timing) {
    auto categories = build_categories(truth);
    if (!categories) return std::unexpected(std::move(categories).error());
    // Mask mode is used only when both ground truth and predictions carry instance masks.
    const bool mask_mode = table_has_instance_masks(truth) && table_has_instance_masks(predictions);
    auto gt = extract_frame_samples(truth);
    if (!gt) return std::unexpected(std::move(gt).error());
    auto preds = extract_frame_samples(predictions);
    if (!preds) return std::unexpected(std::move(preds).error());
    // The ground-truth table alone decides whether group filtering is applied to both sides.
    return evaluate_samples(*categories, *gt, *preds, truth.has_column("group"), group, mask_mode, options, timing);
}

}  // namespace velmora::metrics

/*
 * Loads ground truth for evaluation and, when its table has no usable sizes, fills them in from
 * the headers of the image files it names. It also turns a predictions file into per-stage timing
 * series for charts. The size path runs distinct_names, then probe_image_sizes (which guards each
 * name with stays_inside and tries probe_candidates), and then has the validator reload the file
 * with those sizes. The timing path casts the name and timing columns, collapses rows into one
 * slot per image in first-appearance order, drops warm-up images and keeps each column that still
 * has values. Image files are read only when they are regular files, and only up to
 * kImageProbeBytes.
 */
#include "validation/tables.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velmora/codec/codec.hpp"
#include "velmora/columnar/cast.hpp"
#include "velmora/metrics/dataset/loader.hpp"

namespace velmora::validation {
namespace {

using columnar::Column;
using columnar::Table;
using columnar::TypeId;
using ImageSize = std::pair<double, double>;

// Passed to the validator as the recorded source of the backfilled sizes.
constexpr std::string_view kImageHeaderSource = "derived size from image headers (during-mode)";
// Tried in this order after the exact name, each appended to the name's stem. Only these spellings
// are tried, so .Jpg or .WEBP, for example, are not.
constexpr const char* kImageExtensions[] = {".jpg", ".jpeg", ".png",  ".webp",
                                            ".bmp", ".JPG",  ".JPEG", ".PNG"};
constexpr const char* kTimingColumns[] = {"capture_ms", "preprocess_ms", "inference_ms", "postprocess_ms"};
// With more images than this, the first kWarmupImages are the pipeline's warm-up.
constexpr std::size_t kWarmupThreshold = 14;
// Example: 22 images exceed 14, so images 0 to 4 are dropped and each series keeps at most 17
// values. With 14 images, all 14 are kept.
constexpr std::size_t kWarmupImages = 5;

// ---- image headers ----------------------------------------------------------------------------

struct FdCloser {
    // Closes the descriptor on every return path of the scope that owns it. It must wrap only a
    // descriptor that open returned successfully.
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Trailing slashes are dropped first, so a/b/ and a/b both yield b.
std::string_view last_component(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    const auto slash = name.find_last_of('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The last component without its last extension; a leading dot and ".." are not extensions.
std::string file_stem(std::string_view name) {
    const std::string_view component = last_component(name);
    const auto dot = component.find_last_of('.');
    // Examples: dir/img.jpg gives img, a.b.c gives a.b, and .hidden, .. and README stay whole. The
    // directory part is always dropped.
    if (component == ".." || dot == std::string_view::npos || dot == 0) return std::string(component);
    return std::string(component.substr(0, dot));
}

// A name from a downloaded data set may only reach files inside the images directory.
bool stays_inside(std::string_view name) {
    // Rejects absolute names and names with an embedded NUL, because c_str() would end the path at
    // that NUL.
    if (name.starts_with('/') || name.find('\0') != std::string_view::npos) return false;
    // Each slash-separated component is checked, so a/../b is rejected while ..x and a..b are
    // ordinary names.
    while (!name.empty()) {
        const auto slash = name.find('/');
        if (name.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return true;
}

std::vector<std::uint8_t> read_prefix(int fd, std::size_t limit) {
    std::vector<std::uint8_t> bytes(limit);
    std::size_t filled = 0;
    while (filled < limit) {
        // EINTR retries. A read error or end of file ends the loop, and the vector is shrunk to
        // what was read, so a short or failing file gives a shorter prefix instead of an error.
        const ssize_t n = ::read(fd, bytes.data() + filled, limit - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

// The size in a JPEG or PNG header. Opened without blocking (a FIFO would wait for a writer) and
// read only when it is a regular file, so devices and pipes yield nothing.
std::optional<ImageSize> probe_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps open of a FIFO from waiting, and O_NOCTTY keeps a terminal device from
    // becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const FdCloser closer{fd};
    struct stat st {};
    // fstat on the open descriptor checks the same file that is then read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // st_size caps the buffer, so a 2 KiB file allocates 2 KiB and a larger file is read only up
    // to kImageProbeBytes. An empty file gives an empty prefix.
    const auto bytes = read_prefix(fd, std::min(static_cast<std::size_t>(st.st_size), kImageProbeBytes));
    const auto info = codec::probe_image(bytes);
    if (!info) return std::nullopt;
    return ImageSize{static_cast<double>(info->width), static_cast<double>(info->height)};
}

std::optional<ImageSize> probe_candidates(const std::string& name, const std::filesystem::path& images_dir) {
    if (auto size = probe_file(images_dir / name)) return size;
    const std::string stem = file_stem(name);
    for (const char* extension : kImageExtensions) {
        // The alternates use the stem, which has lost any directory part. So sub/img.png falls
        // back to images_dir/img.jpg and the other extensions, not to files under sub.
        if (auto size = probe_file(images_dir / (stem + extension))) return size;
    }
    return std::nullopt;
}

// ---- columns ----------------------------------------------------------------------------------

struct CastMessages {
    // Context for a missing column, for a cast the library refuses, and for a cast that returns a
    // different type, in that order.
    std::string missing;
    std::string refused;
    std::string failed;
};

// The column cast (non-strict) to `target`, with the caller's messages.
Result<Column> cast_column(const Table& table, std::string_view name, TypeId target,
                           const CastMessages& messages) {
    auto column = table.column(name);
    if (!column) return std::unexpected(ErrorReport::from(column.error()).context(messages.missing));
    auto cast = columnar::cast(**column, target);
    if (!cast) return std::unexpected(ErrorReport::from(cast.error()).context(messages.refused));
    // Because the cast is non-strict, it can succeed yet return another type. That case is
    // reported as a dtype mismatch naming the expected and the actual type.
    if (cast->type.id() != target) {
        const auto mismatch = columnar::Error::dtype_mismatch(columnar::type_name(target),
                                                              cast->type.display(), std::string(name));
        return std::unexpected(ErrorReport::from(mismatch).context(messages.failed));
    }
    return std::move(*cast);
}

// The table as read, with a column of null sizes when it has no size column at all: its rows are
// then counted as missing a size instead of failing the load.
Result<Table> load_as_read(Table table) {
    if (!table.has_column("size")) {
        auto added = table.with_column(
            Column::nulls("size", columnar::DataType::list(TypeId::Float64), table.height()));
        if (!added) return std::unexpected(ErrorReport::from(added.error()));
    }
    return metrics::load_eval_frame(std::move(table));
}

bool has_usable_size(const Table& table) {
    auto size = table.column("size");
    // Usable means present with at least one non-null entry. A size column holding only nulls
    // counts as absent, so the sizes get probed.
    return size && (*size)->null_count() < (*size)->length;
}

Result<std::vector<std::string>> distinct_names(const Table& truth) {
    auto names =
        cast_column(truth, "name", TypeId::String,
                    {"Ground truth has no 'name' column to derive size from images",
                     "Ground-truth 'name' column is not string-like", "Ground-truth 'name' cast failed"});
    if (!names) return std::unexpected(std::move(names).error());
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < names->length; ++i) {
        if (!names->is_valid(i)) continue;
        // The set holds views into the names column, which lives until the return. The first
        // occurrence of each name is kept in original order, and null names are skipped.
        if (seen.insert(names->bytes(i)).second) out.emplace_back(names->bytes(i));
    }
    return out;
}

struct TimingColumn {
    std::string name;
    Column values;
};

Result<std::vector<TimingColumn>> timing_columns(const Table& predictions) {
    std::vector<TimingColumn> out;
    // Order follows kTimingColumns. Absent columns are skipped without error, but a present column
    // that does not cast to Float64 fails the whole load.
    for (const std::string name : kTimingColumns) {
        if (!predictions.has_column(name)) continue;
        auto values = cast_column(predictions, name, TypeId::Float64,
                                  {{},
                                   "predictions '" + name + "' column is not numeric",
                                   "predictions '" + name + "' column cast failed"});
        if (!values) return std::unexpected(std::move(values).error());
        out.push_back({name, std::move(*values)});
    }
    return out;
}

// Per image (first-appearance order of the names, a null name counting as ""), per timing column,
// the first non-null value of the image's rows.
using TimingSlots = std::vector<std::optional<double>>;

std::vector<TimingSlots> per_image_slots(const Column& names, const std::vector<TimingColumn>& columns) {
    std::vector<TimingSlots> images;
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t row = 0; row < names.length; ++row) {
        const std::string_view name = names.is_valid(row) ? names.bytes(row) : std::string_view();
        // index maps each name view (into the names column, which the caller keeps alive) to its
        // slot. The first row of a name appends a slot vector with one empty entry per timing
        // column.
        const auto [at, fresh] = index.try_emplace(name, images.size());
        if (fresh) images.emplace_back(columns.size());
        TimingSlots& slots = images[at->second];
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const Column& values = columns[c].values;
            // Example: rows a, a, b with capture_ms null, 3, 5 give a: 3 and b: 5.
            if (!slots[c] && values.is_valid(row)) slots[c] = values.value<double>(row);
        }
    }
    return images;
}

std::vector<StageTimingSeries> timing_series(const std::vector<TimingColumn>& columns,
                                             std::span<const TimingSlots> images) {
    // Warm-up is counted in images after grouping, not in rows.
    if (images.size() > kWarmupThreshold) images = images.subspan(kWarmupImages);
    std::vector<StageTimingSeries> out;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        StageTimingSeries series{columns[c].name, {}};
        for (const TimingSlots& slots : images) {
            if (slots[c]) series.values.push_back(*slots[c]);
        }
        // A column with no value in any kept image yields no series, so there may be fewer series
        // than timing columns.
        if (!series.values.empty()) out.push_back(std::move(series));
    }
    return out;
}

}  // namespace

validator::ImageSizeMap probe_image_sizes(std::span<const std::string> names,
                                          const std::filesystem::path& images_dir) {
    validator::ImageSizeMap sizes;
    for (const std::string& name : names) {
        // Names that fail stays_inside are skipped before any file is opened.
        if (!stays_inside(name)) continue;
        const auto size = probe_candidates(name, images_dir);
        if (!size) continue;
        sizes.insert_or_assign(name, *size);
        // The exact name overwrites any entry under that key, while the stem is added only when
        // its key is free. So a size stored under an exact name is never replaced by a stem's
        // size.
        if (std::string stem = file_stem(name); stem != name) sizes.try_emplace(std::move(stem), *size);
    }
    return sizes;
}

Result<columnar::Table> load_ground_truth_frame(const std::filesystem::path& path,
                                                const std::optional<std::filesystem::path>& images_dir) {
    // The context string is built only when an error is wrapped.
    const auto context = [&] { return "Failed to load ground-truth file: " + path.string(); };
    auto raw = with_context_lazy(open_eval_table(path), context);
    if (!raw) return std::unexpected(std::move(raw).error());
    // Branches in order: usable sizes load directly; without images_dir, or when no image size is
    // found, the table loads as read, with its rows missing sizes; otherwise the probed sizes are
    // backfilled.
    if (has_usable_size(*raw)) return with_context_lazy(metrics::load_eval_frame(std::move(*raw)), context);
    if (!images_dir) return with_context_lazy(load_as_read(std::move(*raw)), context);
    auto names = distinct_names(*raw);
    if (!names) return std::unexpected(std::move(names).error());
    const auto sizes = probe_image_sizes(*names, *images_dir);
    if (sizes.empty()) return with_context_lazy(load_as_read(std::move(*raw)), context);
    // Destroys the first table before the validator opens the file again.
    raw = {};  // the backfill reads the file again
    return validator::load_ground_truth_with_sizes(path, sizes, kImageHeaderSource);
}

Result<std::vector<StageTimingSeries>> load_predictions_frame(const std::filesystem::path& path) {
    auto table = with_context_lazy(metrics::open_eval_file(path.string()), [&] {
        return "reading predictions parquet for charts: " + path.string();
    });
    if (!table) return std::unexpected(std::move(table).error());
    // The name column is required even when the file has no timing columns.
    auto names = cast_column(
        *table, "name", TypeId::String,
        {"predictions parquet missing 'name' column", "predictions 'name' column is not string-like",
         "predictions 'name' column cast failed"});
    if (!names) return std::unexpected(std::move(names).error());
    auto columns = timing_columns(*table);
    if (!columns) return std::unexpected(std::move(columns).error());
    // A file without timing columns is not an error; the charts simply get no series.
    if (columns->empty()) return std::vector<StageTimingSeries>{};
    const auto images = per_image_slots(*names, *columns);
    return timing_series(*columns, images);
}

}  // namespace velmora::validation

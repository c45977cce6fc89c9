#include "velmora/validator/validate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "velmora/columnar/cast.hpp"
#include "velmora/columnar/ipc.hpp"
#include "velmora/columnar/parquet.hpp"
#include "velmora/common/log.hpp"
#include "velmora/metrics/dataset/loader.hpp"

namespace velmora::validator {

using columnar::Column;
using columnar::DataType;
using columnar::Table;
using columnar::TypeId;

namespace {

constexpr const char* kTarget = "velmora_validator::validate";
constexpr const char* kPredictionSizeLabel = "derived size from the model predictions";

// The last path component of `path` ("" for none; trailing slashes ignored).
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where the extension of a component starts (the position of its last dot), if it has one: the dot
// must not be the component's first character, and ".." has none.
std::optional<std::size_t> extension_dot(std::string_view component) {
    if (component == "..") return std::nullopt;
    const std::size_t dot = component.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80           ? 1
                              : (c >> 5) == 0x6  ? 2
                              : (c >> 4) == 0xE  ? 3
                              : (c >> 3) == 0x1E ? 4
                                                 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        }
        i += n;
    }
    return true;
}

// The lower-cased extension of the path's last component; empty when it has none or it is not UTF-8.
std::string table_extension(std::string_view path) {
    const std::string_view component = last_component(path);
    const auto dot = extension_dot(component);
    if (!dot) return {};
    std::string ext(component.substr(*dot + 1));
    if (!valid_utf8(ext)) return {};
    for (char& ch : ext) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return ext;
}

// The file stem of an image name: its last component without the last extension.
std::string_view file_stem(std::string_view name) {
    const std::string_view component = last_component(name);
    const auto dot = extension_dot(component);
    return dot ? component.substr(0, *dot) : component;
}

// Closes the descriptor on scope exit.
struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::vector<std::uint8_t>> read_whole_file(int fd, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                ErrorReport::from_io({errno, std::system_category()}).context("failed to open " + path));
        }
        if (n == 0) return bytes;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

ErrorReport dtype_error(std::string_view expected, const Column& got) {
    return ErrorReport::from(
        columnar::Error::dtype_mismatch(std::string(expected), got.type.display(), got.name));
}

// A column cast to text (non-strict), with the caller's messages for a failed and a wrong cast.
Result<Column> text_column(const Column& column, std::string_view refusal, std::string_view wrong_type) {
    auto cast = columnar::cast(column, TypeId::String);
    if (!cast) return std::unexpected(ErrorReport::from(cast.error()).context(std::string(refusal)));
    if (cast->type.id() != TypeId::String)
        return std::unexpected(dtype_error("String", *cast).context(std::string(wrong_type)));
    return std::move(*cast);
}

Result<const Column*> find_column(const Table& table, std::string_view name, std::string missing_message) {
    auto column = table.column(name);
    if (!column)
        return std::unexpected(ErrorReport::from(column.error()).context(std::move(missing_message)));
    return *column;
}

// The [width, height] of one size cell when it is usable; an element type that does not cast to a
// float at all is an error.
Result<std::optional<std::pair<double, double>>> size_cell(const Column& size, std::size_t row) {
    using Size = std::optional<std::pair<double, double>>;
    if (!size.type.is_list_like() || !size.is_valid(row)) return Size{};
    const auto at_row = [row] { return "predictions 'size' row " + std::to_string(row); };
    auto elements = size.list_values(row);
    if (!elements) return std::unexpected(ErrorReport::from(elements.error()).context(at_row()));
    if (elements->length != 2) return Size{};
    auto values = columnar::cast(*elements, TypeId::Float64);
    if (!values) return std::unexpected(ErrorReport::from(values.error()).context(at_row()));
    if (values->type.id() != TypeId::Float64)
        return std::unexpected(dtype_error("Float64", *values).context(at_row()));
    if (!values->is_valid(0) || !values->is_valid(1)) return Size{};
    return Size{std::pair{values->value<double>(0), values->value<double>(1)}};
}

struct BackfilledSizes {
    Column column;
    std::uint64_t images_backfilled = 0;
    std::uint64_t gt_rows_dropped = 0;
};

// One size per ground-truth row, by exact name and then by the name's file stem; null otherwise.
BackfilledSizes backfill_sizes(const Column& names, const ImageSizeMap& sizes) {
    BackfilledSizes out{Column::make("size", DataType::list(TypeId::Float64)), 0, 0};
    std::unordered_set<std::string_view> backfilled;
    for (std::size_t i = 0; i < names.length; ++i) {
        const std::pair<double, double>* size = nullptr;
        if (names.is_valid(i)) {
            const std::string_view name = names.bytes(i);
            auto it = sizes.find(std::string(name));
            if (it == sizes.end()) it = sizes.find(std::string(file_stem(name)));
            if (it != sizes.end()) {
                size = &it->second;
                backfilled.insert(name);
            }
        }
        if (size == nullptr) {
            out.column.append_null();
            ++out.gt_rows_dropped;
            continue;
        }
        out.column.children[0].append(size->first);
        out.column.children[0].append(size->second);
        out.column.append_nested();
    }
    out.images_backfilled = backfilled.size();
    return out;
}

bool has_usable_size_column(const Table& table) {
    auto size = table.column("size");
    return size && (*size)->null_count() < (*size)->length;
}

// Backfills the `size` column of a ground truth that has no usable one.
Result<void> inject_sizes(Table& table, const std::filesystem::path& path, const ImageSizeMap& sizes,
                          std::string_view source_label) {
    auto name = find_column(
        table, "name",
        "Ground truth " + path.string() + " has no 'size' column and no 'name' column to derive it from");
    if (!name) return std::unexpected(std::move(name).error());
    auto names = text_column(**name, "Ground-truth 'name' column is not string-like",
                             "Ground-truth 'name' cast failed");
    if (!names) return std::unexpected(std::move(names).error());
    BackfilledSizes backfill = backfill_sizes(*names, sizes);
    if (auto r = table.with_column(std::move(backfill.column)); !r) {
        return std::unexpected(ErrorReport::from(r.error()).context(
            "Failed to inject backfilled 'size' column into ground truth"));
    }
    VELMORA_INFO(kTarget, "Ground truth has no image-size metadata; {}", source_label)
        .field("images_backfilled", backfill.images_backfilled)
        .field("gt_rows_dropped", backfill.gt_rows_dropped);
    return {};
}

std::string group_message(const std::filesystem::path& path, std::string_view group) {
    const std::string g(group);
    return "Ground truth " + path.string() + " contains no annotation rows for group '" + g +
           "' -- nothing to validate against. Check that the ground-truth file matches the dataset split "
           "being "
           "evaluated (the session's val_group / --annotation-set), or pass a --ground-truth file whose "
           "`group` "
           "column includes '" +
           g + "'.";
}

struct LoadedTables {
    Table predictions;
    Table truth;
};

Result<LoadedTables> load_tables(const std::filesystem::path& predictions_path,
                                 const std::filesystem::path& ground_truth_path) {
    VELMORA_SPAN_SCOPE(log::Level::Info, kTarget, "validate.load");
    auto predictions = with_context(metrics::open_eval_file(predictions_path.string()),
                                    "Failed to load predictions file: " + predictions_path.string());
    if (!predictions) return std::unexpected(std::move(predictions).error());
    auto sizes = prediction_sizes_by_name(*predictions);
    if (!sizes) return std::unexpected(std::move(sizes).error());
    auto truth = load_ground_truth_with_sizes(ground_truth_path, *sizes, kPredictionSizeLabel);
    if (!truth) return std::unexpected(std::move(truth).error());
    return LoadedTables{std::move(*predictions), std::move(*truth)};
}

Result<metrics::TableEvaluation> evaluate_tables(const LoadedTables& tables, std::string_view group,
                                                 const metrics::TableEvaluationOptions& options,
                                                 const metrics::StageTimingInputs& timing) {
    VELMORA_SPAN_SCOPE(log::Level::Info, kTarget, "validate.evaluate");
    return with_context(metrics::evaluate_frames(tables.truth, tables.predictions, group, options, timing),
                        "Validation failed");
}

}  // namespace

metrics::TableEvaluationOptions default_validation_options() {
    metrics::TableEvaluationOptions options;
    options.pr_curves = true;
    options.deployment = metrics::DeploymentSettings{
        std::vector<double>(std::begin(kValidationScoreThresholds), std::end(kValidationScoreThresholds)),
        kValidationTpIou, true};
    return options;
}

Result<ValidationSummary> validate_predictions(const std::filesystem::path& predictions,
                                               const std::filesystem::path& ground_truth,
                                               std::string_view group,
                                               const metrics::TableEvaluationOptions& options,
                                               const metrics::StageTimingInputs& timing) {
    const auto start = std::chrono::steady_clock::now();
    auto tables = load_tables(predictions, ground_truth);
    if (!tables) return std::unexpected(std::move(tables).error());
    if (auto r = check_ground_truth_group(tables->truth, ground_truth, group); !r) {
        return std::unexpected(std::move(r).error());
    }
    auto evaluation = evaluate_tables(*tables, group, options, timing);
    if (!evaluation) return std::unexpected(std::move(evaluation).error());
    const auto end = std::chrono::steady_clock::now();
    ValidationSummary summary;
    summary.results = std::move(evaluation->results);
    summary.stage_timing = std::move(evaluation->stage_timing);
    summary.elapsed = std::max(std::chrono::nanoseconds{0},
                               std::chrono::duration_cast<std::chrono::nanoseconds>(end - start));
    summary.predictions_missing_gt_image = evaluation->predictions_missing_gt_image;
    summary.unresolved_categories = evaluation->unresolved_categories;
    summary.gt_missing_size = evaluation->gt_missing_size;
    return summary;
}

Result<Table> read_raw_eval_table(const std::filesystem::path& path) {
    const std::string name = path.string();
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(
            ErrorReport("file name contained an unexpected NUL byte").context("failed to open " + name));
    }
    // Opened before the extension is judged, so a missing file reports the open failure.
    FileCloser file{::open(name.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return std::unexpected(
            ErrorReport::from_io({errno, std::system_category()}).context("failed to open " + name));
    }
    const std::string ext = table_extension(name);
    const bool parquet = ext == "parquet";
    if (!parquet && ext != "arrow" && ext != "ipc") {
        return std::unexpected(ErrorReport("unsupported Velmora file extension: ." + ext));
    }
    auto bytes = read_whole_file(file.fd, name);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (parquet) return with_context(columnar::read_parquet_buffer(*bytes, name), "invalid parquet file");
    return with_context(columnar::read_ipc_file_buffer(*bytes, name), "invalid Arrow IPC file");
}

Result<ImageSizeMap> prediction_sizes_by_name(const Table& predictions) {
    auto name = find_column(predictions, "name", "predictions missing 'name' column");
    if (!name) return std::unexpected(std::move(name).error());
    auto names =
        text_column(**name, "predictions 'name' column is not string-like", "predictions 'name' cast failed");
    if (!names) return std::unexpected(std::move(names).error());
    auto size = find_column(predictions, "size", "predictions missing 'size' column");
    if (!size) return std::unexpected(std::move(size).error());

    ImageSizeMap sizes;
    sizes.reserve(predictions.height());
    for (std::size_t i = 0; i < names->length; ++i) {
        if (!names->is_valid(i)) continue;
        std::string key(names->bytes(i));
        if (sizes.contains(key)) continue;
        auto cell = size_cell(**size, i);
        if (!cell) return std::unexpected(std::move(cell).error());
        if (*cell) sizes.emplace(std::move(key), **cell);
    }
    return sizes;
}

Result<Table> load_ground_truth_with_sizes(const std::filesystem::path& path, const ImageSizeMap& sizes,
                                           std::string_view source_label) {
    const std::string context = "Failed to load ground-truth file: " + path.string();
    auto table = with_context(read_raw_eval_table(path), context);
    if (!table) return std::unexpected(std::move(table).error());
    // A size column with any value is used as read: rows whose size is null stay null.
    if (!has_usable_size_column(*table)) {
        if (auto r = inject_sizes(*table, path, sizes, source_label); !r)
            return std::unexpected(std::move(r).error());
    }
    return with_context(metrics::load_eval_frame(std::move(*table)), context);
}

Result<void> check_ground_truth_group(const Table& truth, const std::filesystem::path& path,
                                      std::string_view group) {
    auto column = truth.column("group");
    if (!column) {
        if (truth.height() > 0) return {};
        return std::unexpected(ErrorReport(group_message(path, group)));
    }
    auto groups = text_column(**column, "Ground-truth `group` column is not string-like",
                              "Ground-truth `group` column cast failed");
    if (!groups) return std::unexpected(std::move(groups).error());
    for (std::size_t i = 0; i < groups->length; ++i) {
        if (groups->is_valid(i) && groups->bytes(i) == group) return {};
    }
    return std::unexpected(ErrorReport(group_message(path, group)));
}

}  // namespace velmora::validator

/*
 * Validates a finished run offline. It loads a predictions table and a ground-truth table from
 * files, fills in image sizes the ground truth lacks from the predictions, and checks that the
 * requested group has rows. It then evaluates and packages the result as a ValidationSummary.
 * validate_predictions fixes the order: load_tables, then check_ground_truth_group, then
 * evaluate_tables. Each step wraps its errors with its own context. Sizes are matched to
 * ground-truth rows by exact name, then by file stem, and unmatched rows get a null size.
 */
#include "velmora/validator/validate.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "velmora/columnar/cast.hpp"
#include "velmora/common/log.hpp"
#include "velmora/metrics/dataset/loader.hpp"

namespace velmora::validator {

using columnar::Column;
using columnar::DataType;
using columnar::Table;
using columnar::TypeId;

namespace {

// The log target shared by the INFO event and both spans.
constexpr const char* kTarget = "velmora_validator::validate";
constexpr const char* kPredictionSizeLabel = "derived size from the model predictions";

// The last path component of `path` ("" for none; trailing slashes ignored).
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // A lone "/" survives the trailing-slash loop, so it yields "" (substr after position 0).
    // "a/b/" gives "b", and "img.jpg" is returned whole.
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where the extension of a component starts (the position of its last dot), if it has one: the dot
// must not be the component's first character, and ".." has none.
std::optional<std::size_t> extension_dot(std::string_view component) {
    // "." has its dot at position 0 and ".hidden" likewise, so neither has an extension. "a.b.c"
    // gives position 3.
    if (component == "..") return std::nullopt;
    const std::size_t dot = component.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

// The file stem of an image name: its last component without the last extension.
std::string_view file_stem(std::string_view name) {
    // For example, "dir/cat.01.jpg" gives "cat.01".
    const std::string_view component = last_component(name);
    const auto dot = extension_dot(component);
    return dot ? component.substr(0, *dot) : component;
}

ErrorReport dtype_error(std::string_view expected, const Column& got) {
    return ErrorReport::from(
        columnar::Error::dtype_mismatch(std::string(expected), got.type.display(), got.name));
}

// A column cast to text (non-strict), with the caller's messages for a failed and a wrong cast.
Result<Column> text_column(const Column& column, std::string_view refusal, std::string_view wrong_type) {
    auto cast = columnar::cast(column, TypeId::String);
    if (!cast) return std::unexpected(ErrorReport::from(cast.error()).context(std::string(refusal)));
    // A cast can succeed yet produce a type other than String, so the result's type is checked
    // separately.
    if (cast->type.id() != TypeId::String)
        return std::unexpected(dtype_error("String", *cast).context(std::string(wrong_type)));
    return std::move(*cast);
}

// The returned pointer refers into `table` and is valid only while that table lives.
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
    // A non-list column or a null cell means no size rather than an error. The caller then leaves
    // the name unrecorded, so a later row for the same name can still supply one.
    if (!size.type.is_list_like() || !size.is_valid(row)) return Size{};
    const auto at_row = [row] { return "predictions 'size' row " + std::to_string(row); };
    auto elements = size.list_values(row);
    if (!elements) return std::unexpected(ErrorReport::from(elements.error()).context(at_row()));
    // Any length other than 2, for example a three-element list, is unusable but not an error.
    if (elements->length != 2) return Size{};
    auto values = columnar::cast(*elements, TypeId::Float64);
    if (!values) return std::unexpected(ErrorReport::from(values.error()).context(at_row()));
    if (values->type.id() != TypeId::Float64)
        return std::unexpected(dtype_error("Float64", *values).context(at_row()));
    // A null width or height makes the whole pair unusable.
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
    // The views point into `names`, which outlives this call. The set counts distinct names, so
    // three rows for one image count once in images_backfilled.
    std::unordered_set<std::string_view> backfilled;
    for (std::size_t i = 0; i < names.length; ++i) {
        const std::pair<double, double>* size = nullptr;
        if (names.is_valid(i)) {
            const std::string_view name = names.bytes(i);
            auto it = sizes.find(std::string(name));
            // The stem fallback lets a prediction named "cat" supply the size of a ground-truth
            // row named "images/cat.jpg".
            if (it == sizes.end()) it = sizes.find(std::string(file_stem(name)));
            if (it != sizes.end()) {
                size = &it->second;
                backfilled.insert(name);
            }
        }
        // Null names and unmatched names alike get a null size and are counted in gt_rows_dropped.
        if (size == nullptr) {
            out.column.append_null();
            ++out.gt_rows_dropped;
            continue;
        }
        // Width then height go into the child column, and append_nested closes this row's list.
        out.column.children[0].append(size->first);
        out.column.children[0].append(size->second);
        out.column.append_nested();
    }
    out.images_backfilled = backfilled.size();
    return out;
}

bool has_usable_size_column(const Table& table) {
    auto size = table.column("size");
    // An absent column or one whose every cell is null counts as unusable and triggers the
    // backfill.
    return size && (*size)->null_count() < (*size)->length;
}

// Backfills the `size` column of a ground truth that has no usable one.
Result<void> inject_sizes(Table& table, const std::filesystem::path& path, const ImageSizeMap& sizes,
                          std::string_view source_label) {
    // The name column is only required here, when sizes must be derived.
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
    // Reports how many distinct images received sizes and how many rows got none, under the
    // caller's label.
    VELMORA_INFO(kTarget, "Ground truth has no image-size metadata; {}", source_label)
        .field("images_backfilled", backfill.images_backfilled)
        .field("gt_rows_dropped", backfill.gt_rows_dropped);
    return {};
}

std::string group_message(const std::filesystem::path& path, std::string_view group) {
    const std::string g(group);
    // The group is named twice: once as missing and once in the suggested remedy.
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
    // Predictions are read first because their sizes feed the ground-truth load. The span covers
    // both reads.
    auto predictions = with_context(metrics::open_eval_file(predictions_path.string()),
                                    "Failed to load predictions file: " + predictions_path.string());
    if (!predictions) return std::unexpected(std::move(predictions).error());
    // This requires a 'size' column in the predictions, so its absence fails the load even when
    // the ground truth carries its own sizes.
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
    // The span times the evaluation alone, and any evaluation error is wrapped under "Validation
    // failed".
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
    // Taken before loading, so elapsed covers loading, the group check and the evaluation.
    const auto start = std::chrono::steady_clock::now();
    auto tables = load_tables(predictions, ground_truth);
    if (!tables) return std::unexpected(std::move(tables).error());
    // Runs before the evaluation, so a ground truth without the group fails with the explanatory
    // message from group_message.
    if (auto r = check_ground_truth_group(tables->truth, ground_truth, group); !r) {
        return std::unexpected(std::move(r).error());
    }
    auto evaluation = evaluate_tables(*tables, group, options, timing);
    if (!evaluation) return std::unexpected(std::move(evaluation).error());
    const auto end = std::chrono::steady_clock::now();
    ValidationSummary summary;
    summary.results = std::move(evaluation->results);
    summary.stage_timing = std::move(evaluation->stage_timing);
    // Clamped to zero if the steady clock reports end before start.
    summary.elapsed = std::max(std::chrono::nanoseconds{0},
                               std::chrono::duration_cast<std::chrono::nanoseconds>(end - start));
    summary.predictions_missing_gt_image = evaluation->predictions_missing_gt_image;
    summary.unresolved_categories = evaluation->unresolved_categories;
    summary.gt_missing_size = evaluation->gt_missing_size;
    return summary;
}

Result<Table> read_raw_eval_table(const std::filesystem::path& path) {
    return metrics::read_table_file(path.string());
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
    // The row count is an upper bound on the number of distinct names.
    sizes.reserve(predictions.height());
    for (std::size_t i = 0; i < names->length; ++i) {
        if (!names->is_valid(i)) continue;
        std::string key(names->bytes(i));
        // Only names already holding a usable size are skipped. Rows ("a", null), ("a",
        // [640,480]), ("a", [1,1]) give a = (640, 480).
        if (sizes.contains(key)) continue;
        auto cell = size_cell(**size, i);
        // A size cell whose elements cannot be cast aborts the whole map rather than skipping the
        // row.
        if (!cell) return std::unexpected(std::move(cell).error());
        if (*cell) sizes.emplace(std::move(key), **cell);
    }
    return sizes;
}

Result<Table> load_ground_truth_with_sizes(const std::filesystem::path& path, const ImageSizeMap& sizes,
                                           std::string_view source_label) {
    // The same context wraps both the raw read and the normalisation.
    const std::string context = "Failed to load ground-truth file: " + path.string();
    auto table = with_context(read_raw_eval_table(path), context);
    if (!table) return std::unexpected(std::move(table).error());
    // A size column with any value is used as read: rows whose size is null stay null.
    if (!has_usable_size_column(*table)) {
        if (auto r = inject_sizes(*table, path, sizes, source_label); !r)
            return std::unexpected(std::move(r).error());
    }
    // Normalisation runs after the injection, so it sees the backfilled size column.
    return with_context(metrics::load_eval_frame(std::move(*table)), context);
}

Result<void> check_ground_truth_group(const Table& truth, const std::filesystem::path& path,
                                      std::string_view group) {
    auto column = truth.column("group");
    if (!column) {
        // Without a group column any row satisfies the check, and an empty table fails with the
        // group message.
        if (truth.height() > 0) return {};
        return std::unexpected(ErrorReport(group_message(path, group)));
    }
    auto groups = text_column(**column, "Ground-truth `group` column is not string-like",
                              "Ground-truth `group` column cast failed");
    if (!groups) return std::unexpected(std::move(groups).error());
    for (std::size_t i = 0; i < groups->length; ++i) {
        // Null cells never match, and the comparison is an exact byte match, so it is
        // case-sensitive.
        if (groups->is_valid(i) && groups->bytes(i) == group) return {};
    }
    return std::unexpected(ErrorReport(group_message(path, group)));
}

}  // namespace velmora::validator

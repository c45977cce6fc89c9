#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/columnar/table.hpp"
#include "velmora/common/error.hpp"
#include "velmora/metrics/dataset/categories.hpp"
#include "velmora/metrics/dataset/evaluate.hpp"
#include "velmora/metrics/dataset/ground_truth.hpp"
#include "velmora/metrics/dataset/samples.hpp"

namespace velmora::metrics {

/// Reads a parquet (".parquet") or Arrow IPC file (".arrow", ".ipc"; the file format with footer),
/// the extension compared in ASCII lower case, without touching its columns. The file is opened
/// before the extension is judged, so a missing file reports "failed to open {path}".
Result<columnar::Table> read_table_file(const std::string& path);

/// `read_table_file`, then the evaluation layout (`load_eval_frame`).
Result<columnar::Table> open_eval_file(const std::string& path);

/// The evaluation layout: box2d_score becomes confidence, stage times come from the `timing` struct,
/// nine typed null columns fill what is missing, then the thirteen required columns are checked.
Result<columnar::Table> load_eval_frame(columnar::Table table);

/// Typed column readers with non-strict casts; one entry per row.
Result<std::vector<std::optional<std::string>>> read_text_column(const columnar::Table& table, std::string_view name);
Result<std::vector<std::optional<double>>> read_f64_column(const columnar::Table& table, std::string_view name);
Result<std::vector<std::optional<std::uint64_t>>> read_u64_column(const columnar::Table& table, std::string_view name);
/// Rows of exactly n numbers (a list or a fixed-size array per cell) as f64; a null cell is absent.
Result<std::vector<std::optional<std::vector<double>>>> read_fixed_list_column(const columnar::Table& table,
                                                                              std::string_view name, std::size_t n);
/// A field of the `timing` struct as i64; absent when the field is missing or cannot be read.
std::optional<std::vector<std::optional<std::int64_t>>> read_timing_field(const columnar::Column& timing,
                                                                         std::string_view field);

/// Strict readers: the column must exist ("{column} not found") and have the type exactly.
Result<std::vector<std::optional<std::string>>> string_column_values(const columnar::Table& table, std::string_view name);
Result<std::vector<std::optional<std::uint64_t>>> u64_column_values(const columnar::Table& table, std::string_view name);

/// The listed names that are not columns of the table, in list order.
std::vector<std::string> missing_required_columns(const columnar::Table& table, std::span<const std::string_view> names);

/// One sample per row, read with the readers above (plus `iscrowd` where the table has it).
Result<std::vector<FrameSample>> extract_frame_samples(const columnar::Table& table);
/// The polygon rings of each row (rings of fewer than 6 or an odd number of values dropped).
Result<std::vector<std::optional<std::vector<std::vector<double>>>>> read_polygon_column(const columnar::Table& table);
/// Whether the table carries instance masks (PNG bytes or polygons) in any row.
bool table_has_instance_masks(const columnar::Table& table);

/// The category table of a ground-truth table (label_index and label read with the casting readers,
/// so a dictionary-coded label works).
Result<CategoryTable> build_categories(const columnar::Table& truth);

/// The ground truth of a table grouped by image; filtered by `group` exactly when it has a group column.
Result<GroundTruthIndex> ground_truth_index(const columnar::Table& truth, const CategoryTable& categories,
                                            std::string_view group);

/// Evaluates a predictions table against a ground-truth table (both in the evaluation layout); the
/// run-level timing inputs go unchanged to the stage timing summary.
Result<TableEvaluation> evaluate_frames(const columnar::Table& truth, const columnar::Table& predictions,
                                        std::string_view group, const TableEvaluationOptions& options,
                                        const StageTimingInputs& timing = {});

}  // namespace velmora::metrics

#pragma once

#include <expected>
#include <span>

#include "velmora/client/api_samples.hpp"
#include "velmora/client/error.hpp"
#include "velmora/columnar/table.hpp"

namespace velmora::client {

/// The annotation table of completed samples (as the dataset queries return them): one row per
/// named annotation, one per sample without annotations, in sample order. Columns, in this order,
/// each left out when every value in it is null ("name" always kept): name, frame (u32), object_id,
/// label (dictionary of u16 codes, category set "labels"), label_index (u64), group (u8 codes,
/// "groups"), polygon (list of rings of x, y floats), box2d (4 floats, centre x, centre y, w, h),
/// box3d (6 floats), mask, box2d_score, box3d_score, polygon_score, mask_score, size (2 u32: width,
/// height), location (lat, lon), pose (yaw, pitch, roll), degradation, iscrowd, category_frequency
/// (u8 codes, "cat_freq"), neg_label_indices, not_exhaustive_label_indices, timing (a struct of four
/// i64: load, preprocess, inference, decode). A row is named by its sequence (with its frame), else
/// by the stem of its name; rows without a usable name are skipped. `DataFrameError` when a
/// categorical column has more distinct values than its codes hold.
std::expected<columnar::Table, ClientError> samples_to_dataframe(std::span<const Sample> samples);

}  // namespace velmora::client

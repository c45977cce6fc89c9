#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmora/common/error.hpp"

namespace velmora::metrics {

struct Category {
    std::string name;
    std::uint64_t id = 0;  ///< the label_index value plus 1
};

/// The ground truth's categories in ascending label_index order; a category index is a position here.
struct CategoryTable {
    std::vector<Category> categories;
    std::unordered_map<std::string, std::size_t> by_name;     ///< first (lowest-index) category of a name
    std::unordered_map<std::uint64_t, std::size_t> by_index;  ///< label_index value to position

    /// The category names in index order (the evaluator's category list).
    std::vector<std::string> names() const;
};

/// Builds the table from the label_index and label values of the ground-truth rows. A category's name
/// is its most frequent label (the first seen among equals); a null label counts as "class_{index}".
/// Errors: "label_index/label column length mismatch", "GT produced no categories (no non-null
/// label_index rows)".
Result<CategoryTable> build_categories(std::span<const std::optional<std::uint64_t>> label_index,
                                       std::span<const std::optional<std::string>> label);

/// The category of a row: its name when given and known, else its label_index when known.
std::optional<std::size_t> resolve_category_index(const CategoryTable& table, std::optional<std::uint64_t> label_index,
                                                  std::optional<std::string_view> name);

}  // namespace velmora::metrics

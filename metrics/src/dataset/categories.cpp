/*
 * Builds the category list from parallel label_index and label columns, and maps a row's category
 * to a position in that list. build_categories groups rows by label_index and counts how often
 * each name appears under each index. It gives each index its most frequent name and orders
 * positions by ascending label_index. resolve_category_index looks a row up by name first and
 * falls back to its label_index.
 */
#include "velmora/metrics/dataset/categories.hpp"

#include <algorithm>

namespace velmora::metrics {

std::vector<std::string> CategoryTable::names() const {
    std::vector<std::string> out;
    out.reserve(categories.size());
    for (const auto& c : categories) out.push_back(c.name);
    return out;
}

Result<CategoryTable> build_categories(std::span<const std::optional<std::uint64_t>> label_index,
                                       std::span<const std::optional<std::string>> label) {
    // The two spans are read row by row, so they must have the same length.
    if (label_index.size() != label.size()) {
        return std::unexpected(ErrorReport("label_index/label column length mismatch"));
    }
    struct Names {
        std::vector<std::pair<std::string, std::uint64_t>> counts;  // first-seen order
        std::unordered_map<std::string, std::size_t> slot;
    };
    std::unordered_map<std::uint64_t, Names> seen;
    std::vector<std::uint64_t> indices;
    for (std::size_t row = 0; row < label_index.size(); ++row) {
        // Rows with a null label_index are skipped entirely, even when they have a label.
        if (!label_index[row]) continue;
        const std::uint64_t index = *label_index[row];
        // A null label gets a generated name, so index 7 becomes "class_7".
        std::string name = label[row] ? *label[row] : "class_" + std::to_string(index);
        auto [it, fresh] = seen.try_emplace(index);
        if (fresh) indices.push_back(index);
        Names& names = it->second;
        // slot maps a name to its position in counts; a new name takes the next position, which
        // keeps counts in first-seen order.
        auto [slot, new_name] = names.slot.try_emplace(name, names.counts.size());
        if (new_name) names.counts.emplace_back(std::move(name), 0);
        ++names.counts[slot->second].second;
    }
    if (indices.empty()) {
        return std::unexpected(ErrorReport("GT produced no categories (no non-null label_index rows)"));
    }
    // Positions follow ascending index: seen indices {5, 2, 9} become positions 0, 1, 2 for 2, 5,
    // 9.
    std::sort(indices.begin(), indices.end());
    CategoryTable table;
    for (std::size_t p = 0; p < indices.size(); ++p) {
        const auto& counts = seen[indices[p]].counts;
        std::size_t best = 0;
        for (std::size_t i = 1; i < counts.size(); ++i) {
            // The strict comparison keeps the earlier name on a tie: [("cat",2),("kitty",2)] picks
            // "cat".
            if (counts[i].second > counts[best].second) best = i;
        }
        // The stored value is label_index plus one, so index 0 is stored as 1.
        table.categories.push_back({counts[best].first, indices[p] + 1});
        // try_emplace keeps the first position for a name, so when two indices win the same name,
        // by_name points at the lower index.
        table.by_name.try_emplace(counts[best].first, p);
        table.by_index.emplace(indices[p], p);
    }
    return table;
}

std::optional<std::size_t> resolve_category_index(const CategoryTable& table, std::optional<std::uint64_t> label_index,
                                                  std::optional<std::string_view> name) {
    // A name that is absent from by_name falls through to the label_index lookup instead of
    // failing.
    if (name && !table.by_name.empty()) {
        if (auto it = table.by_name.find(std::string(*name)); it != table.by_name.end()) return it->second;
    }
    if (label_index && !table.by_index.empty()) {
        if (auto it = table.by_index.find(*label_index); it != table.by_index.end()) return it->second;
    }
    return std::nullopt;
}

}  // namespace velmora::metrics

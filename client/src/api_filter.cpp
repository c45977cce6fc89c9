/*
 * Filters projects, experiments and training sessions by whether the query occurs in their name,
 * ignoring case. Both sides are lower-cased with ICU's full root-locale mapping before the
 * substring test. The matches are then ranked: exact name first, then equal after lower-casing,
 * then shorter names, then byte order. An empty query matches every item, since `find` of an empty
 * string always succeeds.
 */
#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "velmora/client/api_records.hpp"

namespace velmora::client {

namespace {

/// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view text) {
    // The view is passed with an explicit length, so it does not need to be NUL-terminated.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

template <class T>
std::vector<T> filter_sorted(std::vector<T> items, std::string_view query) {
    // The query is lowered once. Each name is lowered once below, and its lowered text is stored
    // next to the item so the comparator can reuse it.
    const std::string lowered = unicode_lower(query);
    struct Entry {
        T item;
        std::string lower;
    };
    std::vector<Entry> kept;
    for (T& item : items) {
        std::string lower = unicode_lower(item.name);
        if (lower.find(lowered) != std::string::npos) kept.push_back({std::move(item), std::move(lower)});
    }
    // Query "Cat" over "cat", "Catalog", "Cat" sorts to "Cat", "cat", "Catalog". Only identical
    // names tie, and those keep their input order.
    std::stable_sort(kept.begin(), kept.end(), [&](const Entry& a, const Entry& b) {
        const bool a_exact = a.item.name == query, b_exact = b.item.name == query;
        if (a_exact != b_exact) return a_exact;
        const bool a_folded = a.lower == lowered, b_folded = b.lower == lowered;
        if (a_folded != b_folded) return a_folded;
        if (a.item.name.size() != b.item.name.size()) return a.item.name.size() < b.item.name.size();
        return a.item.name < b.item.name;
    });
    std::vector<T> out;
    out.reserve(kept.size());
    for (Entry& entry : kept) out.push_back(std::move(entry.item));
    return out;
}

}  // namespace

std::vector<Project> filter_by_name(std::vector<Project> items, std::string_view query) {
    return filter_sorted(std::move(items), query);
}
std::vector<Experiment> filter_by_name(std::vector<Experiment> items, std::string_view query) {
    return filter_sorted(std::move(items), query);
}
std::vector<TrainingSession> filter_by_name(std::vector<TrainingSession> items, std::string_view query) {
    return filter_sorted(std::move(items), query);
}

}  // namespace velmora::client

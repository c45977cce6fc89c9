#pragma once

// Reading a run's predictions table back with DuckDB (the node package of tests/interop), for the
// tests that check what a run left on disk. Needs VELMORA_NODE, VELMORA_INTEROP_DIR and
// VELMORA_PARQUET_QUERY defined by the build.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "app/tests/sample_suite.hpp"

namespace velmora::app::testing {

/// Why DuckDB cannot be used here, or nothing when it can.
inline std::optional<std::string> duckdb_unavailable() {
    if (std::filesystem::exists(VELMORA_NODE) &&
        std::filesystem::exists(std::filesystem::path(VELMORA_INTEROP_DIR) / "node_modules/@duckdb/node-api")) {
        return std::nullopt;
    }
    return "node and @duckdb/node-api (scripts/setup.sh) are needed to read the predictions";
}

/// The first row of `SELECT columns FROM read_parquet(table)`, its values separated by spaces; false
/// with DuckDB's error in `out` when it cannot read the table.
inline bool duckdb_select(const std::filesystem::path& table, const std::string& columns, std::string& out) {
    const std::string cmd = quote(VELMORA_NODE) + " " + quote(VELMORA_PARQUET_QUERY) + " " +
                            quote(VELMORA_INTEROP_DIR) + " " + quote(table.string()) + " " + quote(columns) + " 2>&1";
    out.clear();
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const bool ok = ::pclose(pipe) == 0;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return ok;
}

}  // namespace velmora::app::testing

#pragma once

// What every columnar fuzz target checks: a table a reader returns is internally consistent and can
// be written again; a failure is an error value naming the input.

#include <cstdlib>

#include "velmora/columnar/ipc.hpp"
#include "velmora/columnar/parquet.hpp"

namespace velmora::columnar::fuzzing {

inline void check(const std::expected<Table, Error>& t) {
    if (!t) {
        if (t.error().display().rfind("input: ", 0) != 0) std::abort();
        return;
    }
    for (const auto& c : t->columns()) {
        if (!c.validate() || c.length != t->height()) std::abort();
    }
    (void)write_ipc_stream_buffer(*t);
    (void)write_parquet_buffer(*t);
}

}  // namespace velmora::columnar::fuzzing

#pragma once

#include <expected>
#include <string_view>

#include "velmora/client/error.hpp"

namespace velmora::client {

/// Reads one whole JSON text as a `T` by the record rules (at most 127 nested arrays and objects;
/// only white space after the value). On failure, the reader's message with its line and column.
/// Defined for every record of the service's replies, the lists of them that replies carry,
/// `ParameterMap`, `Parameter`, `TaskID` and `std::string`.
template <class T>
std::expected<T, JsonFailure> from_json(std::string_view text);

}  // namespace velmora::client

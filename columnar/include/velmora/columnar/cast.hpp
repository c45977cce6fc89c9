#pragma once

#include <expected>
#include <string_view>

#include "velmora/columnar/column.hpp"

namespace velmora::columnar {

/// How a cast treats a value that the target type cannot represent.
enum class CastMode {
    NonStrict,  ///< the value becomes null
    Strict,     ///< the cast fails
};

/// Casts a column to `target`. A column whose type cannot be cast to `target` at all is an
/// `InvalidCast` error in either mode; in non-strict mode an unrepresentable value becomes null
/// (out-of-range integers, NaN to an integer, unparsable text, invalid UTF-8 to String).
/// Lists convert to fixed-size lists when every non-null list has the target size.
std::expected<Column, Error> cast(const Column& column, const DataType& target,
                                  CastMode mode = CastMode::NonStrict);

/// A Categorical column from a String (or Categorical) column, codes in order of first appearance.
/// Fails with `CategoryOverflow` when there are more distinct values than the index type allows
/// (255 for UInt8, 65,535 for UInt16).
std::expected<Column, Error> to_categorical(const Column& column, TypeId index_type,
                                            std::string_view category_set = {});

/// A Struct column from field columns of equal length (the struct itself never null).
std::expected<Column, Error> make_struct(std::string name, std::vector<Column> fields);

}  // namespace velmora::columnar

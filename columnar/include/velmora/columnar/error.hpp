#pragma once

#include <cstdint>
#include <string>

namespace velmora::columnar {

/// The kinds of failure of the columnar library; each has one message form (see `Error::display`).
enum class ErrorKind : std::uint8_t {
    ColumnNotFound,    ///< "{column} not found"
    DtypeMismatch,     ///< "invalid series dtype: expected `X`, got `Y` for series with name `Z`"
    InvalidCast,       ///< "cannot cast `X` to `Y` for series with name `Z`{: detail}"
    ShapeMismatch,     ///< "{detail}" about column lengths
    DuplicateColumn,   ///< "column with name '{column}' already exists"
    CategoryOverflow,  ///< "attempted to insert more categories than the maximum allowed"
    Io,                ///< "{file}: {detail}" (an operating-system failure)
    InvalidFile,       ///< "{file}: {detail}" (the file's contents are malformed)
    Unsupported,       ///< "{file}: unsupported {detail}"
    InvalidArgument,   ///< "{detail}"
};

/// An error of the columnar library. Fields not used by a kind stay empty.
struct Error {
    ErrorKind kind = ErrorKind::InvalidArgument;
    std::string a;  ///< column name, expected type, or file name (by kind)
    std::string b;  ///< actual type or detail
    std::string c;  ///< series name (dtype and cast errors)
    std::string d;  ///< extra detail of a cast error

    /// The one-line message of this error.
    std::string display() const;

    static Error column_not_found(std::string column) { return {ErrorKind::ColumnNotFound, std::move(column), {}, {}, {}}; }
    static Error dtype_mismatch(std::string expected, std::string got, std::string name) {
        return {ErrorKind::DtypeMismatch, std::move(expected), std::move(got), std::move(name), {}};
    }
    static Error invalid_cast(std::string from, std::string to, std::string name, std::string detail = {}) {
        return {ErrorKind::InvalidCast, std::move(from), std::move(to), std::move(name), std::move(detail)};
    }
    static Error shape(std::string detail) { return {ErrorKind::ShapeMismatch, {}, std::move(detail), {}, {}}; }
    static Error duplicate(std::string column) { return {ErrorKind::DuplicateColumn, std::move(column), {}, {}, {}}; }
    static Error category_overflow() { return {ErrorKind::CategoryOverflow, {}, {}, {}, {}}; }
    static Error io(std::string file, std::string detail) { return {ErrorKind::Io, std::move(file), std::move(detail), {}, {}}; }
    static Error invalid_file(std::string file, std::string detail) {
        return {ErrorKind::InvalidFile, std::move(file), std::move(detail), {}, {}};
    }
    static Error unsupported(std::string file, std::string detail) {
        return {ErrorKind::Unsupported, std::move(file), std::move(detail), {}, {}};
    }
    static Error invalid_argument(std::string detail) { return {ErrorKind::InvalidArgument, {}, std::move(detail), {}, {}}; }
};

}  // namespace velmora::columnar

/*
 * Turns an Error into a user-facing message. The template is chosen by `kind` and filled from the
 * string members whose roles differ per kind, as each case shows.
 */
#include "velmora/columnar/error.hpp"

namespace velmora::columnar {

std::string Error::display() const {
    switch (kind) {
        case ErrorKind::ColumnNotFound:
            return a + " not found";
        case ErrorKind::DtypeMismatch:
            return "invalid series dtype: expected `" + a + "`, got `" + b + "` for series with name `" + c + "`";
        case ErrorKind::InvalidCast:
            // The trailing ": reason" part is added only when that member is non-empty.
            return "cannot cast `" + a + "` to `" + b + "` for series with name `" + c + "`" +
                   (d.empty() ? std::string() : ": " + d);
        case ErrorKind::ShapeMismatch:
            return b;
        case ErrorKind::DuplicateColumn:
            return "column with name '" + a + "' already exists";
        case ErrorKind::CategoryOverflow:
            return "attempted to insert more categories than the maximum allowed";
        case ErrorKind::Io:
        case ErrorKind::InvalidFile:
            return a + ": " + b;
        case ErrorKind::Unsupported:
            return a + ": unsupported " + b;
        case ErrorKind::InvalidArgument:
            return b;
    }
    // Reached only for a kind outside the listed enumerators.
    return b;
}

}  // namespace velmora::columnar

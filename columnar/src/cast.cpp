/*
 * Converts a column to another data type. The public `cast` calls `cast_impl`, which picks one
 * case from the source and target type ids. Categorical sources are decoded to strings and cast
 * again. List-like and struct columns recurse into their children through `cast_child`. Values
 * that cannot be represented become null rather than errors. In strict mode `cast` compares null
 * counts before and after and fails on any new null. `to_categorical` builds a dictionary in
 * first-seen order, and `make_struct` joins equal-length columns as struct fields.
 */
#include "velmora/columnar/cast.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

namespace velmora::columnar {
namespace {

// Calls `f`'s templated call operator with the C++ type for a fixed-width id. Returns false
// without calling `f` for any other id; the callers here ignore the result because `byte_width`
// has already confirmed that the id is fixed-width.
template <class F>
bool visit_fixed(TypeId id, F&& f) {
    switch (id) {
        case TypeId::Boolean: f.template operator()<bool>(); return true;
        case TypeId::Int8: f.template operator()<std::int8_t>(); return true;
        case TypeId::Int16: f.template operator()<std::int16_t>(); return true;
        case TypeId::Int32: f.template operator()<std::int32_t>(); return true;
        case TypeId::Int64: f.template operator()<std::int64_t>(); return true;
        case TypeId::UInt8: f.template operator()<std::uint8_t>(); return true;
        case TypeId::UInt16: f.template operator()<std::uint16_t>(); return true;
        case TypeId::UInt32: f.template operator()<std::uint32_t>(); return true;
        case TypeId::UInt64: f.template operator()<std::uint64_t>(); return true;
        case TypeId::Float32: f.template operator()<float>(); return true;
        case TypeId::Float64: f.template operator()<double>(); return true;
        default: return false;
    }
}

// Converts one value; false when the target cannot represent it.
template <class D, class S>
bool convert_value(S v, D& out) {
    // A bool target tests against zero, so -0.0 gives false and NaN gives true.
    if constexpr (std::is_same_v<D, bool>) {
        out = v != S{};
        return true;
    } else if constexpr (std::is_floating_point_v<D>) {
        out = static_cast<D>(v);
        return true;
    } else if constexpr (std::is_same_v<S, bool>) {
        out = v ? 1 : 0;
        return true;
    } else if constexpr (std::is_floating_point_v<S>) {
        if (std::isnan(v)) return false;
        const double t = std::trunc(static_cast<double>(v));
        const double lo = static_cast<double>(std::numeric_limits<D>::min());
        const double hi = std::ldexp(1.0, std::numeric_limits<D>::digits);
        if (!(t >= lo && t < hi)) return false;
        out = static_cast<D>(t);
        return true;
    } else {
        // Integer to integer is exact or rejected: int16 -1 or 300 both fail as uint8.
        if (!std::in_range<D>(v)) return false;
        out = static_cast<D>(v);
        return true;
    }
}

// Parses text into `out` and returns false on any unparsable input, which the caller turns into a
// null.
template <class D>
bool parse_value(std::string_view s, D& out) {
    // Only the exact lowercase words are accepted, so "True" and "1" fail.
    if constexpr (std::is_same_v<D, bool>) {
        if (s == "true") {
            out = true;
            return true;
        }
        if (s == "false") {
            out = false;
            return true;
        }
        return false;
    } else if constexpr (std::is_floating_point_v<D>) {
        // strtod rather than from_chars: not every standard library has the floating-point overloads.
        if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return false;
        // Copied into a std::string because strtod needs a terminating NUL. Leading whitespace was
        // refused above because strtod would skip it. The end check below rejects trailing text,
        // so "1.5x" fails.
        const std::string text(s);
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size()) return false;
        out = static_cast<D>(v);
        return true;
    } else {
        // from_chars refuses a leading '+', so it is stripped first. A lone "+" leaves an empty
        // view, which the `!s.empty()` test rejects. Overflow returns an error code, so "300"
        // fails for uint8.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        auto r = std::from_chars(s.data(), s.data() + s.size(), out);
        return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
    }
}

// to_chars gives the shortest text that reads back to the same value, using a 64-byte buffer.
// Floats that print like integers get ".0" appended, so 3.0 becomes "3.0" rather than "3".
// Exponent forms and non-finite values are kept as printed.
template <class S>
void format_value(S v, std::string& out) {
    if constexpr (std::is_same_v<S, bool>) {
        out = v ? "true" : "false";
    } else {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.assign(buf, r.ptr);
        if constexpr (std::is_floating_point_v<S>) {
            if (std::isfinite(v) && out.find_first_of(".e") == std::string::npos) out += ".0";
        }
    }
}

// Checks UTF-8 lead bytes and continuation bytes, then rejects truncated sequences, overlong
// forms, code points above U+10FFFF and surrogates. For example, C0 80 decodes to 0 in two bytes
// and is overlong; ED A0 80 decodes to U+D800, a surrogate.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c >> 5) == 6) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c >> 4) == 14) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c >> 3) == 30) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A lead byte whose sequence runs past the end of the string is invalid.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

// Expands each code to its category text. Null rows stay null, and the column keeps its name and
// nullability as a String column.
Column decode_categorical(const Column& c) {
    Column out = Column::make(c.name, TypeId::String, c.nullable);
    for (std::size_t i = 0; i < c.length; ++i) {
        if (c.is_valid(i)) {
            out.append_bytes(c.category(i));
        } else {
            out.append_null();
        }
    }
    return out;
}

std::unexpected<Error> cannot(const Column& c, const DataType& target, std::string detail = {}) {
    return std::unexpected(Error::invalid_cast(c.type.display(), target.display(), c.name, std::move(detail)));
}

// Declared ahead because `cast_child` and `cast_impl` call each other for nested types.
std::expected<Column, Error> cast_impl(const Column& c, const DataType& target);

// Casts one child of a list or struct, and the result carries the child's own name.
std::expected<Column, Error> cast_child(const Column& child, const DataType& target) {
    auto r = cast_impl(child, target);
    if (r) r->name = child.name;
    return r;
}

std::expected<Column, Error> cast_impl(const Column& c, const DataType& target) {
    const TypeId from = c.type.id();
    const TypeId to = target.id();
    if (c.type == target) {
        Column out = c;
        if (to == TypeId::Categorical) out.type = target;  // keep the requested category set name
        return out;
    }
    // A Null-typed column turns into an all-null column of the target type with the same length.
    if (from == TypeId::Null) return Column::nulls(c.name, target, c.length);
    // Categorical to categorical is re-encoded through `to_categorical` into the target's index
    // type and category set. Any other target is reached by decoding to String and casting again.
    if (from == TypeId::Categorical) {
        if (to == TypeId::Categorical) return to_categorical(c, target.index_type(), target.category_set());
        return cast_impl(decode_categorical(c), target);
    }

    const bool from_fixed = byte_width(from) > 0;
    const bool to_fixed = byte_width(to) > 0;
    // Fixed width to fixed width, row by row. Validity is copied, and a mask is created only at
    // the first lost value; an empty mask means all rows are valid. A lost value is stored as zero
    // and marked null. Example: float64 [1.5, NaN, 300.0] cast to uint8 gives [1, null, null].
    if (from_fixed && to_fixed) {
        Column out = Column::make(c.name, target, c.nullable);
        out.values.resize(c.length * byte_width(to));
        out.length = c.length;
        out.validity = c.validity;
        bool any_lost = false;
        std::vector<std::uint8_t> lost;
        visit_fixed(from, [&]<class S>() {
            visit_fixed(to, [&]<class D>() {
                for (std::size_t i = 0; i < c.length; ++i) {
                    D d{};
                    if (c.is_valid(i) && !convert_value<D>(c.value<S>(i), d)) {
                        if (!any_lost) {
                            any_lost = true;
                            if (out.validity.empty()) out.validity.assign(c.length, 1);
                        }
                        out.validity[i] = 0;
                        d = D{};
                    }
                    std::memcpy(out.values.data() + i * sizeof(D), &d, sizeof(D));
                }
            });
        });
        return out;
    }
    // Text to fixed width. Binary is refused outright. A string that does not parse becomes null,
    // so "12x" cast to int32 gives null.
    if ((from == TypeId::String || from == TypeId::Binary) && to_fixed) {
        if (from == TypeId::Binary) return cannot(c, target);
        Column out = Column::make(c.name, target, c.nullable);
        visit_fixed(to, [&]<class D>() {
            out.values.reserve(c.length * sizeof(D));
            for (std::size_t i = 0; i < c.length; ++i) {
                D d{};
                if (c.is_valid(i) && parse_value<D>(c.bytes(i), d)) {
                    out.append<D>(d);
                } else {
                    out.append_null();
                }
            }
        });
        return out;
    }
    // Fixed width to String formats each valid value with `format_value`; null rows stay null.
    if (from_fixed && to == TypeId::String) {
        Column out = Column::make(c.name, target, c.nullable);
        std::string text;
        visit_fixed(from, [&]<class S>() {
            for (std::size_t i = 0; i < c.length; ++i) {
                if (c.is_valid(i)) {
                    format_value<S>(c.value<S>(i), text);
                    out.append_bytes(text);
                } else {
                    out.append_null();
                }
            }
        });
        return out;
    }
    // Binary to String keeps the bytes as they are; each row that is not valid UTF-8 becomes null.
    if (from == TypeId::Binary && to == TypeId::String) {
        Column out = c;
        out.type = target;
        for (std::size_t i = 0; i < c.length; ++i) {
            if (c.is_valid(i) && !valid_utf8(c.bytes(i))) {
                if (out.validity.empty()) out.validity.assign(c.length, 1);
                out.validity[i] = 0;
            }
        }
        return out;
    }
    // String to Binary only changes the type label; the bytes and offsets are shared as they are.
    if (from == TypeId::String && to == TypeId::Binary) {
        Column out = c;
        out.type = target;
        return out;
    }
    if (from == TypeId::String && to == TypeId::Categorical) {
        return to_categorical(c, target.index_type(), target.category_set());
    }
    // Casts the element child first, so a failing element cast fails the whole column. The outer
    // validity is copied.
    if (c.type.is_list_like() && target.is_list_like()) {
        auto child = cast_child(c.children[0], target.element());
        if (!child) return std::unexpected(child.error());
        Column out;
        out.name = c.name;
        out.type = target;
        out.nullable = c.nullable;
        out.length = c.length;
        out.validity = c.validity;
        // List targets: offsets are reused from a List. From a fixed-size list of size n they are
        // made as i*n; for size 3 and 2 rows the offsets are [0, 3, 6].
        if (to == TypeId::List) {
            if (from == TypeId::List) {
                out.offsets = c.offsets;
            } else {
                const auto n = static_cast<std::int64_t>(c.type.list_size());
                out.offsets.resize(c.length + 1);
                for (std::size_t i = 0; i <= c.length; ++i) out.offsets[i] = static_cast<std::int64_t>(i) * n;
            }
            out.children.push_back(std::move(*child));
            return out;
        }
        const auto n = static_cast<std::size_t>(target.list_size());
        // Fixed-size to fixed-size reuses the child as is, but only when both sizes agree.
        if (from == TypeId::FixedSizeList) {
            if (c.type.list_size() != target.list_size()) {
                return cannot(c, target, "array sizes differ");
            }
            out.children.push_back(std::move(*child));
            return out;
        }
        // List to fixed-size list: every list must have the size; a null row takes `n` null slots.
        bool dense = true;  // every row valid and `n` long: the elements are used as they are
        // Stops at the first null row, or at the first row whose length is not n.
        for (std::size_t i = 0; i < c.length && dense; ++i) {
            dense = c.is_valid(i) && static_cast<std::size_t>(c.offsets[i + 1] - c.offsets[i]) == n;
        }
        if (dense) {
            // Dense rows are contiguous starting at the first offset. Offsets [2, 4, 6] with n = 2
            // become slice(2, 4); the child is moved as is only when it starts at 0 and holds
            // exactly rows*n elements.
            const auto b = static_cast<std::size_t>(c.offsets[0]);
            if (b == 0 && child->length == c.length * n) {
                out.children.push_back(std::move(*child));
            } else {
                out.children.push_back(child->slice(b, c.length * n));
            }
            return out;
        }
        // Check every row before allocating: each valid row must hold `n` elements, and the null
        // slots made up for null rows are bounded, so that a lying size in a file's schema (a huge
        // `n` over many null rows) cannot ask for memory the data never held.
        std::size_t null_rows = 0;
        for (std::size_t i = 0; i < c.length; ++i) {
            if (!c.is_valid(i)) {
                ++null_rows;
                continue;
            }
            const auto len = static_cast<std::size_t>(c.offsets[i + 1] - c.offsets[i]);
            if (len != n) {
                return cannot(c, target,
                              "list of length " + std::to_string(len) + " at row " + std::to_string(i) +
                                  " does not fit an array of size " + std::to_string(n));
            }
        }
        // A null row costs n element slots. The total null slots may not exceed the larger of the
        // child length and 2^24. With n = 1000 and an empty child, at most 16777 null rows pass.
        constexpr std::size_t kMaxNullSlots = std::size_t{1} << 24;
        if (n != 0 && null_rows > std::max(child->length, kMaxNullSlots) / n) {
            return cannot(c, target,
                          std::to_string(null_rows) + " null rows of an array of size " + std::to_string(n) +
                              " exceed the null slots allowed");
        }
        // The element buffer is zero-filled and marked all valid up front. Null rows then clear
        // their n validity slots. Valid rows copy n values and their per-element validity from the
        // child.
        if (byte_width(target.element().id()) > 0) {
            // Fixed-width elements: copy each row's values, zeros and null slots for null rows.
            const auto w = byte_width(target.element().id());
            Column elems = Column::make(child->name, target.element(), child->nullable);
            elems.values.assign(c.length * n * w, 0);
            elems.validity.assign(c.length * n, 1);
            elems.length = c.length * n;
            for (std::size_t i = 0; i < c.length; ++i) {
                const auto b = static_cast<std::size_t>(c.offsets[i]);
                const auto len = static_cast<std::size_t>(c.offsets[i + 1] - c.offsets[i]);
                if (!c.is_valid(i)) {
                    std::fill_n(elems.validity.begin() + static_cast<std::ptrdiff_t>(i * n), n, 0);
                    continue;
                }
                if (len != n) {
                    return cannot(c, target,
                                  "list of length " + std::to_string(len) + " at row " + std::to_string(i) +
                                      " does not fit an array of size " + std::to_string(n));
                }
                // The size guard skips memcpy when there is nothing to copy, such as n = 0.
                if (n * w != 0) std::memcpy(elems.values.data() + i * n * w, child->values.data() + b * w, n * w);
                for (std::size_t k = 0; k < n; ++k) elems.validity[i * n + k] = child->is_valid(b + k) ? 1 : 0;
            }
            out.children.push_back(std::move(elems));
            return out;
        }
        // Variable-width elements: each null row gets n appended nulls, and each valid row appends
        // its slice of the child.
        Column elems = Column::make(child->name, target.element(), child->nullable);
        for (std::size_t i = 0; i < c.length; ++i) {
            const auto b = static_cast<std::size_t>(c.offsets[i]);
            const auto len = static_cast<std::size_t>(c.offsets[i + 1] - c.offsets[i]);
            if (!c.is_valid(i)) {
                for (std::size_t k = 0; k < n; ++k) elems.append_null();
                continue;
            }
            if (len != n) {
                return cannot(c, target,
                              "list of length " + std::to_string(len) + " at row " + std::to_string(i) +
                                  " does not fit an array of size " + std::to_string(n));
            }
            if (auto r = append_column(elems, child->slice(b, len)); !r) return std::unexpected(r.error());
        }
        out.children.push_back(std::move(elems));
        return out;
    }
    // Struct to struct pairs fields by position. Counts and names must match, and each field is
    // cast to the target field's type; the struct's own validity is kept.
    if (from == TypeId::Struct && to == TypeId::Struct) {
        if (c.type.fields().size() != target.fields().size()) return cannot(c, target, "field counts differ");
        std::vector<Column> kids;
        for (std::size_t k = 0; k < target.fields().size(); ++k) {
            const auto& f = target.fields()[k];
            if (c.children[k].name != f.name) return cannot(c, target, "field names differ");
            auto r = cast_child(c.children[k], f.type);
            if (!r) return r;
            kids.push_back(std::move(*r));
        }
        Column out;
        out.name = c.name;
        out.type = target;
        out.nullable = c.nullable;
        out.length = c.length;
        out.validity = c.validity;
        out.children = std::move(kids);
        return out;
    }
    return cannot(c, target);
}

}  // namespace

// Lossy mode returns `cast_impl`'s result with failed values as nulls. Strict mode counts the
// nulls it added. Example: strings ["1", "x", null] cast to int32 have 1 null before and 2 after,
// which fails with "conversion failed for 1 of 3 values".
std::expected<Column, Error> cast(const Column& column, const DataType& target, CastMode mode) {
    auto out = cast_impl(column, target);
    if (out && mode == CastMode::Strict) {
        const auto before = column.null_count();
        const auto after = out->null_count();
        if (after > before) {
            return std::unexpected(Error::invalid_cast(column.type.display(), target.display(), column.name,
                                                       "conversion failed for " + std::to_string(after - before) +
                                                           " of " + std::to_string(column.length) + " values"));
        }
    }
    return out;
}

// Encodes strings as codes into a dictionary of distinct values in first-seen order. A categorical
// input is decoded and encoded again. Example: ["b", "a", "b", null] gives the dictionary ["b",
// "a"] and codes [0, 1, 0, 0], with the last row null.
std::expected<Column, Error> to_categorical(const Column& column, TypeId index_type, std::string_view category_set) {
    const DataType target = DataType::categorical(index_type, std::string(category_set));
    if (column.type.id() == TypeId::Categorical) return to_categorical(decode_categorical(column), index_type, category_set);
    if (column.type.id() != TypeId::String) return cannot(column, target);
    // 8-bit index types allow 255 categories and 16-bit types allow 65535; anything else allows
    // 2^32-1.
    const std::uint64_t limit = index_type == TypeId::UInt8 || index_type == TypeId::Int8     ? 255u
                                : index_type == TypeId::UInt16 || index_type == TypeId::Int16 ? 65535u
                                                                                              : 0xffffffffu;
    Column out = Column::make(column.name, target, column.nullable);
    // The first child of the new categorical column holds the dictionary. The map's string_view
    // keys point into the input column, which outlives the loop.
    auto& dict = out.children[0];
    std::unordered_map<std::string_view, std::uint32_t> index;
    const auto w = target.byte_width();
    out.values.resize(column.length * w);
    out.length = column.length;
    out.validity = column.validity;
    for (std::size_t i = 0; i < column.length; ++i) {
        std::uint32_t code = 0;
        if (column.is_valid(i)) {
            const auto s = column.bytes(i);
            auto it = index.find(s);
            if (it == index.end()) {
                // Raised when a new distinct value arrives once the dictionary is full; with an
                // 8-bit index, the 256th distinct string fails.
                if (dict.length >= limit) return std::unexpected(Error::category_overflow());
                code = static_cast<std::uint32_t>(dict.length);
                index.emplace(s, code);
                dict.append_bytes(s);
            } else {
                code = it->second;
            }
        }
        // Copies the first w bytes of the 32-bit code. Null rows get code 0 and stay null through
        // the copied validity.
        std::memcpy(out.values.data() + i * w, &code, w);
    }
    return out;
}

// Every field must have the first field's length, or a shape error names the field. The struct is
// not nullable and has no validity. With no fields its length is 0.
std::expected<Column, Error> make_struct(std::string name, std::vector<Column> fields) {
    std::vector<Field> types;
    for (const auto& f : fields) {
        if (f.length != fields[0].length) {
            return std::unexpected(Error::shape("struct field `" + f.name + "` has length " +
                                                std::to_string(f.length) + ", expected " +
                                                std::to_string(fields[0].length)));
        }
        types.push_back({f.name, f.type, f.nullable});
    }
    Column out;
    out.name = std::move(name);
    out.type = DataType::struct_of(std::move(types));
    out.nullable = false;
    out.length = fields.empty() ? 0 : fields[0].length;
    out.children = std::move(fields);
    return out;
}

}  // namespace velmora::columnar

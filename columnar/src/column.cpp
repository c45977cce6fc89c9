/*
 * Builds and edits in-memory columns. Fixed-width values or concatenated bytes go in the byte
 * buffer `values`, and variable-length types keep an int64 `offsets` vector. An optional per-row
 * `validity` vector is held, where an empty vector means every row is valid, and list, struct and
 * categorical types keep child columns. `make` lays out the buffers a type needs, and the append
 * methods then grow them one row at a time. `slice` copies a range of rows and rebases its offsets
 * to zero, `validate` checks buffer sizes and offsets against `length`, and `append_column` joins
 * two columns of equal type, remapping categorical codes into one dictionary.
 */
#include "velmora/columnar/column.hpp"

#include <charconv>
#include <unordered_map>

namespace velmora::columnar {

// Creates an empty column that already has the zero-row shape `validate` expects. String, binary
// and list types get the single starting offset 0, so `offsets.size()` equals `length + 1`. List
// and fixed-size list get an element child named "item", struct gets one child per field, and
// categorical gets a non-nullable String child named "categories" that serves as its dictionary.
Column Column::make(std::string name, DataType type, bool nullable) {
    Column c;
    c.name = std::move(name);
    c.nullable = nullable;
    switch (type.id()) {
        case TypeId::String:
        case TypeId::Binary:
            c.offsets.push_back(0);
            break;
        case TypeId::List:
            c.offsets.push_back(0);
            c.children.push_back(make("item", type.element()));
            break;
        case TypeId::FixedSizeList:
            c.children.push_back(make("item", type.element()));
            break;
        case TypeId::Struct:
            for (const auto& f : type.fields()) c.children.push_back(make(f.name, f.type, f.nullable));
            break;
        case TypeId::Categorical:
            c.children.push_back(make("categories", TypeId::String, false));
            break;
        default:
            break;
    }
    // The type is moved only after the switch because the switch still reads `type.element()` and
    // `type.fields()`.
    c.type = std::move(type);
    return c;
}

// Each null row still adds placeholder storage through `append_null`. For example, three rows give
// an Int32 column 12 zero bytes and give a String column the offsets {0,0,0,0}.
Column Column::nulls(std::string name, DataType type, std::size_t length) {
    Column c = make(std::move(name), std::move(type));
    for (std::size_t i = 0; i < length; ++i) c.append_null();
    return c;
}

template <class T>
Column Column::from(std::string name, DataType type, const std::vector<std::optional<T>>& cells) {
    Column c = make(std::move(name), std::move(type));
    // `values` is a byte buffer, so the reservation is counted in bytes. For example, 1000 doubles
    // reserve 8000 bytes.
    c.values.reserve(cells.size() * sizeof(T));
    for (const auto& v : cells) {
        if (v) {
            c.append<T>(*v);
        } else {
            c.append_null();
        }
    }
    return c;
}

// `from` is defined in this .cpp file, so only the element types instantiated here can be linked
// by other files.
template Column Column::from<bool>(std::string, DataType, const std::vector<std::optional<bool>>&);
template Column Column::from<std::int8_t>(std::string, DataType, const std::vector<std::optional<std::int8_t>>&);
template Column Column::from<std::int16_t>(std::string, DataType, const std::vector<std::optional<std::int16_t>>&);
template Column Column::from<std::int32_t>(std::string, DataType, const std::vector<std::optional<std::int32_t>>&);
template Column Column::from<std::int64_t>(std::string, DataType, const std::vector<std::optional<std::int64_t>>&);
template Column Column::from<std::uint8_t>(std::string, DataType, const std::vector<std::optional<std::uint8_t>>&);
template Column Column::from<std::uint16_t>(std::string, DataType,
                                            const std::vector<std::optional<std::uint16_t>>&);
template Column Column::from<std::uint32_t>(std::string, DataType,
                                            const std::vector<std::optional<std::uint32_t>>&);
template Column Column::from<std::uint64_t>(std::string, DataType,
                                            const std::vector<std::optional<std::uint64_t>>&);
template Column Column::from<float>(std::string, DataType, const std::vector<std::optional<float>>&);
template Column Column::from<double>(std::string, DataType, const std::vector<std::optional<double>>&);

// Each present string is appended as raw bytes followed by its end offset, and a null repeats the
// previous offset. For example, {"ab", null, "c"} gives `values` "abc" and offsets {0,2,2,3}.
Column Column::from_strings(std::string name, const std::vector<std::optional<std::string>>& cells, DataType type) {
    Column c = make(std::move(name), std::move(type));
    for (const auto& v : cells) {
        if (v) {
            c.append_bytes(*v);
        } else {
            c.append_null();
        }
    }
    return c;
}

// An empty `validity` means no row is null. Otherwise, each zero byte counts as one null.
std::size_t Column::null_count() const {
    if (validity.empty()) return 0;
    std::size_t n = 0;
    for (auto v : validity) n += v == 0;
    return n;
}

// Reads the dictionary code of row `i` at the width of the index type. Signed index types are read
// through the unsigned type of the same width, so an Int8 code byte 0xff yields 255.
std::uint32_t Column::code(std::size_t i) const {
    switch (type.index_type()) {
        case TypeId::UInt8:
        case TypeId::Int8:
            return values[i];
        case TypeId::UInt16:
        case TypeId::Int16:
            return value<std::uint16_t>(i);
        default:
            return value<std::uint32_t>(i);
    }
}

// Looks up the row's code in the dictionary child. A null row holds code 0, so the caller checks
// validity first.
std::string_view Column::category(std::size_t i) const { return children[0].bytes(code(i)); }

// Pushing the new end offset makes row `i` span `values[offsets[i], offsets[i+1])`.
void Column::append_bytes(std::string_view s) {
    values.insert(values.end(), s.begin(), s.end());
    offsets.push_back(static_cast<std::int64_t>(values.size()));
    mark(true);
}

// Closes a list or struct row whose child data the caller has already appended. For a List, the
// child's current length becomes the new end offset, so the elements must go into `children[0]`
// before this call.
void Column::append_nested(bool valid) {
    if (type.id() == TypeId::List) offsets.push_back(static_cast<std::int64_t>(children[0].length));
    mark(valid);
}

// Adds a null row while keeping every buffer in step. Variable-length types repeat the last
// offset, giving a zero-length row. A fixed-size list adds `list_size` null elements to its child,
// and a struct adds a null to each field. Fixed-width types, including categorical codes, add
// `byte_width` zero bytes.
void Column::append_null() {
    switch (type.id()) {
        case TypeId::String:
        case TypeId::Binary:
            offsets.push_back(offsets.back());
            break;
        case TypeId::List:
            offsets.push_back(offsets.back());
            break;
        case TypeId::FixedSizeList:
            for (std::int32_t k = 0; k < type.list_size(); ++k) children[0].append_null();
            break;
        case TypeId::Struct:
            for (auto& ch : children) ch.append_null();
            break;
        case TypeId::Null:
            break;
        default:
            values.resize(values.size() + type.byte_width(), 0);
            break;
    }
    mark(false);
}

// Returns row `i`'s elements as a separate column built by `slice`. For List offsets {0,2,5}, row
// 1 becomes `slice(2,3)`. For a fixed-size list of size 4, row 2 becomes `slice(8,4)`. Any other
// type gives a dtype-mismatch error.
std::expected<Column, Error> Column::list_values(std::size_t i) const {
    if (type.id() == TypeId::List) {
        return children[0].slice(static_cast<std::size_t>(offsets[i]),
                                 static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    }
    if (type.id() == TypeId::FixedSizeList) {
        const auto n = static_cast<std::size_t>(type.list_size());
        return children[0].slice(i * n, n);
    }
    return std::unexpected(Error::dtype_mismatch("List", type.display(), name));
}

// Copies rows `[offset, offset+count)` into a standalone column. The range must lie within
// `length`, and this method does not check it.
Column Column::slice(std::size_t offset, std::size_t count) const {
    Column c;
    c.name = name;
    c.type = type;
    c.nullable = nullable;
    c.length = count;
    // Validity is copied only when present, so a slice of an all-valid column keeps an empty
    // `validity`.
    if (!validity.empty()) c.validity.assign(validity.begin() + offset, validity.begin() + offset + count);
    switch (type.id()) {
        case TypeId::String:
        case TypeId::Binary: {
            // For example, offsets {0,3,3,7} with `slice(1,2)` give b=3 and e=7. This copies
            // `values[3,7)` and produces the offsets {0,0,4}.
            const auto b = offsets[offset], e = offsets[offset + count];
            c.values.assign(values.begin() + b, values.begin() + e);
            c.offsets.reserve(count + 1);
            for (std::size_t k = 0; k <= count; ++k) c.offsets.push_back(offsets[offset + k] - b);
            break;
        }
        case TypeId::List: {
            // List offsets are rebased the same way, and the child is cut to the element range
            // `[b,e)` so that its first element matches offset 0.
            const auto b = offsets[offset], e = offsets[offset + count];
            c.offsets.reserve(count + 1);
            for (std::size_t k = 0; k <= count; ++k) c.offsets.push_back(offsets[offset + k] - b);
            c.children.push_back(children[0].slice(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b)));
            break;
        }
        case TypeId::FixedSizeList: {
            const auto n = static_cast<std::size_t>(type.list_size());
            // Row `r` owns child elements `[r*n, (r+1)*n)`. For example, size 3 with `slice(2,4)`
            // takes child `slice(6,12)`.
            c.children.push_back(children[0].slice(offset * n, count * n));
            break;
        }
        case TypeId::Struct:
            for (const auto& ch : children) c.children.push_back(ch.slice(offset, count));
            break;
        // The whole dictionary is kept because the copied codes still index it. The code then
        // falls through to copy the code bytes as a fixed-width buffer.
        case TypeId::Categorical:
            c.children.push_back(children[0]);
            [[fallthrough]];
        default: {
            const auto w = type.byte_width();
            // The Null type has `byte_width` 0, so this copies nothing for it.
            c.values.assign(values.begin() + static_cast<std::ptrdiff_t>(offset * w),
                            values.begin() + static_cast<std::ptrdiff_t>((offset + count) * w));
            break;
        }
    }
    return c;
}

namespace {

template <class T>
std::string number_text(T v) {
    // 64 bytes hold any integer, and `to_chars` without a format writes the shortest round-trip
    // text for floats.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Wraps the text in double quotes and backslash-escapes quotes and backslashes. Bytes below 0x20
// or from 0x7f up become `\x` followed by two lowercase hex digits. For example, a newline becomes
// \x0a and the UTF-8 bytes of é become \xc3\xa9.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[ch >> 4];
            out += hex[ch & 15];
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

}  // namespace

// Renders row `i` as debug text. Lists become "[a, b]". Structs become "{name: value, ...}", built
// by calling each field child at the same row.
std::string Column::debug_value(std::size_t i) const {
    if (!is_valid(i)) return "null";
    switch (type.id()) {
        case TypeId::Null: return "null";
        // Booleans occupy one byte per row (`byte_width` 1), so row `i` is byte `i`.
        case TypeId::Boolean: return values[i] ? "true" : "false";
        case TypeId::Int8: return number_text(value<std::int8_t>(i));
        case TypeId::Int16: return number_text(value<std::int16_t>(i));
        case TypeId::Int32: return number_text(value<std::int32_t>(i));
        case TypeId::Int64: return number_text(value<std::int64_t>(i));
        case TypeId::UInt8: return number_text(value<std::uint8_t>(i));
        case TypeId::UInt16: return number_text(value<std::uint16_t>(i));
        case TypeId::UInt32: return number_text(value<std::uint32_t>(i));
        case TypeId::UInt64: return number_text(value<std::uint64_t>(i));
        case TypeId::Float32: return number_text(value<float>(i));
        case TypeId::Float64: return number_text(value<double>(i));
        case TypeId::String: return quoted(bytes(i));
        case TypeId::Binary: return "b" + quoted(bytes(i));
        case TypeId::Categorical: return quoted(category(i));
        case TypeId::List:
        case TypeId::FixedSizeList: {
            // `list_values` succeeds here because the type is List or FixedSizeList.
            auto inner = list_values(i);
            std::string s = "[";
            for (std::size_t k = 0; k < inner->length; ++k) {
                if (k) s += ", ";
                s += inner->debug_value(k);
            }
            return s + "]";
        }
        case TypeId::Struct: {
            std::string s = "{";
            for (std::size_t k = 0; k < children.size(); ++k) {
                if (k) s += ", ";
                s += children[k].name + ": " + children[k].debug_value(i);
            }
            return s + "}";
        }
    }
    // Reached only for a TypeId value outside the listed enumerators.
    return "?";
}

// Checks that the buffers agree with `length` and the type, recursing into children, and reports
// the first problem as a shape error that names the column. The validity bytes themselves and the
// string contents are not inspected.
std::expected<void, Error> Column::validate() const {
    auto bad = [&](std::string what) {
        return std::unexpected(Error::shape("column `" + name + "`: " + what));
    };
    if (!validity.empty() && validity.size() != length) return bad("validity length differs from column length");
    // Offsets pass when there are `length+1` of them, the first is non-negative, they never
    // decrease, and the last is within `limit` (the byte count or the child length). For example,
    // length 2 with offsets {0,3,2} fails.
    auto check_offsets = [&](std::size_t limit) -> bool {
        if (offsets.size() != length + 1 || offsets[0] < 0) return false;
        for (std::size_t k = 0; k < length; ++k) {
            if (offsets[k + 1] < offsets[k]) return false;
        }
        return static_cast<std::uint64_t>(offsets[length]) <= limit;
    };
    switch (type.id()) {
        case TypeId::Null:
            return {};
        case TypeId::String:
        case TypeId::Binary:
            if (!check_offsets(values.size())) return bad("offsets out of range");
            return {};
        case TypeId::List:
            if (children.size() != 1) return bad("list without element column");
            if (!check_offsets(children[0].length)) return bad("list offsets out of range");
            return children[0].validate();
        case TypeId::FixedSizeList:
            // For example, 5 rows of size 3 need exactly 15 child elements.
            if (children.size() != 1 || type.list_size() < 0 ||
                children[0].length != length * static_cast<std::size_t>(type.list_size())) {
                return bad("fixed-size list element count differs from length times size");
            }
            return children[0].validate();
        case TypeId::Struct:
            if (children.size() != type.fields().size()) return bad("struct field count differs from its type");
            for (const auto& ch : children) {
                if (ch.length != length) return bad("struct field `" + ch.name + "` has a different length");
                if (auto r = ch.validate(); !r) return r;
            }
            return {};
        case TypeId::Categorical: {
            if (values.size() != length * type.byte_width()) return bad("code buffer size differs from length");
            if (children.size() != 1 || children[0].type.id() != TypeId::String) return bad("dictionary missing");
            if (auto r = children[0].validate(); !r) return r;
            // Null rows are skipped, so only valid rows need a code below the dictionary length.
            for (std::size_t k = 0; k < length; ++k) {
                if (is_valid(k) && code(k) >= children[0].length) return bad("dictionary code out of range");
            }
            return {};
        }
        default:
            if (values.size() != length * type.byte_width()) return bad("value buffer size differs from length");
            return {};
    }
}

// Appends `other`'s rows onto `into` in place, and the two types must compare equal. Validity is
// built only when either side has one. For example, `into` with 3 rows and no validity plus
// `other` with {1,0} gives {1,1,1,1,0}.
std::expected<void, Error> append_column(Column& into, const Column& other) {
    if (!(into.type == other.type)) {
        return std::unexpected(Error::dtype_mismatch(into.type.display(), other.type.display(), other.name));
    }
    const std::size_t old_len = into.length;
    if (!other.validity.empty() || !into.validity.empty()) {
        if (into.validity.empty()) into.validity.assign(old_len, 1);
        if (other.validity.empty()) {
            into.validity.resize(old_len + other.length, 1);
        } else {
            into.validity.insert(into.validity.end(), other.validity.begin(), other.validity.end());
        }
    }
    into.length += other.length;
    switch (into.type.id()) {
        case TypeId::String:
        case TypeId::Binary: {
            // Offsets are positions in `values`; bytes outside [first, last offset) are not data.
            into.values.resize(static_cast<std::size_t>(into.offsets.back()));
            const auto b = other.offsets.front(), e = other.offsets.back();
            const auto base = into.offsets.back() - b;
            into.values.insert(into.values.end(), other.values.begin() + b, other.values.begin() + e);
            for (std::size_t k = 1; k < other.offsets.size(); ++k) into.offsets.push_back(base + other.offsets[k]);
            return {};
        }
        case TypeId::List: {
            Column& elems = into.children[0];
            // The element child is cut to the last offset first, so the new elements land where
            // the rebased offsets point.
            if (elems.length != static_cast<std::size_t>(into.offsets.back())) {
                elems = elems.slice(0, static_cast<std::size_t>(into.offsets.back()));
            }
            const auto b = other.offsets.front(), e = other.offsets.back();
            const auto base = static_cast<std::int64_t>(elems.length) - b;
            for (std::size_t k = 1; k < other.offsets.size(); ++k) into.offsets.push_back(base + other.offsets[k]);
            // When `other`'s offsets cover its whole element child, that child is appended
            // directly and no slice copy is made.
            if (b == 0 && static_cast<std::size_t>(e) == other.children[0].length) {
                return append_column(elems, other.children[0]);
            }
            return append_column(elems, other.children[0].slice(static_cast<std::size_t>(b),
                                                                static_cast<std::size_t>(e - b)));
        }
        case TypeId::FixedSizeList:
            // The child is appended whole because it holds exactly `length*size` elements.
            return append_column(into.children[0], other.children[0]);
        case TypeId::Struct:
            for (std::size_t k = 0; k < into.children.size(); ++k) {
                if (auto r = append_column(into.children[k], other.children[k]); !r) return r;
            }
            return {};
        case TypeId::Categorical: {
            // Map the other dictionary's codes into ours, adding new categories at the end.
            auto& dict = into.children[0];
            // Maps each existing category to its code. If the dictionary repeats a string,
            // `emplace` keeps the first code.
            std::unordered_map<std::string, std::uint32_t> index;
            for (std::size_t k = 0; k < dict.length; ++k) {
                index.emplace(std::string(dict.bytes(k)), static_cast<std::uint32_t>(k));
            }
            const auto& odict = other.children[0];
            std::vector<std::uint32_t> remap(odict.length);
            // This is the number of dictionary entries the code width can address here. For
            // example, a UInt8 index stops at 255 entries, and a further new category returns
            // `category_overflow`.
            const std::uint64_t limit = into.type.byte_width() == 1 ? 255u : into.type.byte_width() == 2 ? 65535u
                                                                                                        : 0xffffffffu;
            for (std::size_t k = 0; k < odict.length; ++k) {
                auto it = index.find(std::string(odict.bytes(k)));
                if (it != index.end()) {
                    remap[k] = it->second;
                } else {
                    if (dict.length >= limit) return std::unexpected(Error::category_overflow());
                    remap[k] = static_cast<std::uint32_t>(dict.length);
                    dict.append_bytes(odict.bytes(k));
                    index.emplace(std::string(odict.bytes(k)), remap[k]);
                }
            }
            const auto w = into.type.byte_width();
            for (std::size_t k = 0; k < other.length; ++k) {
                // Null rows of `other` get code 0 rather than a remapped code, and the first `w`
                // bytes of the 32-bit code are copied.
                const std::uint32_t code = other.is_valid(k) ? remap[other.code(k)] : 0;
                const auto old = into.values.size();
                into.values.resize(old + w);
                std::memcpy(into.values.data() + old, &code, w);
            }
            return {};
        }
        default:
            // Fixed-width raw value bytes are concatenated directly.
            into.values.insert(into.values.end(), other.values.begin(), other.values.end());
            return {};
    }
}

}  // namespace velmora::columnar

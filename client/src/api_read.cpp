/*
 * Turns JSON text into the client's values with one pass of a json::Reader. The scalar overloads
 * check the token's kind and range before storing, and fail with a message that names the expected
 * kind. Parameter is untagged, so its reader tries the value straight from the text; when no
 * variant fits, it rewinds, checks that the whole value is well-formed, and then reports one
 * unplaced failure. ordered_json values are built member by member. The record readers of the
 * detail header call these overloads field by field. from_json hands the text to read_whole, and
 * the explicit instantiations at the end fix the set of types it is defined for.
 */
#include "velmora/client/api_read.hpp"

#include <limits>

#include "api_read_detail.hpp"

namespace velmora::client::detail {
namespace {

// The single message reported when a value fits no Parameter variant, including a null found at
// any depth inside it.
constexpr std::string_view kUntaggedParameter = "data did not match any variant of untagged enum Parameter";

// A JSON number can only begin with a minus sign or a digit; any other first byte is routed away
// from parse_number.
bool is_number_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }

/// Reads a number for a field of kind `expected`; anything else fails against it.
bool read_number(Reader& r, json::Number& n, std::string_view expected) {
    // The kind check comes first, so a quoted "5" or a true fails as an invalid type against
    // `expected` before any number is parsed.
    if (!is_number_start(r.peek())) return r.invalid_type(expected);
    return r.parse_number(n);
}

bool float_found(Reader& r, const json::Number& n, std::string_view expected) {
    // Reported at the reader's current place, after the number: "invalid type: ", then the
    // number's own description, then for example ", expected u32".
    return r.fail_here("invalid type: " + n.describe() + ", expected " + std::string(expected));
}

template <class T>
bool read_unsigned(Reader& r, T& out, std::string_view expected) {
    json::Number n;
    if (!read_number(r, n, expected)) return false;
    switch (n.kind) {
        case json::Number::Kind::Unsigned:
            // Only the upper bound needs checking here: for a u32, 4294967296 is one above the
            // maximum and fails as an invalid value.
            if (n.u > std::numeric_limits<T>::max()) return r.invalid_value(n, expected);
            out = static_cast<T>(n.u);
            return true;
        // A Signed number is never accepted for an unsigned field, whatever its size.
        case json::Number::Kind::Signed: return r.invalid_value(n, expected);
        // A number with a fraction or exponent leaves the switch and fails as an invalid type, not
        // as an invalid value.
        case json::Number::Kind::Float: break;
    }
    return float_found(r, n, expected);
}

template <class T>
bool read_signed(Reader& r, T& out, std::string_view expected) {
    json::Number n;
    if (!read_number(r, n, expected)) return false;
    switch (n.kind) {
        case json::Number::Kind::Unsigned:
            // The maximum is widened to 64 bits for the comparison; for i32, 2147483648 fails
            // while 2147483647 is stored.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return r.invalid_value(n, expected);
            out = static_cast<T>(n.u);
            return true;
        case json::Number::Kind::Signed:
            // Signed numbers are checked here only against the lower bound; for i32, -2147483649
            // fails.
            if (n.i < std::numeric_limits<T>::min()) return r.invalid_value(n, expected);
            out = static_cast<T>(n.i);
            return true;
        case json::Number::Kind::Float: break;
    }
    return float_found(r, n, expected);
}

/// Reads a parameter straight from the text; null anywhere inside fails without place.
bool read_parameter_direct(Reader& r, Parameter& out) {
    // The first byte picks the variant, since an untagged value carries no tag. Arrays and objects
    // recurse into this function, so a null deep inside one fails the whole value.
    const char c = r.peek();
    switch (c) {
        case 'n': return r.fail_unplaced(std::string(kUntaggedParameter));
        case 't': out.value = true; return r.parse_ident("true");
        case 'f': out.value = false; return r.parse_ident("false");
        case '"': {
            std::string text;
            if (!r.parse_string(text)) return false;
            out.value = std::move(text);
            return true;
        }
        case '[': {
            if (!r.enter()) return false;
            Parameter::Array items;
            bool first = true;
            for (;;) {
                const int more = r.next_element(first);
                if (more < 0) return false;
                if (more == 0) break;
                Parameter item;
                if (!read_parameter_direct(r, item)) return false;
                items.push_back(std::move(item));
            }
            out.value = std::move(items);
            return r.close(']');
        }
        case '{': {
            ParameterMap map;
            // A repeated key keeps the last value it is given.
            const bool read = read_object_members(r, [&](std::string key) {
                Parameter item;
                if (!read_parameter_direct(r, item)) return false;
                map.insert_or_assign(std::move(key), std::move(item));
                return true;
            });
            if (!read) return false;
            out.value = std::move(map);
            return true;
        }
        default: break;
    }
    if (!is_number_start(c)) return r.skip_value();  // the syntax error of what stands there
    json::Number n;
    if (!r.parse_number(n)) return false;
    // Unsigned numbers up to INT64_MAX become int64 and Signed ones are stored as they are. Float
    // numbers, and unsigned ones above INT64_MAX, become double, so 9223372036854775808 is held as
    // a double.
    if (n.kind == json::Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
        out.value = static_cast<std::int64_t>(n.u);
    } else if (n.kind == json::Number::Kind::Signed) {
        out.value = n.i;
    } else {
        out.value = n.as_double();
    }
    return true;
}

// Builds a general JSON value; unlike Parameter, null is accepted and each number keeps its kind:
// unsigned, signed or floating.
bool read_generic(Reader& r, nlohmann::ordered_json& out) {
    const char c = r.peek();
    switch (c) {
        case 'n': out = nullptr; return r.parse_ident("null");
        case 't': out = true; return r.parse_ident("true");
        case 'f': out = false; return r.parse_ident("false");
        case '"': {
            std::string text;
            if (!r.parse_string(text)) return false;
            out = std::move(text);
            return true;
        }
        case '[': {
            if (!r.enter()) return false;
            out = nlohmann::ordered_json::array();
            bool first = true;
            for (;;) {
                const int more = r.next_element(first);
                if (more < 0) return false;
                if (more == 0) break;
                nlohmann::ordered_json item;
                if (!read_generic(r, item)) return false;
                out.push_back(std::move(item));
            }
            return r.close(']');
        }
        case '{': {
            out = nlohmann::ordered_json::object();
            return read_object_members(r, [&](std::string key) {
                nlohmann::ordered_json item;
                if (!read_generic(r, item)) return false;
                // A repeated key keeps its first place and takes the later value.
                out[key] = std::move(item);
                return true;
            });
        }
        default: break;
    }
    // As in the Parameter reader, a byte that starts no value is handed to skip_value so that its
    // syntax error is reported.
    if (!is_number_start(c)) return r.skip_value();
    json::Number n;
    if (!r.parse_number(n)) return false;
    switch (n.kind) {
        case json::Number::Kind::Unsigned: out = n.u; break;
        case json::Number::Kind::Signed: out = n.i; break;
        case json::Number::Kind::Float: out = n.f; break;
    }
    return true;
}

}  // namespace

// The name passed to each reader is the kind named in its failure messages.
bool read_value(Reader& r, std::uint64_t& out) { return read_unsigned(r, out, "u64"); }
bool read_value(Reader& r, std::uint32_t& out) { return read_unsigned(r, out, "u32"); }
bool read_value(Reader& r, std::int32_t& out) { return read_signed(r, out, "i32"); }
bool read_value(Reader& r, std::int64_t& out) { return read_signed(r, out, "i64"); }

// Any number kind is accepted and converted with as_double; only non-numbers fail.
bool read_value(Reader& r, double& out) {
    json::Number n;
    if (!read_number(r, n, "f64")) return false;
    out = n.as_double();
    return true;
}

// Each kind is narrowed to float; unlike the integer readers, no range is checked.
bool read_value(Reader& r, float& out) {
    json::Number n;
    if (!read_number(r, n, "f32")) return false;
    switch (n.kind) {
        case json::Number::Kind::Unsigned: out = static_cast<float>(n.u); break;
        case json::Number::Kind::Signed: out = static_cast<float>(n.i); break;
        case json::Number::Kind::Float: out = static_cast<float>(n.f); break;
    }
    return true;
}

bool read_value(Reader& r, bool& out) {
    const char c = r.peek();
    // The comma expression stores the value before the identifier is checked, so out is already
    // set when parse_ident reports a failure.
    if (c == 't') return out = true, r.parse_ident("true");
    if (c == 'f') return out = false, r.parse_ident("false");
    return r.invalid_type("a boolean");
}

bool read_value(Reader& r, std::string& out) {
    if (r.peek() != '"') return r.invalid_type("a string");
    return r.parse_string(out);
}

// Only a string is accepted, and its contents must then parse as RFC 3339. A parse failure is
// reported at the reader's place with the parser's own message.
bool read_value(Reader& r, DateTime& out) {
    if (r.peek() != '"') return r.invalid_type("an RFC 3339 formatted date and time string");
    std::string text;
    if (!r.parse_string(text)) return false;
    auto parsed = parse_rfc3339(text);
    if (!parsed) return r.fail_here(parsed.error());
    out = *parsed;
    return true;
}

// A TaskID reads its value member under exactly the rules of a plain i64.
bool read_value(Reader& r, TaskID& out) { return read_signed(r, out.value, "i64"); }

bool read_value(Reader& r, Parameter& out) {
    // The start is kept so that a failed attempt can rewind over the whole value.
    const Reader::Mark start = r.mark();
    if (read_parameter_direct(r, out)) return true;
    // A placed failure, such as a syntax error, is returned unchanged. Only an unplaced one, like
    // the failure a null inside the value gives, leads to the rewind.
    if (!r.unplaced()) return false;
    // No variant matched: the whole value must still be well-formed JSON before that is said.
    r.restore(start);
    r.clear_failure();
    // If the value is malformed further on, for example [null, }, that syntax error is reported
    // instead of the untagged message.
    if (!r.skip_value()) return false;
    return r.fail_unplaced(std::string(kUntaggedParameter));
}

bool read_value(Reader& r, ParameterMap& out) {
    // The value must be an object. Each member is read as an untagged Parameter, a later repeated
    // key replaces the earlier value, and a failure also closes the object's level.
    if (r.peek() != '{') return r.invalid_type("a map");
    return read_object_members(
        r,
        [&](std::string key) {
            Parameter value;
            if (!read_value(r, value)) return false;
            out.insert_or_assign(std::move(key), std::move(value));
            return true;
        },
        /*close_on_failure=*/true);
}

bool read_value(Reader& r, nlohmann::ordered_json& out) { return read_generic(r, out); }

// With fields 1 this gives "struct LoginResult with 1 element"; with fields 3 it gives "... with 3
// elements".
std::string array_length_text(std::string_view name, std::size_t fields) {
    return "struct " + std::string(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// Used by the array form when it ends before a field that must be present; found is the number of
// elements read, for example 2 for a four-field record.
bool fail_length(Reader& r, std::size_t found, std::string_view name, std::size_t fields) {
    return r.fail_unplaced("invalid length " + std::to_string(found) + ", expected " + array_length_text(name, fields));
}

}  // namespace velmora::client::detail

namespace velmora::client {

template <class T>
std::expected<T, JsonFailure> from_json(std::string_view text) {
    return detail::read_whole<T>(text);
}

#define VELMORA_CLIENT_FROM_JSON(T) template std::expected<T, JsonFailure> from_json<T>(std::string_view);

// Each line instantiates from_json for one record, list or scalar type, which reads through the
// read_value overload declared for that type.
VELMORA_CLIENT_FROM_JSON(LoginResult)
VELMORA_CLIENT_FROM_JSON(Task)
VELMORA_CLIENT_FROM_JSON(Artifact)
VELMORA_CLIENT_FROM_JSON(Experiment)
VELMORA_CLIENT_FROM_JSON(Project)
VELMORA_CLIENT_FROM_JSON(DatasetParams)
VELMORA_CLIENT_FROM_JSON(TrainingSessionParams)
VELMORA_CLIENT_FROM_JSON(TrainingSession)
VELMORA_CLIENT_FROM_JSON(ModelParams)
VELMORA_CLIENT_FROM_JSON(ValidateParams)
VELMORA_CLIENT_FROM_JSON(Params)
VELMORA_CLIENT_FROM_JSON(ValidationSession)
VELMORA_CLIENT_FROM_JSON(NewValidationSession)
VELMORA_CLIENT_FROM_JSON(Job)
VELMORA_CLIENT_FROM_JSON(RpcError)
VELMORA_CLIENT_FROM_JSON(SamplesCountResult)
VELMORA_CLIENT_FROM_JSON(SamplesListResult)
VELMORA_CLIENT_FROM_JSON(SampleRaw)
VELMORA_CLIENT_FROM_JSON(Sample)
VELMORA_CLIENT_FROM_JSON(Label)
VELMORA_CLIENT_FROM_JSON(Box2d)
VELMORA_CLIENT_FROM_JSON(Box3d)
VELMORA_CLIENT_FROM_JSON(std::vector<Project>)
VELMORA_CLIENT_FROM_JSON(std::vector<Experiment>)
VELMORA_CLIENT_FROM_JSON(std::vector<TrainingSession>)
VELMORA_CLIENT_FROM_JSON(std::vector<Artifact>)
VELMORA_CLIENT_FROM_JSON(std::vector<Label>)
VELMORA_CLIENT_FROM_JSON(Parameter)
VELMORA_CLIENT_FROM_JSON(ParameterMap)
VELMORA_CLIENT_FROM_JSON(TaskID)
VELMORA_CLIENT_FROM_JSON(std::string)

#undef VELMORA_CLIENT_FROM_JSON

}  // namespace velmora::client

#pragma once

// The record readers over the one-pass JSON reader: a table of fields per record, read from the
// object form or the array form with the reading rules of the service's records.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/client/api_datetime.hpp"
#include "velmora/client/api_parameter.hpp"
#include "velmora/client/api_records.hpp"
#include "velmora/client/api_samples.hpp"
#include "velmora/client/error.hpp"
#include "velmora/client/ids.hpp"
#include "velmora/client/rpc.hpp"
#include "velmora/common/json_reader.hpp"

namespace velmora::client::detail {

using json::Reader;

/// Reads the members of the object at the reader ("{" next): after each key and its colon,
/// `member(key)` reads the value. With `close_on_failure` a failure also closes the object's level.
template <class F>
bool read_object_members(Reader& r, F&& member, bool close_on_failure = false) {
    if (!r.enter()) return false;
    const auto failed = [&] {
        if (close_on_failure) r.close_after_failure('}');
        return false;
    };
    bool first = true;
    std::string_view key;
    std::string scratch;
    for (;;) {
        const int more = r.next_key(first, key, scratch);
        if (more == 0) break;
        if (more < 0) return failed();
        std::string owned(key);
        if (!r.colon() || !member(std::move(owned))) return failed();
    }
    return r.close('}');
}

/// Nesting levels a reply may have; the 128th fails.
inline constexpr int kMaxDepth = 127;

// Every reader below reads one value at the reader's position and returns false on failure (the
// reader keeps the error). All overloads are declared before the templates that call them.
bool read_value(Reader& r, std::uint64_t& out);
bool read_value(Reader& r, std::uint32_t& out);
bool read_value(Reader& r, std::int32_t& out);
bool read_value(Reader& r, std::int64_t& out);
bool read_value(Reader& r, float& out);
bool read_value(Reader& r, double& out);
bool read_value(Reader& r, bool& out);
bool read_value(Reader& r, std::string& out);
bool read_value(Reader& r, DateTime& out);
bool read_value(Reader& r, TaskID& out);
bool read_value(Reader& r, Parameter& out);
bool read_value(Reader& r, ParameterMap& out);
bool read_value(Reader& r, nlohmann::ordered_json& out);

bool read_value(Reader& r, RpcError& out);
bool read_value(Reader& r, LoginResult& out);
bool read_value(Reader& r, Task& out);
bool read_value(Reader& r, Artifact& out);
bool read_value(Reader& r, Experiment& out);
bool read_value(Reader& r, Project& out);
bool read_value(Reader& r, DatasetParams& out);
bool read_value(Reader& r, TrainingSessionParams& out);
bool read_value(Reader& r, TrainingSession& out);
bool read_value(Reader& r, ModelParams& out);
bool read_value(Reader& r, ValidateParams& out);
bool read_value(Reader& r, Params& out);
bool read_value(Reader& r, ValidationSession& out);
bool read_value(Reader& r, NewValidationSession& out);
bool read_value(Reader& r, Job& out);
bool read_value(Reader& r, SamplesCountResult& out);
bool read_value(Reader& r, SamplesListResult& out);
bool read_value(Reader& r, Label& out);
bool read_value(Reader& r, Box2d& out);
bool read_value(Reader& r, Box3d& out);
bool read_value(Reader& r, SampleRaw& out);
bool read_value(Reader& r, Sample& out);

template <class T>
bool read_value(Reader& r, std::optional<T>& out);
template <class T>
bool read_value(Reader& r, std::vector<T>& out);

/// Null gives absent; anything else is read as `T`.
template <class T>
bool read_value(Reader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
        out.reset();
        return r.parse_ident("null");
    }
    T value{};
    if (!read_value(r, value)) return false;
    out = std::move(value);
    return true;
}

/// A JSON array of `T`, in order; anything else fails against "a sequence".
template <class T>
bool read_value(Reader& r, std::vector<T>& out) {
    if (r.peek() != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    bool first = true;
    for (;;) {
        const int more = r.next_element(first);
        if (more == 0) break;
        T item{};
        if (more < 0 || !read_value(r, item)) {
            r.close_after_failure(']');
            return false;
        }
        out.push_back(std::move(item));
    }
    return r.close(']');
}

/// How a field may be missing: never; as a key (its element is still needed in the array form); or
/// as a key and as a trailing element (it then keeps its default).
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class R>
struct Field {
    std::string_view key;
    Presence presence;
    bool (*read)(Reader&, R&);
    std::string_view alias = {};  // a second key that fills the same field
};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
};

/// The field of `Member` under `key`, read by the `read_value` of its type.
template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Record> field(std::string_view key, Presence presence,
                                                                    std::string_view alias = {}) {
    using R = typename MemberOf<decltype(Member)>::Record;
    return {key, presence, [](Reader& r, R& record) { return read_value(r, record.*Member); }, alias};
}

std::string array_length_text(std::string_view name, std::size_t fields);
/// Fails, without place, with "invalid length <found>, expected struct <name> with <fields> elements".
bool fail_length(Reader& r, std::size_t found, std::string_view name, std::size_t fields);

template <class R, std::size_t N>
std::size_t find_field(const std::array<Field<R>, N>& fields, std::string_view key) {
    for (std::size_t k = 0; k < N; ++k) {
        if (fields[k].key == key || (!fields[k].alias.empty() && fields[k].alias == key)) return k;
    }
    return N;
}

template <class R, std::size_t N>
bool read_struct_object(Reader& r, R& out, const std::array<Field<R>, N>& fields) {
    static_assert(N <= 32, "the seen fields are one 32-bit mask");
    if (!r.enter()) return false;
    std::uint32_t seen = 0;
    bool first = true;
    std::string_view key;
    std::string scratch;
    for (;;) {
        const int more = r.next_key(first, key, scratch);
        if (more == 0) break;
        if (more < 0) return r.close_after_failure('}'), false;
        const std::size_t k = find_field(fields, key);
        if (k < N && (seen >> k) & 1u) {
            r.fail_unplaced("duplicate field `" + std::string(fields[k].key) + "`");
            return r.close_after_failure('}'), false;
        }
        if (!r.colon()) return r.close_after_failure('}'), false;
        const bool ok = k < N ? fields[k].read(r, out) : r.skip_value();
        if (!ok) return r.close_after_failure('}'), false;
        if (k < N) seen |= 1u << k;
    }
    for (std::size_t k = 0; k < N; ++k) {
        if (fields[k].presence == Presence::Required && !((seen >> k) & 1u)) {
            r.fail_unplaced("missing field `" + std::string(fields[k].key) + "`");
            return r.close_after_failure('}'), false;
        }
    }
    return r.close('}');
}

template <class R, std::size_t N>
bool read_struct_array(Reader& r, R& out, const std::array<Field<R>, N>& fields, std::string_view name) {
    if (!r.enter()) return false;
    bool first = true;
    for (std::size_t k = 0; k < N; ++k) {
        const int more = r.next_element(first);
        if (more < 0) return r.close_after_failure(']'), false;
        if (more == 0) {
            // Trailing fields with defaults may be left out; the first other one names the length.
            for (; k < N; ++k) {
                if (fields[k].presence != Presence::Defaulted) {
                    fail_length(r, k, name, N);
                    return r.close_after_failure(']'), false;
                }
            }
            break;
        }
        if (!fields[k].read(r, out)) return r.close_after_failure(']'), false;
    }
    return r.close(']');
}

/// A record named `name` ("Task") from its object form or its array form.
template <class R, std::size_t N>
bool read_struct(Reader& r, R& out, const std::array<Field<R>, N>& fields, std::string_view name) {
    const char c = r.peek();
    if (c == '{') return read_struct_object(r, out, fields);
    if (c == '[') return read_struct_array(r, out, fields, name);
    return r.invalid_type("struct " + std::string(name));
}

/// Reads the whole `text` as one `T` with nothing but white space after it.
template <class T>
std::expected<T, JsonFailure> read_whole(std::string_view text) {
    Reader r(text, json::ReaderOptions{kMaxDepth});
    T value{};
    if (read_value(r, value) && r.finish()) return value;
    // A failure found above the text at the top level (an untagged value) keeps no place.
    json::ReadError error = r.take_error();
    return std::unexpected(JsonFailure{std::move(error.message), error.line, error.column});
}

}  // namespace velmora::client::detail

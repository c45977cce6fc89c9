/*
 * Builds the Studio client a run uses, converts a JSON metrics document into the client's
 * Parameter tree, and checks whether an artifact path can be examined. studio_client_from_env
 * reads TOKEN and URL through env_text, so an unset or non-UTF-8 value counts as absent. It then
 * hands them to build_studio_client, except that URL without TOKEN falls back to the default
 * client instead of failing. build_studio_client layers memory-only storage, the token and the
 * normalised URL onto the default client, in that order.
 */
#include "studio/studio_client.hpp"

#include <cstdlib>
#include <limits>
#include <sys/stat.h>
#include <utility>

namespace velmora::studio {

namespace {

// A UTF-8 check of an environment value; a value that is not valid counts as absent.
bool valid_utf8(std::string_view text) {
    // `i` always sits on a lead byte; the loop advances by each sequence's full length.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Length from the lead byte's high bits: 0xxxxxxx is 1 byte, 110xxxxx 2, 1110xxxx 3 and
        // 11110xxx 4. A stray continuation byte or 0xF8 and above gives 0.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Also rejects a sequence cut off by the end of the text, e.g. a lone 0xC3 as the last
        // byte.
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            // Each following byte must have the form 10xxxxxx.
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// The value is copied at once, so later environment changes do not affect the returned string.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

ErrorReport client_failure(const client::ClientError& error, const char* context) {
    return ErrorReport(error.display()).context(context);
}

Result<client::Client> default_client() {
    auto made = client::new_client();
    if (!made) return std::unexpected(client_failure(made.error(), "Failed to create Studio client"));
    return std::move(*made);
}

}  // namespace

std::string normalize_studio_url(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    if (url.size() > 3 && url.ends_with("/api")) url.resize(url.size() - 4);
    return url;
}

Result<client::Client> studio_client_from_env() {
    auto token = env_text("TOKEN");
    auto url = env_text("URL");
    // This path differs from build_studio_client, which would reject URL without TOKEN; TOKEN
    // without URL still fails below.
    if (!token && url) return default_client();
    return build_studio_client(token, url);
}

Result<client::Client> build_studio_client(const std::optional<std::string>& token,
                                           const std::optional<std::string>& url) {
    if (token && !url) return std::unexpected(ErrorReport("--token requires --url (Studio base URL)"));
    if (!token && url) return std::unexpected(ErrorReport("--url requires --token (Studio bearer JWT)"));
    auto base = default_client();
    // With neither value set, the default client is returned as is, and a creation failure passes
    // through unchanged.
    if (!base || !token) return base;
    // Storage is switched before the token is set, so the token goes into the in-memory client.
    const auto in_memory = client::client_with_memory_storage(std::move(*base));
    auto with_token = client::client_with_token(in_memory, *token);
    if (!with_token) return std::unexpected(client_failure(with_token.error(), "Failed to set Studio token from TOKEN"));
    // Dereferencing `url` is sound here: the checks above leave both values present.
    auto with_url = client::client_with_url(*with_token, normalize_studio_url(*url));
    if (!with_url) return std::unexpected(client_failure(with_url.error(), "Failed to set Studio URL from URL"));
    return std::move(*with_url);
}

// `value` is taken by value, so children can be moved out while recursing; `path` grows as e.g.
// "$.a[2].b".
Result<client::Parameter> json_value_to_parameter(nlohmann::ordered_json value, const std::string& path) {
    using J = nlohmann::ordered_json;
    switch (value.type()) {
        case J::value_t::null:
        case J::value_t::discarded:
            return std::unexpected(ErrorReport("metrics payload contains a null value at " + path +
                                               ", which Studio's Parameter type cannot represent"));
        case J::value_t::boolean: return client::Parameter(value.get<bool>());
        case J::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            // Example: 2^63 exceeds the int64 maximum and becomes the double
            // 9.223372036854775808e18; values past 2^53 may lose precision.
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return client::Parameter(static_cast<double>(n));
            }
            return client::Parameter(static_cast<std::int64_t>(n));
        }
        case J::value_t::number_integer: return client::Parameter(value.get<std::int64_t>());
        case J::value_t::number_float: return client::Parameter(value.get<double>());
        case J::value_t::string: return client::Parameter(std::move(value.get_ref<std::string&>()));
        // Binary leaves the switch and reaches the error after it.
        case J::value_t::binary: break;
        case J::value_t::array: {
            client::Parameter::Array out;
            out.reserve(value.size());
            for (std::size_t i = 0; i < value.size(); ++i) {
                auto item = json_value_to_parameter(std::move(value[i]), path + "[" + std::to_string(i) + "]");
                if (!item) return item;
                out.push_back(std::move(*item));
            }
            return client::Parameter(std::move(out));
        }
        case J::value_t::object: {
            client::Parameter::Object out;
            // ordered_json iterates keys in document order, so each error path names the first
            // failing member in that order.
            for (auto it = value.begin(); it != value.end(); ++it) {
                auto converted = json_value_to_parameter(std::move(it.value()), path + "." + it.key());
                if (!converted) return converted;
                out.insert_or_assign(it.key(), std::move(*converted));
            }
            return client::Parameter(std::move(out));
        }
    }
    return std::unexpected(ErrorReport("metrics payload holds a binary value at " + path));
}

// stat follows symbolic links, so a dangling link gives none, as does any stat failure such as a
// permission error.
std::optional<std::filesystem::path> existing_path(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) return std::nullopt;
    return path;
}

}  // namespace velmora::studio

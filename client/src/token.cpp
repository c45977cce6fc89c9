/*
 * Reads the claims of a token made of three dot-separated parts. Only the middle part is used: it
 * is decoded as unpadded standard base64 and parsed as a JSON object. server_from_token then takes
 * the "server" string claim and accepts it only if is_valid_server_name does. A malformed shape or
 * encoding yields InvalidToken, and a payload that is not a JSON object yields a JsonFailure.
 */
#include "velmora/client/token.hpp"

#include <array>
#include <vector>

#include "velmora/client/url.hpp"

namespace velmora::client {
namespace {

// Maps each byte to its 6-bit value in the standard alphabet, or to -1; only '+' and '/' are
// accepted as the last two symbols, so '-', '_' and '=' are rejected.
constexpr std::array<signed char, 256> make_alphabet() {
    std::array<signed char, 256> table{};
    for (auto& v : table) v = -1;
    constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < letters.size(); ++i) {
        table[static_cast<unsigned char>(letters[i])] = static_cast<signed char>(i);
    }
    return table;
}
constexpr auto kAlphabet = make_alphabet();

// Empty pieces are kept, so "a..b" gives three parts and "a.b.c.d" gives four, which token_claims
// rejects.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string json_type_text(const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) return "integer `" + value.dump() + "`";
    if (value.is_number_float()) return "floating point `" + value.dump() + "`";
    if (value.is_string()) return "string " + value.dump();
    if (value.is_boolean()) return "boolean `" + value.dump() + "`";
    if (value.is_null()) return "null";
    // Arrays and objects both fall through to this; token_claims calls it only for non-objects.
    return "sequence";
}

}  // namespace

std::optional<std::string> decode_base64_no_pad(std::string_view text) {
    // A length of 1 mod 4 leaves 6 bits, too few for a byte; for example, 5 characters are
    // rejected, while 6 give 4 bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = kAlphabet[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        // Once 8 bits are pending the top byte is emitted; for example, "QQ" gives 12 bits, one
        // byte 0x41 and 4 leftover bits that must be zero.
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // The bits left over after the last whole byte must be zero.
    if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

std::expected<nlohmann::ordered_json, ClientError> token_claims(std::string_view token) {
    const auto parts = split_all(token, '.');
    if (parts.size() != 3) return std::unexpected(ClientError::InvalidToken{});
    const auto payload = decode_base64_no_pad(parts[1]);
    if (!payload) return std::unexpected(ClientError::InvalidToken{});
    // With exceptions off, parse returns a discarded value on bad JSON instead of throwing.
    auto claims = nlohmann::ordered_json::parse(*payload, nullptr, false);
    if (claims.is_discarded())
        return std::unexpected(ClientError(JsonFailure{"invalid JSON in token payload"}));
    if (!claims.is_object()) {
        return std::unexpected(
            ClientError(JsonFailure{"invalid type: " + json_type_text(claims) + ", expected a map"}));
    }
    return claims;
}

std::expected<std::string, ClientError> server_from_token(std::string_view token) {
    auto claims = token_claims(token);
    if (!claims) return std::unexpected(std::move(claims.error()));
    const auto it = claims->find("server");
    // A missing claim and a non-string claim are both InvalidToken.
    if (it == claims->end() || !it->is_string()) return std::unexpected(ClientError::InvalidToken{});
    std::string server = it->get<std::string>();
    // The name ends up in front of the service host: anything else could move the host elsewhere.
    if (!is_valid_server_name(server)) return std::unexpected(ClientError::InvalidToken{});
    return server;
}

}  // namespace velmora::client

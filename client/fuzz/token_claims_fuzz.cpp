/*
 * Feeds arbitrary bytes to the base64 decoder and to server extraction from a token, aborting when
 * decoded output is not text length × 3 / 4 bytes (8 characters give 6, 7 give 5) or an extracted
 * server name fails validation.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmora/client/token.hpp"
#include "velmora/client/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = velmora::client::decode_base64_no_pad(text)) {
        // Whatever decodes is whole bytes: four characters give three.
        if (decoded->size() != text.size() * 3 / 4) std::abort();
    }
    const auto server = velmora::client::server_from_token(text);
    if (server && !velmora::client::is_valid_server_name(*server)) std::abort();
    if (!server) (void)server.error().display();
    return 0;
}

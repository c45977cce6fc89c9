#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmora/client/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = velmora::client::parse_url(text);
    const auto checked = velmora::client::check_service_url(text);
    if (checked) {
        // An accepted URL is https, or http to a loopback host, with no user information.
        if (!parsed || parsed->has_user_info) std::abort();
        if (checked->scheme != "https" && !(checked->scheme == "http" && is_loopback_host(*checked)))
            std::abort();
        // Its host reads back as itself.
        const auto again = velmora::client::parse_url(checked->scheme + "://" + checked->host + "/");
        if (!again || again->host != checked->host) std::abort();
    } else {
        (void)checked.error().display();
    }
    return 0;
}

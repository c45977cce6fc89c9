#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string_view>

#include "velmora/client/error.hpp"
#include "velmora/client/url.hpp"

namespace velmora::client::detail {

struct CurlUrlDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

/// A service URL checked as `check_service_url` does, with the libcurl handle that parsed it: the
/// request is sent through that handle, so what was checked is what is connected to.
struct CheckedUrl {
    ParsedUrl parsed;
    CurlUrl handle;
};
std::expected<CheckedUrl, ClientError> check_url_for_sending(std::string_view url);

}  // namespace velmora::client::detail

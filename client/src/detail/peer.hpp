#pragma once

#include <string_view>

namespace velmora::client::detail {

/// Whether the numeric address libcurl connected to is a loopback address: 127.0.0.0/8, ::1, or
/// an IPv4-mapped 127.0.0.0/8 address.
bool is_loopback_peer(std::string_view ip) noexcept;

}  // namespace velmora::client::detail

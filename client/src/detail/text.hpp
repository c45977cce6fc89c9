#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::client::detail {

/// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// A path as messages show it.
inline std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace velmora::client::detail

#pragma once

#include <string>
#include <string_view>

namespace velmora {

/// `text` as one safe file or directory name: trimmed of Unicode white space, only its last path
/// component kept (the whole text when that is not an ordinary name), each of " * / : < > ? \ | and
/// NUL replaced by "_", and "unnamed" for an empty result, "." or "..". Never empty. Names that come
/// from outside (the service, the command line) go through it before they are joined to a directory,
/// so the result always lies directly inside that directory.
std::string sanitize_path_component(std::string_view text);

}  // namespace velmora

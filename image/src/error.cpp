/*
 * Turns an ImageError into readable text. kind_name maps the kind enumeration to its name.
 * ImageError::debug writes Name(payload), quoting the payload through the shared debug_quote
 * helper when the error carries a quoted payload. NoConverter and NotAnImage print their name
 * alone.
 */
#include "velmora/image/error.hpp"

#include "velmora/common/text.hpp"

#include <array>
#include <cstdio>

namespace velmora::image {

std::string_view kind_name(ImageError::Kind kind) {
    // Names are looked up by the kind's underlying value, so this order must follow the order of
    // the enumerators. A value beyond the 26 entries prints Unknown.
    static constexpr std::array<std::string_view, 26> kNames = {
        "Io",          "NotFound",       "Library",        "JpegEncoding",
        "Codec",       "ResizeImageBuffer", "Resize",      "Yuv",
        "G2D",         "Tensor",         "NotImplemented", "NotSupported",
        "InvalidShape", "AliasedBuffers", "EGL",           "GLVersion",
        "EGLLoad",     "GbmInvalidFd",   "GbmFrontBuffer", "OpenGl",
        "Internal",    "CropInvalid",    "ForcedBackendUnavailable", "NoConverter",
        "NotAnImage",  "UnsupportedFormat",
    };
    auto index = static_cast<std::size_t>(kind);
    return index < kNames.size() ? kNames[index] : "Unknown";
}

std::string debug_quote(std::string_view text) { return ::velmora::debug_quote(text); }

std::string ImageError::debug() const {
    std::string out(kind_name(kind_));
    if (kind_ == Kind::NoConverter || kind_ == Kind::NotAnImage) return out;
    out.push_back('(');
    out += quoted_ ? debug_quote(payload_) : payload_;
    out.push_back(')');
    return out;
}

}  // namespace velmora::image

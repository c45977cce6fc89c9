#include "velmora/image/error.hpp"

#include <array>
#include <cstdio>

namespace velmora::image {

std::string_view kind_name(ImageError::Kind kind) {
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

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string ImageError::debug() const {
    std::string out(kind_name(kind_));
    if (kind_ == Kind::NoConverter || kind_ == Kind::NotAnImage) return out;
    out.push_back('(');
    out += quoted_ ? debug_quote(payload_) : payload_;
    out.push_back(')');
    return out;
}

}  // namespace velmora::image

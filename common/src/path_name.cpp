#include "velmora/common/path_name.hpp"

#include <optional>

#include "velmora/common/text.hpp"

namespace velmora {
namespace {

// The last component of `text` read as a path ("/" separators, empty and "." components skipped, a
// trailing "/" ignored), or none when that is not an ordinary name.
std::optional<std::string_view> last_ordinary_component(std::string_view text) {
    std::optional<std::string_view> last;
    bool any = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t j = std::min(text.find('/', i), text.size());
        const std::string_view part = text.substr(i, j - i);
        if (!part.empty() && !(part == "." && any)) {
            last = part;
            any = true;
        }
        i = j + 1;
    }
    if (!last || *last == "." || *last == "..") return std::nullopt;
    return last;
}

bool is_replaced(char c) {
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        // The C library stops a path at NUL: "..\0x" would open "..".
        case '\0':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string sanitize_path_component(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return "unnamed";
    std::string out(last_ordinary_component(trimmed).value_or(trimmed));
    for (char& c : out) {
        if (is_replaced(c)) c = '_';
    }
    if (out.empty() || out == "." || out == "..") return "unnamed";
    return out;
}

}  // namespace velmora

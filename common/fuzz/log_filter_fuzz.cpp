// Feeds arbitrary text to the log filter directive parser and checks what a parsed filter promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmora/common/log_filter.hpp"
#include "velmora/common/text.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmora::log::Filter;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto filter = Filter::parse(text);
    if (!filter) {
        check(!filter.error().display().empty());
        return 0;
    }
    // Each directive decides its own target, and nothing is more verbose than the maximum.
    for (const auto& d : filter->directives()) {
        check(!d.target.empty());
        check(filter->level_for(d.target) == d.level);
        check(static_cast<int>(d.level) <= static_cast<int>(filter->max_level()));
    }
    check(static_cast<int>(filter->default_level()) <= static_cast<int>(filter->max_level()));
    // The canonical text parses back to the same filter.
    const auto again = Filter::parse(filter->to_string());
    check(again.has_value() && *again == *filter);
    // Arbitrary targets get some level within bounds.
    const std::string_view target = velmora::trim_unicode_whitespace(text.substr(0, text.find('=')));
    check(static_cast<int>(filter->level_for(target)) <= static_cast<int>(filter->max_level()));
    return 0;
}

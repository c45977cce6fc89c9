/*
 * Parses filter strings such as "warn,net=debug" into a default level plus per-target directives,
 * and answers which level applies to a target. parse splits on commas: a bare level sets the
 * default, a bare target means trace, and target=level adds a directive that replaces any earlier
 * one for the same target. finish sorts the directives longest target first and computes
 * max_level_, so level_for can return the first match. from_env_or and for_verbosity choose the
 * text from an environment variable or a fallback.
 */
#include "velmora/common/log_filter.hpp"

#include <algorithm>

#include "velmora/common/env.hpp"
#include "velmora/common/text.hpp"

namespace velmora::log {

std::string_view level_filter_name(LevelFilter filter) noexcept {
    switch (filter) {
        case LevelFilter::Off:
            return "off";
        case LevelFilter::Error:
            return "error";
        case LevelFilter::Warn:
            return "warn";
        case LevelFilter::Info:
            return "info";
        case LevelFilter::Debug:
            return "debug";
        case LevelFilter::Trace:
            return "trace";
    }
    return "off";
}

// Case-insensitive, so "INFO" gives Info; any unknown word gives nullopt.
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    for (const LevelFilter f : {LevelFilter::Off, LevelFilter::Error, LevelFilter::Warn, LevelFilter::Info,
                                LevelFilter::Debug, LevelFilter::Trace}) {
        if (equals_ignore_ascii_case(text, level_filter_name(f))) return f;
    }
    return std::nullopt;
}

std::string FilterError::display() const {
    switch (kind) {
        case Kind::InvalidLevel:
            return "invalid log level in filter directive \"" + directive + "\"";
        case Kind::EmptyTarget:
            return "missing target in filter directive \"" + directive + "\"";
        case Kind::InvalidTarget:
            return "invalid target in filter directive \"" + directive + "\"";
    }
    return "invalid filter directive \"" + directive + "\"";
}

namespace {

std::string_view trim_ascii(std::string_view s) noexcept {
    // Space, plus tab through carriage return.
    const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Module paths and dotted names; bytes above 0x7F pass so that non-ASCII names work.
bool valid_target(std::string_view target) noexcept {
    return std::all_of(target.begin(), target.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':' || c == '.' || c == '-';
    });
}

// Matches whole path segments: "net" matches "net" and "net::tcp" but not "network".
bool target_matches(std::string_view directive, std::string_view target) noexcept {
    if (!target.starts_with(directive)) return false;
    const std::string_view rest = target.substr(directive.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

Filter Filter::from_level(LevelFilter level) {
    Filter f;
    f.default_level_ = level;
    f.finish();
    return f;
}

std::expected<Filter, FilterError> Filter::parse(std::string_view text) {
    Filter f;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view raw = text.substr(0, comma);
        const std::string_view piece = trim_ascii(raw);
        // Empty pieces, as in ",," or after a trailing comma, are skipped.
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            std::string_view target;
            std::optional<LevelFilter> level;
            if (eq == std::string_view::npos) {
                // A bare level word sets the default, and the last one wins: "info,warn" gives
                // warn.
                if (auto bare = parse_level_filter(piece)) {
                    f.default_level_ = *bare;
                } else {
                    // Any other bare word is a target enabled at Trace, so "db" means "db=trace".
                    target = piece;
                    level = LevelFilter::Trace;
                }
            } else {
                target = trim_ascii(piece.substr(0, eq));
                level = parse_level_filter(trim_ascii(piece.substr(eq + 1)));
                // "=debug" gives EmptyTarget; "net=loud" gives InvalidLevel. The target is checked
                // first.
                if (target.empty())
                    return std::unexpected(FilterError{FilterError::Kind::EmptyTarget, std::string(piece)});
                if (!level)
                    return std::unexpected(FilterError{FilterError::Kind::InvalidLevel, std::string(piece)});
            }
            // level is unset only when the piece was a bare level.
            if (level) {
                if (!valid_target(target)) {
                    return std::unexpected(FilterError{FilterError::Kind::InvalidTarget, std::string(piece)});
                }
                // A later directive for the same target replaces the earlier one:
                // "net=info,net=warn" keeps warn.
                std::erase_if(f.directives_, [&](const Directive& d) { return d.target == target; });
                f.directives_.push_back(Directive{std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    f.finish();
    return f;
}

void Filter::finish() {
    // Longest first, so the first match is the most specific; ties keep a stable, readable order.
    std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
        // For example, "a::b" sorts before "a", so level_for finds the more specific directive
        // first.
        if (a.target.size() != b.target.size()) return a.target.size() > b.target.size();
        return a.target < b.target;
    });
    // The most verbose level any target can get.
    max_level_ = default_level_;
    for (const Directive& d : directives_) max_level_ = max_filter(max_level_, d.level);
}

LevelFilter Filter::level_for(std::string_view target) const noexcept {
    for (const Directive& d : directives_) {
        if (target_matches(d.target, target)) return d.level;
    }
    // Used when no directive matches the target.
    return default_level_;
}

std::string Filter::to_string() const {
    std::string out(level_filter_name(default_level_));
    for (const Directive& d : directives_) {
        out += ',';
        out += d.target;
        out += '=';
        out += level_filter_name(d.level);
    }
    return out;
}

Filter Filter::from_env_or(const char* env_var, std::string_view fallback) {
    // An environment value that is blank or fails to parse falls through to the fallback.
    if (const auto value = env_text(env_var); value && !trim_unicode_whitespace(*value).empty()) {
        if (auto parsed = parse(*value)) return std::move(*parsed);
    }
    if (auto parsed = parse(fallback)) return std::move(*parsed);
    // Reached only when the fallback text fails to parse as well.
    return from_level(LevelFilter::Error);
}

Filter Filter::for_verbosity(std::uint8_t verbosity) {
    // The environment variable takes priority over the verbosity-derived level.
    return from_env_or(kLogFilterEnv, default_level_for_verbosity(verbosity));
}

// 0 gives warn, 1 info, 2 debug, and 3 or more trace.
std::string_view default_level_for_verbosity(std::uint8_t verbosity) noexcept {
    switch (verbosity) {
        case 0:
            return "warn";
        case 1:
            return "info";
        case 2:
            return "debug";
        default:
            return "trace";
    }
}

}  // namespace velmora::log

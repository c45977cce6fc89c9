#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/log_level.hpp"

namespace velmora::log {

/// The environment variable that holds log filter directives.
inline constexpr const char* kLogFilterEnv = "VELMORA_LOG";

/// A directive that could not be parsed.
struct FilterError {
    enum class Kind : std::uint8_t { InvalidLevel, EmptyTarget, InvalidTarget };
    Kind kind;
    std::string directive;  // the offending directive as written

    std::string display() const;
};

/// One `target=level` directive: the level applies to `target` and to every target below it in
/// the module path (`velmora_tensor` covers `velmora_tensor::dma`, not `velmora_tensor2`).
struct Directive {
    std::string target;
    LevelFilter level;

    bool operator==(const Directive&) const = default;
};

/// A per-target level filter.
///
/// Directive syntax: a comma-separated list; white space around each directive and around `=` is
/// ignored and empty directives are skipped. A directive is `target=level`, a bare level (the
/// default for targets no directive names), or a bare target (meaning `target=trace`). Levels are
/// off, error, warn, info, debug and trace in any letter case. When several directives name the same
/// target or give a default, the last one holds. For a target the most specific (longest) matching
/// directive decides; with none the default decides, which is "error" unless a bare level is given.
class Filter {
  public:
    /// A filter that lets `level` and more severe through for every target.
    static Filter from_level(LevelFilter level);
    /// Parses directives; any malformed directive fails the whole text.
    static std::expected<Filter, FilterError> parse(std::string_view directives);
    /// The directives in the variable `env_var` when it is set, valid UTF-8, not blank and parses;
    /// otherwise the directives `fallback` (which must parse; an invalid fallback gives "error").
    static Filter from_env_or(const char* env_var, std::string_view fallback);
    /// The console filter of a command: `VELMORA_LOG` when usable, else the level for `verbosity`.
    static Filter for_verbosity(std::uint8_t verbosity);

    /// Whether an event or span of `level` and `target` passes.
    bool enabled(Level level, std::string_view target) const noexcept {
        return passes(level, level_for(target));
    }
    /// The level that applies to `target`.
    LevelFilter level_for(std::string_view target) const noexcept;
    /// The most verbose level any target can get: no call site above it can pass.
    LevelFilter max_level() const noexcept { return max_level_; }
    LevelFilter default_level() const noexcept { return default_level_; }
    /// Target directives, most specific first.
    const std::vector<Directive>& directives() const noexcept { return directives_; }

    /// The filter in directive syntax, default first: parsing it gives an equal filter.
    std::string to_string() const;

    bool operator==(const Filter&) const = default;

  private:
    Filter() = default;
    void finish();

    LevelFilter default_level_ = LevelFilter::Error;
    LevelFilter max_level_ = LevelFilter::Error;
    std::vector<Directive> directives_;
};

/// The default console level for a `-v` count: "warn" for 0, "info" for 1, "debug" for 2 and
/// "trace" for 3 or more.
std::string_view default_level_for_verbosity(std::uint8_t verbosity) noexcept;

}  // namespace velmora::log

#pragma once

// A small declarative command-line parser: commands with options, flags, counts and positionals,
// environment bindings, defaults, global options, conflicts and requirements, hidden subcommands,
// short help (-h) and long help (--help). It records where every value came from, which the
// program needs for `--url`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::cli {

/// How an argument consumes the command line.
enum class Action : std::uint8_t { Set, Flag, Count };

/// The declared type of a value, checked again by the typed readers of `Matches`.
enum class ValueKind : std::uint8_t { Text, Path, Unsigned, Float, Choice, Bool, Count };

/// Where a matched value came from.
enum class ValueSource : std::uint8_t { Default, Environment, CommandLine };

/// A value check: none on success, else the reason shown after "invalid value '...' for '...': ".
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

struct PossibleValue {
    std::string name;
    std::string help;
};

/// One argument of a command.
struct Arg {
    std::string id;           // field name; the key in `Matches`
    char short_name = 0;      // 0: none
    std::string long_name;    // empty: positional
    std::string value_name;   // shown as <VALUE_NAME>
    Action action = Action::Set;
    ValueKind kind = ValueKind::Text;
    std::string help;
    std::string long_help;    // empty: the short help
    std::optional<std::string> env;
    bool hide_env_value = false;
    std::optional<std::string> default_value;
    std::vector<PossibleValue> possible_values;  // non-empty: the value must be one of these
    ValueCheck check;
    bool global = false;
    bool required = false;
    std::vector<std::string> conflicts_with;      // ids
    std::vector<std::string> requires_ids;        // ids
    std::vector<std::string> required_unless;     // required unless one of these ids is present

    bool positional() const { return long_name.empty() && short_name == 0; }
};

/// A command: the program itself or one subcommand.
struct Command {
    std::string name;
    std::string version;     // set on the program command only
    std::string about;
    std::string long_about;  // empty: the about text
    bool hidden = false;
    std::vector<Arg> args;
    std::vector<Command> subcommands;

    Command& arg(Arg a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& subcommand(Command c) {
        subcommands.push_back(std::move(c));
        return *this;
    }
    const Arg* find_arg(std::string_view id) const;
    const Command* find_subcommand(std::string_view name) const;
};

struct MatchedArg {
    std::vector<std::string> values;  // one per occurrence for Set, none for flags
    std::uint32_t occurrences = 0;
    ValueSource source = ValueSource::Default;
    const Arg* def = nullptr;
};

/// The result of a parse for one command, with the chosen subcommand's matches nested.
class Matches {
public:
    /// The matched argument, or null when it has no value at all (not given, no env, no default).
    const MatchedArg* get(std::string_view id) const;
    /// Whether the argument was given on the command line or through its environment variable.
    bool present(std::string_view id) const;
    std::optional<ValueSource> source(std::string_view id) const;

    // Typed readers. An id the definition does not hold, or one whose declared kind differs, is a
    // defect of the definition: the program stops with "Mismatch between definition and access of".
    std::optional<std::string> text(std::string_view id) const;
    std::optional<std::string> path(std::string_view id) const;
    std::optional<std::uint64_t> unsigned_value(std::string_view id) const;
    std::optional<float> float_value(std::string_view id) const;
    std::optional<std::string> choice(std::string_view id) const;
    std::optional<bool> flag(std::string_view id) const;
    std::optional<std::uint8_t> count(std::string_view id) const;

    const std::string* subcommand_name() const { return sub_ ? &sub_->first : nullptr; }
    const Matches* subcommand_matches() const { return sub_ ? sub_->second.get() : nullptr; }

private:
    friend class Parser;
    void check_kind(std::string_view id, ValueKind kind) const;

    const Command* command_ = nullptr;
    std::map<std::string, MatchedArg, std::less<>> args_;
    std::optional<std::pair<std::string, std::unique_ptr<Matches>>> sub_;
};

/// What a parse ends with when it does not produce matches.
struct ParseExit {
    int status = 0;            // 0 for help and version, 2 for a usage error
    std::string text;          // what to print, ending with a newline
    bool to_stderr = false;    // usage errors go to standard error, help and version to standard output
};

/// Parses `args` (without the program name) against `root`. Environment bindings are read from the
/// process environment. The matches point into `root`, which must outlive them: a temporary
/// definition is refused at compile time.
std::variant<Matches, ParseExit> parse(const Command& root, const std::vector<std::string>& args);
std::variant<Matches, ParseExit> parse(const Command&& root, const std::vector<std::string>& args) = delete;

/// The help text of `command` (a path of names from the root; empty for the root itself).
std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_form);

/// A usage error report for the command at `path`: the message, the usage line and a pointer to
/// `--help`, as the parser prints its own errors.
std::string format_usage_error(const Command& root, const std::vector<std::string>& path,
                               const std::string& message);

/// Value checks shared by the options.
std::optional<std::string> check_unsigned(std::string_view text);
std::optional<std::string> check_float(std::string_view text);
/// A float from 0.0 to 1.0: NaN, infinities and values outside the range are refused.
std::optional<std::string> check_unit_float(std::string_view text);
/// The accepted forms of the checks above (the values are known to pass).
std::uint64_t to_unsigned(std::string_view text);
float to_float(std::string_view text);

}  // namespace velmora::cli

/*
 * Parses a command line against a tree of `Command` definitions and renders its help and usage
 * text. `parse` runs a `Parser` that walks the tokens once and keeps a stack of `Matches`, one per
 * entered subcommand, each owned by its parent's `sub_` map. After tokenizing, `finish` runs on
 * each level from the program command down: it fills environment values and defaults, then checks
 * conflicts and required arguments. The typed `Matches` accessors check the declared kind first
 * and abort on a mismatch. The value checks at the end back the `check` hooks and the later
 * conversions.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "velmora/common/env.hpp"

namespace velmora::cli {

namespace {

// Upper bound for `Matches::count`, so the occurrence total fits the `std::uint8_t` it returns.
constexpr std::uint8_t kMaxCount = 255;

// Type names printed only in the abort message of `check_kind`; the trailing return is reached
// only for a value outside the enum.
std::string_view kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::Text: return "text";
        case ValueKind::Path: return "path";
        case ValueKind::Unsigned: return "u64";
        case ValueKind::Float: return "f32";
        case ValueKind::Choice: return "choice";
        case ValueKind::Bool: return "bool";
        case ValueKind::Count: return "u8";
    }
    return "unknown";
}

/// How an argument is named in messages: "--name <VALUE>", "--flag", "-c <VALUE>" or "<VALUE>".
std::string display_arg(const Arg& a) {
    std::string out;
    if (!a.long_name.empty()) {
        out = "--" + a.long_name;
    } else if (a.short_name != 0) {
        out = std::string("-") + a.short_name;
    }
    // Only `Set` arguments take a value, so flags and counts show no placeholder; a positional has
    // neither name, so it comes out as just "<VALUE>".
    if (a.action == Action::Set) {
        if (!out.empty()) out += ' ';
        out += "<" + a.value_name + ">";
    }
    return out;
}

// Joins the accepted names with ", ", for example "a, b"; used in the invalid-value error and in
// help rows.
std::string possible_value_list(const Arg& a) {
    std::string out;
    for (const auto& v : a.possible_values) {
        if (!out.empty()) out += ", ";
        out += v.name;
    }
    return out;
}

// Returns the error text, or nullopt when the value is accepted; a non-empty `possible_values`
// list decides on its own, so `check` is never run for such an argument.
std::optional<std::string> validate_value(const Arg& a, std::string_view value) {
    if (!a.possible_values.empty()) {
        const bool known = std::any_of(a.possible_values.begin(), a.possible_values.end(),
                                       [&](const PossibleValue& v) { return v.name == value; });
        if (!known) {
            return "invalid value '" + std::string(value) + "' for '" + display_arg(a) +
                   "'\n  [possible values: " + possible_value_list(a) + "]";
        }
        return std::nullopt;
    }
    if (a.check) {
        if (auto reason = a.check(value)) {
            return "invalid value '" + std::string(value) + "' for '" + display_arg(a) + "': " + *reason;
        }
    }
    return std::nullopt;
}

// Follows `path` one subcommand name at a time and returns nullptr on the first unknown name;
// `usage_line` and `render_help` dereference the result, so they must get a path of existing
// subcommands.
const Command* walk(const Command& root, const std::vector<std::string>& path) {
    const Command* cmd = &root;
    for (const auto& name : path) {
        const Command* next = cmd->find_subcommand(name);
        if (next == nullptr) return nullptr;
        cmd = next;
    }
    return cmd;
}

/// Global arguments of the ancestors of the command at `path`, nearest ancestor first.
std::vector<const Arg*> inherited_globals(const Command& root, const std::vector<std::string>& path) {
    // Builds root plus one entry per path step; like `walk`, this expects every name in `path` to
    // exist.
    std::vector<const Command*> chain{&root};
    for (const auto& name : path) chain.push_back(chain.back()->find_subcommand(name));
    std::vector<const Arg*> out;
    // Starts at the parent (index size-2) and stops at the root, skipping the command itself,
    // whose own args are listed separately; with path ["validate"] the chain has two entries and
    // only the root's globals are returned.
    for (std::size_t i = chain.size() - 1; i-- > 0;) {
        for (const auto& a : chain[i]->args) {
            if (a.global) out.push_back(&a);
        }
    }
    return out;
}

// Builds "root sub [OPTIONS]", then the required named options, then positionals as "<X>" when
// required and "[X]" otherwise, e.g. "prog sub [OPTIONS] --model <PATH> [FILE]".
std::string usage_line(const Command& root, const std::vector<std::string>& path) {
    const Command* cmd = walk(root, path);
    std::string out = root.name;
    for (const auto& name : path) out += " " + name;
    out += " [OPTIONS]";
    for (const auto& a : cmd->args) {
        if (a.required && !a.positional()) out += " " + display_arg(a);
    }
    for (const auto& a : cmd->args) {
        if (a.positional()) out += a.required ? " <" + a.value_name + ">" : " [" + a.value_name + "]";
    }
    // "[COMMAND]" is shown only when at least one subcommand is not hidden.
    const bool has_visible = std::any_of(cmd->subcommands.begin(), cmd->subcommands.end(),
                                         [](const Command& c) { return !c.hidden; });
    if (has_visible) out += " [COMMAND]";
    return out;
}

// Shared text of every usage error, used by the parser (with exit status 2) and by
// `format_usage_error` for the record readers.
std::string usage_error(const Command& root, const std::vector<std::string>& path,
                        const std::string& message) {
    return "error: " + message + "\n\nUsage: " + usage_line(root, path) +
           "\n\nFor more information, try '--help'.\n";
}

// Prefixes each non-empty line with `indent` and leaves blank lines bare; the result always ends
// in a newline, so "a\n\nb" becomes "  a\n\n  b\n" and an empty text becomes "\n".
std::string indent_block(const std::string& text, std::string_view indent) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line(text.data() + start,
                                    (end == std::string::npos ? text.size() : end) - start);
        if (!line.empty()) {
            out += indent;
            out += line;
        }
        out += '\n';
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// One help entry: `left` is the name column, `short_text` the one-line `-h` text and `long_text`
// the `--help` paragraph.
struct HelpRow {
    std::string left;
    std::string short_text;
    std::string long_text;
};

HelpRow arg_row(const Arg& a) {
    HelpRow row;
    if (a.positional()) {
        // Positionals show only the value name, bracketed as in the usage line.
        row.left = "  " + std::string(a.required ? "<" : "[") + a.value_name + (a.required ? ">" : "]");
    } else {
        // Six spaces stand in for "-c, " so long names line up whether or not a short name exists.
        row.left = a.short_name != 0 ? std::string("  -") + a.short_name + ", " : std::string("      ");
        row.left += "--" + a.long_name;
        if (a.action == Action::Set) row.left += " <" + a.value_name + ">";
    }
    std::vector<std::string> suffixes;
    if (a.env) {
        if (a.hide_env_value) {
            suffixes.push_back("[env: " + *a.env + "]");
        } else {
            // Shows the variable's current value, or nothing after "=" when it is unset.
            suffixes.push_back("[env: " + *a.env + "=" + env_raw(a.env->c_str()).value_or("") + "]");
        }
    }
    // A default is listed only for `Set` arguments, matching `finish`, which stores default values
    // only for them.
    if (a.default_value && a.action == Action::Set) suffixes.push_back("[default: " + *a.default_value + "]");
    const bool values_with_help =
        std::any_of(a.possible_values.begin(), a.possible_values.end(),
                    [](const PossibleValue& v) { return !v.help.empty(); });
    std::string short_suffix;
    std::string long_suffix;
    // Short text gets each suffix after a space; long text joins them with single spaces and no
    // leading space, since it follows a blank line.
    for (const auto& s : suffixes) {
        short_suffix += " " + s;
        long_suffix += (long_suffix.empty() ? "" : " ") + s;
    }
    if (!a.possible_values.empty()) {
        short_suffix += " [possible values: " + possible_value_list(a) + "]";
        // When any value has its own help, the long form lists one value per line with the help
        // aligned: for names "a" and "abc" the width is 3, so "a:" gets three spaces and "abc:"
        // one.
        if (values_with_help) {
            std::size_t width = 0;
            for (const auto& v : a.possible_values) width = std::max(width, v.name.size());
            std::string block = "Possible values:";
            for (const auto& v : a.possible_values) {
                block += "\n- " + v.name + ":" + std::string(width - v.name.size() + 1, ' ') + v.help;
            }
            long_suffix += (long_suffix.empty() ? "" : "\n\n") + block;
        } else {
            long_suffix += (long_suffix.empty() ? "" : " ") + std::string("[possible values: ") +
                           possible_value_list(a) + "]";
        }
    }
    row.short_text = a.help + short_suffix;
    // The long text falls back to the short help when no separate long help is given, and the
    // suffix is set off from it by a blank line.
    row.long_text = a.long_help.empty() ? a.help : a.long_help;
    if (!long_suffix.empty()) row.long_text += (row.long_text.empty() ? "" : "\n\n") + long_suffix;
    return row;
}

// Adds nothing when there are no rows. Long form puts each name on its own line, the text indented
// ten spaces below, with a blank line between entries; short form pads every name to the widest
// plus two spaces, so names of width 10 and 6 get 2 and 6 spaces.
void append_section(std::string& out, std::string_view title, const std::vector<HelpRow>& rows,
                    bool long_form) {
    if (rows.empty()) return;
    out += "\n";
    out += title;
    out += ":\n";
    if (long_form) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            out += rows[i].left + "\n";
            out += indent_block(rows[i].long_text, "          ");
            if (i + 1 < rows.size()) out += "\n";
        }
        return;
    }
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    for (const auto& r : rows) {
        out += r.left + std::string(width - r.left.size() + 2, ' ') + r.short_text + "\n";
    }
}

}  // namespace

const Arg* Command::find_arg(std::string_view id) const {
    for (const auto& a : args) {
        if (a.id == id) return &a;
    }
    return nullptr;
}

const Command* Command::find_subcommand(std::string_view sub) const {
    for (const auto& c : subcommands) {
        if (c.name == sub) return &c;
    }
    return nullptr;
}

std::string format_usage_error(const Command& root, const std::vector<std::string>& path,
                               const std::string& message) {
    return usage_error(root, path, message);
}

// Renders the help of the command at `path`: about text, usage line, then the Commands, Arguments
// and Options sections, with `long_form` choosing `--help` over `-h` output.
std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_form) {
    const Command* cmd = walk(root, path);
    std::string out;
    // The long about is used only for `--help` and only when one is set.
    const std::string& about = long_form && !cmd->long_about.empty() ? cmd->long_about : cmd->about;
    if (!about.empty()) out += about + "\n\n";
    out += "Usage: " + usage_line(root, path) + "\n";

    std::vector<HelpRow> commands;
    for (const auto& c : cmd->subcommands) {
        if (!c.hidden) commands.push_back({"  " + c.name, c.about, c.about});
    }
    // The built-in `help` entry is listed only when the command has visible subcommands, since
    // only then does the parser accept the `help` token.
    if (!commands.empty()) {
        commands.push_back({"  help", "Print this message or the help of the given subcommand(s)",
                            "Print this message or the help of the given subcommand(s)"});
    }
    // The command list is always one line per command.
    append_section(out, "Commands", commands, false);

    std::vector<HelpRow> positionals;
    std::vector<HelpRow> options;
    // `has_long` records whether `--help` would show more than `-h`, so the help line can point to
    // the other form.
    bool has_long = false;
    std::vector<const Arg*> shown;
    for (const auto& a : cmd->args) shown.push_back(&a);
    // Globals inherited from ancestors come after the command's own arguments, nearest ancestor
    // first.
    for (const Arg* g : inherited_globals(root, path)) shown.push_back(g);
    for (const Arg* a : shown) {
        if (!a->long_help.empty() && a->long_help != a->help) has_long = true;
        if (!a->possible_values.empty() &&
            std::any_of(a->possible_values.begin(), a->possible_values.end(),
                        [](const PossibleValue& v) { return !v.help.empty(); })) {
            has_long = true;
        }
        (a->positional() ? positionals : options).push_back(arg_row(*a));
    }
    if (!cmd->long_about.empty() && cmd->long_about != cmd->about) has_long = true;
    std::string help_text = "Print help";
    if (has_long) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
    options.push_back({"  -h, --help", help_text, help_text});
    // `-V` is listed only when this command has a version, matching the parser, which accepts it
    // only then.
    if (!cmd->version.empty()) options.push_back({"  -V, --version", "Print version", "Print version"});
    append_section(out, "Arguments", positionals, long_form);
    append_section(out, "Options", options, long_form);
    return out;
}

// --- Matches -----------------------------------------------------------------------------------

const MatchedArg* Matches::get(std::string_view id) const {
    // Returns nullptr only for an id that has no entry; after `finish`, every argument that is not
    // a `Set` option without default or environment value has one.
    auto it = args_.find(id);
    return it == args_.end() ? nullptr : &it->second;
}

// True for values from the command line or environment; an entry holding only a default does not
// count, which the conflict and requirement checks in `finish` rely on.
bool Matches::present(std::string_view id) const {
    const MatchedArg* m = get(id);
    return m != nullptr && m->source != ValueSource::Default;
}

std::optional<ValueSource> Matches::source(std::string_view id) const {
    const MatchedArg* m = get(id);
    if (m == nullptr) return std::nullopt;
    return m->source;
}

// A kind mismatch or unknown id is a fault in the program's own definitions, not a user error, so
// it prints the same message for every run and aborts instead of returning.
void Matches::check_kind(std::string_view id, ValueKind kind) const {
    const Arg* def = command_ != nullptr ? command_->find_arg(id) : nullptr;
    if (def == nullptr) {
        std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. Unknown argument or group id.\n",
                     static_cast<int>(id.size()), id.data());
        std::abort();
    }
    if (def->kind != kind) {
        const auto have = kind_name(def->kind);
        const auto want = kind_name(kind);
        std::fprintf(stderr,
                     "Mismatch between definition and access of `%.*s`. Could not downcast to %.*s, need "
                     "to downcast to %.*s\n",
                     static_cast<int>(id.size()), id.data(), static_cast<int>(want.size()), want.data(),
                     static_cast<int>(have.size()), have.data());
        std::abort();
    }
}

// When several values exist, the last one is returned.
std::optional<std::string> Matches::text(std::string_view id) const {
    check_kind(id, ValueKind::Text);
    const MatchedArg* m = get(id);
    if (m == nullptr || m->values.empty()) return std::nullopt;
    return m->values.back();
}

std::optional<std::string> Matches::path(std::string_view id) const {
    check_kind(id, ValueKind::Path);
    const MatchedArg* m = get(id);
    if (m == nullptr || m->values.empty()) return std::nullopt;
    return m->values.back();
}

std::optional<std::string> Matches::choice(std::string_view id) const {
    check_kind(id, ValueKind::Choice);
    const MatchedArg* m = get(id);
    if (m == nullptr || m->values.empty()) return std::nullopt;
    return m->values.back();
}

std::optional<std::uint64_t> Matches::unsigned_value(std::string_view id) const {
    check_kind(id, ValueKind::Unsigned);
    const MatchedArg* m = get(id);
    if (m == nullptr || m->values.empty()) return std::nullopt;
    return to_unsigned(m->values.back());
}

std::optional<float> Matches::float_value(std::string_view id) const {
    check_kind(id, ValueKind::Float);
    const MatchedArg* m = get(id);
    if (m == nullptr || m->values.empty()) return std::nullopt;
    return to_float(m->values.back());
}

std::optional<bool> Matches::flag(std::string_view id) const {
    check_kind(id, ValueKind::Bool);
    const MatchedArg* m = get(id);
    if (m == nullptr) return std::nullopt;
    // An entry with zero occurrences is a default for the flag and reads as false; nullopt only
    // when no entry exists.
    return m->occurrences > 0;
}

std::optional<std::uint8_t> Matches::count(std::string_view id) const {
    check_kind(id, ValueKind::Count);
    const MatchedArg* m = get(id);
    if (m == nullptr) return std::nullopt;
    // Clamps to 255, so 300 occurrences of a counted flag read as 255.
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(m->occurrences, kMaxCount));
}

// --- Parsing -----------------------------------------------------------------------------------

class Parser {
public:
    // Keeps references to the definitions and the tokens, so both must outlive the parser.
    Parser(const Command& root, const std::vector<std::string>& args) : root_(root), args_(args) {}

    std::variant<Matches, ParseExit> run() {
        Matches top;
        top.command_ = &root_;
        // `frames_` holds one pointer per entered command, program command first; nothing is
        // popped, so at the end it is the chain of chosen subcommands.
        frames_.push_back(&top);
        if (auto exit = parse_tokens()) return std::move(*exit);
        // Finish each command from the program command down, so its environment values and
        // defaults are in place before its rules are checked.
        std::vector<std::string> path;
        // `path` grows in step with the frames, so an error from `finish` prints the usage line of
        // the command whose rules failed.
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            if (i > 0) path.push_back(frames_[i]->command_->name);
            if (auto error = finish(*frames_[i])) return usage(path, *error);
        }
        return top;
    }

private:
    // Usage errors end with status 2 and set the third field; help and version use status 0 with
    // it cleared.
    ParseExit usage(const std::vector<std::string>& path, const std::string& message) const {
        return ParseExit{2, usage_error(root_, path, message), true};
    }
    ParseExit usage(const std::string& message) const { return usage(path_, message); }

    // Help always describes the command currently entered, via `path_`.
    ParseExit help(bool long_form) const { return ParseExit{0, render_help(root_, path_, long_form), false}; }

    Matches& current() { return *frames_.back(); }

    /// Finds an argument by long or short name in the current command, then in the globals of
    /// its ancestors; returns the argument and the matches that hold its value.
    std::pair<const Arg*, Matches*> lookup(std::string_view long_name, char short_name) {
        // Searches from the innermost command outwards; outer commands contribute only global
        // arguments, so an inner name shadows an ancestor's global of the same name, and
        // positionals never match by name.
        for (std::size_t depth = frames_.size(); depth-- > 0;) {
            Matches* m = frames_[depth];
            for (const auto& a : m->command_->args) {
                if (depth + 1 != frames_.size() && !a.global) continue;
                if (a.positional()) continue;
                if (!long_name.empty() ? a.long_name == long_name : a.short_name == short_name) {
                    return {&a, m};
                }
            }
        }
        return {nullptr, nullptr};
    }

    // Records one use of `a` into `m`, taking a separate value token when needed; returns the
    // error text instead of failing. `operator[]` creates the entry on the first use.
    std::optional<std::string> occurrence(const Arg& a, Matches& m, std::optional<std::string> value) {
        MatchedArg& slot = m.args_[a.id];
        slot.def = &a;
        // Counted arguments may repeat without limit here; the cap is applied only when read.
        if (a.action == Action::Count) {
            ++slot.occurrences;
            slot.source = ValueSource::CommandLine;
            return std::nullopt;
        }
        // Any other argument used a second time is rejected, including a repeat through an
        // inherited global.
        if (slot.occurrences > 0) return "the argument '" + display_arg(a) + "' cannot be used multiple times";
        if (a.action == Action::Flag) {
            if (value) {
                return "unexpected value '" + *value + "' for '" + display_arg(a) + "' found; no more were expected";
            }
            slot.occurrences = 1;
            slot.source = ValueSource::CommandLine;
            return std::nullopt;
        }
        if (!value) {
            // The value comes from the next token unless there is none or it looks like an option,
            // so "--model -x" is an error while "--model -" takes "-" as the value.
            if (next_ >= args_.size() || looks_like_option(args_[next_])) {
                return "a value is required for '" + display_arg(a) + "' but none was supplied";
            }
            value = args_[next_++];
        }
        // The value is checked before it is stored, so a rejected value leaves no values in the
        // slot.
        if (auto error = validate_value(a, *value)) return error;
        slot.values.push_back(std::move(*value));
        slot.occurrences = 1;
        slot.source = ValueSource::CommandLine;
        return std::nullopt;
    }

    // A lone "-" is not an option; anything else starting with '-' is, including "-5", so a
    // negative number can only be given inline.
    static bool looks_like_option(const std::string& token) { return token.size() > 1 && token[0] == '-'; }

    // Reads every token once, returning early with help, version or a usage error; nullopt means
    // all tokens were accepted.
    std::optional<ParseExit> parse_tokens() {
        bool only_positionals = false;
        std::size_t positional_index = 0;
        while (next_ < args_.size()) {
            const std::string token = args_[next_++];
            // After "--" every token is positional: no options, no `help` and no subcommand
            // switch.
            if (!only_positionals && token == "--") {
                only_positionals = true;
                continue;
            }
            if (!only_positionals && token.starts_with("--")) {
                const std::size_t eq = token.find('=');
                // "--name=v" splits into name "name" and value "v"; "--name=" gives an empty
                // value, and a plain "--name" gives none.
                const std::string name = token.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                std::optional<std::string> value;
                if (eq != std::string::npos) value = token.substr(eq + 1);
                // "--help=x" and "--version=x" are not the built-ins and are looked up like any
                // other name.
                if (name == "help" && !value) return help(true);
                if (name == "version" && !value && !current().command_->version.empty()) return version();
                auto [arg, owner] = lookup(name, 0);
                if (arg == nullptr) return usage("unexpected argument '" + token + "' found");
                if (auto error = occurrence(*arg, *owner, std::move(value))) return usage(*error);
                continue;
            }
            if (!only_positionals && looks_like_option(token)) {
                // A cluster like "-vvv" counts three uses; a `Set` argument takes the rest of the
                // token as its value, so "-mfoo" and "-m=foo" both give "foo" and end the cluster.
                for (std::size_t j = 1; j < token.size(); ++j) {
                    const char c = token[j];
                    // 'h' anywhere in a cluster prints short help before later letters are looked
                    // at.
                    if (c == 'h') return help(false);
                    if (c == 'V' && !current().command_->version.empty()) return version();
                    auto [arg, owner] = lookup({}, c);
                    if (arg == nullptr) return usage(std::string("unexpected argument '-") + c + "' found");
                    std::optional<std::string> value;
                    if (arg->action == Action::Set && j + 1 < token.size()) {
                        std::size_t from = j + 1;
                        if (token[from] == '=') ++from;
                        value = token.substr(from);
                        j = token.size();
                    }
                    if (auto error = occurrence(*arg, *owner, std::move(value))) return usage(*error);
                }
                continue;
            }
            const Command* cmd = current().command_;
            // While the current command has subcommands, each bare token before "--" is taken as a
            // subcommand name, so that command's own positionals can only be filled after "--".
            if (!cmd->subcommands.empty() && !only_positionals) {
                if (token == "help") return help_subcommand();
                const Command* sub = cmd->find_subcommand(token);
                if (sub == nullptr) return usage("unrecognized subcommand '" + token + "'");
                auto child = std::make_unique<Matches>();
                child->command_ = sub;
                Matches* raw = child.get();
                current().sub_.emplace(sub->name, std::move(child));
                frames_.push_back(raw);
                path_.push_back(sub->name);
                // Positional numbering restarts for each command.
                positional_index = 0;
                continue;
            }
            // Picks the positional_index-th positional in definition order; a token beyond the
            // last one is an unexpected argument.
            std::size_t seen = 0;
            const Arg* target = nullptr;
            for (const auto& a : cmd->args) {
                if (!a.positional()) continue;
                if (seen++ == positional_index) {
                    target = &a;
                    break;
                }
            }
            if (target == nullptr) return usage("unexpected argument '" + token + "' found");
            ++positional_index;
            if (auto error = occurrence(*target, current(), token)) return usage(*error);
        }
        return std::nullopt;
    }

    // Prints the program command's name and version, whichever subcommand was entered.
    ParseExit version() const {
        return ParseExit{0, root_.name + " " + root_.version + "\n", false};
    }

    // Takes every remaining token as a subcommand path below the current command, so "help sub"
    // shows the long help of `sub`; with no names it shows the current command's help.
    std::optional<ParseExit> help_subcommand() {
        std::vector<std::string> path = path_;
        const Command* cmd = current().command_;
        while (next_ < args_.size()) {
            const std::string& name = args_[next_++];
            const Command* sub = cmd->find_subcommand(name);
            if (sub == nullptr) return usage("unrecognized subcommand '" + name + "'");
            path.push_back(name);
            cmd = sub;
        }
        return ParseExit{0, render_help(root_, path, true), false};
    }

    /// Applies environment values and defaults, then the command's rules.
    std::optional<std::string> finish(Matches& m) {
        const Command& cmd = *m.command_;
        for (const auto& a : cmd.args) {
            if (m.args_.contains(a.id)) continue;
            if (a.env) {
                auto value = env_raw(a.env->c_str());
                // An empty environment value counts as unset. A set value is validated like a
                // command-line value, and for flags and counts it stands for one use.
                if (value && !value->empty()) {
                    if (auto error = validate_value(a, *value)) return error;
                    MatchedArg slot;
                    slot.def = &a;
                    slot.source = ValueSource::Environment;
                    slot.occurrences = 1;
                    if (a.action == Action::Set) slot.values.push_back(std::move(*value));
                    m.args_.emplace(a.id, std::move(slot));
                    continue;
                }
            }
            // A `Set` argument without default gets no entry; flags and counts get an entry with
            // zero occurrences, so `flag` reads false and `count` reads 0.
            MatchedArg slot;
            slot.def = &a;
            slot.source = ValueSource::Default;
            if (a.action == Action::Set) {
                if (!a.default_value) continue;
                slot.values.push_back(*a.default_value);
            }
            m.args_.emplace(a.id, std::move(slot));
        }
        // Only `a`'s own `conflicts_with` list is consulted, but each pair is visited in both
        // orders, so a conflict declared on either side is found; the first pair in definition
        // order is reported.
        for (const auto& a : cmd.args) {
            if (!m.present(a.id)) continue;
            for (const auto& other : cmd.args) {
                if (&other == &a || !m.present(other.id)) continue;
                if (std::find(a.conflicts_with.begin(), a.conflicts_with.end(), other.id) !=
                    a.conflicts_with.end()) {
                    return "the argument '" + display_arg(a) + "' cannot be used with '" + display_arg(other) + "'";
                }
            }
        }
        std::vector<const Arg*> missing;
        auto add_missing = [&](const Arg* a) {
            if (std::find(missing.begin(), missing.end(), a) == missing.end()) missing.push_back(a);
        };
        for (const auto& a : cmd.args) {
            if (m.present(a.id)) {
                // A present argument adds each id in `requires_ids` that is not present to the
                // missing list.
                for (const auto& id : a.requires_ids) {
                    if (!m.present(id)) add_missing(cmd.find_arg(id));
                }
                continue;
            }
            if (m.get(a.id) != nullptr && !m.get(a.id)->values.empty()) continue;  // has a default
            bool needed = a.required;
            // A `required_unless` list overrides `required`: the argument is needed exactly when
            // none of the listed ids is present.
            if (!a.required_unless.empty()) {
                needed = std::none_of(a.required_unless.begin(), a.required_unless.end(),
                                      [&](const std::string& id) { return m.present(id); });
            }
            if (needed) add_missing(&a);
        }
        if (!missing.empty()) {
            std::sort(missing.begin(), missing.end());  // definition order: the args live in one vector
            std::string message = "the following required arguments were not provided:";
            for (const Arg* a : missing) message += "\n  " + display_arg(*a);
            return message;
        }
        return std::nullopt;
    }

    // `next_` indexes the next unread token; `path_` holds the names of entered subcommands, one
    // per frame after the program command.
    const Command& root_;
    const std::vector<std::string>& args_;
    std::size_t next_ = 0;
    std::vector<Matches*> frames_;
    std::vector<std::string> path_;
};

// Returns the program command's matches with its children nested inside, or the exit to take for
// help, version or a usage error.
std::variant<Matches, ParseExit> parse(const Command& root, const std::vector<std::string>& args) {
    return Parser(root, args).run();
}

// --- Value checks ------------------------------------------------------------------------------

std::optional<std::string> check_unsigned(std::string_view text) {
    // A single leading '+' is allowed; a '-' fails the digit check.
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return "invalid digit found in string";
    }
    // Once the text is all digits, a failure of `parse_unsigned_decimal` is reported as a value
    // too large.
    if (!parse_unsigned_decimal(text)) return "number too large to fit in target type";
    return std::nullopt;
}

// Gives 0 when the text does not parse.
std::uint64_t to_unsigned(std::string_view text) { return parse_unsigned_decimal(text).value_or(0); }

namespace {

// Compares with ASCII-only case folding; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Accepts an unsigned decimal such as "1", "1.", ".5", "2e5" or "1.5E-3"; rejects ".", "e5", "1e"
// and trailing characters. The caller removes the sign.
bool decimal_float_syntax(std::string_view s) {
    std::size_t i = 0;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    }
    // The mantissa needs at least one digit on either side of the point.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<std::string> check_float(std::string_view text) {
    if (text.empty()) return "cannot parse float from empty string";
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    // The named values "inf", "infinity" and "nan" are accepted in any case, with or without a
    // sign.
    if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) return std::nullopt;
    if (!decimal_float_syntax(body)) return "invalid float literal";
    return std::nullopt;
}

// Rejects NaN, infinities and anything outside 0.0 to 1.0: "0.5" passes, "1.5" and "nan" fail.
std::optional<std::string> check_unit_float(std::string_view text) {
    if (auto reason = check_float(text)) return reason;
    const float value = to_float(text);
    if (!std::isfinite(value) || value < 0.0F || value > 1.0F) return "must be a finite number from 0.0 to 1.0";
    return std::nullopt;
}

// The sign is removed before `from_chars`, which does not accept '+', and put back at the end.
float to_float(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    float value = 0.0F;
    // from_chars reads "inf", "infinity" and "nan" in any case and the decimal forms above; it
    // saturates to infinity on overflow like the decimal reading of the language runtime.
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Out of range: a huge magnitude becomes infinity, a tiny one zero.
        const bool tiny = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
        value = tiny ? 0.0F : std::numeric_limits<float>::infinity();
    }
    (void)ptr;
    return negative ? -value : value;
}

}  // namespace velmora::cli

// The parse of the command line into `Cli` and the validate checks, in process.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <utility>

#include "cli/checks.hpp"
#include "cli/options.hpp"

namespace velmora::cli {
namespace {

// Sets or removes one environment variable for the lifetime of the object and restores the
// previous state on destruction, so env-bound options see only what a test chose. name_ is kept as
// a pointer, so the name must outlive the object; every use here passes a string literal.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a std::string, because the pointer getenv returns may not
        // stay valid after the setenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A parse ends either in exit, for help or a usage error, or in cli; url_source is filled only on
// the second path.
struct Parsed {
    std::optional<Cli> cli;
    std::optional<ParseExit> exit;
    std::optional<ValueSource> url_source;
};

// Runs the same parse and read steps as the program against one shared definition. A ParseExit
// returns early with only exit set. A reader failure is reported as a test failure and leaves cli
// empty.
Parsed parse_args(const std::vector<std::string>& args) {
    // Static, so the definition outlives every Matches returned by parse, since the matches refer
    // into it.
    static const Command definition = build_cli();
    auto result = parse(definition, args);
    Parsed out;
    if (auto* e = std::get_if<ParseExit>(&result)) {
        out.exit = *e;
        return out;
    }
    const auto& m = std::get<Matches>(result);
    // The source of url is taken from the matches before read_cli, because the Cli value keeps
    // only the value and not where it came from.
    out.url_source = m.source("url");
    auto cli = read_cli(m);
    EXPECT_TRUE(cli.has_value());
    if (cli) out.cli = std::move(*cli);
    return out;
}

// Precondition: p.cli is set and its command holds T. Otherwise the optional is dereferenced while
// empty, or std::get throws bad_variant_access.
template <class T>
const T& command_of(const Parsed& p) {
    return std::get<T>(*p.cli->command);
}

TEST(Options, NoArgumentsGiveTheBareProgramCommand) {
    // All three bound variables are removed, so every field below reflects only the definition's
    // defaults.
    ScopedEnv cache("VELMORA_CACHE", std::nullopt), token("TOKEN", std::nullopt), url("URL", std::nullopt);
    const auto p = parse_args({});
    ASSERT_TRUE(p.cli);
    EXPECT_FALSE(p.cli->command);
    EXPECT_EQ(p.cli->batch_size, 1U);
    EXPECT_FALSE(p.cli->config || p.cli->cache_dir || p.cli->token || p.cli->url || p.cli->model ||
                 p.cli->session_id);
}

TEST(Options, ValidateAndBenchShareTheProfilingDefaults) {
    // Environment bindings are cleared so the defaults come from the definition alone. validate
    // and bench-internal must then produce the same ProfileArgs.
    ScopedEnv owner("VELMORA_OUTPUT_OWNER", std::nullopt);
    ScopedEnv a("ARTIFACT_NAME", std::nullopt), s("VALIDATION_SESSION_ID", std::nullopt);
    const auto v = parse_args({"validate"});
    const auto b = parse_args({"bench-internal", "--model", "m.onnx"});
    for (const ProfileArgs* p : {&command_of<ValidateArgs>(v).profile, &command_of<BenchInternalArgs>(b).profile}) {
        EXPECT_EQ(p->provider, "cpu");
        EXPECT_EQ(p->output, "./results");
        EXPECT_EQ(p->warmup, 5U);
        EXPECT_EQ(p->iterations, 100U);
        EXPECT_EQ(p->conf_threshold, 0.001F);
        EXPECT_EQ(p->iou_threshold, 0.7F);
        EXPECT_EQ(p->pre_nms_top_k, 8400U);
        EXPECT_EQ(p->max_det, 300U);
        EXPECT_EQ(p->batch_size, 1U);
        // The five pipeline depths are summed so that one comparison checks that all of them
        // default to zero.
        EXPECT_EQ(p->inference_depth + p->capture_depth + p->preprocess_depth + p->postprocess_depth + p->mask_depth,
                  0U);
        EXPECT_FALSE(p->layer_profile || p->sahi);
        EXPECT_FALSE(p->delegate || p->neutron_statistics || p->output_owner);
    }
}

TEST(Options, ValuesLandInTheirFields) {
    ScopedEnv owner("VELMORA_OUTPUT_OWNER", std::nullopt);
    struct Case {
        std::vector<std::string> args;
        std::function<void(const Parsed&)> check;
    };
    const std::vector<Case> cases = {
        {{"--batch-size", "+4"}, [](const Parsed& p) { EXPECT_EQ(p.cli->batch_size, 4U); }},
        {{"validate", "--config", "run.toml"}, [](const Parsed& p) { EXPECT_EQ(p.cli->config, "run.toml"); }},
        {{"--config", "run.toml", "validate"}, [](const Parsed& p) { EXPECT_EQ(p.cli->config, "run.toml"); }},
        {{"validate", "-m", "model.tflite"},
         [](const Parsed& p) {
             // A -m given after validate goes to the subcommand's model and leaves the top-level
             // model empty.
             EXPECT_FALSE(p.cli->model);
             EXPECT_EQ(command_of<ValidateArgs>(p).model, "model.tflite");
         }},
        {{"-m", "tui.onnx", "--session-id", "v-1"},
         [](const Parsed& p) {
             EXPECT_EQ(p.cli->model, "tui.onnx");
             EXPECT_EQ(p.cli->session_id, "v-1");
         }},
        {{"validate", "-vvv"}, [](const Parsed& p) { EXPECT_EQ(command_of<ValidateArgs>(p).verbose, 3); }},
        {{"validate", "-v", "--verbose", "-vv"}, [](const Parsed& p) { EXPECT_EQ(command_of<ValidateArgs>(p).verbose, 4); }},
        {{"validate", "-o", "/tmp/run", "--output-owner", "1000:1000"},
         [](const Parsed& p) {
             EXPECT_EQ(command_of<ValidateArgs>(p).profile.output, "/tmp/run");
             EXPECT_EQ(command_of<ValidateArgs>(p).profile.output_owner, "1000:1000");
         }},
        {{"validate", "-o/tmp/x"}, [](const Parsed& p) { EXPECT_EQ(command_of<ValidateArgs>(p).profile.output, "/tmp/x"); }},
        {{"validate", "--inference-depth", "0", "--mask-depth", "3"},
         [](const Parsed& p) {
             EXPECT_EQ(command_of<ValidateArgs>(p).profile.inference_depth, 0U);
             EXPECT_EQ(command_of<ValidateArgs>(p).profile.mask_depth, 3U);
         }},
        {{"validate", "--conf-threshold", "0.25", "--iou-threshold", ".5"},
         [](const Parsed& p) {
             EXPECT_EQ(command_of<ValidateArgs>(p).profile.conf_threshold, 0.25F);
             EXPECT_EQ(command_of<ValidateArgs>(p).profile.iou_threshold, 0.5F);
         }},
        // Both ends of the threshold range are accepted (values outside it: see below).
        {{"validate", "--conf-threshold", "1", "--iou-threshold=0e0"},
         [](const Parsed& p) {
             EXPECT_EQ(command_of<ValidateArgs>(p).profile.conf_threshold, 1.0F);
             EXPECT_EQ(command_of<ValidateArgs>(p).profile.iou_threshold, 0.0F);
         }},
        {{"validate", "--provider", "coreml-ane"},
         [](const Parsed& p) { EXPECT_EQ(command_of<ValidateArgs>(p).profile.provider, "coreml-ane"); }},
        {{"validate", "--validation", "during"},
         [](const Parsed& p) { EXPECT_EQ(command_of<ValidateArgs>(p).validation, ValidationMode::During); }},
        {{"report", "run/trace.pftrace", "--yaml"},
         [](const Parsed& p) {
             const auto& r = command_of<ReportArgs>(p);
             EXPECT_EQ(r.trace_file, "run/trace.pftrace");
             EXPECT_TRUE(r.yaml);
             EXPECT_FALSE(r.json);
         }},
        {{"publish", "--session", "v-1a2b"},
         [](const Parsed& p) {
             const auto& r = command_of<PublishArgs>(p);
             EXPECT_EQ(r.session, "v-1a2b");
             EXPECT_FALSE(r.training_session || r.artifact || r.name || r.predictions);
             EXPECT_EQ(r.description, "");
         }},
        {{"system-info"},
         [](const Parsed& p) {
             EXPECT_FALSE(command_of<SystemInfoArgs>(p).model);
             EXPECT_FALSE(command_of<SystemInfoArgs>(p).provider);
         }},
        {{"bench-internal", "--model", "m.onnx", "--op-profiling", "--images", "d", "--session-id", "v-2"},
         [](const Parsed& p) {
             const auto& b = command_of<BenchInternalArgs>(p);
             EXPECT_EQ(b.model, "m.onnx");
             EXPECT_TRUE(b.op_profiling);
             EXPECT_EQ(b.images, "d");
             EXPECT_EQ(b.session_id, "v-2");
         }},
        {{"report", "--", "-odd-name"}, [](const Parsed& p) { EXPECT_EQ(command_of<ReportArgs>(p).trace_file, "-odd-name"); }},
    };
    for (const auto& c : cases) {
        const auto p = parse_args(c.args);
        // Every case has at least one argument, so front() is safe here. The exit text, if any,
        // shows why the parse stopped.
        ASSERT_TRUE(p.cli) << c.args.front() << (p.exit ? p.exit->text : "");
        c.check(p);
    }
}

TEST(Options, EnvironmentBindingsAndValueSources) {
    {
        // With no --url typed, the value comes from the URL variable and its source is recorded as
        // Environment.
        ScopedEnv url("URL", "http://from-env"), token("TOKEN", std::nullopt);
        const auto p = parse_args({"system-info"});
        EXPECT_EQ(p.cli->url, "http://from-env");
        EXPECT_EQ(p.url_source, ValueSource::Environment);
    }
    {
        ScopedEnv url("URL", "http://from-env"), token("TOKEN", "env-token");
        // Typed values win over the bound variables, and the source becomes CommandLine.
        const auto p = parse_args({"--url", "http://typed", "--token", "typed-token"});
        EXPECT_EQ(p.cli->url, "http://typed");
        EXPECT_EQ(p.cli->token, "typed-token");
        EXPECT_EQ(p.url_source, ValueSource::CommandLine);
    }
    {
        ScopedEnv owner("VELMORA_OUTPUT_OWNER", "alice");
        EXPECT_EQ(command_of<ValidateArgs>(parse_args({"validate"})).profile.output_owner, "alice");
    }
    {
        // dispatch takes all four of these fields from their environment bindings when nothing is
        // typed.
        ScopedEnv a("VALIDATION_SESSION_ID", "v-9"), b("TRAINING_SESSION_ID", "t-9"), c("ARTIFACT_NAME", "best.onnx"),
            d("INSTANCE_CLASS", "c8g-12xlarge");
        const auto parsed = parse_args({"dispatch"});
        const auto& dispatch = command_of<DispatchArgs>(parsed);
        EXPECT_EQ(dispatch.session_id, "v-9");
        EXPECT_EQ(dispatch.training_session, "t-9");
        EXPECT_EQ(dispatch.artifact, "best.onnx");
        EXPECT_EQ(dispatch.instance_class, "c8g-12xlarge");
    }
    {
        ScopedEnv cache("VELMORA_CACHE", "/env/cache");
        // The cache directory is a top-level option that is still accepted after the subcommand,
        // and a typed value overrides VELMORA_CACHE. With nothing typed, the variable's value is
        // used.
        EXPECT_EQ(parse_args({"validate", "--cache-dir", "/typed"}).cli->cache_dir, "/typed");
        EXPECT_EQ(parse_args({}).cli->cache_dir, "/env/cache");
    }
}

TEST(Options, ReaderErrorsAndDefinitionMismatch) {
    EXPECT_EQ((CliError{CliError::Kind::MissingRequiredArgument, "batch_size"}.display()),
              "the following required argument was not provided: batch_size");
    EXPECT_EQ((CliError{CliError::Kind::MissingSubcommand, ""}.display()),
              "a subcommand is required but one was not provided");
    EXPECT_EQ((CliError{CliError::Kind::InvalidSubcommand, "frob"}.display()), "the subcommand 'frob' wasn't recognized");

    // A definition whose provider lost its default: the reader names the field.
    Command bench;
    bench.name = "x";
    bench = add_profile_options(std::move(bench));
    for (auto& a : bench.args) {
        if (a.id == "warmup") a.default_value.reset();
    }
    // Parsing no arguments against this definition must still yield Matches, because std::get
    // below has no ParseExit branch.
    auto parsed = parse(bench, {});
    auto profile = read_profile_args(std::get<Matches>(parsed));
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().display(), "the following required argument was not provided: warmup");

    const Command definition = build_cli();
    // Reading batch_size through text() makes the matches abort with a message naming the field,
    // instead of returning a wrong value.
    EXPECT_DEATH(
        {
            auto r = parse(definition, {});
            (void)std::get<Matches>(r).text("batch_size");
        },
        "Mismatch between definition and access of `batch_size`");
}

// The matches point into the definition they were parsed with, so a temporary definition is
// refused at compile time rather than left to dangle.
template <class Definition>
concept ParsesWith = requires(Definition&& d, const std::vector<std::string>& args) {
    parse(std::forward<Definition>(d), args);
};
// Only lvalue definitions are accepted. The matches keep pointing into the definition, so a
// temporary would be gone before they are read.
static_assert(ParsesWith<const Command&> && ParsesWith<Command&>);
static_assert(!ParsesWith<Command> && !ParsesWith<Command&&> && !ParsesWith<const Command&&>);

TEST(Options, ValidationModeValues) {
    EXPECT_EQ(validation_mode_value(ValidationMode::Off).name, "off");
    EXPECT_EQ(validation_mode_value(ValidationMode::After).name, "after");
    EXPECT_EQ(validation_mode_value(ValidationMode::During).name, "during");
    // The final true asks for the long help, which lists each possible value with its help line;
    // the check looks for the during entry.
    const auto long_help = render_help(build_cli(), {"validate"}, true);
    EXPECT_NE(long_help.find("- during: Validate concurrently while profiling runs"), std::string::npos);
}

TEST(Options, ThresholdsMustBeFiniteAndWithinZeroToOne) {
    struct Case {
        std::string value;
        // -0 is accepted because it compares equal to 0. 1e39 is above the float range, so it is
        // rejected like inf.
        std::optional<float> accepted;  // none: a usage error naming the range
    };
    const std::vector<Case> cases = {
        {"0", 0.0F},    {"1", 1.0F},          {"0.25", 0.25F},  {"1e-3", 0.001F}, {"-0", -0.0F},
        {"2", {}},      {"1.0000001", {}},    {"-1", {}},       {"-0.01", {}},    {"nan", {}},
        {"NaN", {}},    {"inf", {}},          {"-Infinity", {}}, {"1e39", {}},
    };
    // Each value is tried with both threshold options on both subcommands, so the range check
    // holds wherever ProfileArgs is parsed.
    for (const char* option : {"--conf-threshold", "--iou-threshold"}) {
        for (const char* sub : {"validate", "bench-internal"}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(sub) + " " + option + " " + c.value);
                std::vector<std::string> args{sub};
                // Every bench-internal parse in this file passes --model along with the
                // subcommand.
                if (std::string_view(sub) == "bench-internal") args = {sub, "--model", "m.onnx"};
                // The attached --option=value form keeps values such as -1 and -Infinity inside
                // the option's own argument.
                args.push_back(std::string(option) + "=" + c.value);
                const auto p = parse_args(args);
                if (!c.accepted) {
                    ASSERT_TRUE(p.exit);
                    // A rejected value ends the parse with status 2. The text names the value, the
                    // option, its value name and the allowed range, and then continues with the
                    // usage.
                    EXPECT_EQ(p.exit->status, 2);
                    const std::string value_name =
                        std::string_view(option) == "--conf-threshold" ? "CONF_THRESHOLD" : "IOU_THRESHOLD";
                    EXPECT_TRUE(p.exit->text.starts_with("error: invalid value '" + c.value + "' for '" + option +
                                                         " <" + value_name +
                                                         ">': must be a finite number from 0.0 to 1.0\n\nUsage: "))
                        << p.exit->text;
                    continue;
                }
                ASSERT_TRUE(p.cli);
                const ProfileArgs& profile = std::string_view(sub) == "validate"
                                                 ? command_of<ValidateArgs>(p).profile
                                                 : command_of<BenchInternalArgs>(p).profile;
                const float got = std::string_view(option) == "--conf-threshold" ? profile.conf_threshold
                                                                                  : profile.iou_threshold;
                EXPECT_EQ(got, *c.accepted);
            }
        }
    }
}

// --- help texts ----------------------------------------------------------------------------------

/// Leftovers of source code in a help text: Markdown quotes and links, paths of the code's own
/// names, constants and functions of the code, and "an" before a consonant. Environment variable
/// names the definition binds, file paths and the model metadata keys a user writes are user text.
std::vector<std::string> source_artefacts(std::string_view text, const std::set<std::string>& user_names) {
    std::vector<std::string> found;
    // Any of these marks anywhere in the text counts once, however often it appears.
    for (std::string_view mark : {"`", "[", "]", "::", "()", "TODO", "Task "}) {
        if (text.find(mark) != std::string_view::npos) found.push_back("'" + std::string(mark) + "'");
    }
    // Flags "an" before a word whose first letter is a consonant. h is left out, and so are the
    // capitals F, H, L, M, N, R, S and X, so "an NPU" and "an hour" pass while "an Velmora" is
    // caught.
    static const std::regex article(R"(\ban [bcdfgjklmnpqrstvwxyzBCDGJKPQTVWYZ]\w*)");
    // Tokens can include path and variable characters, so a path or a $NAME is read as one token
    // and can then be classified.
    static const std::regex word(R"([A-Za-z0-9_./$-]+)");
    const std::string owned(text);
    for (auto it = std::sregex_iterator(owned.begin(), owned.end(), article); it != std::sregex_iterator(); ++it) {
        found.push_back("'" + it->str() + "'");
    }
    for (auto it = std::sregex_iterator(owned.begin(), owned.end(), word); it != std::sregex_iterator(); ++it) {
        std::string w = it->str();
        // Only tokens with an underscore count as identifiers. A token with a slash is a file
        // path, so /usr/lib/libvx_delegate.so is skipped.
        if (w.find('_') == std::string::npos || w.find('/') != std::string::npos) continue;
        // The $ is stripped and trailing sentence punctuation is removed, so "$VELMORA_CACHE."
        // matches the bound name VELMORA_CACHE.
        if (w.starts_with("$")) w.erase(0, 1);
        while (!w.empty() && (w.back() == '.' || w.back() == '-')) w.pop_back();
        if (!user_names.contains(w)) found.push_back("identifier '" + w + "'");
    }
    return found;
}

// Walks the whole subcommand tree and collects every environment variable name an argument binds.
// These names are allowed to appear in help text.
void collect_env_names(const Command& c, std::set<std::string>& names) {
    for (const auto& a : c.args) {
        if (a.env) names.insert(*a.env);
    }
    for (const auto& sub : c.subcommands) collect_env_names(sub, names);
}

// Runs the scan on every help string of a command, its arguments and their possible values, and
// then recurses into subcommands. Each finding is reported as a separate failure, prefixed with
// the subcommand path and the field.
void expect_plain_help(const Command& c, const std::string& where, const std::set<std::string>& user_names) {
    const auto check = [&](const std::string& what, const std::string& text) {
        for (const auto& a : source_artefacts(text, user_names)) ADD_FAILURE() << where << " " << what << ": " << a;
    };
    check("about", c.about);
    check("long about", c.long_about);
    for (const auto& a : c.args) {
        // Positional arguments are labelled by their value name in angle brackets, all others by
        // their long option.
        const std::string name = a.positional() ? "<" + a.value_name + ">" : "--" + a.long_name;
        check(name + " help", a.help);
        check(name + " long help", a.long_help);
        for (const auto& v : a.possible_values) check(name + " value " + v.name, v.help);
    }
    for (const auto& sub : c.subcommands) expect_plain_help(sub, where + " " + sub.name, user_names);
}

TEST(Options, HelpTextsAreUserText) {
    const Command definition = build_cli();
    // These two metadata keys are written by users, so they are allowed even though they contain
    // underscores.
    std::set<std::string> user_names = {"validation.tiled_overlap", "validation.tiled_score"};
    collect_env_names(definition, user_names);
    expect_plain_help(definition, definition.name, user_names);

    // The scan itself finds what it is meant to.
    const std::set<std::string> env = {"VELMORA_CACHE"};
    // The backtick, [ and ] give 3 findings and the underscored name gives 1, for 4.
    EXPECT_EQ(source_artefacts("see [`rejects_flag_sourced_url_without_token`]", env).size(), 4U);
    EXPECT_EQ(source_artefacts("resolves to DEFAULT_INFERENCE_DEPTH (2)", env),
              std::vector<std::string>{"identifier 'DEFAULT_INFERENCE_DEPTH'"});
    EXPECT_EQ(source_artefacts("Path to an Velmora file", env), std::vector<std::string>{"'an Velmora'"});
    // None of these should be flagged: "an NPU" and "an ONNX" start with letters that are not
    // flagged, $VELMORA_CACHE is a bound name, and the library path contains a slash.
    EXPECT_TRUE(source_artefacts("an NPU, $VELMORA_CACHE or /usr/lib/libvx_delegate.so, an ONNX model", env).empty());
}

// --- validate cross-option checks ----------------------------------------------------------------

TEST(ValidateChecks, GroundTruthRequirement) {
    // message is the exact error text expected, or none when the arguments pass the check.
    struct Case {
        std::function<void(ValidateArgs&)> set;
        std::optional<std::string> message;
    };
    const std::string trace_msg =
        "--trace is only meaningful when re-validating an existing predictions file: pass --predictions <file> "
        "alongside it (a live run writes its own trace).";
    const std::string pred_msg =
        "--predictions requires a ground-truth source: pass --ground-truth <file> or --session-id <id>.";
    const std::vector<Case> cases = {
        {[](ValidateArgs&) {}, std::nullopt},
        {[](ValidateArgs& a) { a.trace = "t"; a.ground_truth = "g"; }, trace_msg},
        {[](ValidateArgs& a) { a.trace = "t"; a.predictions = "p"; a.ground_truth = "g"; }, std::nullopt},
        {[](ValidateArgs& a) { a.predictions = "p"; }, pred_msg},
        {[](ValidateArgs& a) { a.predictions = "p"; a.training_session = "t-1"; a.images = "i"; }, pred_msg},
        {[](ValidateArgs& a) { a.predictions = "p"; a.session_id = "v-1"; }, std::nullopt},
        {[](ValidateArgs& a) { a.validation = ValidationMode::During; a.training_session = "t"; a.images = "i"; },
         "--validation during requires a ground-truth source: pass --ground-truth <file>, --session-id <id>, or "
         "--training-session <id>."},
        {[](ValidateArgs& a) { a.validation = ValidationMode::During; a.training_session = "t"; }, std::nullopt},
        {[](ValidateArgs& a) { a.validation = ValidationMode::Off; }, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ValidateArgs args;
        cases[i].set(args);
        EXPECT_EQ(check_ground_truth_requirement(args), cases[i].message) << "case " << i;
    }
    // The warning appears only when validation is explicitly off and a ground-truth file is given.
    // When the mode is unset, the same file gives no warning.
    ValidateArgs off;
    off.validation = ValidationMode::Off;
    off.ground_truth = "gt.arrow";
    EXPECT_EQ(ground_truth_ignored_warning(off), "--ground-truth is ignored because --validation off disables validation.");
    off.validation.reset();
    EXPECT_EQ(ground_truth_ignored_warning(off), std::nullopt);
}

TEST(ValidateChecks, ModelSource) {
    // When the first flag is set, a model path is refused and no path is accepted. When both flags
    // are clear, an absolute path passes.
    EXPECT_TRUE(check_model_source(true, false, std::nullopt));
    EXPECT_FALSE(check_model_source(true, false, std::filesystem::path("m.onnx")));
    EXPECT_TRUE(check_model_source(false, false, std::filesystem::path("/data/m.onnx")));
    // When the second flag is set, a bare file name or a directory name ending in a slash passes.
    // A path with a directory part before the file is refused, and the error quotes that path.
    for (const char* ok : {"best.onnx", "models/"}) {
        EXPECT_TRUE(check_model_source(false, true, std::filesystem::path(ok))) << ok;
    }
    for (const char* bad : {"models/best.onnx", "./best.onnx", "/data/best.onnx"}) {
        auto r = check_model_source(false, true, std::filesystem::path(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().display().find(std::string("(`") + bad + "`)"), std::string::npos);
    }
}

TEST(ValidateChecks, MaxImageSize) {
    const auto parse_size = [](std::optional<std::string> text) {
        ValidateArgs a;
        a.max_image_size = std::move(text);
        return parse_max_image_size(a);
    };
    // An unset size is not an error and gives no dimensions.
    EXPECT_EQ(*parse_size(std::nullopt), std::nullopt);
    EXPECT_EQ(*parse_size("1920x1080"), (std::pair<std::uint64_t, std::uint64_t>{1920, 1080}));
    // Each side is read as an unsigned 64-bit number, so a leading plus is accepted.
    EXPECT_EQ(*parse_size("+4x3"), (std::pair<std::uint64_t, std::uint64_t>{4, 3}));
    struct Bad {
        const char* text;
        std::vector<std::string> chain;
    };
    // chain lists the error message followed by its cause. The separator must be a lowercase x,
    // the width is checked first, so abcxdef reports only the width, and a side above the 64-bit
    // maximum fails as too large. A zero side gets its own message.
    const std::vector<Bad> bad = {
        {"1920X1080", {"Invalid --max-image-size format: expected WxH (e.g. 1920x1080), got '1920X1080'"}},
        {"x", {"Invalid width in --max-image-size: ''", "cannot parse integer from empty string"}},
        {"abcx1080", {"Invalid width in --max-image-size: 'abc'", "invalid digit found in string"}},
        {"abcxdef", {"Invalid width in --max-image-size: 'abc'", "invalid digit found in string"}},
        {"10x99999999999999999999", {"Invalid height in --max-image-size: '99999999999999999999'",
                                     "number too large to fit in target type"}},
        {"0x1080", {"--max-image-size dimensions must be > 0"}},
    };
    for (const auto& b : bad) {
        auto r = parse_size(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().chain(), b.chain) << b.text;
    }
}

}  // namespace
}  // namespace velmora::cli

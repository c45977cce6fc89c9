#pragma once

// The program's command line: the records every subcommand fills, the command definition and the
// readers that turn a parse into `Cli`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/parser.hpp"

namespace velmora::cli {

/// When a `validate` run computes accuracy metrics.
enum class ValidationMode : std::uint8_t { Off, After, During };

/// The profiling options shared by `validate` and `bench-internal`, as parsed (a depth of 0 stays 0:
/// the pipeline resolves it).
struct ProfileArgs {
    std::optional<std::filesystem::path> delegate;
    std::string provider = "cpu";
    std::optional<std::filesystem::path> neutron_statistics;
    std::filesystem::path output = "./results";
    std::optional<std::string> output_owner;
    std::uint64_t warmup = 5;
    std::uint64_t iterations = 100;
    float conf_threshold = 0.001F;
    float iou_threshold = 0.7F;
    std::uint64_t pre_nms_top_k = 8400;
    std::uint64_t max_det = 300;
    bool layer_profile = false;
    bool sahi = false;
    std::uint64_t inference_depth = 0;
    std::uint64_t batch_size = 1;
    std::uint64_t capture_depth = 0;
    std::uint64_t preprocess_depth = 0;
    std::uint64_t postprocess_depth = 0;
    std::uint64_t mask_depth = 0;
};

struct ValidateArgs {
    std::optional<std::string> session_id;
    std::optional<std::string> training_session;
    std::optional<std::filesystem::path> model;
    bool list_models = false;
    std::optional<std::filesystem::path> images;
    bool no_publish = false;
    std::optional<ValidationMode> validation;
    std::optional<std::filesystem::path> ground_truth;
    std::optional<std::filesystem::path> predictions;
    bool reprocess = false;
    std::optional<std::filesystem::path> trace;
    std::optional<std::string> annotation_set;
    std::optional<std::string> max_image_size;
    bool serialize_core = false;
    std::optional<std::string> instance_class;
    std::uint8_t verbose = 0;
    ProfileArgs profile;
};

struct LoginArgs {
    std::optional<std::string> server;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct ReportArgs {
    std::filesystem::path trace_file;
    bool json = false;
    bool yaml = false;
};

struct PublishArgs {
    std::optional<std::string> session;
    std::optional<std::string> training_session;
    std::optional<std::string> artifact;
    std::optional<std::string> name;
    std::optional<std::filesystem::path> metrics;
    std::optional<std::filesystem::path> predictions;
    std::optional<std::filesystem::path> trace;
    std::optional<std::filesystem::path> charts_dir;
    std::optional<std::filesystem::path> output_dir;
    std::string description;
};

struct DispatchArgs {
    std::optional<std::string> session_id;
    std::optional<std::string> training_session;
    std::optional<std::string> artifact;
    std::optional<std::string> instance_class;
};

struct SystemInfoArgs {
    std::optional<std::filesystem::path> model;
    std::optional<std::string> provider;
};

struct BenchInternalArgs {
    std::filesystem::path model;
    bool op_profiling = false;
    std::optional<std::filesystem::path> images;
    std::optional<std::string> session_id;
    ProfileArgs profile;
};

/// The chosen subcommand, one alternative per subcommand in the order of the help.
using Commands = std::variant<ValidateArgs, LoginArgs, ReportArgs, PublishArgs, DispatchArgs, SystemInfoArgs,
                              BenchInternalArgs>;

/// The parsed program command.
struct Cli {
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> cache_dir;
    std::optional<std::string> token;
    std::optional<std::string> url;
    std::optional<std::filesystem::path> model;
    std::optional<std::string> session_id;
    std::uint64_t batch_size = 1;
    std::optional<Commands> command;
};

/// An error of the record readers; reported like a usage error of the parser (status 2).
struct CliError {
    enum class Kind : std::uint8_t { MissingRequiredArgument, MissingSubcommand, InvalidSubcommand };
    Kind kind;
    std::string name;  // the field id or subcommand name

    std::string display() const;
};

inline constexpr std::string_view kProgramName = "velmora-profiler";
inline constexpr std::string_view kProgramVersion = "1.12.0";

/// The whole command definition: the program command, its options and every subcommand.
Command build_cli();
/// Adds the seven subcommands in help order.
Command& add_subcommands(Command& program);
/// Adds the nineteen profiling options, in record order.
Command add_profile_options(Command command);
/// Adds the options of `publish`.
Command add_publish_options(Command command);

/// The accepted `--provider` values, in help order.
const std::vector<PossibleValue>& provider_values_parser();
/// The value name and help line of a validation mode.
PossibleValue validation_mode_value(ValidationMode mode);

/// Fills `Cli` (with the chosen subcommand's record) from a parse of `build_cli()`.
std::expected<Cli, CliError> read_cli(const Matches& matches);
/// Fills the profiling options from the matches of `validate` or `bench-internal`.
std::expected<ProfileArgs, CliError> read_profile_args(const Matches& matches);

}  // namespace velmora::cli

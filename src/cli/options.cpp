/*
 * Builds the command tree of the program (global options, seven subcommands, and the profiling
 * options shared by validate and bench-internal) and turns a parse result (Matches) back into
 * typed records. Small builders (set, flag and the with_/as_ modifiers) each return an Arg by
 * value, so every option is one nested expression handed to Command::arg. The tree and the read_*
 * functions share option ids as plain strings: an id read back with required() that the tree does
 * not supply becomes a MissingRequiredArgument error carrying that id. The read_* functions take
 * their values in a fixed order and return the first error they meet.
 */
#include "cli/options.hpp"

#include <initializer_list>

namespace velmora::cli {

namespace {

/// A long help made of the short help and further paragraphs: a period closes the first paragraph
/// unless it ends with a colon.
std::string extended(std::string_view help, std::initializer_list<std::string_view> paragraphs) {
    // Example: extended("Accepts:", {"a", "b"}) gives "Accepts:\n\na\n\nb", while a help of
    // "Depth" becomes "Depth.\n\na\n\nb". Paragraphs are appended as given, with nothing added to
    // their ends.
    std::string out(help);
    if (!out.ends_with(':')) out += '.';
    for (auto p : paragraphs) {
        out += "\n\n";
        out += p;
    }
    return out;
}

// Builds an option that takes a value. The check follows from kind, so Unsigned and Float options
// are validated without each caller naming a checker; other kinds get no check here. as_unit_float
// overwrites the Float check afterwards, so it has to wrap the result of set.
Arg set(std::string id, std::string long_name, std::string value_name, ValueKind kind, std::string help) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.value_name = std::move(value_name);
    a.kind = kind;
    a.help = std::move(help);
    if (kind == ValueKind::Unsigned) a.check = check_unsigned;
    if (kind == ValueKind::Float) a.check = check_float;
    return a;
}

// A switch with no value (Action::Flag, ValueKind::Bool). The read_* functions read it back
// through Matches::flag and then required().
Arg flag(std::string id, std::string long_name, std::string help) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.action = Action::Flag;
    a.kind = ValueKind::Bool;
    a.help = std::move(help);
    return a;
}

// Each with_ and as_ modifier takes the Arg by value, sets one field and returns it, so modifiers
// nest around set or flag in any order. A field set twice keeps the value applied last.
Arg with_short(Arg a, char s) {
    a.short_name = s;
    return a;
}
// hide_value is passed as true only for the login password and the global token, the two options
// here whose environment values are secrets.
Arg with_env(Arg a, std::string env, bool hide_value = false) {
    a.env = std::move(env);
    a.hide_env_value = hide_value;
    return a;
}
Arg with_default(Arg a, std::string value) {
    a.default_value = std::move(value);
    return a;
}
Arg with_long(Arg a, std::string long_help) {
    a.long_help = std::move(long_help);
    return a;
}
// Used only on options declared on the root command: config, cache_dir, token and url.
Arg as_global(Arg a) {
    a.global = true;
    return a;
}
/// A float option whose value must lie in [0, 1].
Arg as_unit_float(Arg a) {
    // Replaces the check_float that set attached for a Float kind, so a value such as 1.5 for
    // conf_threshold or iou_threshold goes to check_unit_float instead.
    a.check = check_unit_float;
    return a;
}

// Serves as the short help of --url and as the first paragraph of its long help. It has no final
// period because extended adds one.
constexpr std::string_view kUrlHelp =
    "Studio base URL, e.g. https://test.studio.velmora.ai. Set by the Batch platform as URL. Passed to the "
    "Studio client verbatim, never normalized; only the shareable link that publish prints is normalized, not "
    "the host the client talks to";

// Prefix of CliError::display for a missing option; the option id, not its long name, follows it.
constexpr std::string_view kMissingRequired = "the following required argument was not provided: ";

// Every option read through this in the tree built here is a flag, a count, has a default or is
// marked required, so an empty value means the tree and the reader use different ids. The error
// records id as the name that display prints.
template <class T>
std::expected<T, CliError> required(std::optional<T> value, std::string_view id) {
    if (!value) return std::unexpected(CliError{CliError::Kind::MissingRequiredArgument, std::string(id)});
    return std::move(*value);
}

// Keeps absence as nullopt. A present string, even an empty one, becomes a path with no check that
// it exists.
std::optional<std::filesystem::path> as_path(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

// Reverse of validation_mode_value: each mode's name is compared with the text, so the spellings
// live in one place. Text matching no mode gives nullopt, which read_validate stores just as if
// --validation were absent.
std::optional<ValidationMode> mode_from(std::string_view name) {
    for (auto mode : {ValidationMode::Off, ValidationMode::After, ValidationMode::During}) {
        if (validation_mode_value(mode).name == name) return mode;
    }
    return std::nullopt;
}

}  // namespace

// Only MissingRequiredArgument and InvalidSubcommand use name; for example, a missing output gives
// "the following required argument was not provided: output".
std::string CliError::display() const {
    switch (kind) {
        case Kind::MissingRequiredArgument: return std::string(kMissingRequired) + name;
        case Kind::MissingSubcommand: return "a subcommand is required but one was not provided";
        case Kind::InvalidSubcommand: return "the subcommand '" + name + "' wasn't recognized";
    }
    // Reached only for a kind outside the three enumerators, since each case returns.
    return {};
}

// Built once on first call and shared by the --provider option of the profiling options and of
// system-info, so both accept the same five names. Every entry has an empty help string.
const std::vector<PossibleValue>& provider_values_parser() {
    static const std::vector<PossibleValue> values{
        {"cpu", ""}, {"coreml-cpu", ""}, {"coreml-gpu", ""}, {"coreml-ane", ""}, {"cuda", ""}};
    return values;
}

// Name and help of each mode. validate_command lists these as the choices of --validation and
// mode_from parses them back, so renaming a mode changes both sides together.
PossibleValue validation_mode_value(ValidationMode mode) {
    switch (mode) {
        case ValidationMode::Off:
            return {"off",
                    "Skip on-agent validation. Predictions still publish (unless --no-publish); accuracy/charts "
                    "are not computed locally"};
        case ValidationMode::After:
            return {"after",
                    "Validate once profiling completes (the default when a ground-truth source is available). "
                    "Reuses the predictions already written to disk, adding no measurement overhead to the "
                    "profiled run"};
        case ValidationMode::During:
            return {"during",
                    "Validate concurrently while profiling runs, so the validation overhead itself is captured "
                    "in the trace"};
    }
    // Reached only for a mode outside the three enumerators.
    return {};
}

// Appends the profiling options to a command taken and returned by value. validate_command and
// bench_internal_command both call it after declaring their own options, and read_profile_args
// reads these ids back from either command's matches.
Command add_profile_options(Command command) {
    // Builds an Unsigned option (checked by check_unsigned through set) that always has a default,
    // so read_profile_args can require each one.
    const auto uint = [](std::string id, std::string long_name, std::string value_name, std::string help,
                         std::string def) {
        return with_default(set(std::move(id), std::move(long_name), std::move(value_name), ValueKind::Unsigned,
                                std::move(help)),
                            std::move(def));
    };

    // The short help ends with a colon, so extended adds no period before the list of accepted
    // values.
    constexpr std::string_view delegate_help = "TFLite delegate selector. Accepts:";
    // Declared as a Path with no possible values, because any value other than the listed keywords
    // is taken as a library path; read_profile_args keeps it optional.
    command.arg(with_long(
        set("delegate", "delegate", "DELEGATE", ValueKind::Path, std::string(delegate_help)),
        extended(delegate_help,
                 {"* auto (default when omitted) — probe well-known NPU paths (/usr/lib/libneutron_delegate.so, "
                  "/usr/lib/libvx_delegate.so); fall back to XNNPACK. * xnnpack — explicit XNNPACK CPU "
                  "delegate. * none / cpu — no delegate (reference kernels). * any other value — filesystem "
                  "path to a custom delegate library (.so).",
                  "Ignored by ONNX (uses --provider) and Ara240."})));

    constexpr std::string_view provider_help = "ONNX Runtime execution provider. Accepts:";
    // A Choice with default "cpu", so read_profile_args can require it; the help again ends with a
    // colon to keep extended from adding a period.
    Arg provider = with_default(
        with_long(set("provider", "provider", "PROVIDER", ValueKind::Choice, std::string(provider_help)),
                  extended(provider_help,
                           {"* cpu (default) — ORT's built-in CPU EP. The most predictable baseline for profiling "
                            "measurements. * coreml-cpu (macOS only) — CoreML EP pinned to the CPU compute unit "
                            "(MLComputeUnits.cpuOnly). Apple's CoreML CPU kernels — distinct from cpu above "
                            "which uses ORT's CPU EP. * coreml-gpu (macOS only) — CoreML EP pinned to "
                            "MLComputeUnits.cpuAndGPU. Metal Performance Shaders with CPU fallback for ops the "
                            "GPU doesn't support. * coreml-ane (macOS only) — CoreML EP pinned to "
                            "MLComputeUnits.cpuAndNeuralEngine. Apple Neural Engine with CPU fallback only (GPU "
                            "explicitly excluded so a single unsupported op cannot quietly demote the graph to "
                            "MPS). The MLProgram is compiled fresh per run (no on-disk compile cache). The "
                            "previously accepted bare coreml value (which let CoreML pick the compute unit per "
                            "subgraph) is no longer accepted — measurements must be reproducible per pinned unit. "
                            "* cuda (Linux only) — NVIDIA CUDA EP, using a CUDA-enabled libonnxruntime on the "
                            "host. Silently downgraded to CPU on non-Linux hosts. On Linux without the CUDA EP "
                            "plugin the run errors at pre-flight rather than falling back to CPU — the profiler "
                            "refuses to silently change EPs.",
                            "Ignored by non-ONNX backends."})),
        "cpu");
    // The builders have no modifier for possible values, so the list is set on the finished Arg
    // before it is handed over.
    provider.possible_values = provider_values_parser();
    command.arg(std::move(provider));

    // No default, so neutron_statistics stays nullopt unless given.
    command.arg(set("neutron_statistics", "neutron-statistics", "NEUTRON_STATISTICS", ValueKind::Path,
                    "Path to Neutron converter statistics file for kernel name mapping. Generated by: "
                    "neutron-converter --dump-statistics-file <path>"));
    // Default "./results" lets read_profile_args require output.
    command.arg(with_default(
        with_short(set("output", "output", "OUTPUT", ValueKind::Path, "Output directory for trace file and report"),
                   'o'),
        "./results"));
    // Read from VELMORA_OUTPUT_OWNER when the option is not typed. It has no default, so
    // output_owner stays nullopt when neither is present.
    command.arg(with_env(set("output_owner", "output-owner", "OUTPUT_OWNER", ValueKind::Text,
                             "After the run, reassign all files under --output to this owner (uid:gid or "
                             "username). Used when the process runs elevated (sudo, Docker as root) but artifacts "
                             "must belong to the invoking user. Also read from VELMORA_OUTPUT_OWNER when unset. An "
                             "unknown user or a malformed uid:gid ends the command before the run starts"),
                         "VELMORA_OUTPUT_OWNER"));
    // Defaults are strings like every other default here; check_unsigned from set applies to typed
    // values.
    command.arg(uint("warmup", "warmup", "WARMUP", "Number of warmup inferences to discard before measurement", "5"));
    command.arg(uint("iterations", "iterations", "ITERATIONS",
                     "Measured inferences for model-only runs (no --images). Ignored by the full validation "
                     "pipeline, where the iteration count is the dataset image count. Drives the inference-only "
                     "async ring so overlapped device throughput is measured rather than a single-shot latency",
                     "100"));
    // as_unit_float sits inside with_default, so the Float check from set is replaced before the
    // default is attached; the default "0.001" itself lies in [0, 1].
    command.arg(with_default(
        as_unit_float(set("conf_threshold", "conf-threshold", "CONF_THRESHOLD", ValueKind::Float,
            "Confidence threshold for detections (0.0-1.0). Default 0.001 matches the standard validation/mAP "
            "evaluation convention (low threshold → more predictions → complete precision-recall curve). Use 0.5 "
            "or similar for deployment-latency benchmarks where fewer detections speed up post-processing")),
        "0.001"));
    // Same pattern as conf_threshold: a unit-range float with default "0.7".
    command.arg(with_default(
        as_unit_float(set("iou_threshold", "iou-threshold", "IOU_THRESHOLD", ValueKind::Float,
            "IoU threshold for NMS (0.0-1.0). Default 0.7 matches Ultralytics' val mode convention so AP/AR "
            "metrics computed downstream by tallykit / pycocotools land on the expected reference numbers. For "
            "deployment-latency benchmarking, override to 0.45 (the Ultralytics deployment default)")),
        "0.7"));
    // The default "8400" is an unsigned count read into pre_nms_top_k.
    command.arg(uint("pre_nms_top_k", "pre-nms-top-k", "PRE_NMS_TOP_K",
                     "Pre-NMS top-K cap — maximum candidates entering NMS per frame. Default 8400 passes all "
                     "YOLOv8/11/26 anchors to NMS, which is required for accurate mAP evaluation at low score "
                     "thresholds (0.001). For deployment-latency benchmarks, lower to 300–3000",
                     "8400"));
    command.arg(uint("max_det", "max-det", "MAX_DET",
                     "Maximum detections kept per image after NMS. Default 300 matches the COCO evaluation "
                     "protocol (at most 1, 10 and 100 detections for AP, 300 for full recall)",
                     "300"));
    // Flags need no default; read_profile_args reads them with required().
    command.arg(flag("layer_profile", "layer-profile",
                     "Enable per-op / per-layer profiling. For TensorRT, reports GPU execution time for every fused "
                     "layer in the pftrace; for ONNX Runtime, enables ORT's built-in per-op profiler. Adds overhead "
                     "and, for ORT, an in-memory event log that grows per frame — disabled by default and meant for "
                     "short, bounded profiling passes, not long dataset sweeps"));
    command.arg(flag("sahi", "sahi",
                     "Enable SAHI tiled inference (detection models only): the image is split into overlapping "
                     "model-input-sized tiles, each tile is run through the model independently, and the per-tile "
                     "detections are merged back into full-image coordinates. Improves small-object recall on "
                     "high-resolution images at the cost of N× inference calls per image. Errors at startup for "
                     "segmentation models. Tile overlap and per-tile score threshold come from the model's own "
                     "decoder configuration metadata (validation.tiled_overlap / validation.tiled_score), not from "
                     "command-line options"));

    constexpr std::string_view depth_help =
        "Pipeline depth — buffer slots per orchestrator stage AND in-flight inference slots on backends that "
        "support it";
    // The one-line depth_help is reused as the short help and as the first paragraph of the long
    // help; it has no final period because extended adds one.
    command.arg(with_long(
        uint("inference_depth", "inference-depth", "INFERENCE_DEPTH", std::string(depth_help), "0"),
        extended(depth_help,
                 {"The orchestrator always runs the validation pipeline across six threads (Image Load → "
                  "Pre-processing → Inference → Model Decoder → Materialize Masks → Logger). This option sets the "
                  "per-stage buffer pool size, so a depth of N permits up to roughly N frames in flight per stage.",
                  "For backends that support pipelined inference — NXP Ara240 and ONNX Runtime (CoreML / CPU) — "
                  "this also controls how many independent inference sessions run concurrently. Each session "
                  "replicates the model in memory, so higher depths trade memory for overlap; pick 2-4 for most "
                  "workloads. On macOS with the CoreML GPU provider this is where the throughput gain comes from. "
                  "CoreML Neural Engine still serializes device work but still benefits from preprocess overlap.",
                  "0 (the default) resolves to a depth of 2 at engine creation. Pass an "
                  "explicit N to override. Inference engines that cannot run concurrent invocations (e.g. TFLite "
                  "VxDelegate) clamp the entire depth to 1."})));
    // This profiling batch_size is separate from the root command's batch_size, which read_cli
    // reads into Cli.
    command.arg(uint("batch_size", "batch-size", "BATCH_SIZE",
                     "Device inference batch size (HailoRT only). Frames per asynchronous device batch; HailoRT overlaps "
                     "h2d/compute/d2h within a batch for higher throughput. 1 (default) = per-frame submission. "
                     "Larger batches raise throughput and latency; capped at 6 on RPi5+Hailo-8L (GPU "
                     "DMA-BUF/EGLImage ceiling). For single-stream validation, larger is fine (latency doesn't "
                     "matter); for multi-camera, set batch = camera count for throughput at ~zero added latency. "
                     "Ignored by non-Hailo backends",
                     "1"));

    // The four worker-count options below follow one pattern: a one-line help reused as the long
    // help's opening, and default "0", so read_profile_args always finds a value. How 0 becomes a
    // concrete count is not decided in this file.
    constexpr std::string_view capture_help = "Number of parallel capture (JPEG/PNG load + decode) workers";
    command.arg(with_long(
        uint("capture_depth", "capture-depth", "CAPTURE_DEPTH", std::string(capture_help), "0"),
        extended(capture_help,
                 {"Workers run concurrently whether decode is CPU-bound (the CPU JPEG decoder is single-threaded "
                  "per image) or blocks on the V4L2 hardware JPEG decoder; N workers keep N images in flight so the "
                  "GPU convert and inference stages stay fed. 0 (the default) auto-selects from the host core "
                  "count. Each worker adds one source tensor to the pool."})));
    constexpr std::string_view preprocess_help =
        "Number of parallel pre-processing threads (GPU letterbox convert)";
    command.arg(with_long(
        uint("preprocess_depth", "preprocess-depth", "PREPROCESS_DEPTH", std::string(preprocess_help), "0"),
        extended(preprocess_help,
                 {"Each thread owns an independent image processor (its own GL context), so converts run "
                  "concurrently on hardware where HAL permits parallel GL submission. 0 (the default) "
                  "auto-selects: 2 in DMA-BUF zero-copy mode, 1 otherwise. Forced to 1 in "
                  "staging mode (staging tensors are bound to their creating processor's GL thread) and in device "
                  "batch mode."})));
    constexpr std::string_view postprocess_help = "Number of parallel post-processing (DFL + NMS) threads";
    command.arg(with_long(
        uint("postprocess_depth", "postprocess-depth", "POSTPROCESS_DEPTH", std::string(postprocess_help), "0"),
        extended(postprocess_help,
                 {"Each thread owns an independent HAL decoder instance. 0 (the default) auto-selects from "
                  "the host core count."})));
    constexpr std::string_view mask_help = "Number of parallel Materialize Masks workers (segmentation only)";
    command.arg(with_long(
        uint("mask_depth", "mask-depth", "MASK_DEPTH", std::string(mask_help), "0"),
        extended(mask_help,
                 {"The Materialize Masks stage builds each detection's segmentation mask from the prototype tensor "
                  "(serial per frame) and PNG-encodes it. Run single-threaded it is the "
                  "segmentation throughput gate — frames materialize one at a time. Each worker owns an "
                  "independent CPU image processor, so N workers materialize N frames concurrently. 0 (the "
                  "default) auto-selects from the host core count (capped at 2). Detection-only models ignore this "
                  "— with no masks to build the stage runs a single pass-through thread regardless."})));
    // Returned by value, since the command was taken by value; callers must assign the result
    // back, as validate_command and bench_internal_command do.
    return command;
}

namespace {

// validate declares its own options first, then add_profile_options appends the shared ones; about
// and long_about are set after that, on the returned command.
Command validate_command() {
    Command c;
    c.name = "validate";
    // Read from VALIDATION_SESSION_ID when not typed; short form -s.
    c.arg(with_env(
        with_short(set("session_id", "session-id", "SESSION_ID", ValueKind::Text,
                       "Velmora Studio validation session ID (e.g., v-abc123). Downloads model + dataset for full "
                       "validation with predictions. Also read from VALIDATION_SESSION_ID, the variable through which Studio "
                       "passes the validation session when this runs as a Batch container"),
                   's'),
        "VALIDATION_SESSION_ID"));
    // Read from TRAINING_SESSION_ID when not typed; short form -t.
    c.arg(with_env(
        with_short(set("training_session", "training-session", "TRAINING_SESSION", ValueKind::Text,
                       "Velmora Studio training session ID (e.g., t-abc123). Downloads the model artifact for "
                       "profiling without validation. Also read from TRAINING_SESSION_ID (set by Studio's launch), "
                       "like --session-id above"),
                   't'),
        "TRAINING_SESSION_ID"));
    constexpr std::string_view model_help =
        "Local model file path, OR a Studio artifact name with --training-session. When --training-session is "
        "set, this selects which artifact to download by name (e.g., \"best.onnx\"), not a local path; if "
        "omitted, available artifacts are listed and the run exits — re-run with --model to select. Not valid "
        "with --session-id: a validation session defines its own model. Use --model alone (no session) to "
        "validate a local model file. Also read from ARTIFACT_NAME (set by Studio's launch), like --session-id "
        "above";
    // ARTIFACT_NAME fills this option even when nobody typed --model, so any check that rejects
    // --model together with a session also fires for a value left in the environment.
    c.arg(with_env(
        with_long(
            with_short(set("model", "model", "MODEL", ValueKind::Path, std::string(model_help)), 'm'),
            extended(model_help,
                     {"Because the model is also read from ARTIFACT_NAME, a value left in the environment (a stale "
                      "sourced .env file, or a shell left over from testing a Studio container) sets it even when "
                      "nobody typed --model. Combined with --session-id, that gives the \"--model cannot be "
                      "combined with --session-id\" error although no --model was typed: unset ARTIFACT_NAME in "
                      "that case."})),
        "ARTIFACT_NAME"));
    Arg list_models = flag("list_models", "list-models",
                           "List available model artifacts for the given --training-session and exit. Automatically "
                           "triggered when --training-session is set but --model is omitted");
    // --list-models is accepted only when training_session is also present.
    list_models.requires_ids = {"training_session"};
    c.arg(std::move(list_models));
    // Short form -i; no default, so images stays nullopt unless given.
    c.arg(with_short(set("images", "images", "IMAGES", ValueKind::Path,
                         "Local images directory. When combined with --session-id, overrides the session dataset "
                         "for profiling and forces validation off (validation against a non-session dataset would "
                         "produce invalid accuracy metrics)"),
                     'i'));
    c.arg(flag("no_publish", "no-publish",
               "Skip publishing results to Velmora Studio after validation. By default, when --session-id is "
               "provided, results are automatically uploaded and the validator app is launched"));
    constexpr std::string_view validation_help =
        "Validation mode: when to compute accuracy metrics, if at all. When omitted, resolves automatically: "
        "after when a ground-truth source is available (an explicit --ground-truth file, or a Studio session "
        "whose dataset provides one), otherwise off";
    // No default: when --validation is omitted, read_validate leaves validation empty and the mode
    // is resolved elsewhere.
    Arg validation = with_long(
        set("validation", "validation", "VALIDATION", ValueKind::Choice, std::string(validation_help)),
        extended(validation_help,
                 {"* after (default when ground truth is available) — validate once profiling completes, reusing "
                  "the just-written predictions with no added overhead on the profiled run. * during — validate "
                  "concurrently with profiling and measure the validation overhead in the trace. * off — skip "
                  "on-agent validation and rely on server-side validation of the published predictions instead."}));
    // The choices are listed in the order Off, After, During, the same order mode_from scans.
    for (auto mode : {ValidationMode::Off, ValidationMode::After, ValidationMode::During}) {
        validation.possible_values.push_back(validation_mode_value(mode));
    }
    c.arg(std::move(validation));
    // A path with no default; whether a ground-truth source exists at all is judged by
    // check_ground_truth_requirement on the parsed record.
    c.arg(set("ground_truth", "ground-truth", "FILE", ValueKind::Path,
              "Path to a Velmora ground-truth annotations file (.arrow, .ipc, or .parquet) to validate against, "
              "bypassing the Studio dataset download. Combine with --predictions to re-validate an existing "
              "predictions file entirely offline"));
    Arg predictions = set("predictions", "predictions", "FILE", ValueKind::Path,
                          "Re-validate an existing predictions Parquet file instead of running the profiling "
                          "pipeline. Skips model loading and image processing entirely. Requires a ground-truth "
                          "source: pass --ground-truth, or --session-id to fetch it from Studio");
    // --predictions conflicts with model and training_session but not with session_id, which may
    // still supply ground truth.
    predictions.conflicts_with = {"model", "training_session"};
    c.arg(std::move(predictions));
    Arg reprocess = flag("reprocess", "reprocess",
                         "Reprocess the session's own uploaded predictions parquet instead of running the model. "
                         "Requires --session-id (there is nothing to fetch without one); use --predictions <file> "
                         "instead to reprocess a local file. Bare --session-id alone still runs the full online "
                         "validation (downloads model + dataset) — this flag is what opts into fetching the "
                         "session's predictions instead");
    // --reprocess requires session_id and conflicts with the same two options as --predictions.
    reprocess.requires_ids = {"session_id"};
    reprocess.conflicts_with = {"model", "training_session"};
    c.arg(std::move(reprocess));
    constexpr std::string_view trace_help =
        "Path to the run's trace file (trace.pftrace) when re-validating with --predictions. Supplies the "
        "measured per-stage timing, worker concurrency, and system telemetry the original run recorded, so a "
        "fully offline reprocess produces the same measured metrics and charts a Studio-connected one does. "
        "Without it, a sessionless reprocess has no measurement source and throughput falls back to a configured "
        "estimate; with --session-id, the trace is fetched from Studio instead (a local --trace takes precedence, "
        "skipping the download). Only meaningful together with --predictions.";
    // The long help is built by concatenation rather than extended, because trace_help already
    // ends with a period and extended would add a second one.
    c.arg(with_long(set("trace", "trace", "FILE", ValueKind::Path, std::string(trace_help)),
                    std::string(trace_help) +
                        "\n\nNot supplied by the cloud launch contract: a Batch reprocess fetches the session's own "
                        "trace, so passing a local one would override the artifact the session actually recorded."));
    // Optional text; annotation_set stays nullopt unless given.
    c.arg(set("annotation_set", "annotation-set", "ID", ValueKind::Text,
              "Override the annotation set used when fetching ground truth from Studio. Defaults to the session's "
              "configured annotation set"));
    // Kept as text here; parse_max_image_size turns it into a width and height pair later.
    c.arg(set("max_image_size", "max-image-size", "WxH", ValueKind::Text,
              "Maximum image dimensions for pre-allocating the decode buffer. Format: WxH (e.g., 1920x1080). When "
              "omitted, the dataset is pre-scanned (header-only, fast) to determine the maximum"));
    constexpr std::string_view serialize_help =
        "Serialized-core latency preset — the command-line equivalent of the dashboard's s launch shortcut";
    // A flag with a long help; the short help has no final period because extended adds one.
    c.arg(with_long(
        flag("serialize_core", "serialize-core", std::string(serialize_help)),
        extended(serialize_help,
                 {"Forces every core pipeline stage (pre-processing, inference, post-processing/NMS, and "
                  "Materialize Masks) to a single worker so no device serves two frames at once, yielding "
                  "contention-free per-frame latency to compare against the overlapped, throughput-oriented "
                  "default. Image decode (--capture-depth) stays at auto — it sits upstream of the core pipeline, "
                  "so keeping it concurrent does not perturb the core measurement. An explicit --preprocess-depth "
                  "/ --inference-depth / --postprocess-depth / --mask-depth still wins over the preset."})));
    // Read from INSTANCE_CLASS when not typed; any text is accepted.
    c.arg(with_env(set("instance_class", "instance-class", "INSTANCE_CLASS", ValueKind::Text,
                       "Compute class this run executes on, e.g. c8g-12xlarge. Set by the dispatcher as "
                       "INSTANCE_CLASS. Inside a container the system identity detection sees only a generic "
                       "virtualized host, so without this every cloud session would be labelled identically and "
                       "benchmark results could not be attributed to hardware. Not checked against the known "
                       "compute classes here — it is a display label only; the dispatch command is what resolves "
                       "a class name to a target and rejects an unknown one"),
                   "INSTANCE_CLASS"));
    // Built by hand because no builder sets Action::Count; read_validate reads it through
    // Matches::count, so -vv gives a count of 2.
    Arg verbose;
    verbose.id = "verbose";
    verbose.long_name = "verbose";
    verbose.short_name = 'v';
    verbose.action = Action::Count;
    verbose.kind = ValueKind::Count;
    verbose.help = "Increase verbosity (use -v, -vv, -vvv)";
    c.arg(std::move(verbose));
    // Must be assigned back: add_profile_options takes the command by value and returns the
    // extended copy.
    c = add_profile_options(std::move(c));
    c.about = "Run offline validation against a Velmora Studio session";
    c.long_about.clear();
    return c;
}

// All three options are optional text with environment fallbacks; read_command builds LoginArgs
// straight from m.text without required().
Command login_command() {
    Command c;
    c.name = "login";
    c.arg(with_env(set("server", "server", "SERVER", ValueKind::Text, "Studio server name"),
                   "STUDIO_SERVER"));
    c.arg(with_env(set("username", "username", "USERNAME", ValueKind::Text, "Username"),
                   "STUDIO_USERNAME"));
    // The password's environment value is marked hidden through the third argument of with_env.
    c.arg(with_env(set("password", "password", "PASSWORD", ValueKind::Text, "Password"),
                   "STUDIO_PASSWORD", true));
    c.about = "Authenticate with Velmora Studio";
    return c;
}

// trace_file has an empty long name and required = true; read_report requires it under the same
// id.
Command report_command() {
    Command c;
    c.name = "report";
    Arg trace = set("trace_file", "", "TRACE_FILE", ValueKind::Path,
                    "Path to a trace file from a previous profiling session: a regular file of at most 4 GiB "
                    "(the whole file is read into memory)");
    trace.required = true;
    c.arg(std::move(trace));
    c.arg(flag("json", "json",
               "Print the report as JSON (the system and timing sections of the standard metrics document) "
               "instead of the console summary"));
    Arg yaml = flag("yaml", "yaml",
                    "Print the report as YAML (the same document as --json) instead of the console summary");
    // The conflict is declared on yaml alone; json lists none.
    yaml.conflicts_with = {"json"};
    c.arg(std::move(yaml));
    c.about = "Generate report from a previous trace file";
    return c;
}

// Every option is optional text with an environment fallback, and read_command copies them into
// DispatchArgs without required().
Command dispatch_command() {
    Command c;
    c.name = "dispatch";
    c.arg(with_env(set("session_id", "session-id", "SESSION_ID", ValueKind::Text,
                       "Existing validation session to reprocess. Its predictions are re-scored; no session is "
                       "created and no inference is run. Mutually exclusive with --training-session/--artifact"),
                   "VALIDATION_SESSION_ID"));
    c.arg(with_env(set("training_session", "training-session", "TRAINING_SESSION", ValueKind::Text,
                       "Training session holding the model artifact to profile. Requires --artifact; together they "
                       "start a new run, and the validation session is created here rather than by the run itself, "
                       "so the session link is available before the compute starts"),
                   "TRAINING_SESSION_ID"));
    c.arg(with_env(set("artifact", "artifact", "ARTIFACT", ValueKind::Text,
                       "Model artifact name within the training session, e.g. best.onnx. Its extension selects the "
                       "inference runtime and therefore which container image the run uses; .hef and .engine "
                       "are edge-only formats and are rejected here rather than in the launched run"),
                   "ARTIFACT_NAME"));
    constexpr std::string_view class_help =
        "Hardware to run on, e.g. g5-2xlarge or c8g-12xlarge. Defaults to default, the cost-optimized "
        "Fargate class: its accuracy metrics are trustworthy but its timings are NOT benchmark-grade, because "
        "Fargate does not pin the underlying hardware and two runs can land on different CPU generations with "
        "nothing recording which. Every other class owns one instance of exactly one type and is comparable. "
        "Ignored when reprocessing an existing session, which performs no timed work";
    // --instance-class has no default here, so instance_class stays empty when neither option nor
    // environment sets it.
    c.arg(with_env(
        with_long(set("instance_class", "instance-class", "INSTANCE_CLASS", ValueKind::Text, std::string(class_help)),
                  extended(class_help,
                           {"There is deliberately no parser default: a Studio launch supplies the class through "
                            "the launch form's class chooser, which arrives with the launch data rather than as an environment "
                            "variable, and a default here would mask it as an explicit choice. The dispatch command "
                            "applies default itself after consulting both."})),
        "INSTANCE_CLASS"));
    c.about =
        "Launch a cloud profiling or validation run on the appropriate compute class. Runs as the single visible "
        "Velmora Studio app: it creates (or passes through) a validation session, resolves the hidden target app "
        "for the model's format and the requested compute class, launches it, and exits. It never downloads the "
        "model itself";
    return c;
}

// system-info's --provider shares the provider names but has no default, so SystemInfoArgs gets an
// empty provider when it is omitted.
Command system_info_command() {
    Command c;
    c.name = "system-info";
    c.arg(set("model", "model", "MODEL", ValueKind::Path,
              "Optional model filename used to resolve the accelerator/runtime tier (e.g. model.hailo8l.hef, "
              "model.dvm, model.imx95.tflite). If the file exists its bytes are scanned (Neutron blob); "
              "otherwise only the extension is used. Defaults to a generic .onnx model"));
    Arg provider = set("provider", "provider", "PROVIDER", ValueKind::Choice,
                       "ORT execution-provider hint for .onnx models");
    provider.possible_values = provider_values_parser();
    c.arg(std::move(provider));
    c.about =
        "Print the detected system identity (architecture / processor / accelerator / platform) and exit. "
        "Diagnostic for validation-session naming; runs headless and loads no inference runtime";
    return c;
}

// Hidden from help. Unlike validate, model is required here, and read_bench reads it through
// required().
Command bench_internal_command() {
    Command c;
    c.name = "bench-internal";
    Arg model = set("model", "model", "MODEL", ValueKind::Path, "Model file path");
    model.required = true;
    c.arg(std::move(model));
    c.arg(flag("op_profiling", "op-profiling", "Enable per-operator profiling capture"));
    c.arg(set("images", "images", "IMAGES", ValueKind::Path,
              "Optional images directory. When set, run the full validation pipeline (decode → preprocess → "
              "inference → decoder → NMS → predictions) over every image in the directory and emit PROF: lines "
              "per frame. When unset, run the legacy inference-only loop"));
    c.arg(set("session_id", "session-id", "SESSION_ID", ValueKind::Text,
              "Velmora Studio validation session ID (e.g., v-abc123). Set by the TUI when it launches this child "
              "for a Studio validation run, so the orchestrator logger reports incremental inference progress to "
              "Studio (the parent process owns the download/upload/complete stage updates). Absent for local "
              "profiling-only runs"));
    // Assigned back for the same reason as in validate_command.
    c = add_profile_options(std::move(c));
    c.about = "Internal: headless inference benchmark (used by TUI)";
    // long_about is emptied and hidden is set after the shared options are added.
    c.long_about.clear();
    c.hidden = true;
    return c;
}

}  // namespace

// In the publish options, --session conflicts with training_session, artifact and name, while
// those three and predictions are each required unless --session is given. The remaining options
// are optional, and description defaults to an empty string.
Command add_publish_options(Command c) {
    constexpr std::string_view session_help =
        "Publish into an EXISTING validation session instead of creating a new one — preserves the session's "
        "v-XXXX id. Intended for backfill: re-uploading metrics and charts onto a session whose predictions were "
        "already published, without disturbing them";
    Arg session = with_long(set("session", "session", "ID", ValueKind::Text, std::string(session_help)),
                            extended(session_help,
                                     {"Mutually exclusive with --training-session, --artifact, and --name: nothing "
                                      "is created, so there is nothing to name or derive a dataset/artifact from. "
                                      "--predictions is optional in this mode (see its own doc)."}));
    session.conflicts_with = {"training_session", "artifact", "name"};
    c.arg(std::move(session));
    // Wraps an Arg so it is required unless session is present; applied to training_session,
    // artifact, name and predictions.
    const auto unless_session = [](Arg a) {
        a.required_unless = {"session"};
        return a;
    };
    c.arg(unless_session(set("training_session", "training-session", "ID", ValueKind::Text,
                             "Training session the model artifact belongs to. The validation session's dataset and "
                             "annotation-set are derived from it, so no dataset ids are passed by the caller. "
                             "Required unless --session is given")));
    c.arg(unless_session(set("artifact", "artifact", "NAME", ValueKind::Text,
                             "Model artifact name within the training session. Required unless --session is given")));
    c.arg(unless_session(set("name", "name", "NAME", ValueKind::Text,
                             "Display name for the created validation session. Required unless --session is given")));
    constexpr std::string_view metrics_help = "Metrics payload — the JSON document of metrics set on the session";
    // Optional, with no required_unless, so metrics stays nullopt when omitted in either mode.
    c.arg(with_long(
        set("metrics", "metrics", "PATH", ValueKind::Path, std::string(metrics_help)),
        extended(metrics_help,
                 {"Optional. When omitted, the session is created and its predictions parquet is uploaded, but no "
                  "metrics/charts are set and the task is left pending rather than completed — a session awaiting "
                  "off-agent accuracy evaluation (validation off, evaluated server-side). A host then runs validate "
                  "--predictions <parquet> --session-id <id> to evaluate the parquet and fill in metrics + charts. "
                  "Segmentation uses this two-step path because its accuracy evaluation exhausts a per-size-class "
                  "allocator region on-device."})));
    c.arg(unless_session(set("predictions", "predictions", "PATH", ValueKind::Path,
                             "Predictions parquet produced by the run. Required unless --session is given: in "
                             "--session (backfill) mode this is deliberately optional, so the existing session's "
                             "predictions parquet is left alone rather than being overwritten (or the run failing on "
                             "a \"missing\" artifact it never intended to produce)")));
    // trace, charts_dir and output_dir are optional paths in either mode.
    c.arg(set("trace", "trace", "PATH", ValueKind::Path, "Perfetto trace, when the run produced one"));
    c.arg(set("charts_dir", "charts-dir", "DIR", ValueKind::Path,
              "Directory of chart JSONs. Each *.json file is uploaded in its own call"));
    c.arg(set("output_dir", "output-dir", "DIR", ValueKind::Path,
              "Scratch directory for the chart round-trip. Each chart is re-serialized "
              "under <output-dir>/charts/ before uploading; a temporary directory is used when this is omitted"));
    // The empty default lets read_publish require description while still allowing it to be
    // omitted.
    c.arg(with_default(set("description", "description", "DESCRIPTION", ValueKind::Text, "Session description"), ""));
    return c;
}

// Registers the seven subcommands in the order they appear in help. publish is assembled here
// because its long help is derived from its about text.
Command& add_subcommands(Command& program) {
    program.subcommand(validate_command());
    program.subcommand(login_command());
    program.subcommand(report_command());
    Command publish;
    publish.name = "publish";
    publish = add_publish_options(std::move(publish));
    publish.about = "Publish an already-collected validation result set to Velmora Studio";
    // publish.about must be set first because extended reads it; it ends without a period or
    // colon, so extended adds a period.
    publish.long_about = extended(
        publish.about,
        {"Creates the validation session from a training session (dataset and annotation-set are derived from "
         "it) and uploads metrics, predictions, optional trace, and chart JSONs the same way the validate "
         "run and the mobile SDK publish them. Intended for hosts that "
         "measured elsewhere — e.g. a device farm — and hold the results on disk."});
    program.subcommand(std::move(publish));
    program.subcommand(dispatch_command());
    program.subcommand(system_info_command());
    program.subcommand(bench_internal_command());
    return program;
}

// Root command: four global options (config, cache_dir, token, url) plus root-only model,
// session_id and batch_size. The subcommands are attached last.
Command build_cli() {
    Command program;
    program.name = std::string(kProgramName);
    program.version = std::string(kProgramVersion);
    program.about = "On-target profiling agent for AI vision pipelines";
    // Short form -c; no default, so config stays nullopt unless given.
    program.arg(as_global(with_short(
        set("config", "config", "CONFIG", ValueKind::Path, "Configuration file path (TOML format)"), 'c')));
    program.arg(as_global(with_env(set("cache_dir", "cache-dir", "CACHE_DIR", ValueKind::Path,
                                       "Override the cache directory for downloaded assets. Default: "
                                       "$VELMORA_CACHE or ~/.cache/velmora-profiler/"),
                                   "VELMORA_CACHE")));
    // Read from TOKEN when not typed, with its environment value marked hidden.
    program.arg(as_global(with_env(
        set("token", "token", "TOKEN", ValueKind::Text,
            "Studio bearer JWT. Set by the Batch platform as TOKEN when the profiler runs as a Studio app; takes "
            "precedence over the saved token file written by login. Requires --url (or URL) alongside it"),
        "TOKEN", true)));
    // Read from URL when not typed. The long help is kUrlHelp plus one paragraph joined by
    // extended.
    program.arg(as_global(with_env(
        with_long(set("url", "url", "URL", ValueKind::Text, std::string(kUrlHelp)),
                  extended(kUrlHelp,
                           {"Passing this option on the command line without --token is rejected. A URL environment variable "
                            "with no TOKEN is NOT rejected: URL is a common name for unrelated tools' own "
                            "configuration, and erroring on every incidental use of that variable would be worse "
                            "than silently falling back to the default Studio host."})),
        "URL")));
    // Root-only, not global, so it is a separate option from validate's and bench-internal's
    // --model.
    program.arg(with_short(set("model", "model", "MODEL", ValueKind::Path, "Pre-load a model file into the TUI"), 'm'));
    program.arg(set("session_id", "session-id", "SESSION_ID", ValueKind::Text,
                    "Resume a Studio validation session in the TUI (jumps directly to F4 Profiler)"));
    // Default "1" lets read_cli require batch_size.
    program.arg(with_default(
        set("batch_size", "batch-size", "BATCH_SIZE", ValueKind::Unsigned,
            "Initial device inference batch size for the TUI Profiler screen (HailoRT only). Frames per asynchronous "
            "device batch; 1 (default) = per-frame. Capped at 6 on RPi5+Hailo-8L. Pre-fills the editable \"Batch size\" "
            "field on the Profiler screen; ignored by non-Hailo backends"),
        "1"));
    add_subcommands(program);
    return program;
}

// Reads the shared profiling options from a validate or bench-internal match set. The optional
// paths and text are copied as nullopt-or-value, while provider, output, the thresholds, the flags
// and every unsigned value are required. The first missing one ends the read with its id.
std::expected<ProfileArgs, CliError> read_profile_args(const Matches& m) {
    ProfileArgs p;
    p.delegate = as_path(m.path("delegate"));
    auto provider = required(m.choice("provider"), "provider");
    if (!provider) return std::unexpected(provider.error());
    p.provider = std::move(*provider);
    p.neutron_statistics = as_path(m.path("neutron_statistics"));
    auto output = required(m.path("output"), "output");
    if (!output) return std::unexpected(output.error());
    p.output = std::move(*output);
    p.output_owner = m.text("output_owner");

    // Pairs an option id with a pointer to the ProfileArgs member it fills, so one lambda can
    // store any of the unsigned values.
    struct UnsignedField {
        std::string_view id;
        std::uint64_t ProfileArgs::*field;
    };
    // Lists each of the ten unsigned profiling options; an id missing from this table is skipped
    // without error by read_u64.
    static constexpr UnsignedField kUnsigned[] = {
        {"warmup", &ProfileArgs::warmup},
        {"iterations", &ProfileArgs::iterations},
        {"pre_nms_top_k", &ProfileArgs::pre_nms_top_k},
        {"max_det", &ProfileArgs::max_det},
        {"inference_depth", &ProfileArgs::inference_depth},
        {"batch_size", &ProfileArgs::batch_size},
        {"capture_depth", &ProfileArgs::capture_depth},
        {"preprocess_depth", &ProfileArgs::preprocess_depth},
        {"postprocess_depth", &ProfileArgs::postprocess_depth},
        {"mask_depth", &ProfileArgs::mask_depth},
    };
    // Read in record order, so the first missing field is the one reported.
    const auto read_u64 = [&](std::string_view id) -> std::optional<CliError> {
        // Scans the table for id; for "warmup" it requires m.unsigned_value("warmup") and writes
        // it through &ProfileArgs::warmup into p.warmup. An id not in the table writes nothing and
        // returns nullopt.
        for (const auto& f : kUnsigned) {
            if (f.id != id) continue;
            auto v = required(m.unsigned_value(id), id);
            if (!v) return v.error();
            p.*(f.field) = *v;
        }
        return std::nullopt;
    };
    // The read_u64 calls are split into groups so they run in between the float and flag reads in
    // record order.
    for (auto id : {"warmup", "iterations"}) {
        if (auto e = read_u64(id)) return std::unexpected(*e);
    }
    auto conf = required(m.float_value("conf_threshold"), "conf_threshold");
    if (!conf) return std::unexpected(conf.error());
    p.conf_threshold = *conf;
    auto iou = required(m.float_value("iou_threshold"), "iou_threshold");
    if (!iou) return std::unexpected(iou.error());
    p.iou_threshold = *iou;
    for (auto id : {"pre_nms_top_k", "max_det"}) {
        if (auto e = read_u64(id)) return std::unexpected(*e);
    }
    auto layer = required(m.flag("layer_profile"), "layer_profile");
    if (!layer) return std::unexpected(layer.error());
    p.layer_profile = *layer;
    auto sahi = required(m.flag("sahi"), "sahi");
    if (!sahi) return std::unexpected(sahi.error());
    p.sahi = *sahi;
    for (auto id : {"inference_depth", "batch_size", "capture_depth", "preprocess_depth", "postprocess_depth",
                    "mask_depth"}) {
        if (auto e = read_u64(id)) return std::unexpected(*e);
    }
    return p;
}

namespace {

// Copies the optional values of validate as they are and requires only its flags and count, then
// reads the nested profiling options from the same matches. An unknown --validation text leaves
// validation empty.
std::expected<ValidateArgs, CliError> read_validate(const Matches& m) {
    ValidateArgs v;
    v.session_id = m.text("session_id");
    v.training_session = m.text("training_session");
    v.model = as_path(m.path("model"));
    auto list_models = required(m.flag("list_models"), "list_models");
    if (!list_models) return std::unexpected(list_models.error());
    v.list_models = *list_models;
    v.images = as_path(m.path("images"));
    auto no_publish = required(m.flag("no_publish"), "no_publish");
    if (!no_publish) return std::unexpected(no_publish.error());
    v.no_publish = *no_publish;
    // A missing choice and an unrecognised one both leave validation unset.
    if (auto mode = m.choice("validation")) v.validation = mode_from(*mode);
    v.ground_truth = as_path(m.path("ground_truth"));
    v.predictions = as_path(m.path("predictions"));
    auto reprocess = required(m.flag("reprocess"), "reprocess");
    if (!reprocess) return std::unexpected(reprocess.error());
    v.reprocess = *reprocess;
    v.trace = as_path(m.path("trace"));
    v.annotation_set = m.text("annotation_set");
    v.max_image_size = m.text("max_image_size");
    auto serialize = required(m.flag("serialize_core"), "serialize_core");
    if (!serialize) return std::unexpected(serialize.error());
    v.serialize_core = *serialize;
    v.instance_class = m.text("instance_class");
    auto verbose = required(m.count("verbose"), "verbose");
    if (!verbose) return std::unexpected(verbose.error());
    v.verbose = *verbose;
    // Any error from the profiling options is returned as is, so the reported id may belong to a
    // shared option.
    auto profile = read_profile_args(m);
    if (!profile) return std::unexpected(profile.error());
    v.profile = std::move(*profile);
    return v;
}

// All three values are required; trace_file is marked required in the tree, while json and yaml
// are flags.
std::expected<ReportArgs, CliError> read_report(const Matches& m) {
    ReportArgs r;
    auto trace = required(m.path("trace_file"), "trace_file");
    if (!trace) return std::unexpected(trace.error());
    r.trace_file = std::move(*trace);
    auto json = required(m.flag("json"), "json");
    if (!json) return std::unexpected(json.error());
    r.json = *json;
    auto yaml = required(m.flag("yaml"), "yaml");
    if (!yaml) return std::unexpected(yaml.error());
    r.yaml = *yaml;
    return r;
}

// Every value but description is kept optional; which of them must be present is left to the
// tree's required_unless and conflicts_with rules.
std::expected<PublishArgs, CliError> read_publish(const Matches& m) {
    PublishArgs p;
    p.session = m.text("session");
    p.training_session = m.text("training_session");
    p.artifact = m.text("artifact");
    p.name = m.text("name");
    p.metrics = as_path(m.path("metrics"));
    p.predictions = as_path(m.path("predictions"));
    p.trace = as_path(m.path("trace"));
    p.charts_dir = as_path(m.path("charts_dir"));
    p.output_dir = as_path(m.path("output_dir"));
    auto description = required(m.text("description"), "description");
    if (!description) return std::unexpected(description.error());
    p.description = std::move(*description);
    return p;
}

// model is the only required path here, matching model.required in bench_internal_command.
std::expected<BenchInternalArgs, CliError> read_bench(const Matches& m) {
    BenchInternalArgs b;
    auto model = required(m.path("model"), "model");
    if (!model) return std::unexpected(model.error());
    b.model = std::move(*model);
    auto op = required(m.flag("op_profiling"), "op_profiling");
    if (!op) return std::unexpected(op.error());
    b.op_profiling = *op;
    b.images = as_path(m.path("images"));
    b.session_id = m.text("session_id");
    auto profile = read_profile_args(m);
    if (!profile) return std::unexpected(profile.error());
    b.profile = std::move(*profile);
    return b;
}

// Dispatches on the subcommand name to the reader for its record. wrap turns an expected record
// into an expected Commands, passing any error through; login, dispatch and system-info have no
// required values and are built directly. A name not listed here gives InvalidSubcommand carrying
// that name.
std::expected<Commands, CliError> read_command(const std::string& name, const Matches& m) {
    const auto wrap = [](auto&& record) -> std::expected<Commands, CliError> {
        if (!record) return std::unexpected(record.error());
        return Commands(std::move(*record));
    };
    if (name == "validate") return wrap(read_validate(m));
    if (name == "login") return Commands(LoginArgs{m.text("server"), m.text("username"), m.text("password")});
    if (name == "report") return wrap(read_report(m));
    if (name == "publish") return wrap(read_publish(m));
    if (name == "dispatch") {
        return Commands(DispatchArgs{m.text("session_id"), m.text("training_session"), m.text("artifact"),
                                     m.text("instance_class")});
    }
    if (name == "system-info") return Commands(SystemInfoArgs{as_path(m.path("model")), m.choice("provider")});
    if (name == "bench-internal") return wrap(read_bench(m));
    return std::unexpected(CliError{CliError::Kind::InvalidSubcommand, name});
}

}  // namespace

// Reads the root options, then the subcommand's own matches when one was given.
std::expected<Cli, CliError> read_cli(const Matches& m) {
    Cli cli;
    cli.config = as_path(m.path("config"));
    cli.cache_dir = as_path(m.path("cache_dir"));
    cli.token = m.text("token");
    cli.url = m.text("url");
    cli.model = as_path(m.path("model"));
    cli.session_id = m.text("session_id");
    // batch_size is the root's own option, required because it has default "1".
    auto batch = required(m.unsigned_value("batch_size"), "batch_size");
    if (!batch) return std::unexpected(batch.error());
    cli.batch_size = *batch;
    // A null name means no subcommand was given; cli.command is then left untouched and no error
    // is returned.
    if (const std::string* name = m.subcommand_name()) {
        auto command = read_command(*name, *m.subcommand_matches());
        if (!command) return std::unexpected(command.error());
        cli.command = std::move(*command);
    }
    return cli;
}

}  // namespace velmora::cli

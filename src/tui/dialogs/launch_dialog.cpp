/*
 * Drives the launch dialogs of a profiling run over state held in `App`. `choose_tflite_delegate`
 * opens the launch dialog with rows chosen by the model's extension; for a .tflite model it also
 * opens a delegate chooser. `handle_launch_dialog_key` sends keys to the depth dialog, then the
 * chooser, then the launch dialog. A launch goes through `launch_row`, which copies the per-stage
 * depths and tiling into the request and passes it to `check_elevation_needed`. The depth dialog
 * opens with auto values from `auto_depths_for`, and its pinned values reach the request through
 * `app.depths`, where 0 means auto.
 */
#include "tui/dialogs/launch_dialog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "tui/app.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/clear.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/paragraph.hpp"
#include "velmora/common/text.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"
#include "velmora/vision-pipeline/inference/stage_depths.hpp"

namespace velmora::tui {

namespace {

constexpr Colour kAccent = 37;
constexpr Colour kHighlight = 178;
constexpr Colour kLight = 252;
constexpr Colour kDim = 245;
constexpr Colour kDimmer = 240;

// The length is given explicitly because the literal has embedded NULs, which would end a C-string
// view at its first byte.
constexpr std::string_view kNeutronMarker{"\0NeutronGraph\0", 14};
// Only this many leading bytes (64 KiB) are searched for the marker.
constexpr std::size_t kMarkerScanBytes = 65536;
// The order matches the indices of `app.depths`, the sliders and the request fields in
// `copy_depths`.
constexpr std::array<const char*, 5> kStageNames{"Capture", "Preprocess", "Inference", "Postprocess", "Mask"};
constexpr std::array<const char*, 5> kStageHelp{
    "Parallel image-load workers — read files from disk and decode JPEG/PNG concurrently. Auto scales with "
    "CPU "
    "cores (cap 4); pin higher when I/O is the bottleneck.",
    "GPU letterbox/resize threads — each owns an independent ImageProcessor. Auto is 4; forced to 1 only on "
    "single-bind delegates (VxDelegate / Neutron with DMA-BUF active — see warning below).",
    "In-flight model inference slots — concurrent executions sent to the backend. Auto is 2, clamped by "
    "backend "
    "limits (VxDelegate 1, ORT/TensorRT 4, Hailo batch 3).",
    "HAL decoder threads — DFL decode, score filtering, NMS, and mask-proto extraction in parallel. Auto "
    "scales "
    "with CPU cores (cap 4).",
    "Materialize Masks workers (segmentation only) — build each detection's mask from the prototype tensor "
    "and "
    "PNG-encode it, in parallel across frames. Single-threaded this is the segmentation throughput gate. "
    "Auto is "
    "2; detection-only models ignore it (no masks → runs 1 thread)."};
/// Wide enough for a stage line with its "  Auto → n" value.
constexpr std::uint16_t kDepthDialogWidth = 78;
constexpr std::uint16_t kDepthDialogHeight = 18;

// The file name of the path; a path such as "models/" has an empty file name and shows "(model)".
std::string model_label(const std::string& model) {
    const std::string name = std::filesystem::path(model).filename().string();
    return name.empty() ? "(model)" : name;
}

// Case-insensitive suffix test; e.g. "YOLO.TFLITE" matches.
bool ends_with_tflite(const std::string& label) {
    const std::string lower = ascii_lower(label);
    return lower.size() >= 7 && lower.compare(lower.size() - 7, 7, ".tflite") == 0;
}

/// The first 64 KiB of a regular file, read once; none for anything else (a FIFO or device
/// would block the loop) or when it cannot be read.
std::optional<std::string> model_head(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the fstat check then skips
    // anything that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string bytes(kMarkerScanBytes, '\0');
        // A single read; a short read keeps only the `n` bytes returned.
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n >= 0) out = bytes.substr(0, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<RuntimeRow> rows_of(const std::vector<vision_pipeline::platform::DelegateChoice>& choices) {
    std::vector<RuntimeRow> rows;
    for (const auto& c : choices) rows.push_back({c.value, c.label, c.description});
    return rows;
}

/// Opens the chooser for a TFLite model; false when the model needs a delegate the host lacks.
bool open_tflite_chooser(App& app, const LaunchRequest& request) {
    // An unreadable head skips the marker check, so every delegate is offered.
    const auto head = model_head(request.model);
    auto choices = app.host().tflite_delegates();
    DelegateDialog chooser{"Choose the TFLite delegate:", rows_of(choices), 0};
    // With the marker present, only delegates whose value contains "neutron_delegate" stay; if
    // none remain, the error is set and no chooser opens.
    if (head && head->find(kNeutronMarker) != std::string::npos) {
        std::erase_if(choices,
                      [](const auto& c) { return c.value.find("neutron_delegate") == std::string::npos; });
        if (choices.empty()) {
            app.profiler.error =
                "This model requires the Neutron delegate but neither /usr/lib/liblitert_neutron_delegate.so "
                "nor "
                "/usr/lib/libneutron_delegate.so is installed on this system.";
            return false;
        }
        chooser = DelegateDialog{"NeutronGraph op detected — select Neutron delegate:", rows_of(choices), 0};
    }
    app.delegate_dialog = std::move(chooser);
    return true;
}

std::vector<RuntimeRow> rows_for_extension(const Host& host, const std::string& model) {
    // Lowercased, so "m.ONNX" gets the ONNX rows; an unknown or missing extension gets the single
    // default row.
    const std::string ext = ascii_lower(extension_of(model).value_or(""));
    if (ext == "dvm") return {{"cpu", "Ara240 DVM", "NXP Ara240 NPU runtime"}};
    if (ext == "onnx") return onnx_rows(host);
    return {{"cpu", "Default runtime", "resolved from the model at launch"}};
}

// Moves the depths and tiling into the request and resets them, so the next dialog starts from
// auto depths and tiling off.
void copy_depths(App& app, LaunchRequest& request) {
    request.capture_depth = app.depths[0];
    request.preprocess_depth = app.depths[1];
    request.inference_depth = app.depths[2];
    request.postprocess_depth = app.depths[3];
    request.mask_depth = app.depths[4];
    request.sahi = app.tiling_enabled;
    app.depths = {};
    app.tiling_enabled = false;
}

void launch_with_depths(App& app, LaunchRequest request) {
    copy_depths(app, request);
    app.check_elevation_needed(std::move(request));
}

// A launch-dialog row's value becomes the provider, while a chooser row's value becomes the
// delegate.
void launch_from_dialog(App& app, const std::string& value) {
    if (!app.launch_dialog) return;
    LaunchRequest request = std::move(app.launch_dialog->request);
    app.launch_dialog.reset();
    request.provider = value;
    launch_with_depths(app, std::move(request));
}

/// From the chooser: it closes, and the launch dialog's request runs with `value` as its delegate.
void launch_from_chooser(App& app, const std::string& value) {
    // The chooser closes even when no launch dialog holds a request.
    app.delegate_dialog.reset();
    if (!app.launch_dialog) return;
    LaunchRequest request = std::move(app.launch_dialog->request);
    app.launch_dialog.reset();
    request.delegate = value;
    launch_with_depths(app, std::move(request));
}

// An open chooser takes precedence over the launch dialog.
void launch_row(App& app, const std::string& value) {
    if (app.delegate_dialog) {
        launch_from_chooser(app, value);
    } else {
        launch_from_dialog(app, value);
    }
}

void open_depth_dialog(App& app, const RuntimeRow& row, bool from_chooser) {
    // The row value is stored so that Enter in the depth dialog can launch it later through
    // `launch_row`.
    app.runtime_label = row.value;
    const std::string& model = app.launch_dialog ? app.launch_dialog->request.model : std::string();
    // Chooser rows take the auto depths computed for provider "cpu" and are labelled "TFLite".
    const auto autos = auto_depths_for(app.host(), model, from_chooser ? "cpu" : row.value);
    DepthDialog dialog;
    dialog.label = from_chooser ? "TFLite" : row.label;
    dialog.warning = autos.warning;
    dialog.auto_depths = autos.depths;
    app.depth_dialog = std::move(dialog);
}

/// The keys shared by the launch dialog and the chooser, over their rows and selection.
void handle_rows_key(App& app, const Key& key, const std::vector<RuntimeRow>& rows, std::size_t& selection,
                     bool chooser) {
    // Up and Down stop at the ends instead of wrapping.
    if (key.code == KeyCode::Up) {
        if (selection > 0) --selection;
    } else if (key.code == KeyCode::Down) {
        if (selection + 1 < rows.size()) ++selection;
    } else if (key.code == KeyCode::Enter) {
        // The bound check also covers an empty row list.
        if (selection < rows.size()) launch_row(app, std::string(rows[selection].value));
    } else if (key.code == KeyCode::Esc) {
        app.delegate_dialog.reset();
        app.launch_dialog.reset();
    } else if (key.code == KeyCode::Char && !key.ctrl) {
        const char32_t c = key.ch;
        // Digits pick and launch at once; e.g. '2' selects and runs index 1.
        if (c >= U'1' && c <= U'9') {
            const std::size_t i = c - U'1';
            if (i < rows.size()) {
                selection = i;
                launch_row(app, std::string(rows[i].value));
            }
        } else if (c == U'c' || c == U'C') {
            if (selection < rows.size()) open_depth_dialog(app, RuntimeRow(rows[selection]), chooser);
        } else if (c == U's' || c == U'S') {
            // Serialized: capture stays 0 (auto) and every other stage is pinned to 1, then the
            // selected row launches.
            app.depths = {0, 1, 1, 1, 1};
            if (selection < rows.size()) launch_row(app, std::string(rows[selection].value));
        } else if (c == U't' || c == U'T') {
            // Copied into `request.sahi` at launch.
            app.tiling_enabled = !app.tiling_enabled;
        }
    }
}

void handle_depth_key(App& app, const Key& key) {
    DepthDialog& d = *app.depth_dialog;
    DepthSlider& s = d.sliders[d.focus];
    switch (key.code) {
        case KeyCode::Down:
        case KeyCode::Tab:
            // Wraps forwards; adding 4 modulo 5 steps back, e.g. focus 0 goes to 4.
            d.focus = static_cast<std::uint8_t>((d.focus + 1) % 5);
            break;
        case KeyCode::Up:
        case KeyCode::BackTab:
            d.focus = static_cast<std::uint8_t>((d.focus + 4) % 5);
            break;
        case KeyCode::Right:
            // Right on an auto slider pins it at 1; a pinned slider rises to at most 8.
            if (!s.pinned) {
                s = DepthSlider{true, 1};
            } else if (s.value < 8) {
                ++s.value;
            }
            break;
        case KeyCode::Left:
            // Left below 1, or on an auto slider, returns the slider to auto.
            if (s.pinned && s.value > 1) {
                --s.value;
            } else {
                s.pinned = false;
            }
            break;
        case KeyCode::Home:
            s.pinned = false;
            break;
        case KeyCode::End:
            s = DepthSlider{true, 8};
            break;
        case KeyCode::Enter: {
            // An unpinned slider stores 0, which the launch treats as auto.
            for (std::size_t i = 0; i < 5; ++i) app.depths[i] = d.sliders[i].pinned ? d.sliders[i].value : 0;
            // The stored row value is taken and cleared before the depth dialog closes;
            // `launch_row` then routes it to the chooser or the launch dialog.
            const std::string value = std::exchange(app.runtime_label, std::string());
            app.depth_dialog.reset();
            launch_row(app, value);
            break;
        }
        case KeyCode::Esc:
            app.depth_dialog.reset();
            break;
        default:
            break;
    }
}

// Pads by display width rather than bytes, so multi-byte labels still line up.
std::string pad_to(std::string text, std::size_t width) {
    const std::size_t w = display_width(text);
    if (w < width) text.append(width - w, ' ');
    return text;
}

Line row_line(const RuntimeRow& row, std::size_t index, bool selected) {
    Line line;
    line.add(selected ? " ▸ " : "   ", Style::fg_of(kAccent));
    // The shown number matches the digit key that launches this row.
    line.add("[" + std::to_string(index + 1) + "]", Style::fg_of(kDim));
    line.add(" ");
    line.add(pad_to(row.label, 12),
             selected ? Style::fg_of(kAccent).with(kBold | kReverse) : Style::fg_of(kLight));
    line.add(row.description, Style::fg_of(kDimmer));
    return line;
}

void draw_rows_dialog(const App& app, Buffer& buf, const std::string& title, const std::string& third_line,
                      const std::vector<RuntimeRow>& rows, std::size_t selection) {
    // Nine lines beyond the rows: seven fixed body lines plus the two border rows.
    const Rect area = centered(buf.area(), 60, static_cast<std::uint16_t>(rows.size() + 9));
    Clear{}.render(area, buf);
    Block block;
    block.title = Line(title, Style::fg_of(kAccent));
    block.border_style = Style::fg_of(kAccent);
    block.render(area, buf);
    Paragraph body;
    const std::string model = app.launch_dialog ? model_label(app.launch_dialog->request.model) : "(model)";
    body.lines.emplace_back("  Model: " + model);
    body.lines.emplace_back();
    body.lines.emplace_back(third_line);
    body.lines.emplace_back(std::string("  Tiling: ") + (app.tiling_enabled ? "on" : "off") +
                            "  (t to toggle)");
    body.lines.emplace_back();
    for (std::size_t i = 0; i < rows.size(); ++i) body.lines.push_back(row_line(rows[i], i, i == selection));
    body.lines.emplace_back();
    body.lines.emplace_back("  ↑/↓ • Enter run • c depths • t tiling • s serialized • Esc cancel");
    body.render(Block::inner(area), buf);
}

Line stage_line(const DepthDialog& d, std::size_t i) {
    const DepthSlider& s = d.sliders[i];
    // Auto sliders show the auto value; each unit fills 6 of the 48 cells, e.g. 3 fills 18 and 8
    // fills all of them.
    const int v = s.pinned ? s.value : d.auto_depths[i];
    Line line;
    line.add(d.focus == i ? " ▶ " : "   ", Style::fg_of(kAccent));
    line.add(pad_to(kStageNames[i], 12) + ": ");
    std::string bar;
    for (int k = 0; k < 48; ++k) bar += k < 6 * v ? "█" : "░";
    line.add(bar);
    if (s.pinned) {
        line.add(" " + std::to_string(s.value), Style::fg_of(kHighlight));
    } else {
        line.add("  Auto → " + std::to_string(d.auto_depths[i]), Style::fg_of(kDimmer));
    }
    return line;
}

void draw_depth_dialog(const DepthDialog& d, Buffer& buf) {
    const Rect area = centered(buf.area(), kDepthDialogWidth, kDepthDialogHeight);
    Clear{}.render(area, buf);
    Block block;
    block.title = Line(" Customize Pipeline Depths — " + d.label + " ", Style::fg_of(kAccent));
    block.border_style = Style::fg_of(kAccent);
    block.render(area, buf);
    const Rect inner = Block::inner(area);
    Paragraph text;
    text.wrap = true;
    text.lines.emplace_back(
        "  Auto matches the CLI default for this runtime. Pin a value to override (== --<stage>-depth N).");
    text.lines.emplace_back();
    // The intro takes inner rows 0–2, the stages rows 3–7, and the help rows 9–14; the key hint
    // sits on the bottom inner row.
    text.render(Rect{inner.x, inner.y, inner.width, 3}, buf);
    for (std::size_t i = 0; i < 5; ++i) {
        buf.set_line(inner.x, static_cast<std::uint16_t>(inner.y + 3 + i), stage_line(d, i), inner.width);
    }
    Paragraph help;
    help.wrap = true;
    // The help text follows the focused stage.
    help.lines.emplace_back(kStageHelp[d.focus], Style::fg_of(kDim));
    if (d.warning) help.lines.emplace_back(Line("  ⚠ ").add(*d.warning, Style::fg_of(kHighlight)));
    help.render(Rect{inner.x, static_cast<std::uint16_t>(inner.y + 9), inner.width, 6}, buf);
    buf.set_string(inner.x, static_cast<std::uint16_t>(inner.bottom() - 1),
                   "↑↓ Tab focus   ← → adjust   End max   ↵ launch   Esc back", Style::fg_of(kDimmer));
}

}  // namespace

std::vector<RuntimeRow> onnx_rows(const Host& host) {
    std::vector<RuntimeRow> rows{{"cpu", "ONNX CPU", "ORT CPU EP, reproducible baseline"}};
    // The GPU row is offered only when the host reports CUDA as usable.
    if (host.cuda_usable()) rows.push_back({"cuda", "CUDA GPU", "NVIDIA CUDA EP via cuDNN"});
    return rows;
}

void choose_tflite_delegate(App& app, LaunchRequest request) {
    // Selection, tiling and depths reset before every new dialog.
    app.launch_selection = 0;
    app.tiling_enabled = false;
    app.depths = {};
    const std::string label = model_label(request.model);
    if (ends_with_tflite(label) && !request.model.empty()) {
        // If the chooser cannot open, no launch dialog opens either; otherwise the launch dialog
        // holds the request that the chooser's choice launches.
        if (!open_tflite_chooser(app, request)) return;
        app.launch_dialog = LaunchDialog{std::move(request)};
        return;
    }
    app.launch_rows = rows_for_extension(app.host(), request.model);
    app.launch_dialog = LaunchDialog{std::move(request)};
}

bool handle_launch_dialog_key(App& app, const Key& key) {
    if (app.depth_dialog) {
        handle_depth_key(app, key);
    } else if (app.delegate_dialog) {
        // The rows are copied because a launch may reset the dialog that owns them while the
        // handler still reads them.
        auto rows = app.delegate_dialog->rows;
        handle_rows_key(app, key, rows, app.delegate_dialog->selection, true);
    } else if (app.launch_dialog) {
        auto rows = app.launch_rows;
        handle_rows_key(app, key, rows, app.launch_selection, false);
    } else {
        // False when no launch dialog is open, leaving the key to the caller.
        return false;
    }
    return true;
}

void draw_launch_dialogs(const App& app, Buffer& buf) {
    if (app.launch_dialog) {
        // A single row gets the key hint; several rows get the provider prompt.
        const std::string third = app.launch_rows.size() == 1
                                      ? "  Enter launch • c customize depths • t tiling • s serialized core"
                                      : "  Choose the ONNX Runtime execution provider:";
        draw_rows_dialog(app, buf, " Launch Run ", third, app.launch_rows, app.launch_selection);
    }
    if (app.delegate_dialog) {
        draw_rows_dialog(app, buf, " Choose delegate ", "  " + app.delegate_dialog->heading,
                         app.delegate_dialog->rows, app.delegate_dialog->selection);
    }
    // Drawn last, so the depth dialog covers the others.
    if (app.depth_dialog) draw_depth_dialog(*app.depth_dialog, buf);
}

AutoDepths auto_depths_for(const Host& host, const std::string& model, const std::string& provider) {
    namespace inf = vision_pipeline::inference;
    // At least one CPU is assumed even if the host reports zero.
    const std::uint64_t cpus = std::max(host.cpu_count(), 1U);
    const std::string soc = host.soc_slug();
    const std::string ext = ascii_lower(extension_of(model).value_or(""));
    const auto overrides = inf::classify_model_target(soc, model, provider);
    inf::StageDepthRequest req{overrides.capture_depth,
                               overrides.preprocess_depth,
                               overrides.inference_depth,
                               overrides.postprocess_depth,
                               overrides.mask_depth,
                               cpus,
                               4,
                               false};
    // The inference cap is set per extension: 3 for hef, 8 for dvm and for ONNX on CPU, where the
    // inference slots come from `ort_cpu_default_slots`; any other case keeps the 4 set above.
    if (ext == "hef") {
        req.max_inference_depth = 3;
    } else if (ext == "dvm") {
        req.max_inference_depth = 8;
    } else if (ext == "onnx" && provider == "cpu") {
        req.max_inference_depth = 8;
        req.inference = inf::ort_cpu_default_slots(cpus);
    } else if (ext == "tflite") {
        const auto zero_copy = host.env("NEUTRON_ENABLE_ZERO_COPY");
        // For TFLite the cap follows the SoC: imx8mp gives 1 with single-bind input, imx95 gives 8
        // when NEUTRON_ENABLE_ZERO_COPY is "0" and otherwise 2 with single-bind input, and any
        // other SoC gives 2.
        if (soc == "imx8mp") {
            req.max_inference_depth = 1, req.single_bind_input = true;
        } else if (soc == "imx95" && zero_copy == "0") {
            req.max_inference_depth = 8;
        } else if (soc == "imx95") {
            req.max_inference_depth = 2, req.single_bind_input = true;
        } else {
            req.max_inference_depth = 2;
        }
    }
    // The resolved depths and any warning feed the depth dialog's auto values.
    const auto resolved = inf::resolve_stage_depths(req);
    return AutoDepths{resolved.depths, resolved.warning};
}

}  // namespace velmora::tui

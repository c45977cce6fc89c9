#pragma once

// The launch dialog, the runtime chooser and the depth dialog: their state, keys and drawing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/key.hpp"
#include "tui/launch.hpp"
#include "tui/widgets/buffer.hpp"

namespace velmora::tui {

class App;
class Host;

struct RuntimeRow {
    std::string value;
    std::string label;
    std::string description;
};

/// The launch dialog of a local run, holding the request it will launch.
struct LaunchDialog {
    LaunchRequest request;
};

/// The runtime chooser (TFLite delegates).
struct DelegateDialog {
    std::string heading;
    std::vector<RuntimeRow> rows;
    std::size_t selection = 0;
};

struct DepthSlider {
    bool pinned = false;
    std::uint8_t value = 1;
};

struct DepthDialog {
    std::string label;
    std::optional<std::string> warning;
    /// What Auto resolves to for capture, preprocess, inference, postprocess, mask.
    std::array<std::uint8_t, 5> auto_depths{};
    std::array<DepthSlider, 5> sliders{};
    std::uint8_t focus = 0;
};

/// The rows of the launch dialog for an ONNX model: CPU, and CUDA when its provider loads.
std::vector<RuntimeRow> onnx_rows(const Host& host);

/// Resets the depths and opens the dialogs for `request`: the runtime chooser for a TFLite model
/// (Neutron delegates only when its marker is in the first 64 KiB), else the launch dialog with
/// rows chosen by the extension.
void choose_tflite_delegate(App& app, LaunchRequest request);

/// Keys of the open launch-time dialogs (depth dialog first, then chooser, then launch dialog);
/// false when none is open.
bool handle_launch_dialog_key(App& app, const Key& key);

/// Draws the open launch-time dialogs, later ones on top.
void draw_launch_dialogs(const App& app, Buffer& buf);

/// The Auto depths and the warning for a model on a runtime value on this host.
struct AutoDepths {
    std::array<std::uint8_t, 5> depths{};
    std::optional<std::string> warning;
};
AutoDepths auto_depths_for(const Host& host, const std::string& model, const std::string& provider);

}  // namespace velmora::tui

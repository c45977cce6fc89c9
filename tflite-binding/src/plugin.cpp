/*
 * Loads a delegate plugin library and resolves its create and destroy entry points. It passes the
 * option pairs to the create function as parallel arrays of C strings and wraps the returned
 * delegate in a LoadedDelegate, which also takes over the library handle. It then probes the
 * library for optional HAL and VX DMA-BUF and camera-adaptor symbol groups and records which ones
 * are present. Every failure before the create call returns an error without calling into the
 * plugin.
 */
#include "velmora/tflite-binding/plugin.hpp"

namespace velmora::tflite_binding {

TfliteResult<LoadedDelegate> load_delegate_plugin(std::string_view path, const DelegateOptions& options) {
    auto library = open_library(path);
    if (!library) return std::unexpected(TfliteError::library(std::move(library).error()));
    // Both entry points are resolved before anything is called, so a library that lacks the
    // destroy function is refused without a delegate ever being created.
    auto create = resolve_symbol(*library, "tflite_plugin_create_delegate");
    if (!create) return std::unexpected(TfliteError::library(std::move(create).error()));
    auto destroy = resolve_symbol(*library, "tflite_plugin_destroy_delegate");
    if (!destroy) return std::unexpected(TfliteError::library(std::move(destroy).error()));

    // NUL-terminated copies live only for the create call; the plugin keeps what it needs.
    std::vector<std::string> keys, values;
    keys.reserve(options.pairs().size());
    values.reserve(options.pairs().size());
    for (const auto& [key, value] : options.pairs()) {
        // A NUL inside a key or value would cut the C string short on the plugin side, so such
        // options are refused before create runs.
        if (key.find('\0') != std::string::npos) {
            return std::unexpected(
                TfliteError::invalid_argument("option key \"" + key + "\" contains interior NUL byte"));
        }
        if (value.find('\0') != std::string::npos) {
            return std::unexpected(
                TfliteError::invalid_argument("option value \"" + value + "\" contains interior NUL byte"));
        }
        keys.push_back(key);
        values.push_back(value);
    }
    // Pointers are taken only after both vectors are full, so later growth cannot move the strings
    // they point into; each data() buffer ends in a NUL.
    std::vector<char*> key_ptrs, value_ptrs;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        key_ptrs.push_back(keys[i].data());
        value_ptrs.push_back(values[i].data());
    }
    const auto create_fn = reinterpret_cast<c::PluginCreateFn>(*create);
    // With no options, both arrays are passed as null with a count of 0, not as pointers into
    // empty vectors.
    TfLiteDelegate* delegate = create_fn(key_ptrs.empty() ? nullptr : key_ptrs.data(),
                                         value_ptrs.empty() ? nullptr : value_ptrs.data(), keys.size(), nullptr);
    if (delegate == nullptr) return std::unexpected(TfliteError::null_pointer("tflite_plugin_create_delegate returned null"));

    // The library handle moves into LoadedDelegate, so the code behind create and destroy stays
    // mapped while the delegate exists.
    LoadedDelegate loaded(delegate, reinterpret_cast<c::PluginDestroyFn>(*destroy), std::move(*library));
    // Each symbol group is optional and probed on its own; hal_instance stays unset when
    // get_instance returns null.
    loaded.hal_dmabuf = load_hal_dmabuf_symbols(loaded.library());
    if (loaded.hal_dmabuf) {
        if (void* instance = loaded.hal_dmabuf->get_instance()) loaded.hal_instance = instance;
    }
    loaded.vx_dmabuf = load_vx_delegate_symbols(loaded.library());
    loaded.hal_camera = load_hal_camera_adaptor_symbols(loaded.library());
    loaded.vx_camera = load_vx_camera_adaptor_symbols(loaded.library());
    return loaded;
}

}  // namespace velmora::tflite_binding

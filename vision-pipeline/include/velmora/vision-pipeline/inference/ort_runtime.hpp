#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/inference/ort_api.hpp"

namespace velmora::vision_pipeline::inference {

/// The ONNX Runtime of the process: the library, its function table and the process-wide
/// environment (named "default"). Loaded once; never released.
struct OrtRuntime {
    ort::Library library;
    ort::Env* env = nullptr;
    const ort::Api& api() const noexcept { return library.api; }
};

/// System library directories searched for ONNX Runtime, in order.
inline constexpr std::string_view kOrtSystemLibraryDirs[] = {
    "/usr/lib", "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/local/lib", "/opt/onnxruntime/lib"};
/// Names tried through the loader's own search path, in order.
inline constexpr std::string_view kOrtLibraryNames[] = {"libonnxruntime.so.1", "libonnxruntime.so"};
/// The CUDA execution provider's plugin.
inline constexpr std::string_view kOrtCudaPluginName = "libonnxruntime_providers_cuda.so";
/// What the CUDA execution provider needs loaded, in probe order.
inline constexpr std::string_view kOrtCudaDependencies[] = {"libcublasLt.so.12", "libcublas.so.12", "libcudart.so.12",
                                                            "libcudnn.so.9",     "libcufft.so.11",  "libcurand.so.10"};

/// File-name filter of the virtual-environment search: starts with "libonnxruntime.so" and does
/// not contain "_providers_".
bool is_venv_onnxruntime_name(std::string_view file_name) noexcept;
/// File-name filter of the system-directory search: a versioned name, "libonnxruntime.so." first.
bool is_versioned_onnxruntime_name(std::string_view file_name) noexcept;

/// Where the discovery looks; `default_ort_search_paths` gives the real places.
struct OrtSearchPaths {
    std::optional<std::filesystem::path> virtual_env;  // VIRTUAL_ENV, when set and UTF-8
    std::vector<std::string> names;
    std::vector<std::filesystem::path> system_dirs;
};
OrtSearchPaths default_ort_search_paths();

/// `<venv>/lib/python*/site-packages/onnxruntime/capi` directories that exist, in listing order.
std::vector<std::filesystem::path> venv_onnxruntime_dirs(const std::optional<std::filesystem::path>& venv);

/// Tries one candidate: none on success, else the loader's error text.
using OrtProbe = std::function<std::optional<std::string>(const std::string& candidate)>;

/// The outcome of the candidate search: the first candidate that probed well, and one line
/// ("  <candidate>: <error>") per failed probe before it.
struct OrtCandidateSearch {
    std::optional<std::string> chosen;
    std::vector<std::string> searched;
};
OrtCandidateSearch search_onnxruntime_candidates(const OrtSearchPaths& paths, const OrtProbe& probe);

/// "ONNX Runtime library not found. Searched:\n{lines}\nInstall libonnxruntime or set ORT_DYLIB_PATH
/// to the library path."
std::string ort_library_not_found_message(const std::vector<std::string>& searched);

/// Opens every shared library under `<venv>/lib/python*/site-packages/nvidia/*/lib` (in up to five
/// passes, so mutually dependent libraries load in any order) and keeps them loaded. Once per
/// process; silent about failures.
void preload_venv_cuda_libraries();

/// Finds ONNX Runtime on this host, loads it and creates the environment. Once per process: later
/// calls return the remembered outcome, failures included.
Result<void> find_onnxruntime_library();

/// The path of the CUDA provider plugin in the virtual environment or a system directory, if any.
std::optional<std::string> find_cuda_provider_plugin();
/// Whether `find_cuda_provider_plugin` found it (remembered on first use).
bool cuda_provider_plugin_present();
/// Checks, once per process, that the CUDA execution provider's plugin and runtime libraries load.
Result<void> cuda_ep_preflight();

/// The runtime for a new session: loaded from `ORT_DYLIB_PATH` when that is set and not empty, else
/// the one `find_onnxruntime_library` loaded. The first successful load is the process's runtime.
/// Failures of an `ORT_DYLIB_PATH` library carry `dylib_failure` = true (the factory reports them
/// as an abnormal end of the initialisation).
struct OrtRuntimeFailure {
    ErrorReport error;
    bool dylib_failure = false;
};
std::expected<const OrtRuntime*, OrtRuntimeFailure> ort_runtime();

/// The text of an ONNX Runtime status (freed), or none for success.
std::optional<std::string> take_status(const ort::Api& api, ort::Status* status);

}  // namespace velmora::vision_pipeline::inference

/*
 * Finds an ONNX Runtime shared library, loads it and keeps one process-wide OrtRuntime holding the
 * library and its environment. The library is either named directly by ORT_DYLIB_PATH or found by
 * search_onnxruntime_candidates, which tries venv capi dirs, then bare library names, then system
 * dirs, testing each with a dlopen probe. install_runtime publishes the result in g_runtime under
 * g_runtime_mutex; the first successful install wins and ort_runtime reads it back. The CUDA
 * helpers preload the venv's nvidia libraries, look for the provider plugin and probe its
 * dependencies. find_onnxruntime_library, cuda_ep_preflight and the ORT_DYLIB_PATH branch of
 * ort_runtime run once per process and cache their outcome, failures included.
 */
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"

namespace velmora::vision_pipeline::inference {

namespace {

constexpr const char* kLogTarget = "velmora_vision_pipeline::inference::ort_backend";

/// Entries of a directory in listing order; nothing when it cannot be listed.
std::vector<std::filesystem::path> list_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return out;
    // An error while stepping through the directory ends the listing and returns the entries
    // gathered so far.
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

/// The UTF-8 file name of a path, or none.
std::optional<std::string> utf8_name(const std::filesystem::path& p) {
    std::string name = p.filename().string();
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
}

/// `<venv>/lib/python*` directories (names of at least 6 bytes starting with "python").
std::vector<std::filesystem::path> venv_python_dirs(const std::filesystem::path& venv) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : list_dir(venv / "lib")) {
        const auto name = utf8_name(entry);
        // Example: "python3.12" is kept, and "python" alone is exactly 6 bytes and is kept too;
        // "pypy" or a non-UTF-8 name is dropped.
        if (name && name->size() >= 6 && name->starts_with("python")) out.push_back(entry);
    }
    return out;
}

// Returns the loader's error text when the candidate cannot be opened and none when it can; a
// successful probe closes the handle again, so the library is only checked, not kept loaded.
std::optional<std::string> loader_probe(const std::string& candidate) {
    ::dlerror();
    // Any pending loader error is cleared just before, so the message read after a failed dlopen
    // belongs to this call.
    void* handle = ::dlopen(candidate.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        const char* e = ::dlerror();
        return std::string(e != nullptr ? e : "unknown dynamic loader error");
    }
    ::dlclose(handle);
    return std::nullopt;
}

std::optional<std::filesystem::path> env_virtual_env() {
    auto v = env_text("VIRTUAL_ENV");
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
}

// The process's runtime: written once under `g_runtime_mutex`, then only read.
std::mutex g_runtime_mutex;
const OrtRuntime* g_runtime = nullptr;

/// Loads a library as the process's runtime and creates the environment.
std::expected<const OrtRuntime*, std::pair<ort::LoadFailure, std::string>> install_runtime(const std::string& candidate) {
    std::lock_guard lock(g_runtime_mutex);
    // Once a runtime is installed, every later call returns it whatever candidate is passed, so
    // the first library to load wins for the whole process.
    if (g_runtime != nullptr) return g_runtime;
    auto lib = ort::open_library(candidate);
    // Open and symbol failures carry their detail inside the LoadFailure, so the paired string
    // stays empty.
    if (!lib) return std::unexpected(std::pair{lib.error(), std::string()});
    auto* runtime = new OrtRuntime{std::move(*lib), nullptr};
    ort::Env* env = nullptr;
    // A failure to create the environment is reported as the Version stage with the runtime's
    // status text, and the half-built runtime is deleted so g_runtime stays null and a later call
    // can try again.
    if (auto err = take_status(runtime->api(), runtime->api().CreateEnv(ort::kLogWarning, "default", &env))) {
        delete runtime;
        return std::unexpected(std::pair{ort::LoadFailure{ort::LoadFailure::Stage::Version, {}}, *err});
    }
    runtime->env = env;
    // Published only after env is set, so readers of g_runtime never see a runtime without an
    // environment.
    g_runtime = runtime;
    return g_runtime;
}

}  // namespace

bool is_venv_onnxruntime_name(std::string_view name) noexcept {
    return name.starts_with("libonnxruntime.so") && name.find("_providers_") == std::string_view::npos;
}

// Requires the dot after ".so", so the unversioned "libonnxruntime.so" does not match this filter.
bool is_versioned_onnxruntime_name(std::string_view name) noexcept { return name.starts_with("libonnxruntime.so."); }

OrtSearchPaths default_ort_search_paths() {
    OrtSearchPaths paths;
    paths.virtual_env = env_virtual_env();
    for (auto n : kOrtLibraryNames) paths.names.emplace_back(n);
    for (auto d : kOrtSystemLibraryDirs) paths.system_dirs.emplace_back(d);
    return paths;
}

std::vector<std::filesystem::path> venv_onnxruntime_dirs(const std::optional<std::filesystem::path>& venv) {
    std::vector<std::filesystem::path> out;
    if (!venv) return out;
    for (const auto& python : venv_python_dirs(*venv)) {
        auto capi = python / "site-packages" / "onnxruntime" / "capi";
        std::error_code ec;
        if (std::filesystem::is_directory(capi, ec)) out.push_back(std::move(capi));
    }
    return out;
}

// Tries candidates in a fixed order and stops at the first one the probe accepts: matching files
// in venv capi dirs, then each bare name as given, then versioned files in the system dirs that
// exist. Every rejected candidate adds an indented "candidate: error" line to searched, and chosen
// stays empty when all fail.
OrtCandidateSearch search_onnxruntime_candidates(const OrtSearchPaths& paths, const OrtProbe& probe) {
    OrtCandidateSearch out;
    auto attempt = [&](const std::string& candidate) {
        if (auto err = probe(candidate)) {
            out.searched.push_back("  " + candidate + ": " + *err);
            return false;
        }
        out.chosen = candidate;
        return true;
    };
    auto files_in = [](const std::filesystem::path& dir, bool (*filter)(std::string_view) noexcept) {
        std::vector<std::string> files;
        for (const auto& entry : list_dir(dir)) {
            const auto name = utf8_name(entry);
            if (name && filter(*name)) files.push_back(entry.string());
        }
        // Sorting full paths makes the order of tries within one directory independent of listing
        // order.
        std::sort(files.begin(), files.end());
        return files;
    };
    for (const auto& dir : venv_onnxruntime_dirs(paths.virtual_env)) {
        for (const auto& file : files_in(dir, &is_venv_onnxruntime_name)) {
            if (attempt(file)) return out;
        }
    }
    // A bare name reaches the probe as is, so with dlopen as the probe the dynamic loader's own
    // search path decides where it is found.
    for (const auto& name : paths.names) {
        if (attempt(name)) return out;
    }
    for (const auto& dir : paths.system_dirs) {
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) continue;
        for (const auto& file : files_in(dir, &is_versioned_onnxruntime_name)) {
            if (attempt(file)) return out;
        }
    }
    return out;
}

// Example: searched {"  a: x", "  b: y"} gives the header line, the two entries joined by one
// newline, then the install hint.
std::string ort_library_not_found_message(const std::vector<std::string>& searched) {
    std::string lines;
    for (std::size_t i = 0; i < searched.size(); ++i) {
        if (i != 0) lines += '\n';
        lines += searched[i];
    }
    return "ONNX Runtime library not found. Searched:\n" + lines +
           "\nInstall libonnxruntime or set ORT_DYLIB_PATH to the library path.";
}

void preload_venv_cuda_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto venv = env_virtual_env();
        if (!venv) return;
        std::vector<std::string> pending;
        for (const auto& python : venv_python_dirs(*venv)) {
            for (const auto& package : list_dir(python / "site-packages" / "nvidia")) {
                for (const auto& file : list_dir(package / "lib")) {
                    const auto name = utf8_name(file);
                    if (name && name->find(".so") != std::string::npos) pending.push_back(file.string());
                }
            }
        }
        std::size_t opened = 0;
        // A library whose dependencies are not loaded yet fails, so failures are retried in later
        // passes: if libA needs libB but is listed first, pass one loads libB and pass two loads
        // libA. Passing stops after five rounds, when nothing is left, or when a whole pass loads
        // nothing new.
        for (int pass = 0; pass < 5 && !pending.empty(); ++pass) {
            std::vector<std::string> still;
            for (const auto& candidate : pending) {
                // Kept loaded for the life of the process, so the CUDA provider finds them.
                if (::dlopen(candidate.c_str(), RTLD_LAZY | RTLD_GLOBAL) != nullptr) {
                    ++opened;
                } else {
                    still.push_back(candidate);
                }
            }
            const bool progress = still.size() < pending.size();
            pending = std::move(still);
            if (!progress) break;
        }
        if (opened > 0) {
            VELMORA_DEBUG(kLogTarget, "Preloaded venv nvidia/*/lib shared libraries (kept resident for ORT CUDA EP)")
                .field("count", std::uint64_t{opened});
        }
    });
}

// Searches and installs only on the first call; later calls return the stored outcome, success or
// failure, without searching again.
Result<void> find_onnxruntime_library() {
    static std::once_flag once;
    static std::optional<ErrorReport> outcome;
    std::call_once(once, [] {
        const auto search = search_onnxruntime_candidates(default_ort_search_paths(), &loader_probe);
        if (!search.chosen) {
            outcome = ErrorReport(ort_library_not_found_message(search.searched));
            return;
        }
        auto runtime = install_runtime(*search.chosen);
        if (!runtime) {
            const auto& [failure, env_error] = runtime.error();
            // The runtime's environment error text is shown when there is one, otherwise the
            // loader failure detail.
            outcome = ErrorReport("Failed to initialize ONNX Runtime from '" + *search.chosen +
                                  "': " + (env_error.empty() ? failure.detail : env_error));
        }
    });
    if (outcome) return std::unexpected(*outcome);
    return {};
}

std::optional<std::string> find_cuda_provider_plugin() {
    // Venv capi dirs come before system dirs; the first path where the plugin file exists, checked
    // with stat only and not loaded, is returned.
    std::vector<std::filesystem::path> dirs = venv_onnxruntime_dirs(env_virtual_env());
    for (auto d : kOrtSystemLibraryDirs) dirs.emplace_back(d);
    for (const auto& dir : dirs) {
        const auto candidate = dir / kOrtCudaPluginName;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0) return candidate.string();
    }
    return std::nullopt;
}

bool cuda_provider_plugin_present() {
    // Computed on the first call and never checked again for the rest of the process.
    static const bool present = find_cuda_provider_plugin().has_value();
    return present;
}

Result<void> cuda_ep_preflight() {
    static std::once_flag once;
    static std::optional<ErrorReport> outcome;
    std::call_once(once, [] {
        // Preloading first leaves the venv's CUDA libraries resident, so probing a dependency by
        // bare name can match a library already loaded. Then the plugin must exist, then each
        // dependency is probed in order and the first failure becomes the cached outcome.
        preload_venv_cuda_libraries();
        if (!find_cuda_provider_plugin()) {
            outcome = ErrorReport(
                "--provider cuda requested but no `libonnxruntime_providers_cuda.so` plugin was found. Install with "
                "`pip install onnxruntime-gpu` into the active venv (the loader auto-discovers it via $VIRTUAL_ENV), "
                "or place the plugin alongside libonnxruntime in one of the standard install dirs. See ONNX.md for "
                "the recommended setup.");
            return;
        }
        for (auto dep : kOrtCudaDependencies) {
            if (auto err = loader_probe(std::string(dep))) {
                outcome = ErrorReport(
                    "CUDA EP runtime dependency '" + std::string(dep) + "' could not be resolved: " + *err +
                    "\n\nThe `onnxruntime-gpu` wheel does not bundle the CUDA / cuDNN runtime libraries \u2014 "
                    "install the companion wheels into the active venv:\n\n  pip install nvidia-cuda-runtime-cu12 "
                    "nvidia-cuda-nvrtc-cu12 nvidia-cudnn-cu12 nvidia-cublas-cu12 nvidia-cufft-cu12 "
                    "nvidia-curand-cu12\n\nSee ONNX.md (CUDA Execution Provider) for the recommended setup.");
                return;
            }
        }
        VELMORA_DEBUG(kLogTarget, "CUDA EP runtime-dep pre-flight passed")
            .field("deps", std::string_view("libcublasLt.so.12, libcublas.so.12, libcudart.so.12, libcudnn.so.9, "
                                            "libcufft.so.11, libcurand.so.10"));
    });
    if (outcome) return std::unexpected(*outcome);
    return {};
}

std::expected<const OrtRuntime*, OrtRuntimeFailure> ort_runtime() {
    const auto dylib = env_text("ORT_DYLIB_PATH");
    // A non-empty ORT_DYLIB_PATH bypasses the search entirely; its outcome is cached separately
    // from find_onnxruntime_library's.
    if (dylib && !dylib->empty()) {
        static std::once_flag once;
        static std::optional<OrtRuntimeFailure> outcome;
        std::call_once(once, [&] {
            auto runtime = install_runtime(*dylib);
            if (runtime) return;
            const auto& [failure, env_error] = runtime.error();
            std::string text;
            // The stage picks the context line, while the message itself is the environment error
            // or the loader detail.
            switch (failure.stage) {
                case ort::LoadFailure::Stage::Open: text = "Failed to load ONNX Runtime dylib"; break;
                case ort::LoadFailure::Stage::Symbol: text = "`OrtGetApiBase` must be present in ONNX Runtime dylib"; break;
                case ort::LoadFailure::Stage::Version: text = "Failed to initialize ORT API"; break;
            }
            ErrorReport report(env_error.empty() ? failure.detail : env_error);
            report.context(text);
            // The flag is true for failures from ORT_DYLIB_PATH and false for failures of the
            // search below.
            outcome = OrtRuntimeFailure{std::move(report), true};
        });
        if (outcome) return std::unexpected(*outcome);
    } else if (auto found = find_onnxruntime_library(); !found) {
        return std::unexpected(OrtRuntimeFailure{std::move(found).error(), false});
    }
    // Reaching here means an install succeeded on this or an earlier call, so g_runtime is set;
    // the lock pairs with the write in install_runtime.
    std::lock_guard lock(g_runtime_mutex);
    return g_runtime;
}

// A null status means success. Otherwise the message is copied before the status is released, so
// the returned text stays valid and this function frees each status it is given.
std::optional<std::string> take_status(const ort::Api& api, ort::Status* status) {
    if (status == nullptr) return std::nullopt;
    const char* message = api.GetErrorMessage(status);
    std::string text = message != nullptr ? message : "unknown ONNX Runtime error";
    api.ReleaseStatus(status);
    return text;
}

}  // namespace velmora::vision_pipeline::inference

#pragma once

// Test-side helpers for the stand-in TFLite libraries: where they were built, the test models
// (written once per test process by make_models.py), the ArmNN reference runner and the shared
// trace file. Tests define FAKE_TFLITE_DIR (the build's fakes/tflite) and FAKE_TFLITE_SOURCE_DIR.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::fake_tflite {

inline std::filesystem::path build_dir() { return FAKE_TFLITE_DIR; }
inline std::filesystem::path source_dir() { return FAKE_TFLITE_SOURCE_DIR; }
/// The stand-in library of a variant: full, noxnnpack, noprofiler, nocancel.
inline std::string library(const std::string& variant = "full") {
    return (build_dir() / variant / "libtensorflowlite_c.so").string();
}
/// A stand-in delegate plugin by file name stem (libfake_vx_delegate, ...).
inline std::string delegate(const std::string& name) { return (build_dir() / "delegates" / (name + ".so")).string(); }

/// Runs a shell command; its exit status.
inline int run(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

/// The directory of test models, made on first use and removed when the process ends.
inline const std::filesystem::path& models() {
    struct Dir {
        std::filesystem::path path;
        Dir() : path(std::filesystem::temp_directory_path() / ("velmora-tflite-models-" + std::to_string(::getpid()))) {
            std::filesystem::create_directories(path);
            const std::string cmd = "/usr/bin/python3 " + (source_dir() / "make_models.py").string() + " " + path.string();
            if (run(cmd) != 0) std::fprintf(stderr, "make_models.py failed\n");
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}
inline std::string model(const std::string& name) { return (models() / (name + ".tflite")).string(); }

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

/// Whether ArmNN's TFLite parser (python3-pyarmnn) is importable.
inline bool armnn_available() {
    static const bool ok = run("/usr/bin/python3 -c 'import pyarmnn' >/dev/null 2>&1") == 0;
    return ok;
}

/// Runs a model on ArmNN's reference back-end with the given input bytes; the output bytes in
/// output order, or none when the run failed.
inline std::optional<std::vector<std::vector<std::uint8_t>>> armnn_outputs(
    const std::string& model_path, const std::vector<std::vector<std::uint8_t>>& inputs, std::size_t num_outputs) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmora-armnn-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    std::string cmd = "/usr/bin/python3 " + (source_dir() / "armnn_reference.py").string() + " " + model_path + " " +
                      (dir / "out").string();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto p = dir / ("in." + std::to_string(i));
        write_bytes(p, inputs[i].data(), inputs[i].size());
        cmd += " " + p.string();
    }
    if (run(cmd + " >/dev/null 2>&1") != 0) return std::nullopt;
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < num_outputs; ++i) out.push_back(read_bytes(dir / ("out." + std::to_string(i))));
    std::filesystem::remove_all(dir);
    return out;
}

/// The shared trace file of the stand-ins, set for the scope; lines in the order they were written.
class ScopedTrace {
public:
    ScopedTrace()
        : path_(std::filesystem::temp_directory_path() /
                ("velmora-fake-trace-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))) {
        std::filesystem::remove(path_);
        ::setenv("FAKE_TFLITE_TRACE", path_.c_str(), 1);
    }
    ~ScopedTrace() {
        ::unsetenv("FAKE_TFLITE_TRACE");
        std::filesystem::remove(path_);
    }
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

}  // namespace velmora::fake_tflite

/*
 * Picks and constructs the inference engine for a model file, mostly from its extension, and
 * derives the default number of slots. create_backend checks that the file exists, fills in a slot
 * count when none was asked for, then dispatches. ONNX models go to the ORT engine inside a
 * catch-all, and TensorFlow Lite and TensorRT files go to their engines. Files with any other
 * extension are probed for a TensorRT header. detect_soc_slug names the host board from the device
 * tree, or failing that from uname, and feeds the non-ORT slot defaults.
 */
#include "velmora/vision-pipeline/inference/factory.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"
#include "velmora/vision-pipeline/inference/ort_backend.hpp"
#include "velmora/vision-pipeline/inference/stage_depths.hpp"
#include "velmora/vision-pipeline/inference/tensorrt_backend.hpp"
#include "velmora/vision-pipeline/inference/tflite_backend.hpp"

namespace velmora::vision_pipeline::inference {

namespace {

constexpr const char* kInitPanicPrefix = "ONNX Runtime initialization panicked: ";

std::optional<std::string> read_text_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    // A file that exists but is not valid UTF-8 is treated as unreadable.
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

// Keeps lowercase letters and digits, lowers uppercase ones and collapses every other run into one
// '-', then trims hyphens at either end. A multi-byte UTF-8 character adds one '-' for its lead
// byte and nothing for its continuation bytes. So "Board Rev 1.0" gives "board-rev-1-0", and text
// with no letters or digits gives "unknown".
std::string slugify(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c & 0xC0) == 0x80) {
            continue;  // a continuation byte belongs to the character already written as '-'
        } else if (out.empty() || out.back() != '-') {
            out += '-';
        }
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return "unknown";
    const auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

Result<std::unique_ptr<InferenceBackend>> tensorrt(const std::filesystem::path& model_path, std::uint64_t slots) {
    auto engine = TensorRtBackend::create(model_path, slots);
    if (!engine) return std::unexpected(std::move(engine).error());
    return std::unique_ptr<InferenceBackend>(std::move(*engine));
}

/// An engine this build does not carry.
Result<std::unique_ptr<InferenceBackend>> not_built(std::string_view engine) {
    return std::unexpected(ErrorReport(std::string(engine) + " back-end not built in this configuration"));
}

}  // namespace

std::string detect_soc_slug() {
    if (auto compatible = read_text_file("/sys/firmware/devicetree/base/compatible")) {
        std::string text = *compatible;
        // The compatible property holds NUL-separated strings. Turning the NULs into spaces lets
        // one lowercase substring search cover the whole list.
        std::replace(text.begin(), text.end(), '\0', ' ');
        text = ascii_lower(text);
        static constexpr std::pair<std::string_view, std::string_view> kSocs[] = {
            {"fsl,imx95", "imx95"},           {"fsl,imx93", "imx93"},          {"fsl,imx8mp", "imx8mp"},
            {"raspberrypi,5", "rpi5"},        {"brcm,bcm2712", "rpi5"},        {"rockchip,rk3588", "rk3588"},
            {"nvidia,p3768", "orin-nano"},    {"nvidia,orin-nano", "orin-nano"}, {"nvidia,tegra234", "orin-nano"},
        };
        for (const auto& [pattern, slug] : kSocs) {
            if (text.find(pattern) != std::string::npos) return std::string(slug);
        }
        // An unmatched device tree falls back to its model string. The machine name from uname
        // decides only when compatible cannot be read.
        if (auto model = read_text_file("/sys/firmware/devicetree/base/model")) return slugify(*model);
    }
    utsname u{};
    if (::uname(&u) != 0 || u.machine[0] == '\0') return "unknown";
    const std::string_view machine = u.machine;
    if (machine == "arm64" || machine == "aarch64") return "aarch64";
    if (machine == "x86_64") return "x86_64";
    return slugify(machine);
}

// Keeps about five sixths of the cores, allows one slot per ten of those rounded half up, and
// clamps the result to 1..8. So 8 cores give 7 usable and 1 slot, 24 give 20 and 2, and 96 give 80
// and 8. Zero cores count as one.
std::uint64_t ort_cpu_default_slots(std::uint64_t cores) noexcept {
    if (cores == 0) cores = 1;
    const std::uint64_t usable = std::max<std::uint64_t>(1, cores - cores / 6);
    return std::clamp<std::uint64_t>((usable + 5) / 10, 1, 8);
}

// A .trt or .engine extension is enough. Otherwise the file must open and start with the four
// bytes "ftrt". The read loop retries on EINTR and stops at end of file or on error, so a file
// shorter than four bytes is not an engine.
bool is_tensorrt_engine(const std::filesystem::path& model_path) {
    const auto ext = model_extension(model_path.string());
    if (ext && (*ext == "trt" || *ext == "engine")) return true;
    const int fd = ::open(model_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[4];
    std::size_t got = 0;
    while (got < sizeof magic) {
        const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == sizeof magic && std::string_view(magic, 4) == "ftrt";
}

Result<std::unique_ptr<InferenceBackend>> create_backend(const std::filesystem::path& model_path,
                                                         std::string_view delegate, std::string_view provider,
                                                         std::uint64_t requested_slots, std::uint64_t batch_size,
                                                         bool layer_profile) {
    // The warning is logged once per process, however many calls ask for a larger batch.
    if (batch_size >= 2) {
        static std::once_flag warned;
        std::call_once(warned, [&] {
            VELMORA_WARN("velmora_vision_pipeline::inference",
                         "batch_size > {} is disabled in this release (requires HAL batch support not yet available); "
                         "using {}",
                         1, 1)
                .field("requested", batch_size)
                .field("max", std::uint64_t{1});
        });
    }
    const std::uint64_t effective_batch = std::min<std::uint64_t>(batch_size, 1);
    (void)effective_batch;  // only the HailoRT engine takes a batch size

    std::error_code ec;
    if (const auto st = std::filesystem::status(model_path, ec); ec || !std::filesystem::exists(st)) return std::unexpected(ErrorReport("Model file not found: " + model_path.string()));

    const auto ext = model_extension(model_path.string());
    std::uint64_t slots = requested_slots;
    // With no explicit slot count, an ONNX model on a provider that parses and is not CUDA gets
    // the CPU default from the usable cores. Anything else takes the inference depth suggested for
    // this board, model and provider, at least 1, or 2 when none is suggested.
    if (slots == 0) {
        auto parsed = parse_ort_provider(provider);
        if (ext && ascii_lower(*ext) == "onnx" && parsed && *parsed != OrtProvider::Cuda) {
            slots = ort_cpu_default_slots(available_cpus());
        } else {
            const auto defaults = classify_model_target(detect_soc_slug(), model_path.string(), provider);
            slots = defaults.inference_depth ? std::max<std::uint64_t>(*defaults.inference_depth, 1) : 2;
        }
    }

    const std::string e = ext.value_or("");
    if (e == "onnx") {
        // Turns an abnormal end inside the engine or the runtime binding into an error.
        try {
            auto engine = OrtBackend::create(model_path, provider, slots, layer_profile);
            if (!engine) return std::unexpected(std::move(engine).error());
            return std::unique_ptr<InferenceBackend>(std::move(*engine));
        } catch (const std::exception& ex) {
            // An exception escaping engine creation becomes an error with the shared prefix, so no
            // exception leaves create_backend from this branch.
            return std::unexpected(ErrorReport(kInitPanicPrefix + std::string(ex.what())));
        } catch (...) {
            return std::unexpected(ErrorReport(std::string(kInitPanicPrefix) + "unknown panic"));
        }
    }
    // These two formats are recognised but always return a not-built error.
    if (e == "dvm") return not_built("Ara240");
    if (e == "hef") return not_built("HailoRT");
    if (e == "trt" || e == "engine") return tensorrt(model_path, slots);
    if (e == "tflite") {
        auto engine = TfliteBackend::create(model_path, delegate, slots);
        if (!engine) return std::unexpected(std::move(engine).error());
        return std::unique_ptr<InferenceBackend>(std::move(*engine));
    }
    // Any other extension, or none, reaches the header probe before being reported as unsupported.
    if (is_tensorrt_engine(model_path)) return tensorrt(model_path, slots);
    return std::unexpected(ErrorReport("Unsupported model format: " + (ext ? *ext : std::string("(no extension)"))));
}

}  // namespace velmora::vision_pipeline::inference

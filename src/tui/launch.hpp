#pragma once

// The settings of one profiling run, how its child is elevated, and the child's argument list.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/vision-pipeline/platform/platform.hpp"

namespace velmora::tui {

/// A password that is overwritten with zeros whenever it is released (destroyed, moved from or
/// cleared).
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string text) : text_(std::move(text)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
    Secret& operator=(Secret&& other) noexcept {
        clear();
        text_ = std::move(other.text_);
        other.clear();
        return *this;
    }
    ~Secret() { clear(); }
    const std::string& text() const { return text_; }
    void clear();

  private:
    std::string text_;
};

/// How the child is elevated: not at all, sudo "-n", or sudo "-S" with the password on its stdin.
struct ElevationMode {
    enum class Kind : std::uint8_t { None, NoPassword, Password };
    Kind kind = Kind::None;
    Secret password;

    static ElevationMode none() { return {}; }
    static ElevationMode no_password() { return ElevationMode{Kind::NoPassword, {}}; }
    static ElevationMode with_password(Secret s) { return ElevationMode{Kind::Password, std::move(s)}; }
};

struct LaunchRequest {
    std::string model;
    std::string provider = "cpu";
    std::optional<std::string> delegate;
    std::optional<std::string> images;
    std::optional<std::string> output;
    std::optional<std::string> neutron_statistics;
    std::uint64_t warmup = 5;
    std::uint64_t iterations = 100;
    std::uint64_t batch_size = 1;
    std::uint64_t inference_depth = 0;
    std::uint64_t capture_depth = 0;
    std::uint64_t preprocess_depth = 0;
    std::uint64_t postprocess_depth = 0;
    std::uint64_t mask_depth = 0;
    std::uint64_t pre_nms_top_k = 8400;
    std::uint64_t max_det = 300;
    float conf_threshold = 0.25F;
    float iou_threshold = 0.7F;
    bool op_profiling = false;
    bool layer_profile = false;
    bool sahi = false;
    std::optional<std::string> session_id;
};

/// The variables an elevated child keeps, in the order sudo is given them.
inline constexpr std::string_view kPreservedEnv =
    "HOME,USER,LOGNAME,VELMORA_CACHE,XDG_CACHE_HOME,VELMORA_LOG";

/// What the interface asks of the host: identity, scheduling limit, PATH, and the facts behind the
/// launch dialogs. Tests give their own.
class Host {
  public:
    virtual ~Host() = default;
    virtual uid_t euid() const;
    virtual uid_t uid() const;
    virtual gid_t gid() const;
    /// The soft RLIMIT_RTPRIO; none when the query fails.
    virtual std::optional<std::uint64_t> rtprio_soft_limit() const;
    virtual std::optional<std::string> path_env() const;
    /// Whether the CUDA execution provider loads (checked once per process).
    virtual bool cuda_usable() const;
    virtual std::vector<vision_pipeline::platform::DelegateChoice> tflite_delegates() const;
    /// CPUs available to the process (0 when unknown) and the SoC slug ("x86_64", "imx95", ...).
    virtual unsigned cpu_count() const;
    virtual std::string soc_slug() const;
    /// A process environment variable.
    virtual std::optional<std::string> env(const char* name) const;
};

/// The real host.
const Host& real_host();

/// Whether an executable regular file `name` lies in one of the non-empty entries of `path`.
bool find_in_path(const std::optional<std::string>& path, std::string_view name);

/// The child's argument list: element 0 is the program ("sudo" or `exe`).
std::vector<std::string> build_bench_args(const std::string& exe, const LaunchRequest& request,
                                          const std::optional<std::string>& session_id,
                                          ElevationMode::Kind mode, uid_t uid, gid_t gid);

/// The shortest decimal text that reads back to the same 32-bit float.
std::string shortest_float_text(float value);

/// The model file's extension (after the last dot; none for "..", a leading-dot-only name, or
/// when it is not valid UTF-8).
std::optional<std::string> extension_of(std::string_view path);

}  // namespace velmora::tui

#pragma once

// Host platform identification: which board, processor and accelerator the program runs on, the
// platform slug that names validation sessions, model-name rules (base name, host compatibility,
// delegate choices) and the human-readable hardware description of `system-info`.
//
// Everything is read fresh on each call through a `HostEnvironment`: a root prefix for /proc, /sys,
// /etc and /usr/lib, a `uname` seam, the CPU-count query and the vendor tools' search path and
// time-out. Tests point them at fixture trees of other boards. Nothing here fails: every source
// that cannot be read takes its fall-back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::vision_pipeline::platform {

/// The `uname` fields used here (texts as the kernel gives them).
struct UnameInfo {
    std::string sysname;
    std::string nodename;
    std::string release;
    std::string machine;
};

struct HostEnvironment {
    /// Prefix of every system path read (/proc/cpuinfo, /sys/firmware/devicetree, /etc/os-release,
    /// /usr/lib delegate libraries, /sys/fs/cgroup).
    std::filesystem::path root = "/";
    /// The `uname` call; none when it fails.
    std::function<std::optional<UnameInfo>()> uname;
    /// The number of CPUs the process may use (affinity, then the control-group quota under `root`);
    /// 0 when unknown. Unset: the real query.
    std::function<unsigned()> cpu_count;
    /// Where vendor tools are looked up (a PATH-style list); empty: the PATH environment variable.
    std::string tool_path;
    /// How long a vendor tool may run before it is killed and counts as absent.
    std::chrono::milliseconds probe_timeout{5000};
};

/// The real host: root "/", the real `uname` and CPU count, PATH, a 5 s tool time-out.
const HostEnvironment& real_host();

enum class BoardVendorKind : std::uint8_t {
    Nxp, Phytec, Toradex, FriendlyElec, RaspberryPi, Nvidia, Rockchip, Broadcom, Apple, Other
};
struct BoardVendor {
    BoardVendorKind kind = BoardVendorKind::Other;
    std::string other;  // the vendor word of `Other`
    /// "NXP", "PHYTEC", "Toradex", "FriendlyElec", "Raspberry Pi", "NVIDIA", "Rockchip", "Broadcom",
    /// "Apple", or the word.
    std::string display() const;
    friend bool operator==(const BoardVendor&, const BoardVendor&) = default;
};

struct BoardInfo {
    std::string name;
    std::optional<std::string> slug_prefix;
    std::optional<BoardVendor> vendor;
    friend bool operator==(const BoardInfo&, const BoardInfo&) = default;
};

enum class CpuArchKind : std::uint8_t { Aarch64, Aarch64AppleSilicon, X86_64, Other };
struct CpuArch {
    CpuArchKind kind = CpuArchKind::Other;
    std::string other;
    std::string display() const;
    friend bool operator==(const CpuArch&, const CpuArch&) = default;
};

enum class SocKindValue : std::uint8_t {
    Imx8mp, Imx95, Imx93, OrinNano, Rpi5, Rk3588, X86_64, Aarch64, Macos, Windows, Other
};
struct SocKind {
    SocKindValue value = SocKindValue::Other;
    std::string other;  // the slug text of `Other`
    /// "imx8mp", "imx95", ..., "windows", or the carried text.
    std::string slug() const;
    /// "NXP i.MX 8M Plus", ..., "Windows", "Unknown" for other.
    std::string display_name() const;
    /// Values i.MX 8M Plus to RK3588.
    bool is_board_soc() const noexcept;
    friend bool operator==(const SocKind&, const SocKind&) = default;
};

enum class BackendTarget : std::uint8_t {
    Cpu, Neutron, Vsi, Ara240, Hailo8, Hailo8l, Hailo10, TensorRt, OnnxCpu, OnnxCuda, OnnxCoremlCpu,
    OnnxCoremlGpu, OnnxCoremlAne, OnnxTensorRt
};
/// "cpu", "neutron", "vsi", "ara240", "hailo8", "hailo8l", "hailo10", "tensorrt", "onnx-cpu", ...
std::string_view backend_target_slug(BackendTarget target) noexcept;

struct SystemIdentity {
    BoardInfo platform;
    CpuArch architecture;
    SocKind processor;
    BackendTarget accelerator = BackendTarget::Cpu;
};

/// sysname, release and machine of `uname` (invalid UTF-8 replaced); three empty texts when it fails.
struct UnameFields {
    std::string sysname;
    std::string release;
    std::string machine;
};
UnameFields uname_fields(const HostEnvironment& env = real_host());

CpuArch detect_cpu_arch(const HostEnvironment& env = real_host());
SocKind detect_soc(const HostEnvironment& env = real_host());
std::optional<SocKind> soc_from_compatible(std::string_view compatible);
BackendTarget resolve_backend_target(std::string_view model_path, std::span<const std::uint8_t> model_bytes,
                                     const std::optional<std::string>& provider_hint,
                                     const std::optional<std::string>& delegate_hint,
                                     const HostEnvironment& env = real_host());
BoardInfo read_devicetree_board(const HostEnvironment& env = real_host());
BoardInfo board_name_from_compatible(std::string_view compatible, const std::optional<std::string>& model);
/// Lower-case ASCII letters and digits, other runs as one '-', trimmed; "unknown" when empty.
std::string slugify(std::string_view text);

SystemIdentity detect_host_platform(std::string_view model_path, std::span<const std::uint8_t> model_bytes,
                                    const std::optional<std::string>& provider_hint,
                                    const std::optional<std::string>& delegate_hint,
                                    const HostEnvironment& env = real_host());
/// [board prefix-]soc-accelerator ("evk-imx8mp-vsi", "x86_64-onnx-cpu").
std::string platform_slug(const SystemIdentity& identity);

// ---- Model names ----

/// The name without its format extension and one platform suffix, letters' case kept.
std::string model_base_name(std::string_view file_name);
/// `model_base_name` and `platform_slug` joined by '-'.
std::string session_slug(std::string_view file_name, const SystemIdentity& identity);

struct CompatibilityVerdict {
    enum class Kind : std::uint8_t { Compatible, Unconfirmed, Incompatible };
    Kind kind = Kind::Compatible;
    std::string message;
    friend bool operator==(const CompatibilityVerdict&, const CompatibilityVerdict&) = default;
};
CompatibilityVerdict model_host_compatibility(std::string_view file_name, const SocKind& host);
bool is_model_file(std::string_view file_name);

struct DelegateChoice {
    std::string value;
    std::string label;
    std::string description;
};
std::vector<DelegateChoice> tflite_delegate_choices(const HostEnvironment& env = real_host());

// ---- Hardware description ----

struct AcceleratorInfo {
    std::string name;
    std::optional<std::string> detail;
    friend bool operator==(const AcceleratorInfo&, const AcceleratorInfo&) = default;
};

/// A vendor tool's standard output when it started, exited with status 0 within the time-out;
/// invalid UTF-8 replaced. The tool is looked up on `env.tool_path` (or PATH).
std::optional<std::string> run_probe_command(std::string_view program, std::span<const std::string> args,
                                             const HostEnvironment& env = real_host());
AcceleratorInfo probe_accelerators(BackendTarget target, const HostEnvironment& env = real_host());

/// The labelled lines "Host:", "Platform:", "Architecture:", "Processor:", "Accelerator:",
/// "Runtime:", "OS:" and "Profiler:", joined with "\n" (no line end after the last).
std::string describe_host_hardware(const SystemIdentity& identity, const HostEnvironment& env = real_host());

/// The program's name and version on the description's last line.
inline constexpr std::string_view kProfilerVersionLine = "velmora-profiler 1.12.0";

}  // namespace velmora::vision_pipeline::platform

/*
 * Identifies the host for reports and session names. It reads the CPU architecture from uname, the
 * SoC and board from the devicetree compatible and model files, and the inference backend from the
 * model file name, its bytes and provider or delegate hints. Every file read goes below
 * HostEnvironment's root. The environment's optional uname and cpu_count hooks, tool_path and
 * probe_timeout replace the real host queries. detect_host_platform gathers the parts into a
 * SystemIdentity, from which platform_slug and session_slug build names and describe_host_hardware
 * renders labelled lines. Vendor tools run through run_probe_command under a deadline to add
 * accelerator details.
 */
#include "velmora/vision-pipeline/platform/platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "velmora/common/text.hpp"

namespace velmora::vision_pipeline::platform {

namespace {

namespace fs = std::filesystem;

// ---- Text helpers ----

// Decodes UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
    // Valid input is returned as is. Otherwise each lead byte sets a sequence length, a sequence
    // that validates is kept, and each other byte becomes one U+FFFD. For example, 'a', 0xFF, 'b'
    // gives 'a', U+FFFD, 'b'. Bytes 0x80–0xC1 and 0xF5–0xFF get length 0 and are always replaced.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (len != 0 && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string trim(std::string_view s) { return std::string(trim_unicode_whitespace(s)); }

std::string lower_ascii(std::string_view s) { return ascii_lower(s); }

std::string upper_ascii(std::string_view s) {
    // Only a–z change; every other byte, including non-ASCII, is copied unchanged.
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool ends_with_ci(std::string_view name, std::string_view suffix) {
    // Case is compared in ASCII only, and a suffix longer than the name never matches.
    return name.size() >= suffix.size() && equals_ignore_ascii_case(name.substr(name.size() - suffix.size()), suffix);
}

fs::path under_root(const HostEnvironment& env, std::string_view absolute) {
    // Every absolute path is read below env.root. With root /x, '/proc/meminfo' becomes
    // '/x/proc/meminfo'.
    return env.root / fs::path(absolute).relative_path();
}

// The whole file as bytes; none when it cannot be read.
std::optional<std::string> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // bad() catches a read error part-way through. An empty file still gives an empty string, not
    // none.
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// The file as UTF-8 text; none when unreadable or not UTF-8.
std::optional<std::string> read_text(const HostEnvironment& env, std::string_view absolute) {
    auto bytes = read_bytes(under_root(env, absolute));
    // Bytes that are not valid UTF-8 give none rather than replaced text.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

bool regular_file(const HostEnvironment& env, std::string_view absolute) {
    // Errors go into ec, so a path that cannot be checked is simply false.
    std::error_code ec;
    return fs::is_regular_file(under_root(env, absolute), ec);
}

bool exists(const HostEnvironment& env, std::string_view absolute) {
    std::error_code ec;
    return fs::exists(under_root(env, absolute), ec);
}

// Lines cut at "\n" with a trailing carriage return removed.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    // The '<=' lets a final line with no newline be taken. An empty last piece after a trailing
    // newline is dropped, so 'a\nb\n' gives 'a', 'b', while 'a\n\nb' keeps the empty middle line.
    // Empty text gives no lines.
    while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (l.ends_with('\r')) l.remove_suffix(1);
        if (nl == std::string_view::npos) {
            if (!l.empty()) out.push_back(l);
            break;
        }
        out.push_back(l);
        pos = nl + 1;
    }
    return out;
}

// Splits on any one of the separator characters and skips empty pieces. For example, '::a::b' with
// ':' gives 'a', 'b'.
std::vector<std::string_view> words(std::string_view s, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = s.find_first_not_of(separators, pos);
        if (start == std::string_view::npos) break;
        const std::size_t end = s.find_first_of(separators, start);
        out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        pos = end;
    }
    return out;
}

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string normalise_compatible(std::string_view compatible) {
    std::string s(compatible);
    // Entries in a devicetree compatible value are NUL-separated. Turning the NULs into spaces
    // makes the substring and word searches see the entries as words.
    std::replace(s.begin(), s.end(), '\0', ' ');
    return lower_ascii(s);
}

// ---- Real host queries ----

std::optional<UnameInfo> real_uname() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    // A uname failure gives none, which callers turn into empty fields or an unknown SoC.
    return UnameInfo{u.sysname, u.nodename, u.release, u.machine};
}

// The smallest CPU quota (quota / period, at least 1) of the process's cgroup v2 path and its
// parents, or of its cgroup v1 cpu controller; none without a limit.
std::optional<unsigned> cgroup_cpu_quota(const HostEnvironment& env) {
    const auto cgroup = read_text(env, "/proc/self/cgroup");
    if (!cgroup) return std::nullopt;
    std::optional<unsigned> best;
    // Each limit gives max(1, quota / period) truncated to whole CPUs, so 150000/100000 gives 1
    // and 250000/100000 gives 2. A non-positive quota, such as the v1 value -1, is ignored. The
    // smallest value over all candidates wins.
    auto consider = [&](double quota, double period) {
        if (quota <= 0 || period <= 0) return;
        const auto n = static_cast<unsigned>(std::max(1.0, quota / period));
        if (!best || n < *best) best = n;
    };
    for (const std::string_view line : lines_of(*cgroup)) {
        // "0::/path" (v2) or "N:cpu,cpuacct:/path" (v1).
        const std::size_t a = line.find(':');
        // Lines without two colons are skipped. The text between the colons names the controllers
        // and is empty for v2.
        const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        std::string path(line.substr(b + 1));
        if (controllers.empty()) {
            fs::path dir = fs::path("/sys/fs/cgroup") / fs::path(path).relative_path();
            for (;;) {
                // cpu.max holds 'quota period'; a first word of 'max' means no limit and is
                // skipped.
                if (const auto max = read_text(env, (dir / "cpu.max").string())) {
                    const auto w = words(*max, kWhitespace);
                    if (w.size() >= 2 && w[0] != "max") consider(std::atof(std::string(w[0]).c_str()), std::atof(std::string(w[1]).c_str()));
                }
                // Walks from the process's group up to the cgroup root, checking each ancestor's
                // cpu.max. The second test stops at the filesystem root.
                if (dir == "/sys/fs/cgroup" || dir == dir.parent_path()) break;
                dir = dir.parent_path();
            }
        } else if (controllers.find("cpu") != std::string_view::npos) {
            // Both v1 mount points are tried, and a quota found under either counts.
            for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                const fs::path dir = fs::path(mount) / fs::path(path).relative_path();
                const auto quota = read_text(env, (dir / "cpu.cfs_quota_us").string());
                const auto period = read_text(env, (dir / "cpu.cfs_period_us").string());
                if (quota && period) consider(std::atof(quota->c_str()), std::atof(period->c_str()));
            }
        }
    }
    return best;
}

unsigned real_cpu_count(const HostEnvironment& env) {
    unsigned n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Uses the CPUs in the affinity mask, or the online count when that query fails, then caps the
    // result by any cgroup quota. For example, 8 CPUs under a 2-CPU quota give 2. A count of zero
    // skips the quota and returns 0.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        n = static_cast<unsigned>(CPU_COUNT(&set));
    } else {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? static_cast<unsigned>(online) : 0;
    }
    if (n == 0) return 0;
    if (const auto quota = cgroup_cpu_quota(env)) n = std::min(n, *quota);
    return n;
}

// env's uname and cpu_count hooks, when set, replace the real queries.
std::optional<UnameInfo> call_uname(const HostEnvironment& env) { return env.uname ? env.uname() : real_uname(); }

unsigned cpu_count(const HostEnvironment& env) { return env.cpu_count ? env.cpu_count() : real_cpu_count(env); }

// ---- Tables ----

struct BoardRow {
    // pattern is searched as a substring of the normalised compatible text. prefix, when
    // non-empty, leads the platform slug.
    std::string_view pattern, name, prefix;
    BoardVendorKind vendor;
};
// Rows are tried in order and the first substring match wins. A longer pattern that contains a
// shorter one, such as the -pro board, must therefore come before it.
constexpr std::array<BoardRow, 13> kBoards = {{
    {"fsl,frdm-imx95-pro", "NXP FRDM-IMX95-PRO", "frdm-pro", BoardVendorKind::Nxp},
    {"fsl,frdm-imx95", "NXP FRDM-IMX95", "frdm", BoardVendorKind::Nxp},
    {"fsl,imx95-19x19-evk", "NXP i.MX 95 19x19 EVK", "evk", BoardVendorKind::Nxp},
    {"toradex,verdin-imx95", "Toradex Verdin iMX95 SOM", "verdin", BoardVendorKind::Toradex},
    {"phytec,imx95-phyflex", "PHYTEC phyFLEX-i.MX 95 (Libra)", "phyflex", BoardVendorKind::Phytec},
    {"fsl,frdm-imx8mp", "NXP FRDM-IMX8MPLUS", "frdm", BoardVendorKind::Nxp},
    {"fsl,imx8mp-evk", "NXP i.MX 8M Plus EVK", "evk", BoardVendorKind::Nxp},
    {"toradex,verdin-imx8mp", "Toradex Verdin i.MX 8M Plus SOM", "verdin", BoardVendorKind::Toradex},
    {"phytec,imx8mp", "PHYTEC phyCORE-i.MX 8M Plus", "phycore", BoardVendorKind::Phytec},
    {"raspberrypi,5", "Raspberry Pi 5", "", BoardVendorKind::RaspberryPi},
    {"nvidia,p3768", "NVIDIA Jetson Orin Nano Dev Kit", "", BoardVendorKind::Nvidia},
    {"nvidia,orin-nano", "NVIDIA Jetson Orin Nano Dev Kit", "", BoardVendorKind::Nvidia},
    {"friendlyelec,cm3588", "FriendlyElec CM3588 Plus", "cm3588", BoardVendorKind::FriendlyElec},
}};

struct SocRow {
    std::string_view pattern;
    SocKindValue value;
};
// The first match wins, and several patterns may name the same SoC.
constexpr std::array<SocRow, 9> kSocs = {{
    {"fsl,imx95", SocKindValue::Imx95},
    {"fsl,imx93", SocKindValue::Imx93},
    {"fsl,imx8mp", SocKindValue::Imx8mp},
    {"raspberrypi,5", SocKindValue::Rpi5},
    {"brcm,bcm2712", SocKindValue::Rpi5},
    {"rockchip,rk3588", SocKindValue::Rk3588},
    {"nvidia,p3768", SocKindValue::OrinNano},
    {"nvidia,orin-nano", SocKindValue::OrinNano},
    {"nvidia,tegra234", SocKindValue::OrinNano},
}};

// The slug and name arrays are indexed by the numeric value of SocKindValue, so their order must
// follow that enum's declaration order.
constexpr std::array<std::string_view, 10> kSocSlugs = {"imx8mp", "imx95",  "imx93",  "orin-nano", "rpi5",
                                                        "rk3588", "x86_64", "aarch64", "macos",    "windows"};
constexpr std::array<std::string_view, 10> kSocNames = {
    "NXP i.MX 8M Plus", "NXP i.MX 95",   "NXP i.MX 93",   "NVIDIA Jetson Orin Nano", "Raspberry Pi 5",
    "Rockchip RK3588",  "x86_64 Linux", "aarch64 Linux", "macOS",                   "Windows"};

// backend_target_slug indexes this array by the numeric value of BackendTarget, so the order must
// follow that enum.
constexpr std::array<std::string_view, 14> kTargetSlugs = {
    "cpu",      "neutron",  "vsi",       "ara240",          "hailo8",          "hailo8l",         "hailo10",
    "tensorrt", "onnx-cpu", "onnx-cuda", "onnx-coreml-cpu", "onnx-coreml-gpu", "onnx-coreml-ane", "onnx-tensorrt"};

std::optional<BoardVendor> vendor_from_compatible(std::string_view normalised) {
    // The vendor is the text before the first comma of the first compatible entry. An unknown word
    // becomes Other carrying that word, so 'acme,board acme,soc' gives Other 'acme'. Empty text
    // gives none.
    const auto w = words(normalised, kWhitespace);
    if (w.empty()) return std::nullopt;
    std::string_view word = w.front();
    if (const std::size_t comma = word.find(','); comma != std::string_view::npos) word = word.substr(0, comma);
    if (word.empty()) return std::nullopt;
    struct V {
        std::string_view word;
        BoardVendorKind kind;
    };
    static constexpr V kVendors[] = {
        {"fsl", BoardVendorKind::Nxp},          {"nxp", BoardVendorKind::Nxp},
        {"freescale", BoardVendorKind::Nxp},    {"phytec", BoardVendorKind::Phytec},
        {"toradex", BoardVendorKind::Toradex},  {"friendlyelec", BoardVendorKind::FriendlyElec},
        {"raspberrypi", BoardVendorKind::RaspberryPi}, {"nvidia", BoardVendorKind::Nvidia},
        {"rockchip", BoardVendorKind::Rockchip}, {"brcm", BoardVendorKind::Broadcom},
        {"broadcom", BoardVendorKind::Broadcom}, {"apple", BoardVendorKind::Apple},
    };
    for (const V& v : kVendors) {
        if (v.word == word) return BoardVendor{v.kind, {}};
    }
    return BoardVendor{BoardVendorKind::Other, std::string(word)};
}

}  // namespace

// ---- Records ----

const HostEnvironment& real_host() {
    // Built once on first use and shared for the life of the process.
    static const HostEnvironment env;
    return env;
}

std::string BoardVendor::display() const {
    switch (kind) {
        case BoardVendorKind::Nxp:
            return "NXP";
        case BoardVendorKind::Phytec:
            return "PHYTEC";
        case BoardVendorKind::Toradex:
            return "Toradex";
        case BoardVendorKind::FriendlyElec:
            return "FriendlyElec";
        case BoardVendorKind::RaspberryPi:
            return "Raspberry Pi";
        case BoardVendorKind::Nvidia:
            return "NVIDIA";
        case BoardVendorKind::Rockchip:
            return "Rockchip";
        case BoardVendorKind::Broadcom:
            return "Broadcom";
        case BoardVendorKind::Apple:
            return "Apple";
        case BoardVendorKind::Other:
            break;
    }
    // Other returns the stored text as it is.
    return other;
}

std::string CpuArch::display() const {
    switch (kind) {
        case CpuArchKind::Aarch64:
            return "aarch64";
        case CpuArchKind::Aarch64AppleSilicon:
            return "aarch64 (Apple silicon)";
        case CpuArchKind::X86_64:
            return "x86_64";
        case CpuArchKind::Other:
            break;
    }
    return other;
}

std::string SocKind::slug() const {
    if (value == SocKindValue::Other) return other;
    // Other returns its own stored slug; every other value indexes kSocSlugs.
    return std::string(kSocSlugs[static_cast<std::size_t>(value)]);
}

std::string SocKind::display_name() const {
    if (value == SocKindValue::Other) return "Unknown";
    return std::string(kSocNames[static_cast<std::size_t>(value)]);
}

// Board SoCs are the values up to Rk3588 in enum order. Per the slug table, x86_64, aarch64, macos
// and windows come after.
bool SocKind::is_board_soc() const noexcept { return static_cast<std::uint8_t>(value) <= static_cast<std::uint8_t>(SocKindValue::Rk3588); }

std::string_view backend_target_slug(BackendTarget target) noexcept {
    return kTargetSlugs[static_cast<std::size_t>(target)];
}

// ---- Identification ----

UnameFields uname_fields(const HostEnvironment& env) {
    const auto u = call_uname(env);
    if (!u) return {};
    // Missing uname gives all-empty fields. Present fields go through lossy_utf8, so reports only
    // get valid UTF-8.
    return {lossy_utf8(u->sysname), lossy_utf8(u->release), lossy_utf8(u->machine)};
}

CpuArch detect_cpu_arch(const HostEnvironment& env) {
    const std::string machine = uname_fields(env).machine;
    // Both spellings of each architecture are accepted. An empty machine field reports 'unknown',
    // and any other value is kept as given.
    if (machine == "amd64" || machine == "x86_64") return {CpuArchKind::X86_64, {}};
    if (machine == "arm64" || machine == "aarch64") return {CpuArchKind::Aarch64, {}};
    if (machine.empty()) return {CpuArchKind::Other, "unknown"};
    return {CpuArchKind::Other, machine};
}

std::optional<SocKind> soc_from_compatible(std::string_view compatible) {
    const std::string text = normalise_compatible(compatible);
    for (const SocRow& row : kSocs) {
        if (text.find(row.pattern) != std::string::npos) return SocKind{row.value, {}};
    }
    return std::nullopt;
}

SocKind detect_soc(const HostEnvironment& env) {
    // With a compatible file, a table match wins, else the model text is slugified. A compatible
    // file with no match and no model file falls through to uname, as does a missing compatible
    // file.
    if (const auto compatible = read_text(env, "/sys/firmware/devicetree/base/compatible")) {
        if (auto soc = soc_from_compatible(*compatible)) return *soc;
        if (const auto model = read_text(env, "/sys/firmware/devicetree/base/model")) {
            return SocKind{SocKindValue::Other, slugify(*model)};
        }
    }
    const auto u = call_uname(env);
    if (!u || u->machine.empty()) return {SocKindValue::Other, "unknown"};
    const std::string machine = lossy_utf8(u->machine);
    if (machine == "arm64" || machine == "aarch64") return {SocKindValue::Aarch64, {}};
    if (machine == "x86_64") return {SocKindValue::X86_64, {}};
    // Other machines keep a slug of their name; for example, 'riscv64' stays 'riscv64'.
    return {SocKindValue::Other, slugify(machine)};
}

std::string slugify(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        // A UTF-8 lead byte skips its whole sequence, which adds at most one dash. The min stops a
        // truncated sequence at the end from stepping past the text.
        if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // ASCII letters are lowered and digits kept, while every other run collapses into one
        // dash, later trimmed at both ends. For example, 'Acme Board v2 (Rev.B)' gives
        // 'acme-board-v2-rev-b'. Text with no letters or digits gives 'unknown'.
        if (std::isalpha(c) != 0 && c < 0x80) {
            out.push_back(static_cast<char>(std::tolower(c)));
        } else if (c >= '0' && c <= '9') {
            out.push_back(static_cast<char>(c));
        } else if (out.empty() || out.back() != '-') {
            out.push_back('-');
        }
        i += std::min(len, text.size() - i);
    }
    const std::size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return "unknown";
    const std::size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

BoardInfo board_name_from_compatible(std::string_view compatible, const std::optional<std::string>& model) {
    const std::string text = normalise_compatible(compatible);
    for (const BoardRow& row : kBoards) {
        // A table row supplies the name, slug prefix and vendor together. Otherwise the vendor
        // comes from the first compatible word and the name from the model text.
        if (text.find(row.pattern) != std::string::npos) {
            return BoardInfo{std::string(row.name),
                             row.prefix.empty() ? std::nullopt : std::optional<std::string>(std::string(row.prefix)),
                             BoardVendor{row.vendor, {}}};
        }
    }
    BoardInfo b;
    b.vendor = vendor_from_compatible(text);
    std::string name;
    if (model) {
        std::string_view m = *model;
        while (!m.empty() && m.back() == '\0') m.remove_suffix(1);
        // Trailing NULs are dropped before trimming, and an empty result becomes 'Unknown board'.
        name = trim(m);
    }
    b.name = name.empty() ? "Unknown board" : name;
    return b;
}

BoardInfo read_devicetree_board(const HostEnvironment& env) {
    const auto compatible = read_text(env, "/sys/firmware/devicetree/base/compatible");
    // With no compatible file, the name is 'Unknown' with neither prefix nor vendor;
    // describe_host_hardware treats this like 'Unknown board'.
    if (!compatible) return BoardInfo{"Unknown", std::nullopt, std::nullopt};
    return board_name_from_compatible(*compatible, read_text(env, "/sys/firmware/devicetree/base/model"));
}

BackendTarget resolve_backend_target(std::string_view model_path, std::span<const std::uint8_t> model_bytes,
                                     const std::optional<std::string>& provider_hint,
                                     const std::optional<std::string>& delegate_hint, const HostEnvironment& env) {
    const fs::path path(model_path);
    // Empty paths, paths without a filename, '.', '..' and non-UTF-8 names all fall back to Cpu.
    if (model_path.empty() || !path.has_filename()) return BackendTarget::Cpu;
    const std::string file = path.filename().string();
    if (file.empty() || file == "." || file == ".." || !is_valid_utf8(file)) return BackendTarget::Cpu;
    const std::string name = lower_ascii(file);
    auto ends = [&](std::string_view s) { return name.ends_with(s); };
    // Suffixes are matched on the lower-cased name. The chip-specific .hef forms are checked
    // before plain .hef, which would also match them.
    if (ends(".hailo8l.hef")) return BackendTarget::Hailo8l;
    if (ends(".hailo10.hef")) return BackendTarget::Hailo10;
    if (ends(".hef")) return BackendTarget::Hailo8;
    if (ends(".dvm")) return BackendTarget::Ara240;
    if (ends(".engine") || ends(".trt") || ends(".plan")) return BackendTarget::TensorRt;
    if (ends(".tflite")) {
        // The marker is searched in the model's raw bytes, and when present it decides Neutron
        // before any delegate hint.
        static constexpr std::string_view kMarker("\0NeutronGraph\0", 14);
        const std::string_view bytes(reinterpret_cast<const char*>(model_bytes.data()), model_bytes.size());
        if (bytes.find(kMarker) != std::string_view::npos) return BackendTarget::Neutron;
        // Delegate library hints are matched by substring, and the CPU names exactly. An unmatched
        // hint falls through to the library check.
        if (delegate_hint) {
            if (delegate_hint->find("neutron_delegate") != std::string::npos) return BackendTarget::Neutron;
            if (delegate_hint->find("vx_delegate") != std::string::npos) return BackendTarget::Vsi;
            if (*delegate_hint == "cpu" || *delegate_hint == "none" || *delegate_hint == "xnnpack") return BackendTarget::Cpu;
        }
        // Without a deciding hint, the VX delegate library being present under env.root selects
        // Vsi.
        return regular_file(env, "/usr/lib/libvx_delegate.so") ? BackendTarget::Vsi : BackendTarget::Cpu;
    }
    if (ends(".onnx")) {
        // Unknown provider names and a missing hint both give the ONNX CPU target.
        if (provider_hint) {
            const std::string& p = *provider_hint;
            if (p == "coreml-cpu") return BackendTarget::OnnxCoremlCpu;
            if (p == "coreml-gpu") return BackendTarget::OnnxCoremlGpu;
            if (p == "coreml-ane") return BackendTarget::OnnxCoremlAne;
            if (p == "tensorrt") return BackendTarget::OnnxTensorRt;
            if (p == "cuda") return BackendTarget::OnnxCuda;
        }
        return BackendTarget::OnnxCpu;
    }
    return BackendTarget::Cpu;
}

SystemIdentity detect_host_platform(std::string_view model_path, std::span<const std::uint8_t> model_bytes,
                                    const std::optional<std::string>& provider_hint,
                                    const std::optional<std::string>& delegate_hint, const HostEnvironment& env) {
    SystemIdentity id;
    // Each part is detected from env on its own; the model path, bytes and hints only affect the
    // accelerator.
    id.architecture = detect_cpu_arch(env);
    id.processor = detect_soc(env);
    id.accelerator = resolve_backend_target(model_path, model_bytes, provider_hint, delegate_hint, env);
    id.platform = read_devicetree_board(env);
    return id;
}

std::string platform_slug(const SystemIdentity& identity) {
    const std::string s = identity.processor.slug();
    const std::string t(backend_target_slug(identity.accelerator));
    const auto& p = identity.platform.slug_prefix;
    // The board prefix is added only when the SoC slug does not already contain it. For example,
    // prefix 'frdm', SoC 'imx95' and target 'neutron' give 'frdm-imx95-neutron', while a row with
    // no prefix gives e.g. 'rpi5-cpu'.
    if (p && !p->empty() && s.find(*p) == std::string::npos) return *p + "-" + s + "-" + t;
    return s + "-" + t;
}

// ---- Model names ----

std::string model_base_name(std::string_view file_name) {
    std::size_t len = file_name.size();
    // At most one model extension and then at most one platform suffix are removed,
    // case-insensitively. For example, 'Det.IMX95.tflite' gives 'Det', and 'det.tflite' gives
    // 'det'.
    for (const std::string_view ext : {".onnx", ".tflite", ".dvm", ".hef", ".engine", ".trt", ".plan"}) {
        if (ends_with_ci(file_name, ext)) {
            len -= ext.size();
            break;
        }
    }
    const std::string_view rest = file_name.substr(0, len);
    for (const std::string_view suffix : {".hailo8l", ".hailo10", ".hailo8", ".imx95", ".imx8mp", ".imx93", ".orin-nano",
                                          ".orin", ".rpi5", ".x86_64", ".ara240"}) {
        if (ends_with_ci(rest, suffix)) {
            len -= suffix.size();
            break;
        }
    }
    return std::string(file_name.substr(0, len));
}

// Joins the base name and platform slug; for example, 'det' and 'frdm-imx95-neutron' give
// 'det-frdm-imx95-neutron'.
std::string session_slug(std::string_view file_name, const SystemIdentity& identity) {
    return model_base_name(file_name) + "-" + platform_slug(identity);
}

CompatibilityVerdict model_host_compatibility(std::string_view name, const SocKind& host) {
    using K = CompatibilityVerdict::Kind;
    // Checks run in order, so the SoC-specific .tflite names are tested before the generic .tflite
    // rule, which would accept them on any host.
    if (ends_with_ci(name, ".onnx")) return {K::Compatible, {}};
    if (ends_with_ci(name, ".imx95.tflite")) {
        return host.value == SocKindValue::Imx95 ? CompatibilityVerdict{K::Compatible, {}}
                                                 : CompatibilityVerdict{K::Incompatible, "targets i.MX 95 Neutron, host is a different SoC"};
    }
    if (ends_with_ci(name, ".imx93.tflite")) {
        return host.value == SocKindValue::Imx93 ? CompatibilityVerdict{K::Compatible, {}}
                                                 : CompatibilityVerdict{K::Incompatible, "targets i.MX 93 Ethos, host is a different SoC"};
    }
    if (ends_with_ci(name, ".tflite")) return {K::Compatible, {}};
    if (ends_with_ci(name, ".hef")) return {K::Unconfirmed, "Hailo runtime and accessory not confirmed"};
    if (ends_with_ci(name, ".dvm")) return {K::Unconfirmed, "NXP Ara240 hardware presence not confirmed"};
    if (ends_with_ci(name, ".engine") || ends_with_ci(name, ".plan") || ends_with_ci(name, ".trt")) {
        // TensorRT files are at best Unconfirmed, and only on Orin Nano or x86_64 hosts.
        if (host.value == SocKindValue::OrinNano || host.value == SocKindValue::X86_64) {
            return {K::Unconfirmed, "TensorRT runtime presence not confirmed"};
        }
        return {K::Incompatible, "TensorRT requires a CUDA-capable host"};
    }
    return {K::Incompatible, "unrecognized model format"};
}

bool is_model_file(std::string_view name) {
    // Uses the same extension list as model_base_name, matched case-insensitively.
    for (const std::string_view ext : {".onnx", ".tflite", ".hef", ".dvm", ".engine", ".trt", ".plan"}) {
        if (ends_with_ci(name, ext)) return true;
    }
    return false;
}

std::vector<DelegateChoice> tflite_delegate_choices(const HostEnvironment& env) {
    // The two CPU choices are always listed. Each delegate library found under env.root adds one
    // entry, keyed by its path.
    std::vector<DelegateChoice> out = {
        {"none", "None (CPU)", "TFLite reference kernels, no acceleration"},
        {"xnnpack", "XNNPACK (CPU)", "Optimized CPU kernels via XNNPACK"},
    };
    if (regular_file(env, "/usr/lib/liblitert_neutron_delegate.so")) {
        out.push_back({"/usr/lib/liblitert_neutron_delegate.so", "NXP i.MX 95 Neutron NPU (LiteRT)",
                       "LiteRT Neutron delegate — CPU staging, no DMABUF required"});
    }
    if (regular_file(env, "/usr/lib/libneutron_delegate.so")) {
        out.push_back({"/usr/lib/libneutron_delegate.so", "NXP i.MX 95 Neutron NPU",
                       "Neutron delegate (zerocp) — requires DMABUF kernel driver"});
    }
    if (regular_file(env, "/usr/lib/libvx_delegate.so")) {
        out.push_back({"/usr/lib/libvx_delegate.so", "NXP i.MX 8M Plus VIP8000 NPU", "VX delegate (libvx_delegate.so)"});
    }
    return out;
}

// ---- Vendor tools ----

namespace {

std::optional<std::string> find_program(std::string_view program, const HostEnvironment& env) {
    // A name containing a slash is returned unchecked. Otherwise the first directory in the search
    // list holding an executable regular file wins.
    if (program.find('/') != std::string_view::npos) return std::string(program);
    std::string search = env.tool_path;
    // env.tool_path overrides PATH, and with neither set a fixed default list is searched.
    if (search.empty()) {
        const char* p = std::getenv("PATH");
        search = p != nullptr ? p : "/usr/local/bin:/usr/bin:/bin";
    }
    for (const std::string_view dir : words(search, ":")) {
        const std::string candidate = std::string(dir) + "/" + std::string(program);
        if (::access(candidate.c_str(), X_OK) == 0) {
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> run_probe_command(std::string_view program, std::span<const std::string> args,
                                             const HostEnvironment& env) {
    const auto exe = find_program(program, env);
    if (!exe) return std::nullopt;
    int out_pipe[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program, except where dup2 installs the
    // write end as its stdout.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
    // argv is built before fork, so the child only calls open, dup2, execv and _exit. argv[0] is
    // the program as given, while execv runs the resolved path.
    std::vector<std::string> argv_text = {std::string(program)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::nullopt;
    }
    // If execv fails the child exits with 127, which the status check below turns into none.
    if (pid == 0) {
        // Child: stdout to the pipe, stdin and stderr to /dev/null.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 2);
        }
        ::dup2(out_pipe[1], 1);
        ::execv(exe->c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    // The parent closed its write end just above, so read returns 0 once the child's stdout
    // closes. Output is gathered until then or until the deadline.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + env.probe_timeout;
    bool timed_out = false;
    for (;;) {
        // The remaining time is recomputed on each pass, so interrupted polls and partial reads
        // cannot extend the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{out_pipe[0], POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // A poll timeout sets timed_out, and the next pass breaks on the spent deadline. A poll
        // error ends reading without marking a timeout.
        if (r <= 0) {
            timed_out = r == 0;
            if (r < 0) break;
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    // Only a timed-out child is killed. The loop below then reaps it, retrying waitpid on EINTR.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Output counts only after a normal exit with status 0 and no timeout, and it is returned
    // through lossy_utf8.
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return lossy_utf8(output);
}

namespace {

AcceleratorInfo hailo_probe(std::string_view default_chip, const HostEnvironment& env) {
    // Runs 'hailortcli fw-control identify' and reads its 'key: value' lines.
    const std::array<std::string, 2> args = {"fw-control", "identify"};
    const auto out = run_probe_command("hailortcli", args, env);
    const std::string fallback = std::string(default_chip) + " (discrete, M.2)";
    if (!out) return {fallback, std::nullopt};
    std::optional<std::string> firmware;
    std::optional<std::string> arch;
    for (const std::string_view l : lines_of(*out)) {
        const std::size_t colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = trim(l.substr(0, colon));
        const std::string_view value = l.substr(colon + 1);
        if (key == "Firmware Version") {
            const auto w = words(value, kWhitespace);
            firmware = w.empty() ? std::nullopt : std::optional<std::string>(std::string(w[0]));
        } else if (key == "Device Architecture") {
            const std::string a = upper_ascii(trim(value));
            // Known architecture spellings map to display names; any other value is kept
            // upper-cased.
            if (a == "HAILO8" || a == "HAILO8R") arch = "Hailo-8";
            else if (a == "HAILO8L") arch = "Hailo-8L";
            else if (a == "HAILO10" || a == "HAILO10H") arch = "Hailo-10";
            else if (a == "HAILO15" || a == "HAILO15H") arch = "Hailo-15";
            else arch = a;
        }
    }
    // Without an architecture line the default chip name is used, and any firmware line is
    // ignored.
    if (!arch) return {fallback, std::nullopt};
    return {*arch + " (discrete, M.2)", firmware ? std::optional<std::string>("HailoRT FW " + *firmware) : std::nullopt};
}

AcceleratorInfo nvidia_probe(const HostEnvironment& env) {
    // /etc/nv_tegra_release is tried first. On its first line, a token 'R' plus digits gives the
    // release, and the word after 'REVISION:' (trailing commas removed) gives the revision; they
    // are joined as 'L4T R<release>.<revision>'.
    if (const auto release_file = read_text(env, "/etc/nv_tegra_release")) {
        const auto ls = lines_of(*release_file);
        const std::string_view first = ls.empty() ? std::string_view{} : ls.front();
        std::optional<std::string> release;
        for (const std::string_view w : words(first, " \t\n\r\f\v,")) {
            if (w.size() >= 2 && w[0] == 'R' &&
                std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                release = std::string(w.substr(1));
            }
        }
        if (release) {
            std::optional<std::string> revision;
            const auto ws = words(first, kWhitespace);
            for (std::size_t i = 0; i < ws.size(); ++i) {
                std::string_view w = ws[i];
                while (w.ends_with(':')) w.remove_suffix(1);
                if (w == "REVISION") {
                    if (i + 1 < ws.size()) {
                        std::string_view r = ws[i + 1];
                        while (r.ends_with(',')) r.remove_suffix(1);
                        revision = std::string(r);
                    }
                    break;
                }
            }
            return {"NVIDIA Ampere GPU (integrated)",
                    revision ? "L4T R" + *release + "." + *revision : "L4T R" + *release};
        }
    }
    // When no release token was found, the CSV output of nvidia-smi is read instead.
    const std::array<std::string, 2> args = {"--query-gpu=name,driver_version,memory.total,compute_cap",
                                             "--format=csv,noheader"};
    if (const auto out = run_probe_command("nvidia-smi", args, env)) {
        for (const std::string_view l : lines_of(*out)) {
            if (trim(l).empty()) continue;
            std::vector<std::string> fields;
            std::size_t pos = 0;
            for (;;) {
                const std::size_t comma = l.find(',', pos);
                fields.push_back(trim(l.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
                if (comma == std::string_view::npos) break;
                pos = comma + 1;
            }
            // Only the first non-blank line is used. An empty name ends parsing; otherwise the
            // name is followed by the 'driver …', memory and 'CC …' items, joined with ', '.
            if (fields.empty() || fields[0].empty()) break;
            std::vector<std::string> items;
            if (fields.size() > 1 && !fields[1].empty()) items.push_back("driver " + fields[1]);
            if (fields.size() > 2 && !fields[2].empty()) items.push_back(fields[2]);
            if (fields.size() > 3 && !fields[3].empty()) items.push_back("CC " + fields[3]);
            std::optional<std::string> detail;
            for (const std::string& item : items) detail = detail ? *detail + ", " + item : item;
            return {fields[0] + " (discrete GPU)", detail};
        }
    }
    // When both sources fail, a generic name with no detail is returned.
    return {"NVIDIA GPU", std::nullopt};
}

}  // namespace

AcceleratorInfo probe_accelerators(BackendTarget target, const HostEnvironment& env) {
    switch (target) {
        case BackendTarget::Cpu:
        case BackendTarget::OnnxCpu:
            return {"CPU (no accelerator)", std::nullopt};
        case BackendTarget::Neutron: {
            std::optional<std::string> detail;
            // The first delegate library is named when both libraries exist.
            if (regular_file(env, "/usr/lib/libneutron_delegate.so")) detail = "Neutron delegate";
            else if (regular_file(env, "/usr/lib/liblitert_neutron_delegate.so")) detail = "LiteRT Neutron delegate";
            return {"NXP eIQ Neutron NPU (integrated)", detail};
        }
        case BackendTarget::Vsi:
            return {"VeriSilicon Vivante NPU (integrated, VSI)", "VX delegate"};
        case BackendTarget::Ara240: {
            // Either file name of the Ara client library counts.
            const bool client = exists(env, "/usr/lib/libaraclient.so.1") || exists(env, "/usr/lib/libaraclient.so");
            return {"NXP Ara240 dNPU (discrete, M.2)",
                    client ? std::optional<std::string>("Ara SDK (libaraclient)") : std::nullopt};
        }
        case BackendTarget::Hailo8:
            return hailo_probe("Hailo-8", env);
        case BackendTarget::Hailo8l:
            return hailo_probe("Hailo-8L", env);
        case BackendTarget::Hailo10:
            return hailo_probe("Hailo-10", env);
        case BackendTarget::TensorRt:
        case BackendTarget::OnnxCuda:
        case BackendTarget::OnnxTensorRt:
            return nvidia_probe(env);
        case BackendTarget::OnnxCoremlCpu:
            return {"Apple CPU (CoreML, CPU only)", std::nullopt};
        case BackendTarget::OnnxCoremlGpu: {
            const std::array<std::string, 1> args = {"SPDisplaysDataType"};
            // Looks for a 'Total Number of Cores' line in the system_profiler output; for example,
            // a value of 10 gives '10-core GPU'.
            if (const auto out = run_probe_command("system_profiler", args, env)) {
                for (const std::string_view l : lines_of(*out)) {
                    const std::size_t colon = l.find(':');
                    if (colon == std::string_view::npos) continue;
                    const std::string value = trim(l.substr(colon + 1));
                    if (trim(l.substr(0, colon)) == "Total Number of Cores" && !value.empty()) {
                        return {"Apple GPU (integrated)", value + "-core GPU"};
                    }
                }
            }
            return {"Apple GPU (integrated)", std::nullopt};
        }
        case BackendTarget::OnnxCoremlAne:
            return {"Apple Neural Engine (integrated)", std::nullopt};
    }
    // Reached only for a value outside the listed enumerators.
    return {"CPU (no accelerator)", std::nullopt};
}

namespace {

// Cpu has no runtime line; every other target names its runtime.
std::optional<std::string_view> runtime_label(BackendTarget target) {
    switch (target) {
        case BackendTarget::Cpu:
            return std::nullopt;
        case BackendTarget::Neutron:
            return "TFLite + Neutron delegate";
        case BackendTarget::Vsi:
            return "TFLite + VX delegate";
        case BackendTarget::Ara240:
            return "NXP Ara SDK (DVM)";
        case BackendTarget::Hailo8:
        case BackendTarget::Hailo8l:
        case BackendTarget::Hailo10:
            return "HailoRT (HEF)";
        case BackendTarget::TensorRt:
            return "TensorRT";
        case BackendTarget::OnnxCpu:
            return "ONNX Runtime (CPU EP)";
        case BackendTarget::OnnxCuda:
            return "ONNX Runtime (CUDA EP)";
        case BackendTarget::OnnxCoremlCpu:
        case BackendTarget::OnnxCoremlGpu:
        case BackendTarget::OnnxCoremlAne:
            return "ONNX Runtime (CoreML EP)";
        case BackendTarget::OnnxTensorRt:
            return "ONNX Runtime (TensorRT EP)";
    }
    return std::nullopt;
}

// Maps lower-case CPU part codes from /proc/cpuinfo to core names, matched exactly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kCortexParts = {{
    {"0xd03", "Cortex-A53"}, {"0xd04", "Cortex-A35"}, {"0xd05", "Cortex-A55"}, {"0xd07", "Cortex-A57"},
    {"0xd08", "Cortex-A72"}, {"0xd09", "Cortex-A73"}, {"0xd0a", "Cortex-A75"}, {"0xd0b", "Cortex-A76"},
    {"0xd0d", "Cortex-A77"}, {"0xd41", "Cortex-A78"}, {"0xd42", "Cortex-A78AE"}, {"0xd46", "Cortex-A510"},
    {"0xd47", "Cortex-A710"}, {"0xd48", "Cortex-X2"}, {"0xd4b", "Cortex-A78C"},
}};

std::optional<std::string> memory_item(const HostEnvironment& env) {
    const auto meminfo = read_text(env, "/proc/meminfo");
    if (!meminfo) return std::nullopt;
    for (const std::string_view l : lines_of(*meminfo)) {
        if (!l.starts_with("MemTotal:")) continue;
        // The first word after 'MemTotal:' is parsed as KiB, with an optional leading '+', and
        // anything else gives none. For example, 8029508 KiB / 1048576 gives '7.7 GiB'.
        const auto w = words(l.substr(9), kWhitespace);
        if (w.empty()) return std::nullopt;
        std::string_view digits = w[0];
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint64_t kib = 0;
        const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), kib);
        if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(kib) / 1048576.0);
        return std::string(buf);
    }
    return std::nullopt;
}

std::string label_line(std::string_view label, std::string_view value) {
    std::string out(label);
    // Pads the label to 14 columns so values line up. A label longer than 14 characters would be
    // cut.
    out.resize(14, ' ');
    out += value;
    return out;
}

}  // namespace

std::string describe_host_hardware(const SystemIdentity& id, const HostEnvironment& env) {
    std::vector<std::string> lines;
    const auto u = call_uname(env);
    // The node name is preferred; when it is empty or uname fails, the SoC slug stands in.
    std::string host = u ? trim(lossy_utf8(u->nodename)) : std::string();
    if (host.empty()) host = id.processor.slug();
    lines.push_back(label_line("Host:", host));

    const bool unknown_board = id.platform.name == "Unknown board" || id.platform.name == "Unknown";
    // The platform line is left out only for an unknown board with no vendor. Otherwise the vendor
    // is added in parentheses when known.
    if (!(unknown_board && !id.platform.vendor)) {
        lines.push_back(label_line("Platform:", id.platform.vendor ? id.platform.name + "  (vendor: " +
                                                                         id.platform.vendor->display() + ")"
                                                                   : id.platform.name));
    }
    lines.push_back(label_line("Architecture:", id.architecture.display()));

    const auto cpuinfo = read_text(env, "/proc/cpuinfo");
    std::string name = id.processor.display_name();
    // The cpuinfo model name replaces the table name only for the generic x86_64 and aarch64 SoC
    // kinds.
    const bool generic = id.processor.value == SocKindValue::X86_64 || id.processor.value == SocKindValue::Aarch64;
    if (generic && cpuinfo) {
        for (const std::string_view l : lines_of(*cpuinfo)) {
            if (!l.starts_with("model name")) continue;
            const std::size_t colon = l.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string value = trim(l.substr(colon + 1));
            if (!value.empty()) {
                name = value;
                break;
            }
        }
    }
    std::vector<std::string> cores;
    // Distinct core names from 'CPU part' lines are collected in first-seen order, so a mixed-core
    // CPU gives e.g. 'Cortex-A55 + Cortex-A76'.
    if (cpuinfo) {
        for (const std::string_view l : lines_of(*cpuinfo)) {
            if (!l.starts_with("CPU part")) continue;
            const std::size_t colon = l.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string part = lower_ascii(trim(l.substr(colon + 1)));
            for (const auto& [code, core] : kCortexParts) {
                if (code == part && std::find(cores.begin(), cores.end(), core) == cores.end()) cores.emplace_back(core);
            }
        }
    }
    std::string joined;
    for (const std::string& c : cores) joined += (joined.empty() ? "" : " + ") + c;
    const unsigned count = cpu_count(env);
    std::vector<std::string> items;
    // Combines the count and core names. Only the count when no names were found; only the names
    // when the count is 0; '6× Cortex-A55' on board SoCs; '8 cores, Cortex-A76' otherwise. Memory
    // is appended last.
    if (cores.empty() && count > 0) items.push_back(std::to_string(count) + " cores");
    else if (!cores.empty() && count == 0) items.push_back(joined);
    else if (!cores.empty() && id.processor.is_board_soc()) items.push_back(std::to_string(count) + "× " + joined);
    else if (!cores.empty()) items.push_back(std::to_string(count) + " cores, " + joined);
    if (auto mem = memory_item(env)) items.push_back(*mem);
    std::string processor = name;
    if (!items.empty()) {
        processor += "  (";
        for (std::size_t i = 0; i < items.size(); ++i) processor += (i > 0 ? ", " : "") + items[i];
        processor += ")";
    }
    lines.push_back(label_line("Processor:", processor));

    const AcceleratorInfo acc = probe_accelerators(id.accelerator, env);
    lines.push_back(label_line("Accelerator:", acc.detail ? acc.name + " — " + *acc.detail : acc.name));
    if (const auto runtime = runtime_label(id.accelerator)) lines.push_back(label_line("Runtime:", *runtime));

    const UnameFields f = uname_fields(env);
    std::string kernel;
    // The kernel text is sysname plus release when both exist, and empty without a sysname.
    if (!f.sysname.empty()) kernel = f.release.empty() ? f.sysname : f.sysname + " " + f.release;
    std::optional<std::string> pretty;
    if (const auto os = read_text(env, "/etc/os-release")) {
        for (const std::string_view l : lines_of(*os)) {
            if (!l.starts_with("PRETTY_NAME=")) continue;
            // The value after 'PRETTY_NAME=' is trimmed and its surrounding double quotes removed.
            // A value made only of quotes gives an empty name.
            std::string v = trim(l.substr(12));
            const std::size_t a = v.find_first_not_of('"');
            const std::size_t b = v.find_last_not_of('"');
            pretty = a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
            break;
        }
    }
    // The OS line joins the pretty name and kernel with ' · ', and is omitted when neither is
    // known.
    if (pretty && !kernel.empty()) lines.push_back(label_line("OS:", *pretty + " · " + kernel));
    else if (pretty) lines.push_back(label_line("OS:", *pretty));
    else if (!kernel.empty()) lines.push_back(label_line("OS:", kernel));

    lines.push_back(label_line("Profiler:", kProfilerVersionLine));
    std::string out;
    // Lines are joined with newlines, without a trailing newline.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
    return out;
}

}  // namespace velmora::vision_pipeline::platform

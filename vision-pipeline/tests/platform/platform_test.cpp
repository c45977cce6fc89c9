/*
 * Exercises host detection against a throwaway directory tree that plays a board's root
 * filesystem. Fixture writes devicetree, proc, etc, usr/lib and tool files under a temporary root.
 * It hands over a HostEnvironment whose cpu_count and uname callbacks read the fixture's own
 * fields. Each test calls detect_host_platform or a narrower helper (board and SoC tables, backend
 * resolution, model names, vendor tool probes) with that environment. It then checks the
 * SystemIdentity, its slugs and the text describe_host_hardware renders from it. The last test
 * uses the default environment on the real machine.
 */
#include "velmora/vision-pipeline/platform/platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::vision_pipeline::platform {
namespace {

namespace fs = std::filesystem;

/// A fixture root (a board's /proc, /sys, /etc and /usr/lib) with a fixed `uname` and CPU count.
struct Fixture {
    // mkdtemp fills in the XXXXXX in place and creates the directory, so tmpl must be a writable
    // buffer. The callbacks capture this and read cpus and uname on every call, which is why tests
    // may change those fields after construction, and why a Fixture must stay where it was built
    // rather than be copied or moved.
    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "host-fixture-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        env.root = root;
        env.cpu_count = [this] { return cpus; };
        env.uname = [this] { return uname; };
        env.tool_path = (root / "tools").string();
        fs::create_directories(root / "tools");
    }
    ~Fixture() { fs::remove_all(root); }
    void file(const std::string& path, std::string_view content) {
        // relative_path drops the leading slash; joining root with an absolute path would replace
        // root and write into the real /proc or /sys.
        const fs::path p = root / fs::path(path).relative_path();
        fs::create_directories(p.parent_path());
        // The string_view carries its length, so the embedded NUL separators of devicetree strings
        // reach the file.
        std::ofstream(p, std::ios::binary) << content;
    }
    void tool(const std::string& name, const std::string& script) {
        // Written under root/tools, the directory env.tool_path names, then made executable so the
        // probes can run it as a shell script.
        file("/tools/" + name, "#!/bin/sh\n" + script + "\n");
        ::chmod((root / "tools" / name).c_str(), 0755);
    }
    // compatible is a NUL-separated list as the kernel exposes it; passing no model leaves the
    // model file absent rather than empty.
    void devicetree(std::string_view compatible, std::optional<std::string_view> model) {
        file("/sys/firmware/devicetree/base/compatible", compatible);
        if (model) file("/sys/firmware/devicetree/base/model", *model);
    }

    fs::path root;
    unsigned cpus = 4;
    // The nodename "board" is what the Host line prints, and "6.6.23" is the release shown on the
    // OS line.
    std::optional<UnameInfo> uname = UnameInfo{"Linux", "board", "6.6.23", "aarch64"};
    HostEnvironment env;
};

using namespace std::string_view_literals;
using namespace std::string_literals;

TEST(HostPlatform, IdentifiesAnImx8mPlusEvk) {
    Fixture fx;
    // Both strings end in a NUL as devicetree files do; the sv literals keep those NULs in the
    // written bytes.
    fx.devicetree("fsl,imx8mp-evk\0fsl,imx8mp\0"sv, "NXP i.MX8MPlus EVK board\0"sv);
    // An empty file is enough: the delegate library's presence under usr/lib is what selects Vsi
    // for a .tflite model.
    fx.file("/usr/lib/libvx_delegate.so", "");
    // Only two processor entries, yet the description expects 4× cores, so the count comes from
    // the fixture's cpus and not from cpuinfo; the two CPU part values differ only in letter case
    // and resolve to one core name.
    fx.file("/proc/cpuinfo", "processor\t: 0\nCPU part\t: 0xd03\n\nprocessor\t: 1\nCPU part\t: 0xD03\n");
    // Only MemTotal feeds the Processor line: 3062000 kB / 1048576 ≈ 2.92, printed as 2.9 GiB.
    fx.file("/proc/meminfo", "MemTotal:        3062000 kB\nMemFree: 1 kB\n");
    fx.file("/etc/os-release", "NAME=\"Yocto\"\nPRETTY_NAME=\"NXP i.MX Release Distro 6.6\"\n");
    const SystemIdentity id = detect_host_platform("detector.tflite", {}, std::nullopt, std::nullopt, fx.env);
    EXPECT_EQ(id.processor.value, SocKindValue::Imx8mp);
    // The table's board name wins over the model file's text, and the slug prefix "evk" leads the
    // platform slug.
    EXPECT_EQ(id.platform, (BoardInfo{"NXP i.MX 8M Plus EVK", "evk", BoardVendor{BoardVendorKind::Nxp, {}}}));
    EXPECT_EQ(id.accelerator, BackendTarget::Vsi);
    EXPECT_EQ(platform_slug(id), "evk-imx8mp-vsi");
    // The session slug is the model's base name, a hyphen, then the platform slug.
    EXPECT_EQ(session_slug("detector.tflite", id), "detector-evk-imx8mp-vsi");
    EXPECT_EQ(describe_host_hardware(id, fx.env),
              "Host:         board\n"
              "Platform:     NXP i.MX 8M Plus EVK  (vendor: NXP)\n"
              "Architecture: aarch64\n"
              "Processor:    NXP i.MX 8M Plus  (4× Cortex-A53, 2.9 GiB)\n"
              "Accelerator:  VeriSilicon Vivante NPU (integrated, VSI) — VX delegate\n"
              "Runtime:      TFLite + VX delegate\n"
              "OS:           NXP i.MX Release Distro 6.6 · Linux 6.6.23\n"
              "Profiler:     velmora-profiler 1.12.0");
}

TEST(HostPlatform, IdentifiesAJetsonOrinNano) {
    Fixture fx;
    fx.cpus = 6;
    fx.devicetree("nvidia,p3768-0000+p3767-0005\0nvidia,p3767-0005\0nvidia,tegra234\0"sv,
                  "NVIDIA Jetson Orin Nano Developer Kit\0"sv);
    // Release R36 with REVISION 4.3 is rendered as "L4T R36.4.3" on the Accelerator line.
    fx.file("/etc/nv_tegra_release", "# R36 (release), REVISION: 4.3, GCID: 38968081, BOARD: generic, EABI: aarch64\n");
    fx.file("/proc/cpuinfo", "CPU part\t: 0xd42\nCPU part\t: 0xd42\n");
    const SystemIdentity id = detect_host_platform("yolo.engine", {}, std::nullopt, std::nullopt, fx.env);
    EXPECT_EQ(id.processor.value, SocKindValue::OrinNano);
    EXPECT_EQ(id.platform.name, "NVIDIA Jetson Orin Nano Dev Kit");
    // With no slug prefix the platform slug starts at the SoC part: orin-nano-tensorrt.
    EXPECT_FALSE(id.platform.slug_prefix.has_value());
    EXPECT_EQ(platform_slug(id), "orin-nano-tensorrt");
    const std::string text = describe_host_hardware(id, fx.env);
    // Without proc/meminfo the Processor line carries no memory figure.
    EXPECT_NE(text.find("Processor:    NVIDIA Jetson Orin Nano  (6× Cortex-A78AE)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Accelerator:  NVIDIA Ampere GPU (integrated) — L4T R36.4.3\nRuntime:      TensorRT\n"),
              std::string::npos)
        << text;
    // Without etc/os-release the OS line is just uname's sysname and release.
    EXPECT_NE(text.find("OS:           Linux 6.6.23\n"), std::string::npos);
    // On an Orin host a .engine model is not refused but left Unconfirmed, as the verdict's
    // message explains.
    EXPECT_EQ(model_host_compatibility("m.engine", id.processor),
              (CompatibilityVerdict{CompatibilityVerdict::Kind::Unconfirmed, "TensorRT runtime presence not confirmed"}));
}

TEST(HostPlatform, IdentifiesARaspberryPi5) {
    Fixture fx;
    fx.devicetree("raspberrypi,5-model-b\0brcm,bcm2712\0"sv, "Raspberry Pi 5 Model B Rev 1.0\0"sv);
    fx.file("/proc/cpuinfo", "CPU part\t: 0xd0b\nCPU part\t: 0xd0b\nCPU part\t: 0xd0b\nCPU part\t: 0xd0b\n");
    const SystemIdentity id = detect_host_platform("net.onnx", {}, std::nullopt, std::nullopt, fx.env);
    EXPECT_EQ(id.processor.value, SocKindValue::Rpi5);
    // The short board name comes from the compatible table, not from the model file's longer text.
    EXPECT_EQ(id.platform.name, "Raspberry Pi 5");
    EXPECT_EQ(id.platform.vendor->display(), "Raspberry Pi");
    // An .onnx model with no provider resolves to the CPU execution provider, hence the onnx-cpu
    // suffix.
    EXPECT_EQ(platform_slug(id), "rpi5-onnx-cpu");
    const std::string text = describe_host_hardware(id, fx.env);
    EXPECT_NE(text.find("Processor:    Raspberry Pi 5  (4× Cortex-A76)\nAccelerator:  CPU (no accelerator)\n"
                        "Runtime:      ONNX Runtime (CPU EP)\n"),
              std::string::npos)
        << text;
}

TEST(HostPlatform, BoardAndSocTables) {
    struct Case {
        std::string_view compatible;
        std::optional<std::string> model;
        std::optional<SocKindValue> soc;
        std::string board;
        std::optional<std::string> prefix;
        std::optional<std::string> vendor;
    };
    // The two i.MX 95 boards share their SoC compatible, so only the first entry tells frdm-pro
    // from frdm. The bcm2712 case checks that the model's trailing space and NULs are trimmed and
    // that the vendor comes from the brcm prefix. An unknown prefix (acme) is shown as written.
    // The upper-case i.MX 93 entry still matches its SoC and vendor but, lacking a model, names an
    // Unknown board.
    const std::vector<Case> cases = {
        {"fsl,frdm-imx95-pro\0fsl,imx95\0"sv, std::nullopt, SocKindValue::Imx95, "NXP FRDM-IMX95-PRO", "frdm-pro", "NXP"},
        {"fsl,frdm-imx95\0fsl,imx95\0"sv, std::nullopt, SocKindValue::Imx95, "NXP FRDM-IMX95", "frdm", "NXP"},
        {"brcm,bcm2712"sv, "Some Board \0\0"s, SocKindValue::Rpi5, "Some Board", std::nullopt, "Broadcom"},
        {"acme,widget"sv, "Acme Widget\0"s, std::nullopt, "Acme Widget", std::nullopt, "acme"},
        {"FSL,IMX93-11X11-EVK"sv, std::nullopt, SocKindValue::Imx93, "Unknown board", std::nullopt, "NXP"},
    };
    for (const Case& c : cases) {
        const auto soc = soc_from_compatible(c.compatible);
        EXPECT_EQ(soc ? std::optional(soc->value) : std::nullopt, c.soc) << c.board;
        const BoardInfo b = board_name_from_compatible(c.compatible, c.model);
        EXPECT_EQ(b.name, c.board);
        EXPECT_EQ(b.slug_prefix, c.prefix) << c.board;
        EXPECT_EQ(b.vendor ? std::optional(b.vendor->display()) : std::nullopt, c.vendor) << c.board;
    }
    // Each run of non-alphanumeric characters becomes one hyphen, and the trailing NUL leaves no
    // hyphen behind.
    EXPECT_EQ(slugify("NXP i.MX8MP board\0"sv), "nxp-i-mx8mp-board");
    // When nothing but separators remains, the slug falls back to "unknown".
    EXPECT_EQ(slugify("--"), "unknown");
    // The test expects the non-ASCII letters to be dropped, leaving only n.
    EXPECT_EQ(slugify("Ünï"), "n");
}

TEST(HostPlatform, FallbacksWithoutDevicetreeOrUname) {
    Fixture fx;
    // Empty nodename and release: the Host line falls back to the machine field and the OS line to
    // sysname alone.
    fx.uname = UnameInfo{"Linux", "", "", "x86_64"};
    SystemIdentity id = detect_host_platform("model.onnx", {}, std::nullopt, std::nullopt, fx.env);
    EXPECT_EQ(id.processor.value, SocKindValue::X86_64);
    EXPECT_EQ(id.platform.name, "Unknown");
    EXPECT_EQ(platform_slug(id), "x86_64-onnx-cpu");
    const std::string text = describe_host_hardware(id, fx.env);
    // An "Unknown" platform prints no Platform line, so Architecture follows Host directly; the
    // processor reads "x86_64 Linux" and the count is shown as plain cores.
    EXPECT_TRUE(text.starts_with("Host:         x86_64\nArchitecture: x86_64\nProcessor:    x86_64 Linux  (4 cores)\n"))
        << text;
    EXPECT_NE(text.find("OS:           Linux\n"), std::string::npos);

    // A compatible with no match and no model file: the processor from uname, "Unknown board".
    fx.devicetree("acme,widget", std::nullopt);
    fx.uname = UnameInfo{"Linux", "n", "1", "riscv64"};
    id = detect_host_platform("m.onnx", {}, std::nullopt, std::nullopt, fx.env);
    // An unmatched compatible leaves the SoC to uname's machine, kept as Other with its raw text.
    EXPECT_EQ(id.processor, (SocKind{SocKindValue::Other, "riscv64"}));
    EXPECT_EQ(id.architecture, (CpuArch{CpuArchKind::Other, "riscv64"}));
    EXPECT_EQ(id.platform.name, "Unknown board");
    // Unknown board with a vendor still prints the Platform line.
    EXPECT_NE(describe_host_hardware(id, fx.env).find("Platform:     Unknown board  (vendor: acme)"), std::string::npos);

    // With neither uname nor a devicetree, processor and architecture both fall back to unknown.
    fx.uname = std::nullopt;
    fs::remove_all(fx.root / "sys");
    id = detect_host_platform("", {}, std::nullopt, std::nullopt, fx.env);
    EXPECT_EQ(id.processor, (SocKind{SocKindValue::Other, "unknown"}));
    EXPECT_EQ(id.architecture.display(), "unknown");
    // An empty model path resolves to the CPU backend.
    EXPECT_EQ(id.accelerator, BackendTarget::Cpu);
}

TEST(HostPlatform, BackendTargetsFromModelNamesAndBytes) {
    Fixture fx;
    struct Case {
        const char* path;
        std::optional<std::string> provider;
        std::optional<std::string> delegate;
        BackendTarget expected;
    };
    // Extensions and target tags match without regard to case (HAILO8L.HEF), and a bare .hef
    // defaults to Hailo8. The ONNX provider name matches exactly, so "CUDA" stays on OnnxCpu and
    // only "cuda" selects OnnxCuda. A .tflite model needs a delegate path to reach Vsi.
    const std::vector<Case> cases = {
        {"Model.HAILO8L.HEF", std::nullopt, std::nullopt, BackendTarget::Hailo8l},
        {"net.hailo8.hef", std::nullopt, std::nullopt, BackendTarget::Hailo8},
        {"net.hef", std::nullopt, std::nullopt, BackendTarget::Hailo8},
        {"a/b/m.dvm", std::nullopt, std::nullopt, BackendTarget::Ara240},
        {"m.plan", std::nullopt, std::nullopt, BackendTarget::TensorRt},
        {"m.onnx", "CUDA", std::nullopt, BackendTarget::OnnxCpu},
        {"m.onnx", "cuda", std::nullopt, BackendTarget::OnnxCuda},
        {"m.onnx", "coreml-ane", std::nullopt, BackendTarget::OnnxCoremlAne},
        {"m.tflite", std::nullopt, "/usr/lib/libvx_delegate.so", BackendTarget::Vsi},
        {"m.tflite", std::nullopt, std::nullopt, BackendTarget::Cpu},
        {"m.pt", std::nullopt, std::nullopt, BackendTarget::Cpu},
        {"dir/..", std::nullopt, std::nullopt, BackendTarget::Cpu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_backend_target(c.path, {}, c.provider, c.delegate, fx.env), c.expected) << c.path;
    }
    // The explicit length 14 keeps the embedded NULs, at which the const char* constructor would
    // stop.
    const std::string bytes = std::string("TFL3") + std::string("\0NeutronGraph\0", 14) + "rest";
    const std::span<const std::uint8_t> marker(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // The marker inside the model bytes selects Neutron even though the delegate asks for xnnpack.
    EXPECT_EQ(resolve_backend_target("m.tflite", marker, std::nullopt, "xnnpack", fx.env), BackendTarget::Neutron);
}

TEST(HostPlatform, ModelNamesCompatibilityAndDelegates) {
    struct Case {
        const char* name;
        const char* base;
    };
    // net.imx95.hailo8.onnx loses only hailo8 and the extension, and net.rk3588.tflite only the
    // extension. A tag alone (weights.rpi5) is still removed, while a non-model extension such as
    // .bin is kept.
    for (const Case& c : std::vector<Case>{{"model.hailo8l.hef", "model"}, {"model.HAILO10.HEF", "model"},
                                           {"net.orin-nano.engine", "net"}, {"net.orin.engine", "net"},
                                           {"net.rk3588.tflite", "net.rk3588"}, {"net.imx95.hailo8.onnx", "net.imx95"},
                                           {"weights.bin", "weights.bin"}, {"weights.rpi5", "weights"},
                                           {".onnx", ""}, {"Detector.ONNX", "Detector"}}) {
        EXPECT_EQ(model_base_name(c.name), c.base) << c.name;
    }
    using K = CompatibilityVerdict::Kind;
    const SocKind imx93{SocKindValue::Imx93, {}};
    const SocKind imx95{SocKindValue::Imx95, {}};
    const SocKind imx8mp{SocKindValue::Imx8mp, {}};
    // A SoC tag in the file name must match the host's SoC; an untagged .tflite is accepted on the
    // i.MX 8M Plus.
    EXPECT_EQ(model_host_compatibility("model.imx95.tflite", imx93),
              (CompatibilityVerdict{K::Incompatible, "targets i.MX 95 Neutron, host is a different SoC"}));
    EXPECT_EQ(model_host_compatibility("model.imx95.tflite", imx95).kind, K::Compatible);
    EXPECT_EQ(model_host_compatibility("model.tflite", imx8mp).kind, K::Compatible);
    EXPECT_EQ(model_host_compatibility("model.engine", imx8mp),
              (CompatibilityVerdict{K::Incompatible, "TensorRT requires a CUDA-capable host"}));
    EXPECT_EQ(model_host_compatibility("MODEL.ONNX", imx8mp).kind, K::Compatible);
    EXPECT_EQ(model_host_compatibility("model.pt", imx8mp),
              (CompatibilityVerdict{K::Incompatible, "unrecognized model format"}));
    EXPECT_TRUE(is_model_file("MODEL.ONNX"));
    EXPECT_FALSE(is_model_file("model.pt"));
    EXPECT_FALSE(is_model_file(".on"));

    Fixture fx;
    // Two choices exist with nothing under usr/lib; the Neutron delegate library adds a third,
    // appended last.
    EXPECT_EQ(tflite_delegate_choices(fx.env).size(), 2U);
    fx.file("/usr/lib/libneutron_delegate.so", "");
    const auto choices = tflite_delegate_choices(fx.env);
    ASSERT_EQ(choices.size(), 3U);
    EXPECT_EQ(choices[2].label, "NXP i.MX 95 Neutron NPU");
}

TEST(HostPlatform, VendorToolProbes) {
    Fixture fx;
    // No tools: default names.
    EXPECT_EQ(probe_accelerators(BackendTarget::Hailo8l, fx.env), (AcceleratorInfo{"Hailo-8L (discrete, M.2)", std::nullopt}));
    EXPECT_EQ(probe_accelerators(BackendTarget::TensorRt, fx.env), (AcceleratorInfo{"NVIDIA GPU", std::nullopt}));

    fx.tool("hailortcli", "echo 'Firmware Version: 4.20.0 (release,app)'; echo 'Device Architecture: HAILO8L'");
    fx.tool("nvidia-smi", "echo ''; echo 'Tesla T4, , 15360 MiB, 7.5'");
    // The name follows the architecture the tool reports (HAILO8L), not the requested Hailo8
    // target; the detail keeps only the firmware version's first word.
    EXPECT_EQ(probe_accelerators(BackendTarget::Hailo8, fx.env),
              (AcceleratorInfo{"Hailo-8L (discrete, M.2)", "HailoRT FW 4.20.0"}));
    // The empty first line is skipped; of the comma-separated fields the blank one is ignored, and
    // memory plus compute capability form the detail.
    EXPECT_EQ(probe_accelerators(BackendTarget::OnnxCuda, fx.env),
              (AcceleratorInfo{"Tesla T4 (discrete GPU)", "15360 MiB, CC 7.5"}));

    // A tool that fails or hangs counts as absent; the hang ends at the time-out.
    fx.tool("nvidia-smi", "echo 'X, 1, 2, 3'; exit 3");
    // Output from a tool that exits non-zero is discarded.
    EXPECT_EQ(probe_accelerators(BackendTarget::TensorRt, fx.env).name, "NVIDIA GPU");
    // exec makes sleep the tool's own process; with the 200 ms time-out the probe gives up and
    // returns the Hailo-10 default.
    fx.tool("hailortcli", "exec sleep 30");
    fx.env.probe_timeout = std::chrono::milliseconds(200);
    EXPECT_EQ(probe_accelerators(BackendTarget::Hailo10, fx.env), (AcceleratorInfo{"Hailo-10 (discrete, M.2)", std::nullopt}));

    fx.tool("system_profiler", "echo '      Total Number of Cores: 10'");
    // The core count parsed from the profiler's output becomes the detail.
    EXPECT_EQ(probe_accelerators(BackendTarget::OnnxCoremlGpu, fx.env), (AcceleratorInfo{"Apple GPU (integrated)", "10-core GPU"}));
    fx.file("/usr/lib/libaraclient.so", "");
    // The library file's presence alone produces the Ara detail.
    EXPECT_EQ(probe_accelerators(BackendTarget::Ara240, fx.env).detail, "Ara SDK (libaraclient)");
}

TEST(HostPlatform, ControlGroupQuotaCapsTheCoreCount) {
    Fixture fx;
    fx.env.cpu_count = nullptr;  // the real affinity query, with the fixture's control groups
    fx.uname = UnameInfo{"Linux", "", "", "x86_64"};
    // The 0:: line places the process at a/b, whose cpu.max files under sys/fs/cgroup are then
    // read.
    fx.file("/proc/self/cgroup", "1:cpu:/\n0::/a/b\n");
    // The leaf sets no limit, so the cap comes from its parent further up the hierarchy.
    fx.file("/sys/fs/cgroup/a/b/cpu.max", "max 100000\n");
    fx.file("/sys/fs/cgroup/a/cpu.max", "150000 100000\n");  // 1.5 CPUs count as 1
    const SystemIdentity id = detect_host_platform("m.onnx", {}, std::nullopt, std::nullopt, fx.env);
    // 1.5 CPUs truncate to 1, printed as "1 cores" with no singular form.
    EXPECT_NE(describe_host_hardware(id, fx.env).find("Processor:    x86_64 Linux  (1 cores)\n"), std::string::npos);
    fx.file("/sys/fs/cgroup/a/cpu.max", "max 100000\n");
    // describe_host_hardware reads the core count again, so lifting the parent quota after
    // detection still changes the text.
    const std::string text = describe_host_hardware(id, fx.env);
    // On a one-CPU machine the uncapped count is also 1, so the check could not tell the two cases
    // apart.
    if (::sysconf(_SC_NPROCESSORS_ONLN) > 1) {
        EXPECT_EQ(text.find("(1 cores)"), std::string::npos) << text;
    }
}

TEST(HostPlatform, RealHostAgreesWithItsOwnFiles) {
    // This machine: uname and the processor count as the kernel reports them.
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    // uname_fields must match the system call field for field.
    const UnameFields f = uname_fields();
    EXPECT_EQ(f.sysname, u.sysname);
    EXPECT_EQ(f.release, u.release);
    EXPECT_EQ(f.machine, u.machine);
    // Without an environment argument, the real filesystem and system calls are used.
    const SystemIdentity id = detect_host_platform("m.onnx", {}, std::nullopt, std::nullopt);
    const std::string text = describe_host_hardware(id);
    EXPECT_NE(text.find(std::string("OS:           ")), std::string::npos);
    EXPECT_NE(text.find(std::string(u.sysname) + " " + u.release), std::string::npos);
}

}  // namespace
}  // namespace velmora::vision_pipeline::platform

/*
 * Gathers what launching a run needs from the host and builds the child's command line. Host
 * answers process, environment and hardware questions, and real_host is the single shared
 * instance. find_in_path and extension_of inspect paths. build_bench_args turns a LaunchRequest
 * and an elevation mode into the argument vector, with an optional sudo prefix ahead of the
 * executable and its bench-internal options.
 */
#include "tui/launch.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "velmora/common/text.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"
#include "velmora/vision-pipeline/orchestrator/topology.hpp"

namespace velmora::tui {

namespace vp = vision_pipeline;

void Secret::clear() {
    // explicit_bzero overwrites the bytes before clearing, and unlike a plain memset it is not
    // removed as a dead store.
    if (!text_.empty()) ::explicit_bzero(text_.data(), text_.size());
    text_.clear();
}

uid_t Host::euid() const { return ::geteuid(); }
uid_t Host::uid() const { return ::getuid(); }
gid_t Host::gid() const { return ::getgid(); }

std::optional<std::uint64_t> Host::rtprio_soft_limit() const {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0) return std::nullopt;
    // This is the current (soft) limit; an unlimited limit passes through as the numeric value of
    // RLIM_INFINITY. The result is empty when getrlimit fails.
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::string> Host::path_env() const { return env("PATH"); }

bool Host::cuda_usable() const {
    // The preflight runs once, on the first call, and its answer is kept for the life of the
    // process.
    static const bool usable = vp::inference::cuda_ep_preflight().has_value();
    return usable;
}

std::vector<vp::platform::DelegateChoice> Host::tflite_delegates() const {
    return vp::platform::tflite_delegate_choices();
}

unsigned Host::cpu_count() const {
    const auto n = vp::available_cpu_count();
    // 0 when the count cannot be found.
    return n ? static_cast<unsigned>(*n) : 0;
}

std::string Host::soc_slug() const { return vp::inference::detect_soc_slug(); }

std::optional<std::string> Host::env(const char* name) const {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

const Host& real_host() {
    static const Host host;
    return host;
}

bool find_in_path(const std::optional<std::string>& path, std::string_view name) {
    if (!path) return false;
    std::string_view rest = *path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        // Empty entries, as in "/usr/bin::/bin", are skipped rather than read as the current
        // directory.
        if (!entry.empty()) {
            const std::string candidate = std::string(entry) + "/" + std::string(name);
            struct stat st {};
            // A match must be a regular file with any execute bit set; stat follows symlinks.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
                return true;
        }
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

std::string shortest_float_text(float value) {
    char buf[64];
    // to_chars without a format gives the shortest text that reads back to the same float, so
    // 0.25f becomes "0.25"; 64 bytes is ample.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::optional<std::string> extension_of(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden name, so ".profile" has no extension; only the last dot counts,
    // so "model.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    return std::string(ext);
}

namespace {

void add(std::vector<std::string>& args, std::string_view option, std::string value) {
    args.emplace_back(option);
    args.push_back(std::move(value));
}

void add_run_options(std::vector<std::string>& a, const LaunchRequest& r) {
    a.emplace_back("bench-internal");
    add(a, "--model", r.model);
    add(a, "--warmup", std::to_string(r.warmup));
    add(a, "--iterations", std::to_string(r.iterations));
    add(a, "--output", r.output.value_or("./results"));
    if (r.delegate) add(a, "--delegate", *r.delegate);
    add(a, "--provider", r.provider);
    add(a, "--batch-size", std::to_string(r.batch_size));
    add(a, "--inference-depth", std::to_string(r.inference_depth));
    add(a, "--capture-depth", std::to_string(r.capture_depth));
    add(a, "--preprocess-depth", std::to_string(r.preprocess_depth));
    add(a, "--postprocess-depth", std::to_string(r.postprocess_depth));
    add(a, "--mask-depth", std::to_string(r.mask_depth));
    if (r.layer_profile) a.emplace_back("--layer-profile");
    if (r.op_profiling) a.emplace_back("--op-profiling");
    if (r.neutron_statistics) add(a, "--neutron-statistics", *r.neutron_statistics);
    // The detection options are passed only when an image source is set.
    if (r.images) {
        add(a, "--images", *r.images);
        add(a, "--conf-threshold", shortest_float_text(r.conf_threshold));
        add(a, "--iou-threshold", shortest_float_text(r.iou_threshold));
        add(a, "--pre-nms-top-k", std::to_string(r.pre_nms_top_k));
        add(a, "--max-det", std::to_string(r.max_det));
        if (r.sahi) a.emplace_back("--sahi");
    }
}

}  // namespace

std::vector<std::string> build_bench_args(const std::string& exe, const LaunchRequest& request,
                                          const std::optional<std::string>& session_id,
                                          ElevationMode::Kind mode, uid_t uid, gid_t gid) {
    std::vector<std::string> args;
    if (mode != ElevationMode::Kind::None) {
        args.emplace_back("sudo");
        // -n makes sudo fail instead of prompting; otherwise -S reads the password from the
        // child's standard input.
        if (mode == ElevationMode::Kind::NoPassword) {
            args.emplace_back("-n");
        } else {
            // An empty prompt: sudo's own prompt has no line feed and would prefix the child's
            // first line on the same stream.
            args.emplace_back("-S");
            args.emplace_back("-p");
            args.emplace_back("");
        }
        args.push_back("--preserve-env=" + std::string(kPreservedEnv));
        // Ends sudo's options so the executable and its arguments are not read as sudo options.
        args.emplace_back("--");
    }
    args.push_back(exe);
    std::vector<std::string> rest;
    add_run_options(rest, request);
    if (session_id) add(rest, "--session-id", *session_id);
    // Under elevation the caller's ids are passed along, for example uid 1000 and gid 1000 as
    // "1000:1000".
    if (mode != ElevationMode::Kind::None)
        add(rest, "--output-owner", std::to_string(uid) + ":" + std::to_string(gid));
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

}  // namespace velmora::tui

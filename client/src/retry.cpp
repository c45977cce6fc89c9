/*
 * Derives transport behaviour from environment settings and from each request's URL and status. It
 * sets timeouts and retry limits, decides whether a failed request is retried, and computes
 * jittered exponential backoff. It also sets the page size for mask queries and the number of
 * parallel download tasks.
 */
#include "velmora/client/retry.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "velmora/client/url.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"

#ifndef VELMORA_DEFAULT_SERVICE_HOST
#error "VELMORA_DEFAULT_SERVICE_HOST must be defined by the build"
#endif

namespace velmora::client {
namespace {

std::string text_or(const char* name, const char* fallback) { return env_text(name).value_or(fallback); }

}  // namespace

std::string_view default_service_host() noexcept { return VELMORA_DEFAULT_SERVICE_HOST; }

TransportSettings TransportSettings::from_env() {
    TransportSettings s;
    // When env_unsigned gives no value, the defaults are 30 s API timeout, 120 s bulk read timeout
    // and 5 retries.
    s.api_timeout_s = env_unsigned("VELMORA_TIMEOUT").value_or(30);
    s.bulk_read_timeout_s = env_unsigned("VELMORA_READ_TIMEOUT").value_or(120);
    s.max_retries = static_cast<std::uint32_t>(env_unsigned("VELMORA_MAX_RETRIES", UINT32_MAX).value_or(5));
    return s;
}

void log_retry_configuration() {
    // Logs each variable's raw text, or the default text when it is unset. The upload timeout is
    // reported with a default of 600 even though TransportSettings does not hold it.
    VELMORA_DEBUG(
        "velmora_client::retry",
        "Retry configuration - max_retries={}, api_timeout={}s, bulk_read_timeout={}s, upload_timeout={}s",
        text_or("VELMORA_MAX_RETRIES", "5"), text_or("VELMORA_TIMEOUT", "30"),
        text_or("VELMORA_READ_TIMEOUT", "120"), text_or("VELMORA_UPLOAD_TIMEOUT", "600"));
}

bool studio_api_url_test(std::string_view url) {
    const auto parsed = parse_url(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
    const std::string_view host = parsed->host;
    // The host must be a domain that equals the service host or ends in "." plus it. So "eu."
    // followed by the service host matches, but "x" followed directly by it does not.
    const std::string_view service = default_service_host();
    const bool service_host = parsed->host_kind == ParsedUrl::HostKind::Domain &&
                              (host == service || (host.size() > service.size() && host.ends_with(service) &&
                                                   host[host.size() - service.size() - 1] == '.'));
    // "/api" and paths under "/api/" match; "/apix" does not.
    return service_host && (parsed->path == "/api" || parsed->path.starts_with("/api/"));
}

RetryDecision retry_classifier(std::string_view url, std::optional<long> status) {
    // No status means no reply was received, and that case is always retried.
    if (!status) return RetryDecision::Retry;
    const long s = *status;
    const bool common = s == 408 || s == 429 || (s >= 500 && s <= 599);
    if (studio_api_url_test(url)) return common ? RetryDecision::Retry : RetryDecision::Stop;
    // 409 and 423 are retried only for URLs outside the service API.
    return (common || s == 409 || s == 423) ? RetryDecision::Retry : RetryDecision::Stop;
}

RetryPolicy build_retry_policy() { return RetryPolicy{TransportSettings::from_env().max_retries}; }

std::chrono::milliseconds backoff_delay(std::uint64_t attempt, double u) {
    // Attempts 0 and 1 both use exponent 0, and from attempt 6 on the exponent stays 5, whose 32 s
    // base is capped at 30 s. Jitter adds up to 50%: attempt 3 with u=0.5 gives 4 s × 1.25 = 5000
    // ms.
    const std::uint64_t exponent = std::min<std::uint64_t>(attempt == 0 ? 0 : attempt - 1, 5);
    const double base_s = std::min<double>(static_cast<double>(std::uint64_t{1} << exponent), 30.0);
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::floor(base_s * 1000.0 * (1.0 + 0.5 * u))));
}

std::chrono::milliseconds backoff_delay(std::uint64_t attempt) {
    // Each thread has its own generator, seeded once, so threads never share generator state.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    return backoff_delay(attempt, unit(generator));
}

std::optional<std::uint32_t> samples_page_size(const std::vector<std::string>& types) {
    // Only requests whose types include "mask" get a page size. The default is 100, and a set
    // value is clamped to 1..1000.
    if (std::find(types.begin(), types.end(), "mask") == types.end()) return std::nullopt;
    const auto value = env_unsigned("VELMORA_SAMPLES_PAGE_SIZE", UINT32_MAX);
    if (!value) return 100;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*value, 1, 1000));
}

std::uint64_t max_tasks_for(std::optional<std::uint64_t> parallelism) {
    if (!parallelism) return 2;
    const std::uint64_t n = *parallelism;
    // Unknown or at most 5 CPUs give 2 tasks; more give half the CPU count, capped at 8. For
    // example, 12 CPUs give 6 and 32 give 8.
    return std::min<std::uint64_t>(n > 5 ? n / 2 : 2, 8);
}

std::uint64_t max_tasks() {
    // 0 tasks would never download anything: it takes the computed default like an unset value.
    if (auto value = env_unsigned("MAX_TASKS"); value && *value > 0) return *value;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts only the CPUs this process may run on. If the affinity query fails, the default of 2
    // applies.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return max_tasks_for(std::nullopt);
    const int count = CPU_COUNT(&set);
    return max_tasks_for(count > 0 ? std::optional<std::uint64_t>(count) : std::nullopt);
}

}  // namespace velmora::client

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::client {

/// The service host that server names are put in front of (a build setting).
std::string_view default_service_host() noexcept;

/// The transport settings read from the environment, each at its default when unset, not Unicode
/// or not a number ("+" and decimal digits).
struct TransportSettings {
    std::uint64_t api_timeout_s = 30;         // VELMORA_TIMEOUT
    std::uint64_t bulk_read_timeout_s = 120;  // VELMORA_READ_TIMEOUT
    std::uint32_t max_retries = 5;            // VELMORA_MAX_RETRIES, as a 32-bit count

    static TransportSettings from_env();
};

/// Logs the start-up line of the transport settings (the four variables as set, or their defaults).
void log_retry_configuration();

/// What the transport does with one finished attempt.
enum class RetryDecision : std::uint8_t { Retry, Stop };

/// Whether `url` is a service API URL: it parses, its scheme is http or https, its host is the
/// default service host or ends with "." and it, and its path is "/api" or begins with "/api/".
bool studio_api_url_test(std::string_view url);

/// The transport's classifier for one attempt: `status` is none when no reply came. No reply is
/// retried for every URL; a service API URL retries 408, 429 and 5xx; any other URL 408, 409, 423,
/// 429 and 5xx.
RetryDecision retry_classifier(std::string_view url, std::optional<long> status);

/// The transport's resend policy: at most `max_retries` resends of a request marked resendable,
/// spaced by the back-off, within a budget of a fifth more requests than were sent.
struct RetryPolicy {
    std::uint32_t max_retries = 5;
    double budget_ratio = 0.2;
    std::uint32_t budget_reserve = 10;  // resends allowed before the ratio has anything to give
};
RetryPolicy build_retry_policy();

/// The wait before attempt `attempt` (1 for the first resend): 2^min(attempt-1, 5) s capped at 30 s,
/// stretched by 1 + u/2 for `u` in [0, 1), cut to whole milliseconds.
std::chrono::milliseconds backoff_delay(std::uint64_t attempt, double u);
/// `backoff_delay` with `u` from the calling thread's random generator.
std::chrono::milliseconds backoff_delay(std::uint64_t attempt);

/// The page size "samples.list" asks for: `VELMORA_SAMPLES_PAGE_SIZE` clamped to 1..1000 (100 when
/// unset) when one of `types` is "mask", else none.
std::optional<std::uint32_t> samples_page_size(const std::vector<std::string>& types);

/// How many sample downloads run at once: `MAX_TASKS` when it parses and is not 0, else
/// `max_tasks_for` the available parallelism.
std::uint64_t max_tasks();
/// The computed default for `parallelism` threads (none when unknown): n/2 for n > 5, else 2, at
/// most 8.
std::uint64_t max_tasks_for(std::optional<std::uint64_t> parallelism);

}  // namespace velmora::client

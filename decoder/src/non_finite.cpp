/*
 * Points a per-thread counter slot at the tally's counter for the tally's lifetime and restores
 * the previous slot on destruction, so scopes nest.
 */
#include "velmora/decoder/non_finite.hpp"

namespace velmora::decoder {
namespace {
thread_local std::atomic<std::uint64_t>* t_sink = nullptr;
}  // namespace

NonFiniteTally::NonFiniteTally(std::atomic<std::uint64_t>& count) noexcept : previous_(t_sink) { t_sink = &count; }

NonFiniteTally::~NonFiniteTally() { t_sink = previous_; }

std::atomic<std::uint64_t>* detail::non_finite_sink() noexcept { return t_sink; }

}  // namespace velmora::decoder

#include "service/backoff.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr std::chrono::nanoseconds kFirst = std::chrono::milliseconds(500);
constexpr std::chrono::nanoseconds kMax = std::chrono::seconds(8);

std::chrono::nanoseconds seconds_saturating(uint64_t seconds) {
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  return std::chrono::seconds(static_cast<int64_t>(std::min(seconds, kLimit)));
}

// Reading the system's entropy is slow (a system call, or a CPU instruction
// that a virtual machine traps), too slow for every request: each thread reads
// it once and draws the seeds of its requests' generators from that.
uint32_t next_seed() {
  thread_local std::mt19937 seeds(std::random_device{}());
  return static_cast<uint32_t>(seeds());
}

}  // namespace

Backoff::Backoff() : generator_(next_seed()) {}

std::optional<Backoff::Delay> Backoff::next_delay(std::optional<uint64_t> retry_after) {
  if (retries_ >= kMaxRetries) return std::nullopt;
  ++retries_;
  Delay nominal = nominal_ ? std::min(*nominal_ * 2, kMax) : kFirst;
  nominal_ = nominal;
  if (retry_after) return seconds_saturating(*retry_after);
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
  return nominal + std::chrono::duration_cast<Delay>(std::chrono::duration<double, std::nano>(
                       static_cast<double>(nominal.count()) * u));
}

// The retry policy of a decision request: at most four retries, nominal delays
// of 0.5, 1, 2 and 4 s (doubling, held at 8 s), each slept with jitter in
// [d, 2d). A refusal's Retry-After replaces the delay but still counts.
#pragma once

#include <chrono>
#include <optional>
#include <random>

class Backoff {
 public:
  using Delay = std::chrono::nanoseconds;

  // Every request has a generator of its own, seeded from one per thread.
  Backoff();

  // The delay before the next retry, or nullopt when the retries are used up.
  // `retry_after` (whole seconds) replaces the jittered delay when present.
  std::optional<Delay> next_delay(std::optional<uint64_t> retry_after = std::nullopt);

  int retries() const { return retries_; }

 private:
  static constexpr int kMaxRetries = 4;
  int retries_ = 0;
  std::optional<Delay> nominal_;
  std::minstd_rand generator_;
};

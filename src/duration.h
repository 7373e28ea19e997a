// Durations as options take them ("10s", "1h30m", "1.5h") and as messages
// write them ("1h 30m", "2years 3months", "0s").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // 0 to 999999999
  auto operator<=>(const Duration&) const = default;
};

// The written form: each non-zero unit from the largest, joined by spaces.
std::string format_duration(Duration duration);

// A duration above zero, or the message of the refusal ("needs a unit, for
// example 10s or 5m", "must be longer than zero", "value was empty", ...).
std::expected<Duration, std::string> parse_duration(std::string_view text);

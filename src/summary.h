// The one line that ends every run on standard error: the counts of records,
// the usage the service reported and the elapsed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "money.h"

struct RunSummary {
  uint64_t records = 0;
  uint64_t done = 0;           // kept (filter) or answered (map)
  std::string done_label;      // "kept" or "answered"
  uint64_t skipped = 0;
  uint64_t failed = 0;         // failed records and failed input files
  uint64_t truncated = 0;      // answered records whose text was cut
  std::optional<uint64_t> tokens;  // only when a reply reported them
  std::optional<Dollars> cost;     // only when a reply reported it
  std::chrono::steady_clock::time_point started;
};

// "120 records, 37 kept, 2 skipped, 1 failed, 3 truncated, 48.2k tokens, $0.0413, 12.7s";
// the elapsed time is measured here, against `started`.
std::string summary_text(const RunSummary& summary);

// The same with the current time given: for callers that already read the clock.
std::string summary_text(const RunSummary& summary, std::chrono::steady_clock::time_point now);

// "999", "1.2k", "5.0M", "18.4E".
std::string format_tokens(uint64_t count);

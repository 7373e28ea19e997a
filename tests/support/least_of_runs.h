// For tests of how soon something happens (a retry sent at once, a process
// that ends with its run): a busy machine can stretch any one run but never
// shorten it. The run is repeated until one comes in under the bound, or a
// few have not; the test then judges the least time seen, so that only a
// program that really waits fails it.
#pragma once

#include <algorithm>
#include <chrono>

inline constexpr int kMostRuns = 5;

// Calls `run(i)` (which returns the time it measured) up to kMostRuns times,
// stopping at the first time below `bound`, and returns the least time seen.
template <class Run>
std::chrono::milliseconds least_of_runs(std::chrono::milliseconds bound, Run run) {
  auto least = std::chrono::milliseconds::max();
  for (int i = 0; i < kMostRuns && least >= bound; ++i) {
    least = std::min(least, std::chrono::duration_cast<std::chrono::milliseconds>(run(i)));
  }
  return least;
}

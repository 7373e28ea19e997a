// For tests of what one of the program's time limits does (a request timeout,
// --max-time): such a run lasts as long as the limit, and on a busy machine
// the limit may pass before the run has got to the point the test is about.
// Instead of one limit long enough for the slowest machine, which every run
// would wait out, the test starts with a short limit and doubles it while the
// outcome shows that the limit came too soon. A slow machine only makes the
// test take longer; the outcome judged is one where the machine kept up.
#pragma once

#include <chrono>
#include <string>

inline constexpr std::chrono::seconds kFirstLimit{2};
inline constexpr std::chrono::seconds kLastLimit{32};

// Runs `run(limit)` with the limit kFirstLimit, then doubled up to kLastLimit,
// and returns the first outcome for which `too_soon(outcome)` is false, or
// else the outcome under kLastLimit.
template <class Run, class TooSoon>
auto with_growing_limit(Run run, TooSoon too_soon) {
  for (std::chrono::seconds limit = kFirstLimit;; limit *= 2) {
    auto outcome = run(limit);
    if (limit >= kLastLimit || !too_soon(outcome)) return outcome;
  }
}

// A limit as the command line takes it: "4s".
inline std::string limit_text(std::chrono::seconds limit) { return std::to_string(limit.count()) + "s"; }

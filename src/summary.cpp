/*
 * Builds the closing summary line: the fixed counts always, the truncated count only when nonzero,
 * tokens and cost only when present, then the elapsed time to a tenth of a second.
 */
#include "summary.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

std::string format_tokens(uint64_t count) {
  if (count < 1000) return fmt::format("{}", count);
  static constexpr std::array<char, 8> kUnits = {'k', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'};
  double value = static_cast<double>(count) / 1000.0;
  size_t unit = 0;
  // The unit is chosen before rounding, so 999,999 becomes 999.999 in k and prints as "1000.0k";
  // the largest count stops at 'E', well before the list ends.
  while (value >= 1000.0 && unit + 1 < kUnits.size()) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f}{}", value, kUnits[unit]);
}

std::string summary_text(const RunSummary& summary) {
  return summary_text(summary, std::chrono::steady_clock::now());
}

std::string summary_text(const RunSummary& summary, std::chrono::steady_clock::time_point now) {
  std::string text = fmt::format("{} records, {} {}, {} skipped, {} failed", summary.records, summary.done,
                                 summary.done_label, summary.skipped, summary.failed);
  auto out = std::back_inserter(text);
  if (summary.truncated > 0) fmt::format_to(out, ", {} truncated", summary.truncated);
  if (summary.tokens) fmt::format_to(out, ", {} tokens", format_tokens(*summary.tokens));
  if (summary.cost) fmt::format_to(out, ", {}", format_dollars(*summary.cost));
  auto elapsed = now > summary.started ? now - summary.started : std::chrono::steady_clock::duration::zero();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Whole seconds and the remainder go to double separately, so the fraction keeps nanosecond
  // precision however long the run.
  double seconds = static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
  fmt::format_to(out, ", {:.1f}s", seconds);
  return text;
}

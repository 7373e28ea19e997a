/*
 * Checks format_tokens at each unit step and summary_text's parts, omissions, rounding and clock
 * edges; most tests pass their own "now", so the elapsed times are exact.
 */
#include "summary.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

TEST(FormatTokens, StepsAndBoundaries) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1.0k"},
      {1234, "1.2k"},
      {48200, "48.2k"},
      {999999, "1000.0k"},
      {1000000, "1.0M"},
      {5000000, "5.0M"},
      {999999999, "1000.0M"},
      {1234567890, "1.2G"},
      {1000000000000, "1.0T"},
      {2500000000000000, "2.5P"},
      {std::numeric_limits<uint64_t>::max(), "18.4E"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(format_tokens(count), text) << count;
}

TEST(SummaryText, AllParts) {
  auto now = Clock::now();
  // The fields run records, done, done_label, skipped, failed, truncated, tokens, cost, started;
  // Dollars{41'300'000} prints as $0.0413.
  RunSummary summary{120, 37, "kept", 2, 1, 3, 48200, Dollars{41'300'000}, now - std::chrono::milliseconds(12'700)};
  EXPECT_EQ(summary_text(summary, now), "120 records, 37 kept, 2 skipped, 1 failed, 3 truncated, 48.2k tokens, $0.0413, 12.7s");
}

TEST(SummaryText, LeavesOutWhatIsZeroOrUnreported) {
  auto now = Clock::now();
  RunSummary empty{0, 0, "kept", 0, 0, 0, std::nullopt, std::nullopt, now};
  EXPECT_EQ(summary_text(empty, now), "0 records, 0 kept, 0 skipped, 0 failed, 0.0s");

  // A cost of zero is still reported, as "$0", because it is present; only a missing value is left
  // out.
  RunSummary map{5, 5, "answered", 0, 0, 0, 999, Dollars{0}, now - std::chrono::seconds(2)};
  EXPECT_EQ(summary_text(map, now), "5 records, 5 answered, 0 skipped, 0 failed, 999 tokens, $0, 2.0s");

  RunSummary cost{1, 1, "kept", 0, 0, 0, std::nullopt, Dollars{1'500'000'000}, now};
  EXPECT_EQ(summary_text(cost, now), "1 records, 1 kept, 0 skipped, 0 failed, $1.5, 0.0s");
}

TEST(SummaryText, ElapsedTimeIsRoundedToATenthOfASecond) {
  // Each case sits just off a half tenth, so the expected text does not depend on how an exact tie
  // rounds: 49,999,999 ns is 0.049999999 s and shows 0.0.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {std::chrono::nanoseconds(49'999'999), "0.0s"},
      {std::chrono::nanoseconds(50'000'001), "0.1s"},
      {std::chrono::nanoseconds(999'999'999), "1.0s"},
      {std::chrono::milliseconds(12'760), "12.8s"},
      {std::chrono::seconds(3661), "3661.0s"},
  };
  auto now = Clock::now();
  for (const auto& [elapsed, text] : cases) {
    RunSummary summary{0, 0, "kept", 0, 0, 0, std::nullopt, std::nullopt, now - elapsed};
    EXPECT_EQ(summary_text(summary, now), std::string("0 records, 0 kept, 0 skipped, 0 failed, ") + text);
  }
}

// A start five seconds after now shows 0.0s, not a negative time.
TEST(SummaryText, ClockEarlierThanStartCountsAsZero) {
  auto now = Clock::now();
  RunSummary summary{0, 0, "kept", 0, 0, 0, std::nullopt, std::nullopt, now + std::chrono::seconds(5)};
  EXPECT_EQ(summary_text(summary, now), "0 records, 0 kept, 0 skipped, 0 failed, 0.0s");
}

// Passes as long as the call comes less than 0.05 s after started.
TEST(SummaryText, ReadsTheClockItself) {
  RunSummary summary{0, 0, "kept", 0, 0, 0, std::nullopt, std::nullopt, Clock::now()};
  EXPECT_EQ(summary_text(summary), "0 records, 0 kept, 0 skipped, 0 failed, 0.0s");
}

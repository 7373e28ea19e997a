/*
 * Drives the run-limit functions the way a run does: gate, usage, then the stop line built by
 * final_stop_reason and stop_notice_text, whose exact text is checked. limits_of builds limits
 * through make_run_limits, and stop_line renders whatever reason was published, or "(none)". The
 * cases cover spend and token limits, usage that arrives after the gate closed, the rule that the
 * first reason published wins, missing usage reports, saturation, the time limit at its exact
 * deadline, and deadlines beyond the clock.
 */
#include "run_limits.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Clock = std::chrono::steady_clock;
// One dollar in the nanos of Dollars, which the stop lines show as $1.
constexpr uint64_t kDollar = 1'000'000'000;
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

RunLimits limits_of(std::optional<uint64_t> max_cost, std::optional<uint64_t> max_tokens,
                    std::optional<Duration> max_time = std::nullopt, Clock::time_point now = Clock::now()) {
  std::optional<Dollars> cost;
  if (max_cost) cost = Dollars{*max_cost};
  // The result is dereferenced without a check, so callers pass only a max_time whose deadline
  // fits.
  return std::move(*make_run_limits(cost, max_tokens, max_time, now));
}

std::string stop_line(const RunLimits& limits, uint64_t resume_line) {
  auto notice = final_stop_reason(limits, resume_line);
  return notice ? stop_notice_text(*notice) : "(none)";
}

}  // namespace

TEST(LimitGate, SpendLimitStopsTheSixthRequestAtTwentyCentsEach) {
  RunLimits limits = limits_of(kDollar, std::nullopt);
  for (int request = 1; request <= 5; ++request) {
    ASSERT_TRUE(limit_gate(limits)) << request;
    // Five replies of $0.20 each bring the total to exactly $1.
    EXPECT_EQ(add_usage(limits, 10, Dollars{kDollar / 5}), std::nullopt);
  }
  // Exactly at the limit and no further request: a normal end.
  EXPECT_EQ(final_stop_reason(limits, 6), std::nullopt);
  // A total equal to the max counts as reached, and this call is what publishes the spend limit.
  EXPECT_FALSE(limit_gate(limits));
  EXPECT_EQ(stop_line(limits, 6), "stopped: spend limit $1 reached ($1 spent); input from line 6 on was not processed");
}

TEST(LimitGate, StopLineShowsTheFinalTotalOfRequestsInFlight) {
  RunLimits limits = limits_of(kDollar, std::nullopt);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limit_gate(limits));  // all past the gate at $0
  add_usage(limits, std::nullopt, Dollars{kDollar / 2});
  add_usage(limits, std::nullopt, Dollars{kDollar / 2});
  // Two halves make $1, so this gate publishes the stop; the third reply still arrives afterward.
  EXPECT_FALSE(limit_gate(limits));
  add_usage(limits, std::nullopt, Dollars{kDollar * 4 / 10});
  // spent is read when the stop line is built: $0.50 + $0.50 + $0.40 = $1.40, shown as $1.4.
  EXPECT_EQ(stop_line(limits, 42),
            "stopped: spend limit $1 reached ($1.4 spent); input from line 42 on was not processed");
}

TEST(LimitGate, BothLimitsReachedNamesTheSpendLimit) {
  RunLimits limits = limits_of(kDollar, 1000000);
  add_usage(limits, 2000000, Dollars{3 * kDollar});
  // Both totals are past their limits; the cost check runs first, so the spend limit is named.
  EXPECT_FALSE(limit_gate(limits));
  EXPECT_EQ(stop_line(limits, 2), "stopped: spend limit $1 reached ($3 spent); input from line 2 on was not processed");
}

TEST(LimitGate, TokenLimitShowsPlainIntegers) {
  RunLimits limits = limits_of(std::nullopt, 1000000);
  ASSERT_TRUE(limit_gate(limits));
  add_usage(limits, 1234567, std::nullopt);
  EXPECT_FALSE(limit_gate(limits));
  // Token counts print as plain integers, without dollar formatting.
  EXPECT_EQ(stop_line(limits, 9),
            "stopped: token limit 1000000 reached (1234567 used); input from line 9 on was not processed");
}

TEST(LimitGate, AnyPublishedReasonClosesTheGate) {
  RunLimits limits = limits_of(std::nullopt, std::nullopt);
  EXPECT_TRUE(limit_gate(limits));
  // A quota reason can be published with no limit set at all.
  publish_stop(*limits.stop_watch, {StopReason::Quota{LimitSource::Credits}});
  EXPECT_FALSE(limit_gate(limits));
  EXPECT_EQ(stop_line(limits, 1),
            "stopped: the OpenRouter account's credits are used up; input from line 1 on was not processed");
}

TEST(PublishStop, QuotaAfterSpendLimitIsDropped) {
  RunLimits limits = limits_of(kDollar, std::nullopt);
  add_usage(limits, std::nullopt, Dollars{kDollar});
  EXPECT_FALSE(limit_gate(limits));
  // The gate already published the spend limit, so this quota reason is dropped and the stop
  // signal keeps its single publish.
  publish_stop(*limits.stop_watch, {StopReason::Quota{LimitSource::KeyLimit}});
  EXPECT_EQ(limits.stop_watch->version(), 1u);
  EXPECT_EQ(stop_line(limits, 3), "stopped: spend limit $1 reached ($1 spent); input from line 3 on was not processed");
}

TEST(AddUsage, MissingReportsUnderALimit) {
  struct Case {
    std::optional<uint64_t> max_cost, max_tokens;
    std::optional<uint64_t> tokens;
    std::optional<Dollars> cost;
    std::optional<UsageKind> missing;
    uint64_t cost_used, tokens_used;
    bool cost_reported, tokens_reported;
  };
  // Each case runs one add_usage on fresh limits and checks the returned missing kind, both totals
  // and both reported flags; in the third case the 5 tokens stay uncounted because the missing
  // cost returns first.
  const Case cases[] = {
      // No limits: replies without usage are accepted and report nothing.
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0, false, false},
      // A cost of 0 still counts as reported.
      {std::nullopt, std::nullopt, 5, Dollars{0}, std::nullopt, 0, 5, true, true},
      // No cost under a spend limit: the tokens are not looked at.
      {kDollar, std::nullopt, 5, std::nullopt, UsageKind::Cost, 0, 0, false, false},
      // A cost but no tokens under a token limit: the cost stays added.
      {std::nullopt, 100, std::nullopt, Dollars{7}, UsageKind::Tokens, 7, 0, true, false},
      {kDollar, 100, 3, Dollars{7}, std::nullopt, 7, 3, true, true},
  };
  for (const auto& c : cases) {
    RunLimits limits = limits_of(c.max_cost, c.max_tokens);
    EXPECT_EQ(add_usage(limits, c.tokens, c.cost), c.missing);
    EXPECT_EQ(limits.cost_limit.used.load(), c.cost_used);
    EXPECT_EQ(limits.token_limit.used.load(), c.tokens_used);
    EXPECT_EQ(limits.cost_limit.reported.load(), c.cost_reported);
    EXPECT_EQ(limits.token_limit.reported.load(), c.tokens_reported);
  }
}

TEST(AddUsage, TotalsSaturateInsteadOfWrapping) {
  RunLimits limits = limits_of(std::nullopt, kMaxU64);
  // kMaxU64 - 1 plus 5 would wrap to 3; instead it saturates at kMaxU64, which equals the token
  // max and so closes the gate.
  add_usage(limits, kMaxU64 - 1, std::nullopt);
  add_usage(limits, 5, std::nullopt);
  EXPECT_EQ(limits.token_limit.used.load(), kMaxU64);
  EXPECT_FALSE(limit_gate(limits));
}

TEST(TimeLimit, PublishesAtTheDeadline) {
  struct Case {
    Duration max_time;
    std::chrono::nanoseconds length;
    std::string stop_line;
  };
  // A Duration is seconds and nanos, so {1, 900'000'000} is 1.9 s and prints as 1s 900ms.
  const Case cases[] = {
      {{90, 0}, std::chrono::seconds(90), "stopped: time limit 1m 30s reached; input from line 1 on was not processed"},
      {{1, 900'000'000}, std::chrono::milliseconds(1900),
       "stopped: time limit 1s 900ms reached; input from line 1 on was not processed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_line);
    auto start = Clock::now();
    RunLimits limits = limits_of(std::nullopt, std::nullopt, c.max_time, start);
    EXPECT_EQ(time_limit_deadline(limits), start + c.length);
    // One nanosecond short of the deadline, time_limit returns false and publishes nothing.
    EXPECT_FALSE(time_limit(limits, start + c.length - std::chrono::nanoseconds(1)));
    EXPECT_EQ(limits.stop_watch->current(), std::nullopt);
    EXPECT_TRUE(time_limit(limits, start + c.length));
    EXPECT_EQ(stop_line(limits, 1), c.stop_line);
  }
}

TEST(TimeLimit, NeverWithoutMaxTime) {
  RunLimits limits = limits_of(std::nullopt, std::nullopt);
  EXPECT_EQ(time_limit_deadline(limits), std::nullopt);
  // Without max_time, even the clock's last instant never stops the run.
  EXPECT_FALSE(time_limit(limits, Clock::time_point::max()));
  EXPECT_EQ(limits.stop_watch->current(), std::nullopt);
}

TEST(TimeLimit, LosesToAnEarlierReasonButStillEndsTheRun) {
  auto start = Clock::now();
  RunLimits limits = limits_of(std::nullopt, std::nullopt, Duration{1, 0}, start);
  publish_stop(*limits.stop_watch, {StopReason::Quota{LimitSource::KeyLimit}});
  // Two seconds past a one-second limit returns true, but the quota published earlier stays the
  // reason.
  EXPECT_TRUE(time_limit(limits, start + std::chrono::seconds(2)));
  EXPECT_EQ(stop_line(limits, 4),
            "stopped: the API key's spend limit is used up; input from line 4 on was not processed");
}

TEST(MakeRunLimits, RefusesADeadlinePastTheClock) {
  auto now = Clock::now();
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // kMaxSecs seconds leave no room for now's own seconds, so the check refuses whenever the clock
  // is at least one second past its epoch; kMaxU64 fails the length.secs > kMaxSecs test.
  EXPECT_FALSE(make_run_limits(std::nullopt, std::nullopt, Duration{kMaxSecs, 0}, now).has_value());
  EXPECT_FALSE(make_run_limits(std::nullopt, std::nullopt, Duration{kMaxU64, 0}, now).has_value());
  // Far, but representable: saturates and never fires.
  auto far = make_run_limits(std::nullopt, std::nullopt, Duration{kMaxSecs / 2, 0}, now);
  ASSERT_TRUE(far.has_value());
  // Half the signed range passes the 64-bit check but is expected to exceed the clock's remaining
  // room, so the deadline saturates.
  EXPECT_EQ(far->deadline, Clock::time_point::max());
  // A saturated deadline is never reached, so time_limit stays false even two hundred years on.
  EXPECT_FALSE(time_limit(*far, now + std::chrono::hours(24 * 365 * 200)));
}

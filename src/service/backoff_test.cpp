/*
 * Checks Backoff against its stated policy: jittered delays in [d, 2d) for nominal 0.5, 1, 2 and 4
 * s, then none; Retry-After values come back exactly and use up retries too.
 */
#include "service/backoff.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Backoff, FourRetriesWithJitterBelowTwiceTheNominalDelay) {
  Backoff backoff;
  for (auto nominal : {500ms, 1000ms, 2000ms, 4000ms}) {
    auto delay = backoff.next_delay();
    ASSERT_TRUE(delay);
    EXPECT_GE(*delay, nominal);
    EXPECT_LT(*delay, 2 * nominal);
  }
  EXPECT_FALSE(backoff.next_delay());
}

TEST(Backoff, RetryAfterReplacesTheDelayAndStillCounts) {
  Backoff backoff;
  EXPECT_EQ(backoff.next_delay(0), 0ns);
  EXPECT_EQ(backoff.next_delay(60), 60s);
  auto third = backoff.next_delay();  // nominal delay kept growing: 2 s
  ASSERT_TRUE(third);
  EXPECT_GE(*third, 2s);
  EXPECT_LT(*third, 4s);
  EXPECT_TRUE(backoff.next_delay(7));
  // The fifth call is refused even with a Retry-After.
  EXPECT_FALSE(backoff.next_delay(1));
}

/*
 * Checks shortest_decimal on fractions, whole numbers, a sum that is not exactly 0.3, tiny and
 * huge values written in full, infinity and NaN.
 */
#include "decimal.h"

#include <gtest/gtest.h>

#include <limits>

TEST(ShortestDecimal, HasNoExponent) {
  EXPECT_EQ(shortest_decimal(1.5), "1.5");
  EXPECT_EQ(shortest_decimal(-0.25), "-0.25");
  EXPECT_EQ(shortest_decimal(2), "2");
  // Shows that the shortest round-trip digits, not a rounded form, are kept.
  EXPECT_EQ(shortest_decimal(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
  EXPECT_EQ(shortest_decimal(123456789.125), "123456789.125");
  EXPECT_EQ(shortest_decimal(1e23), "100000000000000000000000");
  EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

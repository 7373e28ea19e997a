/*
 * Tests dollar amounts kept as nano-dollar counts: parsing plain decimal text, the error texts,
 * formatting rounded to the micro-dollar, and converting a double cost through its nine-decimal
 * text. Each test runs a table of cases through one function and tags any failure with its input.
 * The last test cross-checks the conversion against snprintf's %.9f text, read back by
 * parse_dollars.
 */
#include "money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace {

// The largest nano-dollar count, 18446744073.709551615 dollars, which is both the top accepted
// amount and the formatting edge.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ParseDollars, Amounts) {
  struct Case {
    std::string_view text;
    uint64_t nanos;
  };
  // Leading zeros, a bare dot on either side and trailing zeros are all accepted, and the last
  // case is exactly the largest uint64_t.
  for (const Case& c : std::initializer_list<Case>{
           {"0.5", 500'000'000},
           {"2", 2'000'000'000},
           {".5", 500'000'000},
           {"5.", 5'000'000'000},
           {"007.50", 7'500'000'000},
           {"0", 0},
           {"0.000000000", 0},
           {"0.000000001", 1},
           {"1234.56789", 1'234'567'890'000},
           {"18446744073.709551615", kMax},
       }) {
    auto parsed = parse_dollars(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->nanos, c.nanos) << c.text;
  }
}

TEST(ParseDollars, Refusals) {
  struct Case {
    std::string_view text;
    DollarsError error;
  };
  // Only ASCII digits with one optional dot pass. Signs, spaces, exponents, hex and a second dot
  // are all NotAnAmount, which is checked before the decimal count and the size.
  for (const Case& c : std::initializer_list<Case>{
           {"", DollarsError::NotAnAmount},
           {".", DollarsError::NotAnAmount},
           {" 1", DollarsError::NotAnAmount},
           {"1 ", DollarsError::NotAnAmount},
           {"+1", DollarsError::NotAnAmount},
           {"-1", DollarsError::NotAnAmount},
           {"-1.5", DollarsError::NotAnAmount},
           {"1e3", DollarsError::NotAnAmount},
           {"1,5", DollarsError::NotAnAmount},
           {"1.2.3", DollarsError::NotAnAmount},
           {"0x10", DollarsError::NotAnAmount},
           {"\xd9\xa1", DollarsError::NotAnAmount},  // a non-ASCII digit one
           // A letter among ten decimals is no amount rather than too precise.
           {"1.000000000x", DollarsError::NotAnAmount},
           {"1.0000000001", DollarsError::TooManyDecimals},
           {"1.0000000000", DollarsError::TooManyDecimals},
           {"18446744073.709551616", DollarsError::Overflow},
           {"18446744074", DollarsError::Overflow},
           {"99999999999", DollarsError::Overflow},
           {"99999999999999999999999", DollarsError::Overflow},
       }) {
    auto parsed = parse_dollars(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(DollarsError, Texts) {
  EXPECT_EQ(dollars_error_text(DollarsError::NotAnAmount), "not an amount of US dollars, for example 0.5 or 2");
  EXPECT_EQ(dollars_error_text(DollarsError::TooManyDecimals), "more than 9 decimals");
  EXPECT_EQ(dollars_error_text(DollarsError::Overflow), "too large");
}

TEST(FormatDollars, RoundsToTheMicroDollarHalvesUp) {
  struct Case {
    uint64_t nanos;
    std::string_view text;
  };
  // Adding 500 before truncating to micro-dollars rounds halves up: 999'999'500 becomes
  // 1'000'000'000, so "$1". Both kMax and kMax - 400 saturate instead of wrapping.
  for (const Case& c : std::initializer_list<Case>{
           {0, "$0"},
           {499, "$0"},
           {500, "$0.000001"},
           {1'500'000'000, "$1.5"},
           {2'000'000'000, "$2"},
           {999'999'500, "$1"},
           {999'999'499, "$0.999999"},
           {1'000'000, "$0.001"},
           {1'234'567'890'000, "$1234.56789"},
           {2'034'117'000, "$2.034117"},
           {kMax, "$18446744073.709551"},
           {kMax - 400, "$18446744073.709551"},
       }) {
    EXPECT_EQ(format_dollars(Dollars{c.nanos}), c.text) << c.nanos;
  }
}

TEST(CostToDollars, ConvertsThroughNineDecimals) {
  struct Case {
    double cost;
    uint64_t nanos;
  };
  // Text with nine decimals rounds to the nano-dollar: 0.0000000006 prints as 0.000000001, one
  // nano-dollar, while 0.0000000004 prints as zero.
  for (const Case& c : std::initializer_list<Case>{
           {0.0, 0},
           {0.000123, 123'000},
           {2.0, 2'000'000'000},
           {0.0000000004, 0},  // below half a nano-dollar
           {0.0000000006, 1},
           {1e-300, 0},
           {18446744073.0, 18'446'744'073'000'000'000u},
       }) {
    auto dollars = cost_to_dollars(c.cost);
    ASSERT_TRUE(dollars.has_value()) << c.cost;
    EXPECT_EQ(dollars->nanos, c.nanos) << c.cost;
  }
}

TEST(CostToDollars, Refusals) {
  const std::string not_an_amount = "unexpected cost: not an amount of US dollars, for example 0.5 or 2";
  // Negative values and negative zero print with a minus sign, and NaN and infinity print as
  // words, so each is NotAnAmount rather than zero.
  EXPECT_EQ(cost_to_dollars(-0.5).error(), not_an_amount);
  EXPECT_EQ(cost_to_dollars(-0.0).error(), not_an_amount);
  EXPECT_EQ(cost_to_dollars(std::nan("")).error(), not_an_amount);
  EXPECT_EQ(cost_to_dollars(INFINITY).error(), not_an_amount);
  // 18446744074.0 prints only whole dollars, yet it overflows once scaled to nano-dollars.
  EXPECT_EQ(cost_to_dollars(18446744074.0).error(), "unexpected cost: too large");
  EXPECT_EQ(cost_to_dollars(1e300).error(), "unexpected cost: too large");
}

// The conversion must round the float's exact binary value, as the C library
// does, and not a shortest decimal form of it.
TEST(CostToDollars, AgreesWithPrintf) {
  for (double cost : {0.1, 0.3, 1.0000000005, 0.0000000015, 0.0000000025, 2.675, 123.456789012345, 1e-9,
                      4503599627.3705, 9007199254.740993}) {
    char text[64];
    // snprintf's %.9f text, read back by parse_dollars, is the reference value, and
    // cost_to_dollars must give the same Dollars for each input.
    std::snprintf(text, sizeof text, "%.9f", cost);
    auto expected = parse_dollars(text);
    ASSERT_TRUE(expected.has_value()) << text;
    auto dollars = cost_to_dollars(cost);
    ASSERT_TRUE(dollars.has_value()) << text;
    EXPECT_EQ(*dollars, *expected) << text;
  }
}

}  // namespace

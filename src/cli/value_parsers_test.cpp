/*
 * Tests the option value parsers down to their exact messages, because those messages are what the
 * user reads. Two helpers turn each result into either a value or a message, so both accepted and
 * refused cases read as one comparison. The tests cover durations with and without "none", the
 * count grammar (suffixes, separators, exponents, rounding, the 64-bit bound), cost limits, the
 * integer messages, and the threshold's grammar and range.
 */
#include "cli/value_parsers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// 18446744073709551615, the largest count that can be accepted.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

template <typename T>
T value_of(const std::expected<T, std::string>& result) {
  // On a refusal, this records a failure with the message but still returns T{}, so the test goes
  // on.
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? *result : T{};
}

template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  // "(accepted)" makes a wrongly accepted value show up as a mismatch in the message comparison.
  return result ? std::string("(accepted)") : result.error();
}

TEST(DurationParsers, RequestTimeoutHasNoNone) {
  EXPECT_EQ(duration_parser("10s"), (Duration{10, 0}));
  // duration_parser gives "none" no special meaning, so the duration grammar refuses it at
  // position 0.
  EXPECT_EQ(error_of(duration_parser("none")), "expected number at 0");
  EXPECT_EQ(error_of(duration_parser("0.0h")), "must be longer than zero");
  EXPECT_EQ(error_of(duration_parser("")), "value was empty");
}

TEST(DurationParsers, MaxTimeTakesNoneExactly) {
  EXPECT_EQ(value_of(duration_or_none_parser("none")), DurationOrNone());
  EXPECT_EQ(value_of(duration_or_none_parser("1h 30m")), DurationOrNone(Duration{5400, 0}));
  // Only the exact text "none" means no limit; a change of case or a space sends the text to the
  // duration grammar.
  EXPECT_EQ(error_of(duration_or_none_parser("None")), "expected number at 0");
  EXPECT_EQ(error_of(duration_or_none_parser(" none")), "expected number at 0");
  EXPECT_EQ(error_of(duration_or_none_parser("none ")), "expected number at 0");
  EXPECT_EQ(error_of(duration_or_none_parser("90")), "needs a unit, for example 10s or 5m");
}

TEST(ParseCount, Accepted) {
  struct Case {
    std::string_view text;
    uint64_t count;
  };
  // The suffix is taken off before the number is read. In "1e", the e is the exa suffix, 1000^6 =
  // 10^18. In "5i" and "7b", no prefix letter is left, so the factor is 1. In "25e-1", mantissa 25
  // and exponent -1 give (25+5)/10 = 3. In "1e-3k", 1 × 1000 × 10^-3 = 1. In
  // "18446744073709551616e-1", the final 6 does not fit, so it rounds the mantissa up to ...162
  // and moves the point by +1; the -1 exponent cancels that.
  for (const Case& c : std::initializer_list<Case>{
           {"1", 1},
           {"250k", 250'000},
           {"5M", 5'000'000},
           {"5m", 5'000'000},
           {"1Ki", 1024},
           {"1KiB", 1024},
           {"1kib", 1024},
           {"1MiB", 1u << 20},
           {"1Ei", uint64_t(1) << 60},
           {"1kB", 1000},
           {"1g", 1'000'000'000},
           {"1T", 1'000'000'000'000},
           {"1p", 1'000'000'000'000'000},
           {"1Gi", uint64_t(1) << 30},
           {"1ti", uint64_t(1) << 40},
           {"1PiB", uint64_t(1) << 50},
           {"7b", 7},
           {"1.5k", 1500},
           {"1_000", 1000},
           {"1 000", 1000},
           {"5 k", 5000},
           {"2e3", 2000},
           {"2E+3", 2000},
           {"25e-1", 3},  // halves go up
           {"1e", 1'000'000'000'000'000'000u},
           {"1e-3k", 1},
           {"5i", 5},
           {"5.", 5},
           {"0.0005k", 1},
           {"18446744073709551615", kMax},
           {"18E", 18'000'000'000'000'000'000u},
           {"18446744073709551616e-1", 1'844'674'407'370'955'162u},  // the digit that does not fit rounds
           {"1844674407370955161.5", 1'844'674'407'370'955'162u},
           // Only 64 bits of digits are kept: the 9 rounds the kept digits ...1614 up.
           {"1844674407370955161.49999", 1'844'674'407'370'955'162u},
           {"0.0000000000000000000000000000000000005e38", 50},
       }) {
    // For "1844674407370955161.49999", the digit 4 still fits, giving ...1614 with exponent -1.
    // The 9 does not fit and rounds that up to kMax, and (kMax+5)/10 = 1844674407370955162.
    auto parsed = parse_count(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.count) << c.text;
  }
}

// "5k " ends in a space, so no suffix is found and the k reaches the grammar and is refused. "1ii"
// loses only one i. In "5Bi", B is not a prefix letter. "20E" is 2×10^19 and "1e20" is 10^20, both
// past 64 bits.
TEST(ParseCount, Refused) {
  const std::string not_a_count = "not a count, for example 250k or 5M";
  for (std::string_view text : {"", "-5", "+5", ".5", "k", "Ki", "b", "20E", "18446744073709551616", "1e20",
                                "1x", "1.2.3", "1e+", "1e5e", "5k ", "1,000", "1ii", "5Bi", "0x10"}) {
    EXPECT_EQ(error_of(parse_count(text)), not_a_count) << text;
  }
  // These are well-formed numbers that come to zero: 0.0004 × 1000 = 0.4 rounds to 0; a zero
  // mantissa stays 0 whatever the exponent; and an exponent below -38 gives 0.
  for (std::string_view text : {"0", "0k", "0.0004k", "0e999", "1e-39"}) {
    EXPECT_EQ(error_of(parse_count(text)), "must be positive") << text;
  }
}

TEST(CountOrNone, NoneIsNoLimit) {
  EXPECT_EQ(value_of(count_or_none_parser("none")), CountOrNone());
  EXPECT_EQ(value_of(count_or_none_parser("2k")), CountOrNone(2000));
  // "None" is not "none", so it goes to parse_count, which refuses it as a count.
  EXPECT_EQ(error_of(count_or_none_parser("None")), "not a count, for example 250k or 5M");
}

TEST(CostLimit, AmountsAboveZero) {
  EXPECT_EQ(value_of(cost_or_none_parser("none")), DollarsOrNone());
  // 0.5 dollars is held as 500,000,000 nanos.
  EXPECT_EQ(value_of(cost_or_none_parser("0.5")), DollarsOrNone(Dollars{500'000'000}));
  EXPECT_EQ(error_of(cost_or_none_parser("0")), "must be more than zero");
  EXPECT_EQ(error_of(cost_or_none_parser("0.000000000")), "must be more than zero");
  EXPECT_EQ(error_of(cost_or_none_parser("0.0000000001")), "more than 9 decimals");
  EXPECT_EQ(error_of(cost_or_none_parser("$1")), "not an amount of US dollars, for example 0.5 or 2");
  EXPECT_EQ(error_of(cost_or_none_parser("99999999999")), "too large");
}

// Only one leading '+' and decimal digits are allowed, with no spaces or separators, and zero is
// refused after the digits are read.
TEST(IntegerParser, Messages) {
  EXPECT_EQ(integer_parser("8"), 8u);
  EXPECT_EQ(integer_parser("+8"), 8u);
  EXPECT_EQ(integer_parser("18446744073709551615"), kMax);
  struct Case {
    std::string_view text;
    std::string message;
  };
  // The digits are read left to right, so in "99999999999999999999x" the overflow is reported
  // before the x is reached.
  for (const Case& c : std::initializer_list<Case>{
           {"", "cannot parse integer from empty string"},
           {"0", "number would be zero for non-zero type"},
           {"+0", "number would be zero for non-zero type"},
           {"-1", "invalid digit found in string"},
           {"-0", "invalid digit found in string"},
           {"+", "invalid digit found in string"},
           {"-", "invalid digit found in string"},
           {"8 ", "invalid digit found in string"},
           {" 8", "invalid digit found in string"},
           {"1_000", "invalid digit found in string"},
           {"++8", "invalid digit found in string"},
           {"18446744073709551616", "number too large to fit in target type"},
           {"99999999999999999999x", "number too large to fit in target type"},
       }) {
    EXPECT_EQ(error_of(integer_parser(c.text)), c.message) << c.text;
  }
}

// "-0" reads as -0.0, which compares equal to 0.0. "1e-400" underflows to 0, which is still in
// range.
TEST(ThresholdParser, Accepted) {
  struct Case {
    std::string_view text;
    double value;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0.0}, {"1", 1.0}, {"1e0", 1.0}, {".5", 0.5}, {"5.e-1", 0.5}, {"+0.25", 0.25},
           {"-0", 0.0}, {"0.5", 0.5}, {"1E-2", 0.01}, {"1e-400", 0.0},
       }) {
    auto parsed = threshold_parser(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(ThresholdParser, Refused) {
  // These pass the float grammar but fail the range check: NaN fails both comparisons, and "1e400"
  // reads as infinity.
  for (std::string_view text : {"nan", "NaN", "-nan", "1.01", "-0.1", "inf", "-Infinity", "1e400", "2"}) {
    EXPECT_EQ(error_of(threshold_parser(text)), fmt::format("`{}` is not between 0 and 1", text)) << text;
  }
  // These fail the grammar itself: spaces, a comma, hex, a partial "infinit", and "nan(1)" are all
  // refused before strtod runs.
  for (std::string_view text : {"half", "", ".", "e5", "1e", "1e+", " 0.5", "0.5 ", "0,5", "0x1", "infinit",
                                "nan(1)", "++1", "1.2.3", "1_0"}) {
    EXPECT_EQ(error_of(threshold_parser(text)), fmt::format("`{}` is not a number", text)) << text;
  }
}

}  // namespace

/*
 * Table-driven tests for parse_duration and format_duration. They cover accepted inputs with their
 * exact seconds and nanoseconds, refused inputs with their exact messages, formatted text for
 * chosen durations, and a round trip from formatting back through parsing. The tables fix the unit
 * sizes: a day is 86,400 s, a week 604,800 s, a month 2,630,016 s (30.44 days) and a year
 * 31,557,600 s (365.25 days).
 */
#include "duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// The largest seconds value; with 999,999,999 nanoseconds it is the largest Duration that both
// parses and formats.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Message shared by every refusal below that cites it: totals above kMax seconds, and fractions
// the parser will not keep.
const std::string kOverflow =
    "number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)";
const std::string kNeedsUnit = "needs a unit, for example 10s or 5m";
const std::string kZero = "must be longer than zero";
// The "1H" case shows the unit is quoted as written and units are case sensitive: "M" is months,
// "H" is unknown.
const std::string kUnknownX =
    "unknown time unit \"x\", supported units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, months, years "
    "(and few variations)";

// The last cases fix the limits. 999999999ns plus 1ns carries into a whole second, kMax seconds is
// accepted, and 18446744073709551615us splits into 18,446,744,073,709 s and 551,615,000 ns, since
// the last six digits are microseconds times 1000.
TEST(ParseDuration, Accepted) {
  struct Case {
    std::string_view text;
    Duration value;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"10s", {10, 0}},
           {"90s", {90, 0}},
           {"1m", {60, 0}},
           {"1h30m", {5400, 0}},
           {"1h 30m", {5400, 0}},
           {"1.5h", {5400, 0}},
           {" 1h\t30m ", {5400, 0}},
           {"1 000s", {1000, 0}},
           {"10 s", {10, 0}},
           {"1.5 h", {5400, 0}},
           {"1ns", {0, 1}},
           {"1.0ns", {0, 1}},
           {"1us", {0, 1000}},
           {"1\u00b5s", {0, 1000}},
           {"1.5us", {0, 1500}},
           {"2ms", {0, 2'000'000}},
           {"1.25s", {1, 250'000'000}},
           {"1.0001m", {60, 6'000'000}},
           {"0.1h", {360, 0}},
           {"1.50000000000000000000000000s", {1, 500'000'000}},
           {"1d", {86'400, 0}},
           {"2w", {1'209'600, 0}},
           {"1M", {2'630'016, 0}},
           {"1y", {31'557'600, 0}},
           {"1yr 2wks 3days 4hrs 5mins 6secs 7msec 8usec 9nsec", {31'557'600 + 1'209'600 + 3 * 86'400 + 4 * 3600 + 306,
                                                                    7'008'009}},
           {"1years 1months 1weeks 1hours 1minutes 1seconds 1millis 1nanos",
            {31'557'600 + 2'630'016 + 604'800 + 3661, 1'000'001}},
           {"1year 1yrs 1month 1week 1wk 1day 1hour 1hr 1minute 1min 1second 1sec",
            {2 * 31'557'600 + 2'630'016 + 2 * 604'800 + 86'400 + 2 * 3600 + 2 * 60 + 2, 0}},
           {"999999999ns1ns", {1, 0}},
           {"18446744073709551615s", {kMax, 0}},
           {"18446744073709551615s999999999ns", {kMax, 999'999'999}},
           {"18446744073709551615us", {18'446'744'073'709, 551'615'000}},
       }) {
    auto parsed = parse_duration(c.text);
    // ASSERT stops at the first refused input, so the dereference below only ever runs on a value.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

// Each input must be refused with exactly this message. The zero check needs units: "0" alone is
// refused as zero, but "00" and " 0" are refused as needing a unit.
TEST(ParseDuration, Refused) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0", kZero},
           {"0s", kZero},
           {"0m0s", kZero},
           {"0.0h", kZero},
           {"0.0s", kZero},
           {"00", kNeedsUnit},
           {" 0", kNeedsUnit},
           {"10", kNeedsUnit},
           {"90", kNeedsUnit},
           {"10 ", kNeedsUnit},
           {"1h30", kNeedsUnit},
           {"1.5", kNeedsUnit},
           {"", "value was empty"},
           {" \t ", "value was empty"},
           {"none", "expected number at 0"},
           {"None", "expected number at 0"},
           {".5h", "expected number at 0"},
           {"1h x", "expected number at 3"},
           {"1h  x", "expected number at 3"},
           {"1h,", "invalid character at 2"},
           {"1,5h", "invalid character at 1"},
           {"1.5.5h", "invalid character at 3"},
           {"1.h", "invalid character at 1"},
           {"1. 5h", "invalid character at 1"},
           {"1-h", "invalid character at 1"},
           {"10x", kUnknownX},
           {"10 x", kUnknownX},
           {"1x 2,", kUnknownX},
           {"1H", "unknown time unit \"H\", supported units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, "
                  "months, years (and few variations)"},
           {"1.0001h", kOverflow},
           {"1.5ns", kOverflow},
           {"0.0001h", kOverflow},
           {"1.0000000001s", kOverflow},
           {"18446744073709551616s", kOverflow},
           {"18446744073709551615s1s", kOverflow},
           {"18446744073709551615s999999999ns1ns", kOverflow},
           {"584942417356y", kOverflow},
           {"1.00000000000000000001y", kOverflow},
           // Over 64 bits of fraction digits: their product with the unit would wrap
           // 128 bits into a seemingly exact 2ns.
           {"0.00055384503157704828037658627511681024m", kOverflow},
       }) {
    auto parsed = parse_duration(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

// There is no week unit in the output, so 604,800 s prints as 7days. Day, month and year take a
// plural; h, m, s, ms, us and ns do not.
TEST(FormatDuration, EachNonZeroUnitFromTheLargest) {
  struct Case {
    Duration value;
    std::string_view text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{0, 0}, "0s"},
           {{5400, 0}, "1h 30m"},
           {{90, 0}, "1m 30s"},
           {{1, 0}, "1s"},
           {{0, 1}, "1ns"},
           {{0, 1'002'003}, "1ms 2us 3ns"},
           {{86'400, 0}, "1day"},
           {{2 * 86'400, 0}, "2days"},
           {{2'630'016, 0}, "1month"},
           {{3 * 2'630'016, 0}, "3months"},
           {{31'557'600, 0}, "1year"},
           {{2 * 31'557'600 + 3 * 2'630'016, 0}, "2years 3months"},
           {{604'800, 0}, "7days"},
           {{31'557'600 + 2'630'016 + 86'400 + 3661, 1'001'001}, "1year 1month 1day 1h 1m 1s 1ms 1us 1ns"},
           {{kMax, 999'999'999}, "584542046090years 7months 15days 17h 5m 3s 999ms 999us 999ns"},
       }) {
    EXPECT_EQ(format_duration(c.value), c.text);
  }
}

// Every unit format_duration writes must parse back to the same size, including for the largest
// Duration.
TEST(FormatDuration, ReadsBackAsTheSameDuration) {
  for (Duration d : {Duration{5400, 0}, Duration{31'557'600 * 3 + 17, 5}, Duration{kMax, 999'999'999}}) {
    auto parsed = parse_duration(format_duration(d));
    ASSERT_TRUE(parsed.has_value()) << format_duration(d);
    EXPECT_EQ(*parsed, d);
  }
}

}  // namespace

/*
 * Reads durations written by people, such as "1h 30m", "1.5h" or "90 s", into seconds and
 * nanoseconds, and writes a Duration back as parts from years down to nanoseconds. Reader
 * alternates read_number for digits with a scan for unit letters, and add turns each
 * number-and-unit pair into nanoseconds in a 128-bit total. Fractions stay exact as a numerator
 * over a power of ten. A part below one nanosecond, or a total beyond what a Duration holds, fails
 * with the kOverflow message.
 */
#include "duration.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "unicode.h"

namespace {

// 128-bit unsigned arithmetic, a GCC and Clang extension, holds nanosecond totals beyond 64 bits.
__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kNanosPerSec = 1'000'000'000;
constexpr uint64_t kSecsPerYear = 31'557'600;  // 365.25 days
constexpr uint64_t kSecsPerMonth = 2'630'016;  // 30.44 days
// The largest total a Duration can hold: every uint64 second count plus up to 999,999,999
// nanoseconds. Checking against it keeps total / kNanosPerSec within uint64.
constexpr u128 kMaxNanos = u128(std::numeric_limits<uint64_t>::max()) * kNanosPerSec + (kNanosPerSec - 1);

constexpr std::string_view kOverflow =
    "number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)";

// add picks nanos when secs is 0 and secs otherwise, so each entry sets just one of the two.
struct Unit {
  std::string_view name;
  uint64_t nanos;  // for units below an hour
  uint64_t secs;   // for an hour and longer: their fractions must be whole seconds
};

constexpr uint64_t kMs = 1'000'000;
constexpr Unit kUnits[] = {
    {"ns", 1, 0},           {"nsec", 1, 0},           {"nanos", 1, 0},
    {"us", 1000, 0},        {"\u00b5s", 1000, 0},     {"usec", 1000, 0},
    {"ms", kMs, 0},         {"msec", kMs, 0},         {"millis", kMs, 0},
    {"s", kNanosPerSec, 0}, {"sec", kNanosPerSec, 0}, {"secs", kNanosPerSec, 0},
    {"second", kNanosPerSec, 0}, {"seconds", kNanosPerSec, 0},
    {"m", 60 * kNanosPerSec, 0}, {"min", 60 * kNanosPerSec, 0}, {"mins", 60 * kNanosPerSec, 0},
    {"minute", 60 * kNanosPerSec, 0}, {"minutes", 60 * kNanosPerSec, 0},
    {"h", 0, 3600},         {"hr", 0, 3600},          {"hrs", 0, 3600},
    {"hour", 0, 3600},      {"hours", 0, 3600},
    {"d", 0, 86'400},       {"day", 0, 86'400},       {"days", 0, 86'400},
    {"w", 0, 604'800},      {"wk", 0, 604'800},       {"wks", 0, 604'800},
    {"week", 0, 604'800},   {"weeks", 0, 604'800},
    {"M", 0, kSecsPerMonth}, {"month", 0, kSecsPerMonth}, {"months", 0, kSecsPerMonth},
    {"y", 0, kSecsPerYear}, {"yr", 0, kSecsPerYear},  {"yrs", 0, kSecsPerYear},
    {"year", 0, kSecsPerYear}, {"years", 0, kSecsPerYear},
};

// Linear search by exact name; an empty name gives null.
const Unit* find_unit(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const Unit& unit : kUnits) {
    if (unit.name == name) return &unit;
  }
  return nullptr;
}

// A string as a debug dump quotes it: in double quotes, with quote and
// backslash escaped (a unit holds only letters, so nothing else arises).
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// One number as written: whole digits and an optional exact decimal fraction.
struct Number {
  uint64_t whole = 0;
  u128 numerator = 0;  // the fraction is numerator / 10^decimals
  int decimals = 0;
};

// Reads the text from left to right; the first fault found is the one reported.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Returns the sum in nanoseconds of each number-and-unit pair. Pairs may follow each other
  // directly, as in "1h30m", or be split by white space. Error positions are byte offsets, and
  // search holds the offset where the current number was looked for.
  std::expected<u128, std::string> read() {
    size_t search = 0;
    if (!skip_to_number()) return std::unexpected(std::string("value was empty"));
    if (!at_digit()) return std::unexpected(fmt::format("expected number at {}", search));
    u128 total = 0;
    for (;;) {
      auto number = read_number();
      if (!number) return std::unexpected(number.error());
      size_t unit_start = pos_;
      // The unit runs until a digit, where the next pair starts at once, or until white space.
      // White space is stepped back over so the end-of-pair step below consumes it.
      while (pos_ < text_.size() && !at_digit()) {
        size_t at = pos_;
        std::optional<char32_t> c = next_utf8_char(text_, pos_);
        if (c && is_white_space(*c)) {
          pos_ = at;
          break;
        }
        if (!c || !is_unit_char(*c)) return std::unexpected(fmt::format("invalid character at {}", at));
      }
      auto added = add(total, *number, text_.substr(unit_start, pos_ - unit_start));
      if (!added) return std::unexpected(added.error());
      total = *added;
      if (pos_ == text_.size()) return total;
      if (at_digit()) continue;
      next_utf8_char(text_, pos_);  // the white space that ended the unit
      search = pos_;
      if (!skip_to_number()) return total;
      if (!at_digit()) return std::unexpected(fmt::format("expected number at {}", search));
    }
  }

 private:
  // ASCII letters and the micro sign; anything else inside a unit is an invalid character.
  static bool is_unit_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == U'\u00b5';
  }

  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // Skips white space; false at the end of the text.
  bool skip_to_number() {
    while (pos_ < text_.size()) {
      size_t at = pos_;
      std::optional<char32_t> c = next_utf8_char(text_, pos_);
      if (!c || !is_white_space(*c)) {
        pos_ = at;
        return true;
      }
    }
    return false;
  }

  // Digits with white space between them join up; stops before a unit letter.
  std::expected<Number, std::string> read_number() {
    Number number;
    bool in_fraction = false;
    int pending_zeros = 0;  // trailing fraction zeros cost no precision
    while (pos_ < text_.size()) {
      size_t at = pos_;
      if (at_digit()) {
        uint64_t digit = uint64_t(text_[pos_++] - '0');
        if (!in_fraction) {
          if (__builtin_mul_overflow(number.whole, uint64_t{10}, &number.whole) ||
              __builtin_add_overflow(number.whole, digit, &number.whole)) {
            return std::unexpected(std::string(kOverflow));
          }
        } else if (digit == 0) {
          // Zeros are held back until a nonzero digit follows: "1.050" gives numerator 5 and
          // decimals 2, and the last zero is never counted.
          ++pending_zeros;
        } else {
          for (int i = 0; i <= pending_zeros; ++i) number.numerator *= 10;
          number.numerator += digit;
          number.decimals += pending_zeros + 1;
          pending_zeros = 0;
          // The cap of 38 keeps 10^decimals within u128 (10^38 fits, 10^39 does not), and the cap
          // on numerator keeps numerator times any unit within u128.
          if (number.numerator > std::numeric_limits<uint64_t>::max() || number.decimals > 38) {
            return std::unexpected(std::string(kOverflow));
          }
        }
        continue;
      }
      std::optional<char32_t> c = next_utf8_char(text_, pos_);
      if (c && is_white_space(*c)) continue;
      if (c == U'.' && !in_fraction && at_digit()) {
        in_fraction = true;
        continue;
      }
      if (c && is_unit_char(*c)) {
        pos_ = at;
        break;
      }
      return std::unexpected(fmt::format("invalid character at {}", at));
    }
    return number;
  }

  // For "1.5h": numerator 5, denominator 10, fraction 5 × 3600 = 18000 divides evenly, giving
  // (3600 + 1800) × 10^9 ns. "0.5ns" leaves 5 % 10 ≠ 0 and fails, since it would need half a
  // nanosecond.
  static std::expected<u128, std::string> add(u128 total, const Number& number, std::string_view name) {
    if (name.empty()) return std::unexpected(std::string("needs a unit, for example 10s or 5m"));
    const Unit* unit = find_unit(name);
    if (!unit) {
      return std::unexpected(fmt::format(
          "unknown time unit {}, supported units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, months, "
          "years (and few variations)",
          quoted(name)));
    }
    u128 nanos = 0;
    u128 denominator = 1;
    for (int i = 0; i < number.decimals; ++i) denominator *= 10;
    if (unit->secs != 0) {
      u128 fraction = number.numerator * unit->secs;
      if (fraction % denominator != 0) return std::unexpected(std::string(kOverflow));
      nanos = (u128(number.whole) * unit->secs + fraction / denominator) * kNanosPerSec;
    } else {
      u128 fraction = number.numerator * unit->nanos;
      if (fraction % denominator != 0) return std::unexpected(std::string(kOverflow));
      nanos = u128(number.whole) * unit->nanos + fraction / denominator;
    }
    total += nanos;
    // total was at most kMaxNanos before the addition and nanos stays below about 2^120, so the
    // sum cannot wrap u128 before this check.
    if (total > kMaxNanos) return std::unexpected(std::string(kOverflow));
    return total;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Zero parts are skipped. The unit follows the number without a space, so 2 days becomes "2days"
// and 1 hour "1h".
void append_part(std::string& out, uint64_t value, std::string_view unit, bool plural) {
  if (value == 0) return;
  if (!out.empty()) out += ' ';
  fmt::format_to(std::back_inserter(out), "{}{}", value, unit);
  if (plural && value > 1) out += 's';
}

}  // namespace

// For 90061 s and 1,500,000 ns there is no year or month and 1 day. The remaining 3661 s give 1h
// 1m 1s, and the nanoseconds give 1 ms and 500 us: "1day 1h 1m 1s 1ms 500us". Years and months use
// the same 365.25 and 30.44 days as the parse units.
std::string format_duration(Duration duration) {
  if (duration.secs == 0 && duration.nanos == 0) return "0s";
  uint64_t secs = duration.secs;
  uint64_t in_year = secs % kSecsPerYear;
  uint64_t in_month = in_year % kSecsPerMonth;
  uint64_t in_day = in_month % 86'400;
  std::string out;
  append_part(out, secs / kSecsPerYear, "year", true);
  append_part(out, in_year / kSecsPerMonth, "month", true);
  append_part(out, in_month / 86'400, "day", true);
  append_part(out, in_day / 3600, "h", false);
  append_part(out, in_day % 3600 / 60, "m", false);
  append_part(out, in_day % 60, "s", false);
  append_part(out, duration.nanos / 1'000'000, "ms", false);
  append_part(out, duration.nanos / 1000 % 1000, "us", false);
  append_part(out, duration.nanos % 1000, "ns", false);
  return out;
}

std::expected<Duration, std::string> parse_duration(std::string_view text) {
  u128 total = 0;
  // A bare "0" reads as zero, so that it gets the zero message rather than
  // a request for a unit.
  if (text != "0") {
    auto read = Reader(text).read();
    if (!read) return std::unexpected(read.error());
    total = *read;
  }
  // "0s" or "0.0h" also sum to zero and get this message.
  if (total == 0) return std::unexpected(std::string("must be longer than zero"));
  // total never exceeds kMaxNanos here, so the quotient fits uint64 and the remainder stays below
  // 10^9.
  return Duration{uint64_t(total / kNanosPerSec), uint32_t(total % kNanosPerSec)};
}

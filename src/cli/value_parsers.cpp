#include "cli/value_parsers.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The count grammar's number: digits beyond 64 bits are rounded away into the
// exponent rather than refused, so "1e3" and "1000.0000000000000000001" mean
// the same as the plain digits.
struct DecimalReader {
  u128 mantissa = 0;
  bool full = false;     // no more digits fit; later ones only move the point
  int64_t exponent = 0;  // the place of the decimal point

  void integer_digit(uint64_t digit) {
    if (full || !take(digit)) exponent += 1;
  }
  void fraction_digit(uint64_t digit) {
    if (!full && take(digit)) exponent -= 1;
  }

 private:
  // Appends a digit when it fits; otherwise rounds on it and stops taking.
  bool take(uint64_t digit) {
    u128 next = mantissa * 10 + digit;
    if (next <= kMax) {
      mantissa = next;
      return true;
    }
    full = true;
    if (digit >= 5) mantissa += 1;
    return false;
  }
};

// mantissa x factor x 10^exponent to the nearest integer, halves up; nullopt
// past 64 bits.
std::optional<uint64_t> scale(u128 value, int64_t exponent) {
  if (value == 0) return 0;
  if (exponent >= 0) {
    for (int64_t i = 0; i < exponent && value <= kMax; ++i) value *= 10;
  } else if (exponent < -38) {
    return 0;
  } else {
    u128 divisor = 1;
    for (int64_t i = 0; i < -exponent; ++i) divisor *= 10;
    value = (value + divisor / 2) / divisor;
  }
  if (value > kMax) return std::nullopt;
  return uint64_t(value);
}

// Splits off the size suffix ("k", "Mi", "KiB", ...) and returns its factor.
u128 take_size_suffix(std::string_view& text) {
  constexpr std::string_view kPrefixes = "kmgtpe";
  if (!text.empty() && ascii_lower(text.back()) == 'b') text.remove_suffix(1);
  if (!text.empty() && ascii_lower(text.back()) == 'i') {
    text.remove_suffix(1);
    size_t prefix = text.empty() ? std::string_view::npos : kPrefixes.find(ascii_lower(text.back()));
    if (prefix == std::string_view::npos) return 1;
    text.remove_suffix(1);
    return u128(1) << (10 * (prefix + 1));
  }
  size_t prefix = text.empty() ? std::string_view::npos : kPrefixes.find(ascii_lower(text.back()));
  if (prefix == std::string_view::npos) return 1;
  text.remove_suffix(1);
  u128 factor = 1;
  for (size_t i = 0; i <= prefix; ++i) factor *= 1000;
  return factor;
}

std::optional<uint64_t> read_count(std::string_view text) {
  u128 factor = take_size_suffix(text);
  enum class State { Start, Integer, Fraction, Exponent, ExponentSign, ExponentDigits };
  State state = State::Start;
  DecimalReader number;
  bool negative_exponent = false;
  int64_t written_exponent = 0;
  for (char c : text) {
    if (c == '_' || c == ' ') continue;
    bool digit = is_digit(c);
    bool exponent_mark = c == 'e' || c == 'E';
    switch (state) {
      case State::Start:
      case State::Integer:
        if (digit) {
          number.integer_digit(uint64_t(c - '0'));
          state = State::Integer;
        } else if (state == State::Integer && c == '.') {
          state = State::Fraction;
        } else if (state == State::Integer && exponent_mark) {
          state = State::Exponent;
        } else {
          return std::nullopt;
        }
        break;
      case State::Fraction:
        if (digit) number.fraction_digit(uint64_t(c - '0'));
        else if (exponent_mark) state = State::Exponent;
        else return std::nullopt;
        break;
      case State::Exponent:
      case State::ExponentSign:
      case State::ExponentDigits:
        if (state == State::Exponent && (c == '-' || c == '+')) {
          negative_exponent = c == '-';
          state = State::ExponentSign;
        } else if (digit) {
          // Held well past any exponent that could still give a 64-bit count.
          written_exponent = std::min<int64_t>(written_exponent * 10 + (c - '0'), 1'000'000);
          state = State::ExponentDigits;
        } else {
          return std::nullopt;
        }
        break;
    }
  }
  if (state != State::Integer && state != State::Fraction && state != State::ExponentDigits) return std::nullopt;
  int64_t exponent = number.exponent + (negative_exponent ? -written_exponent : written_exponent);
  return scale(number.mantissa * factor, exponent);
}

// The standard float grammar: sign, then inf, infinity, nan (any case) or
// digits with an optional fraction and exponent; nothing else, no spaces.
bool is_float_text(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  std::string lower;
  for (char c : text) lower += ascii_lower(c);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

template <typename T, typename Parse>
std::expected<std::optional<T>, std::string> or_none(std::string_view text, Parse parse) {
  if (text == "none") return std::optional<T>();
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(*value);
}

}  // namespace

std::expected<Duration, std::string> duration_parser(std::string_view text) { return parse_duration(text); }

std::expected<DurationOrNone, std::string> duration_or_none_parser(std::string_view text) {
  return or_none<Duration>(text, parse_duration);
}

std::expected<uint64_t, std::string> parse_count(std::string_view text) {
  std::optional<uint64_t> count = read_count(text);
  if (!count) return std::unexpected(std::string("not a count, for example 250k or 5M"));
  if (*count == 0) return std::unexpected(std::string("must be positive"));
  return *count;
}

std::expected<CountOrNone, std::string> count_or_none_parser(std::string_view text) {
  return or_none<uint64_t>(text, parse_count);
}

std::expected<Dollars, std::string> parse_cost_limit(std::string_view text) {
  auto amount = parse_dollars(text);
  if (!amount) return std::unexpected(dollars_error_text(amount.error()));
  if (amount->nanos == 0) return std::unexpected(std::string("must be more than zero"));
  return *amount;
}

std::expected<DollarsOrNone, std::string> cost_or_none_parser(std::string_view text) {
  return or_none<Dollars>(text, parse_cost_limit);
}

std::expected<uint64_t, std::string> integer_parser(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  uint64_t value = 0;
  // Left to right, as the digits come: an overflow is reported even when a bad
  // character follows it.
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(std::string("invalid digit found in string"));
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, uint64_t(c - '0'), &value)) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
  }
  if (value == 0) return std::unexpected(std::string("number would be zero for non-zero type"));
  return value;
}

std::expected<double, std::string> threshold_parser(std::string_view text) {
  if (!is_float_text(text)) return std::unexpected(fmt::format("`{}` is not a number", text));
  // The grammar is checked above, so strtod reads the whole text; the program
  // never changes the C locale, so its decimal point is ".".
  std::string copy(text);
  double value = std::strtod(copy.c_str(), nullptr);
  if (!(value >= 0.0 && value <= 1.0)) return std::unexpected(fmt::format("`{}` is not between 0 and 1", text));
  return value;
}

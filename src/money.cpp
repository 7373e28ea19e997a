#include "money.h"

#include <fmt/format.h>

#include <limits>

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kNanosPerDollar = 1'000'000'000;
constexpr size_t kMaxDecimals = 9;

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string dollars_error_text(DollarsError error) {
  switch (error) {
    case DollarsError::NotAnAmount:
      return "not an amount of US dollars, for example 0.5 or 2";
    case DollarsError::TooManyDecimals:
      return fmt::format("more than {} decimals", kMaxDecimals);
    case DollarsError::Overflow:
      return "too large";
  }
  return {};
}

std::expected<Dollars, DollarsError> parse_dollars(std::string_view text) {
  std::string_view whole = text;
  std::string_view fraction;
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
  }
  // The checks run in this order so that the most basic complaint wins:
  // "-1.5" is no amount at all, not an amount with a bad sign.
  if (whole.empty() && fraction.empty()) return std::unexpected(DollarsError::NotAnAmount);
  if (!all_digits(whole) || !all_digits(fraction)) return std::unexpected(DollarsError::NotAnAmount);
  if (fraction.size() > kMaxDecimals) return std::unexpected(DollarsError::TooManyDecimals);

  uint64_t dollars = 0;
  for (char c : whole) {
    if (__builtin_mul_overflow(dollars, uint64_t{10}, &dollars) ||
        __builtin_add_overflow(dollars, uint64_t(c - '0'), &dollars)) {
      return std::unexpected(DollarsError::Overflow);
    }
  }
  uint64_t nanos = 0;
  for (size_t i = 0; i < kMaxDecimals; ++i) {
    nanos = nanos * 10 + (i < fraction.size() ? uint64_t(fraction[i] - '0') : 0);
  }
  uint64_t amount = 0;
  if (__builtin_mul_overflow(dollars, kNanosPerDollar, &amount) ||
      __builtin_add_overflow(amount, nanos, &amount)) {
    return std::unexpected(DollarsError::Overflow);
  }
  return Dollars{amount};
}

std::string format_dollars(Dollars amount) {
  // To the nearest micro-dollar, halves up; the largest amount stays put
  // rather than wrapping round to zero.
  uint64_t rounded = amount.nanos > kMax - 500 ? kMax : amount.nanos + 500;
  uint64_t whole = rounded / kNanosPerDollar;
  std::string micro = fmt::format("{:06}", rounded / 1000 % 1'000'000);
  while (!micro.empty() && micro.back() == '0') micro.pop_back();
  if (micro.empty()) return fmt::format("${}", whole);
  return fmt::format("${}.{}", whole, micro);
}

std::expected<Dollars, std::string> cost_to_dollars(double cost) {
  // {fmt} writes the double's exact binary value rounded to nine decimals,
  // so the one rounding step happens here and nowhere else.
  auto parsed = parse_dollars(fmt::format("{:.9f}", cost));
  if (!parsed) return std::unexpected(fmt::format("unexpected cost: {}", dollars_error_text(parsed.error())));
  return *parsed;
}

// Dollar amounts: an exact count of 1e-9 US dollars. Every amount of money in
// the program is one of these; the one float, a reply's cost, is converted once.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct Dollars {
  uint64_t nanos = 0;
  auto operator<=>(const Dollars&) const = default;
};

enum class DollarsError : uint8_t { NotAnAmount = 0, TooManyDecimals = 1, Overflow = 2 };

std::string dollars_error_text(DollarsError error);

// Exact: digits with at most nine decimals, nothing else.
std::expected<Dollars, DollarsError> parse_dollars(std::string_view text);

// "$1.5": rounded to the micro-dollar, halves up, no trailing zeros.
std::string format_dollars(Dollars amount);

// A reply's cost through its text with nine decimals; the error is the whole
// message "unexpected cost: {}".
std::expected<Dollars, std::string> cost_to_dollars(double cost);

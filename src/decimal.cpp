/*
 * Writes a double as a plain decimal without an exponent. It takes the shortest round-trip digits
 * from to_chars in scientific form and strips the sign and point. It then places the point from
 * the exponent, padding with zeros on whichever side needs them.
 */
#include "decimal.h"

#include <charconv>
#include <cmath>
#include <string_view>

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  std::string out;
  size_t i = 0;
  if (scientific[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  size_t e = scientific.find('e');
  std::string digits;
  for (; i < e; ++i)
    if (scientific[i] != '.') digits.push_back(scientific[i]);
  int exponent = 0;
  // from_chars rejects a leading '+', so it is skipped: "1.23456789125e+08" yields exponent 8.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                  exponent);
  // digits = d1 d2 ... dn, value = d1.d2...dn × 10^exponent.
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  // For 1e-7, to_chars gives "1e-07" and point is -6, so the result is "0.", six zeros, then "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

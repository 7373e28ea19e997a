/*
 * Decodes UTF-8 one scalar value at a time, tests those values for Unicode white space, and
 * encodes values back to UTF-8. is_blank and trim_white_space both walk the text with
 * next_utf8_char, so a malformed byte counts as one non-white character.
 */
#include "unicode.h"

std::optional<char32_t> next_utf8_char(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The caller must keep pos below text.size(), since the lead byte is read unchecked.
  unsigned char lead = byte(pos);
  size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // A sequence cut short by the end of the text fails before any continuation byte is read past
  // the end.
  if (text.size() - pos < length) {
    ++pos;
    return std::nullopt;
  }
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    c = (c << 6) | (next & 0x3F);
  }
  // The per-length minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    std::optional<char32_t> c = next_utf8_char(text, pos);
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  // first stays at text.size() until a non-white character is seen; last is the end of the latest
  // one.
  size_t first = text.size(), last = 0, pos = 0;
  while (pos < text.size()) {
    size_t at = pos;
    auto c = next_utf8_char(text, pos);
    if (c && is_white_space(*c)) continue;
    if (first == text.size()) first = at;
    last = pos;
  }
  // For " \xA0 ", the lone 0xA0 byte is invalid and kept, so first is 1, last is 2, giving "\xA0".
  return first < last ? text.substr(first, last - first) : std::string_view{};
}

// The thresholds 0x80, 0x800 and 0x10000 pick the byte count: U+3000 takes three bytes, E3 80 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

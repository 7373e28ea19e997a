/*
 * Checks, decodes, counts, cuts and escapes UTF-8 text. read_sequence classifies the bytes at one
 * position against the well-formed table; the strict decoder, the scanner and the lossy decoder
 * walk their input with it, the first two skipping eight bytes at once when plain_ascii_word
 * allows. UTF-16 input becomes UTF-8 unit by unit through append_utf8. Counting and cutting look
 * only at which bytes are continuation bytes, so they assume well-formed text.
 */
#include "text.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "unicode.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// How the bytes at one position read as UTF-8.
struct Sequence {
  enum Kind { Complete, Invalid, Truncated } kind;
  size_t length;  // Complete: the character; Invalid: the maximal ill-formed
                  // subpart; Truncated: the valid prefix up to the end
};

// Follows the table of well-formed byte sequences: the second byte's range
// depends on the first, every later byte is 80..BF.
Sequence read_sequence(std::string_view bytes, size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {Sequence::Complete, 1};
  size_t needed;
  unsigned char low = 0x80, high = 0xBF;
  // C0, C1, F5..FF and a stray continuation byte are invalid leads of length 1. The narrowed
  // second-byte ranges rule out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
  // (F4).
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {Sequence::Invalid, 1};
  }
  for (size_t k = 1; k <= needed; ++k) {
    // E2 82 at the end gives Truncated 2, so the lossy decoder writes a single mark for it.
    if (at + k >= bytes.size()) return {Sequence::Truncated, k};
    const auto byte = static_cast<unsigned char>(bytes[at + k]);
    // The bad byte is not counted, so the next read starts on it: F0 80 80 is Invalid 1 at F0 (80
    // is below 90), then 1 at each 80, three marks in all.
    if (byte < low || byte > high) return {Sequence::Invalid, k};
    low = 0x80;
    high = 0xBF;
  }
  return {Sequence::Complete, needed + 1};
}

// True when none of the 8 bytes has its high bit set or is zero.
bool plain_ascii_word(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  constexpr uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
  // A word that holds a NUL goes to the per-byte path, where scan_utf8 notes it.
  const bool has_zero = ((word - kOnes) & ~word & kHigh) != 0;
  return (word & kHigh) == 0 && !has_zero;
}


std::optional<std::string> decode_utf8_strict(std::string_view bytes, bool at_end) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (at + 8 <= bytes.size() && plain_ascii_word(bytes.data() + at)) {
      at += 8;
      continue;
    }
    const Sequence sequence = read_sequence(bytes, at);
    if (sequence.kind == Sequence::Invalid) return std::nullopt;
    if (sequence.kind == Sequence::Truncated) {
      if (at_end) return std::nullopt;
      break;
    }
    at += sequence.length;
  }
  return std::string(bytes.substr(0, at));
}

std::optional<std::string> decode_utf16_strict(std::string_view bytes, bool big_endian, bool at_end) {
  auto unit_at = [&](size_t at) -> uint32_t {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return big_endian ? (first << 8 | second) : (second << 8 | first);
  };
  std::string out;
  out.reserve(bytes.size() / 2 * 3);  // a unit never takes more than 3 bytes
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const uint32_t unit = unit_at(at);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(out, unit);
      at += 2;
      continue;
    }
    if (at + 4 > bytes.size()) {
      if (at_end) return std::nullopt;
      return out;  // the pair was cut off at the end
    }
    const uint32_t next = unit_at(at + 2);
    if (next < 0xDC00 || next > 0xDFFF) return std::nullopt;
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
    at += 4;
  }
  if (at < bytes.size() && at_end) return std::nullopt;  // an odd byte at the end
  return out;
}

}  // namespace

Utf8Scan scan_utf8(std::string_view bytes) {
  Utf8Scan scan;
  size_t at = 0;
  while (at < bytes.size()) {
    if (at + 8 <= bytes.size() && plain_ascii_word(bytes.data() + at)) {
      at += 8;
      continue;
    }
    if (bytes[at] == '\0') scan.has_nul = true;
    const Sequence sequence = read_sequence(bytes, at);
    // Any ill-formed or cut-off sequence makes both flags false, so has_nul means something only
    // when valid is true.
    if (sequence.kind != Sequence::Complete) return Utf8Scan{false, false};
    at += sequence.length;
  }
  return scan;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + kReplacement.size());
  size_t at = 0;
  while (at < bytes.size()) {
    const Sequence sequence = read_sequence(bytes, at);
    if (sequence.kind == Sequence::Complete) {
      out.append(bytes.substr(at, sequence.length));
    } else {
      out.append(kReplacement);
    }
    // An Invalid or Truncated length is at least 1, so the loop always moves on and each bad
    // subpart becomes one mark.
    at += sequence.length;
  }
  return out;
}

size_t count_chars(std::string_view text) {
  size_t chars = 0;
  for (char byte : text) chars += !is_continuation(static_cast<unsigned char>(byte));
  return chars;
}

bool cut_chars(std::string& text, size_t n) {
  // A character takes at least one byte, so a short text cannot need a cut.
  if (text.size() <= n) return false;
  size_t chars = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if (is_continuation(static_cast<unsigned char>(text[at]))) continue;
    if (chars == n) {
      text.resize(at);
      return true;
    }
    ++chars;
  }
  // Reached when the text has more bytes than n but no more than n characters, as a 9-byte text of
  // 3 characters with n = 7.
  return false;
}

std::optional<std::string> decode_file_bytes(std::string_view bytes, bool at_end) {
  // The mark is only looked for at the start; a lone FE or FF matches none and then fails as
  // UTF-8.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8_strict(bytes.substr(3), at_end);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16_strict(bytes.substr(2), true, at_end);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16_strict(bytes.substr(2), false, at_end);
  return decode_utf8_strict(bytes, at_end);
}

std::string escape_controls(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned control = byte(i);
    // Only C2 followed by 80..9F becomes one escape; a C2 at the end or before any other byte is
    // kept, and the next byte is judged on its own.
    if (control == 0xC2 && i + 1 < text.size() && byte(i + 1) <= 0x9F && is_continuation(byte(i + 1))) {
      control = byte(++i);  // a C1 control, U+0080 to U+009F
    } else if (control >= 0x20 && control != 0x7F) {
      out.push_back(text[i]);
      continue;
    }
    switch (control) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", control); break;
    }
  }
  return out;
}

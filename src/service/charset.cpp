#include "service/charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <utility>

#include "unicode.h"

namespace {

struct LabelEntry {
  std::string_view label;
  TextEncoding encoding;
};

constexpr LabelEntry kLabels[] = {
#include "service/encoding_labels.inc"
};

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_http_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

std::string_view trim_end(std::string_view text, bool (*is_space)(char)) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text, bool (*is_space)(char)) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return trim_end(text, is_space);
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

bool is_quoted_string_char(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}


// The standard's UTF-8 decoder: each maximal bad subsequence is one U+FFFD.
std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  uint32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (size_t i = 0; i < bytes.size();) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (byte <= 0x7F) {
        out.push_back(static_cast<char>(byte));
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
        code_point = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = byte & 0x07;
      } else {
        out += kReplacementUtf8;
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      // The byte starts over: it is looked at again without a sequence.
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacementUtf8;
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (byte & 0x3F);
    if (++seen == needed) {
      append_utf8(out, code_point);
      code_point = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) out += kReplacementUtf8;
  return out;
}

// The standard's UTF-16 decoder: lone surrogates and an odd last byte become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::optional<uint32_t> lead_surrogate;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    auto first = static_cast<unsigned char>(bytes[i]);
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    uint32_t unit = big_endian ? (first << 8) | second : (second << 8) | first;
    if (lead_surrogate) {
      uint32_t lead = *std::exchange(lead_surrogate, std::nullopt);
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      out += kReplacementUtf8;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacementUtf8;
    } else {
      append_utf8(out, unit);
    }
  }
  if (lead_surrogate || i < bytes.size()) out += kReplacementUtf8;
  return out;
}

std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    append_utf8(out, byte < 0x80 ? byte : 0xF780 + byte - 0x80);
  }
  return out;
}

// The names under which both glibc's and macOS's iconv know each legacy
// encoding, picked as the closest match to the standard's index.
const char* iconv_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Ibm866: return "CP866";
    case TextEncoding::Iso8859_2: return "ISO-8859-2";
    case TextEncoding::Iso8859_3: return "ISO-8859-3";
    case TextEncoding::Iso8859_4: return "ISO-8859-4";
    case TextEncoding::Iso8859_5: return "ISO-8859-5";
    case TextEncoding::Iso8859_6: return "ISO-8859-6";
    case TextEncoding::Iso8859_7: return "ISO-8859-7";
    case TextEncoding::Iso8859_8:
    case TextEncoding::Iso8859_8I: return "ISO-8859-8";
    case TextEncoding::Iso8859_10: return "ISO-8859-10";
    case TextEncoding::Iso8859_13: return "ISO-8859-13";
    case TextEncoding::Iso8859_14: return "ISO-8859-14";
    case TextEncoding::Iso8859_15: return "ISO-8859-15";
    case TextEncoding::Iso8859_16: return "ISO-8859-16";
    case TextEncoding::Koi8R: return "KOI8-R";
    case TextEncoding::Koi8U: return "KOI8-U";
    case TextEncoding::Macintosh: return "MACINTOSH";
    case TextEncoding::Windows874: return "CP874";
    case TextEncoding::Windows1250: return "CP1250";
    case TextEncoding::Windows1251: return "CP1251";
    case TextEncoding::Windows1252: return "CP1252";
    case TextEncoding::Windows1253: return "CP1253";
    case TextEncoding::Windows1254: return "CP1254";
    case TextEncoding::Windows1255: return "CP1255";
    case TextEncoding::Windows1256: return "CP1256";
    case TextEncoding::Windows1257: return "CP1257";
    case TextEncoding::Windows1258: return "CP1258";
    case TextEncoding::XMacCyrillic: return "MACCYRILLIC";
    case TextEncoding::Gbk:
    case TextEncoding::Gb18030: return "GB18030";
    case TextEncoding::Big5: return "BIG5-HKSCS";
    case TextEncoding::EucJp: return "EUC-JP";
    case TextEncoding::Iso2022Jp: return "ISO-2022-JP";
    case TextEncoding::ShiftJis: return "CP932";
    case TextEncoding::EucKr: return "CP949";
    default: return nullptr;
  }
}

// iconv leaves five bytes of windows-1252 undefined; the standard maps them to
// the C1 controls of the same value.
bool is_windows1252_gap(unsigned char byte) {
  return byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D;
}

bool is_gb18030(TextEncoding encoding) {
  return encoding == TextEncoding::Gbk || encoding == TextEncoding::Gb18030;
}

// How many of the first bytes follow the shape of a four-byte sequence:
// lead 0x81..0xFE, a digit, 0x81..0xFE, a digit.
size_t gb18030_four_byte_prefix(std::string_view bytes) {
  static constexpr std::pair<unsigned char, unsigned char> kRanges[] = {
      {0x81, 0xFE}, {0x30, 0x39}, {0x81, 0xFE}, {0x30, 0x39}};
  size_t n = 0;
  while (n < std::size(kRanges) && n < bytes.size() && static_cast<unsigned char>(bytes[n]) >= kRanges[n].first &&
         static_cast<unsigned char>(bytes[n]) <= kRanges[n].second) {
    ++n;
  }
  return n;
}

std::string decode_with_iconv(std::string_view bytes, TextEncoding encoding) {
  iconv_t cd = iconv_open("UTF-8", iconv_name(encoding));
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8(bytes);
  std::string out;
  std::array<char, 4096> buffer;
  auto* in = const_cast<char*>(bytes.data());  // iconv's signature; it does not write
  size_t in_left = bytes.size();
  auto drain = [&](char* end) { out.append(buffer.data(), end); };
  while (true) {
    char* dest = buffer.data();
    size_t dest_left = buffer.size();
    size_t result = in_left == 0 ? iconv(cd, nullptr, nullptr, &dest, &dest_left)
                                 : iconv(cd, &in, &in_left, &dest, &dest_left);
    int error = errno;
    drain(dest);
    if (result != static_cast<size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (error == E2BIG) continue;
    if (in_left == 0) break;
    std::string_view rest(in, in_left);
    // iconv calls any short tail cut off; for GB18030 the standard reads a
    // tail that breaks the four-byte shape as a bad lead and the bytes after it.
    const size_t shaped = is_gb18030(encoding) ? gb18030_four_byte_prefix(rest) : 0;
    bool broken_tail = is_gb18030(encoding) && shaped < rest.size();
    if (error == EINVAL && !broken_tail) {  // a sequence cut off by the end of the body
      out += kReplacementUtf8;
      break;
    }
    auto byte = static_cast<unsigned char>(*in);
    size_t skipped = 1;
    if (encoding == TextEncoding::Windows1252 && is_windows1252_gap(byte)) {
      append_utf8(out, byte);
    } else if (is_gb18030(encoding) && byte == 0x80) {
      // iconv stops only where a sequence starts, so this 0x80 is no trail
      // byte: a lone 0x80 is the euro sign to the standard, as in old GBK.
      append_utf8(out, 0x20AC);
    } else {
      out += kReplacementUtf8;
      // A refused four-byte sequence is one bad character to the standard;
      // any other bad lead is given up alone and the bytes after it read anew.
      if (shaped == 4) skipped = 4;
    }
    in += skipped;
    in_left -= skipped;
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<TextEncoding> encoding_for_label(std::string_view label) {
  std::string key = ascii_lowered(trim(label, is_ascii_white_space));
  auto found = std::ranges::lower_bound(kLabels, std::string_view(key), {}, &LabelEntry::label);
  if (found == std::end(kLabels) || found->label != key) return std::nullopt;
  return found->encoding;
}

// Parses the way browsers parse a MIME type: the type and subtype must be
// tokens; a malformed parameter is skipped, and the first of a name counts.
std::optional<std::string> media_type_charset(std::string_view media_type) {
  std::string_view text = trim(media_type, is_http_white_space);
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || !is_token(text.substr(0, slash))) return std::nullopt;
  size_t pos = slash + 1;
  size_t end = std::min(text.find(';', pos), text.size());
  if (!is_token(trim_end(text.substr(pos, end - pos), is_http_white_space))) return std::nullopt;
  pos = end;
  while (pos < text.size()) {
    ++pos;  // the ';'
    while (pos < text.size() && is_http_white_space(text[pos])) ++pos;
    size_t name_end = std::min(text.find_first_of(";=", pos), text.size());
    std::string name = ascii_lowered(text.substr(pos, name_end - pos));
    pos = name_end;
    if (pos >= text.size()) break;
    if (text[pos] == ';') continue;
    ++pos;  // the '='
    if (pos >= text.size()) break;
    std::string value;
    if (text[pos] == '"') {
      ++pos;
      while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') break;
        if (c == '\\') {
          if (pos >= text.size()) {
            value.push_back('\\');
            break;
          }
          c = text[pos++];
        }
        value.push_back(c);
      }
      pos = std::min(text.find(';', pos), text.size());
    } else {
      size_t value_end = std::min(text.find(';', pos), text.size());
      value = std::string(trim_end(text.substr(pos, value_end - pos), is_http_white_space));
      pos = value_end;
      if (value.empty()) continue;
    }
    if (name == "charset" && std::ranges::all_of(value, is_quoted_string_char)) return value;
    // Another name, or a charset whose value is unusable: the first good
    // `charset` decides, so an unusable one is skipped like the others.
  }
  return std::nullopt;
}

std::string decode_text(std::string_view bytes, TextEncoding encoding) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  switch (encoding) {
    case TextEncoding::Utf8: return decode_utf8(bytes);
    case TextEncoding::Utf16Be: return decode_utf16(bytes, true);
    case TextEncoding::Utf16Le: return decode_utf16(bytes, false);
    case TextEncoding::XUserDefined: return decode_x_user_defined(bytes);
    case TextEncoding::Replacement: return bytes.empty() ? std::string() : std::string(kReplacementUtf8);
    default: return decode_with_iconv(bytes, encoding);
  }
}

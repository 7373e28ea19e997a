/*
 * A pull reader over JSON held in one string_view. Callers peek the kind of the next value, read
 * scalars, and walk containers with begin_array/next_element or begin_object/next_member, reading
 * or skipping each value in between. All methods share the cursor pos_, the nesting depth_ checked
 * against max_depth_, and first_, which enter sets and each next step clears so that only the
 * first element may come without a comma. Errors carry a byte offset that to_json_error turns into
 * a line and column. check_document validates a whole document by skipping it.
 */
#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "decimal.h"
#include "text.h"
#include "unicode.h"

namespace json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kKeyNotString = "key must be a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

// Only these four count as whitespace; form feed and vertical tab are not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Offsets are mostly one past the offending byte, which to_json_error turns into a 1-based column;
// end-of-text errors pass the text's size.
std::unexpected<Error> fail(std::string_view message, size_t offset) {
  return std::unexpected(Error{std::string(message), offset});
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits of a \u escape starting at `pos`.
Result<uint32_t> read_hex4(std::string_view text, size_t& pos) {
  uint32_t value = 0;
  for (int n = 0; n < 4; ++n) {
    // Running out before four digits is an unfinished string.
    if (pos >= text.size()) return fail(kEofString, text.size());
    int digit = hex_value(text[pos]);
    ++pos;
    // pos is already past the bad digit, so the offset is its 1-based column.
    if (digit < 0) return fail(kInvalidEscape, pos);
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

// Bytes that end the plain run of a string: the quote, the backslash, controls.
constexpr std::array<bool, 256> kEndsPlainRun = [] {
  // Bytes 0x00 to 0x1F are controls, which may not appear raw in a string. Bytes 0x80 and up do
  // not end a run, so UTF-8 sequences are scanned over in one pass.
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();
bool ends_plain_run(unsigned char c) { return kEndsPlainRun[c]; }

// Skips the rest of a string whose opening quote has been consumed, checking
// its escapes but decoding nothing.
Result<void> skip_string_body(std::string_view text, size_t& pos) {
  const size_t size = text.size();
  for (;;) {
    while (pos < size && !ends_plain_run(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= size) return fail(kEofString, size);
    char c = text[pos++];
    if (c == '"') return {};
    // Anything else that ended the run is a raw control character.
    if (c != '\\') return fail(kControlCharacter, pos);
    if (pos >= size) return fail(kEofString, size);
    char escape = text[pos++];
    switch (escape) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        if (auto hex = read_hex4(text, pos); !hex) return std::unexpected(std::move(hex.error()));
        break;
      default:
        return fail(kInvalidEscape, pos);
    }
  }
}


// Decodes one escape whose backslash has been consumed, appending to `out`.
Result<void> decode_escape(std::string_view text, size_t& pos, std::string& out) {
  if (pos >= text.size()) return fail(kEofString, text.size());
  char escape = text[pos++];
  switch (escape) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return fail(kInvalidEscape, pos);
  }
  auto first = read_hex4(text, pos);
  if (!first) return std::unexpected(std::move(first.error()));
  uint32_t cp = *first;
  // A trailing surrogate may not come first.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(kLoneSurrogate, pos);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (pos >= text.size()) return fail(kEofString, text.size());
      if (text[pos++] != expected) return fail(kEndOfHexEscape, pos);
    }
    auto second = read_hex4(text, pos);
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) return fail(kLoneSurrogate, pos);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Scans a number starting at `pos`; `pos` ends after it. Sets `integral` when
// it has neither fraction nor exponent.
Result<void> scan_number(std::string_view text, size_t& pos, bool& integral) {
  const size_t size = text.size();
  integral = true;
  // The caller has peeked a '-' or a digit, so text[pos] exists.
  if (text[pos] == '-') ++pos;
  if (pos >= size) return fail(kInvalidNumber, size);
  char c = text[pos++];
  if (c == '0') {
    // A leading zero may not be followed by digits: "01" fails at the 1.
    if (pos < size && is_digit(text[pos])) return fail(kInvalidNumber, pos + 1);
  } else if (c >= '1' && c <= '9') {
    while (pos < size && is_digit(text[pos])) ++pos;
  } else {
    return fail(kInvalidNumber, pos);
  }
  if (pos < size && text[pos] == '.') {
    integral = false;
    ++pos;
    if (pos >= size) return fail(kInvalidNumber, size);
    // A point needs a digit after it, so "1." and "1.e5" fail.
    if (!is_digit(text[pos])) return fail(kInvalidNumber, pos + 1);
    while (pos < size && is_digit(text[pos])) ++pos;
  }
  if (pos < size && (text[pos] == 'e' || text[pos] == 'E')) {
    integral = false;
    ++pos;
    if (pos < size && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= size) return fail(kInvalidNumber, size);
    // pos moves before the check, so the offset is one past the byte that is not a digit.
    if (!is_digit(text[pos++])) return fail(kInvalidNumber, pos);
    while (pos < size && is_digit(text[pos])) ++pos;
  }
  return {};
}

// Whether a well-formed JSON number whose conversion fell out of the double
// range is too large (rather than too small): the power of ten of its first
// significant digit, plus its exponent, is positive.
bool overflows(std::string_view raw) {
  size_t i = raw[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;  // power of ten of the first significant digit, +1
  bool seen_point = false, found = false;
  int64_t digits_before_point = 0, zeros_after_point = 0;
  for (; i < raw.size() && raw[i] != 'e' && raw[i] != 'E'; ++i) {
    char c = raw[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    // Zeros before the first significant digit only matter after the point.
    if (!found && c == '0') {
      if (seen_point) ++zeros_after_point;
      continue;
    }
    if (!found) found = true;
    if (!seen_point) ++digits_before_point;
  }
  if (!found) return false;
  // Examples: 3 for 123.4, and -3 for 0.0001 (three zeros after the point).
  magnitude = digits_before_point > 0 ? digits_before_point : -zeros_after_point;
  int64_t exponent = 0;
  if (i < raw.size()) {
    ++i;
    bool negative = raw[i] == '-';
    if (raw[i] == '+' || raw[i] == '-') ++i;
    // Capping at 1e9 keeps the multiplication inside int64; an exponent that large decides the
    // sign alone.
    for (; i < raw.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (raw[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // Example: 1e400 gives 1 + 400 > 0, too large; 1e-400 gives 1 - 400, too small.
  return magnitude + exponent > 0;
}

// Converts a scanned number.
Result<Number> convert_number(std::string_view raw, bool integral, size_t end) {
  Number number;
  number.raw = raw;
  const bool negative = raw[0] == '-';
  // Integers first try the exact paths. Non-negative values fit uint64 up to 18446744073709551615;
  // negative values fit int64 down to -9223372036854775808, whose magnitude 2^63 has no positive
  // int64 and is handled separately.
  if (integral) {
    std::string_view digits = raw.substr(negative ? 1 : 0);
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    if (ec == std::errc{}) {
      if (!negative) {
        number.type = Number::Type::Unsigned;
        number.u = magnitude;
        return number;
      }
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        number.type = Number::Type::Signed;
        number.i = magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                              : -static_cast<int64_t>(magnitude);
        return number;
      }
      // -0 and integers below the signed range are floating point.
    }
  }
  number.type = Number::Type::Float;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), number.f);
  (void)ptr;
  // from_chars leaves the value unset when out of range, so the direction decides: too large is an
  // error, too small becomes a zero with the input's sign.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(raw)) return fail(kOutOfRange, end);
    number.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || std::isinf(number.f)) {
    return fail(kOutOfRange, end);
  }
  return number;
}

// The kinds of open containers while skipping: one bit per level, kept inline
// for ordinary depths so that skipping never allocates for them.
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  // Bit size_ % 64 of word size_ / 64 is 1 for an object and 0 for an array. Words past the four
  // inline ones (256 levels) live in heap_. heap_ grows by one word when that word is first
  // reached and is reused after pops.
  void push(bool object) {
    size_t word = size_ / 64;
    if (word >= kInline && word - kInline >= heap_.size()) heap_.push_back(0);
    uint64_t& bits = word < kInline ? inline_[word] : heap_[word - kInline];
    uint64_t mask = uint64_t{1} << (size_ % 64);
    bits = object ? (bits | mask) : (bits & ~mask);
    ++size_;
  }
  // Only the count drops; the next push overwrites the bit.
  void pop() { --size_; }
  bool top_is_object() const {
    size_t index = size_ - 1, word = index / 64;
    uint64_t bits = word < kInline ? inline_[word] : heap_[word - kInline];
    return (bits >> (index % 64)) & 1;
  }

 private:
  static constexpr size_t kInline = 4;
  uint64_t inline_[kInline] = {};
  std::vector<uint64_t> heap_;
  size_t size_ = 0;
};

}  // namespace

// Integers above 2^53 in magnitude round to the nearest double.
double Number::as_double() const {
  switch (type) {
    case Type::Unsigned: return static_cast<double>(u);
    case Type::Signed: return static_cast<double>(i);
    case Type::Float: return f;
  }
  return f;
}

Unexpected Unexpected::of_bool(bool value) {
  Unexpected met;
  met.type = Type::Bool;
  met.boolean = value;
  return met;
}

// Keeps the number's own type, so describe prints integers as integers.
Unexpected Unexpected::of_number(const Number& number) {
  Unexpected met;
  switch (number.type) {
    case Number::Type::Unsigned: met.type = Type::Unsigned; met.u = number.u; break;
    case Number::Type::Signed: met.type = Type::Signed; met.i = number.i; break;
    case Number::Type::Float: met.type = Type::Float; met.f = number.f; break;
  }
  return met;
}

Unexpected Unexpected::of_string(std::string_view decoded) {
  Unexpected met;
  met.type = Type::String;
  met.str = decoded;
  return met;
}

Unexpected Unexpected::sequence() {
  Unexpected met;
  met.type = Type::Sequence;
  return met;
}

Unexpected Unexpected::map() {
  Unexpected met;
  met.type = Type::Map;
  return met;
}


// Quotes and backslashes are escaped so the literal reads back; controls as
// every message shows them.
std::string quoted_literal(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return '"' + escape_controls(quoted) + '"';
}

std::string describe(const Unexpected& value) {
  switch (value.type) {
    case Unexpected::Type::Null: return "null";
    case Unexpected::Type::Bool: return fmt::format("boolean `{}`", value.boolean);
    case Unexpected::Type::Unsigned: return fmt::format("integer `{}`", value.u);
    case Unexpected::Type::Signed: return fmt::format("integer `{}`", value.i);
    case Unexpected::Type::Float: {
      // Adds ".0" when the shortest text has no point, so a whole float is not mistaken for an
      // integer.
      std::string text = ::shortest_decimal(value.f);
      if (std::isfinite(value.f) && text.find('.') == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Unexpected::Type::String: return "string " + quoted_literal(value.str);
    case Unexpected::Type::Sequence: return "sequence";
    case Unexpected::Type::Map: return "map";
  }
  return "map";
}

// Example: invalid_type(Unexpected::of_bool(true), "a string") gives "invalid type: boolean
// `true`, expected a string".
std::string invalid_type(const Unexpected& met, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(met), expected);
}

std::string invalid_value(const Unexpected& met, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(met), expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string unknown_variant(std::string_view variant, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected {}", variant, expected);
}

// Example: {"a", "b", "c"} gives "one of `a`, `b`, `c`"; two names are joined with "or".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

JsonError to_json_error(std::string_view text, const Error& error) {
  const size_t offset = std::min(error.offset, text.size());
  std::string_view before = text.substr(0, offset);
  size_t last_newline = before.rfind('\n');
  size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  uint64_t line = 1 + static_cast<uint64_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return JsonError{error.message, line, offset - line_start};
}

// Accepts only the shortest form of each scalar value. Leads C0, C1 and F5 to FF are refused
// outright, and the check after decoding catches overlong 3- and 4-byte forms, surrogates and
// values past U+10FFFF.
bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t size = bytes.size();
  while (i < size) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the bytes is invalid.
    if (size - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

Reader::Reader(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}

// Consumes whitespace while looking, so pos_ ends on the byte returned or at the end.
std::optional<char> Reader::peek_byte() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Only the first byte is examined: "tru" is a Bool here and fails once the literal is read.
Result<Kind> Reader::peek_kind() {
  auto c = peek_byte();
  if (!c) return fail(kEofValue, text_.size());
  switch (*c) {
    case 'n': return Kind::Null;
    case 't': case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: break;
  }
  if (*c == '-' || is_digit(*c)) return Kind::Number;
  return fail(kExpectedValue, pos_ + 1);
}

namespace {

// Consumes the literal `word` at `pos`, whose first byte is known to match.
Result<void> read_ident(std::string_view text, size_t& pos, std::string_view word) {
  // The first byte is skipped unchecked; after a mismatch the offset is one past the wrong byte.
  ++pos;
  for (char expected : word.substr(1)) {
    if (pos >= text.size()) return fail(kEofValue, text.size());
    if (text[pos++] != expected) return fail(kExpectedIdent, pos);
  }
  return {};
}

}  // namespace

Result<void> Reader::read_null() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // When the value is a scalar, the mismatch error consumes it while describing it.
  if (*kind != Kind::Null) return std::unexpected(invalid_type_here("unit"));
  return read_ident(text_, pos_, "null");
}

Result<bool> Reader::read_bool() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::Bool) return std::unexpected(invalid_type_here("a boolean"));
  // peek_kind left pos_ on the 't' or 'f'.
  const bool value = text_[pos_] == 't';
  if (auto read = read_ident(text_, pos_, value ? "true" : "false"); !read) return std::unexpected(std::move(read.error()));
  return value;
}

Result<Number> Reader::read_number() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::Number) return std::unexpected(invalid_type_here("a number"));
  const size_t begin = pos_;
  bool integral = true;
  if (auto scanned = scan_number(text_, pos_, integral); !scanned) return std::unexpected(std::move(scanned.error()));
  // The end offset pos_ is where range errors are reported.
  return convert_number(text_.substr(begin, pos_ - begin), integral, pos_);
}

Result<std::string_view> Reader::read_string(std::string& scratch) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::String) return std::unexpected(invalid_type_here("a string"));
  const size_t size = text_.size();
  const size_t start = ++pos_;
  while (pos_ < size && !ends_plain_run(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  if (pos_ < size && text_[pos_] == '"') {
    // The common case: no escape, the text itself is the value.
    std::string_view value = text_.substr(start, pos_ - start);
    ++pos_;
    // The value is a view into the reader's text. Invalid UTF-8 is reported just past the closing
    // quote.
    if (!valid_utf8(value)) return fail(kInvalidCodePoint, pos_);
    return value;
  }
  // With an escape, the plain prefix is copied to scratch and decoding continues there. The view
  // returned is then into scratch and lasts only until scratch next changes.
  scratch.assign(text_.substr(start, pos_ - start));
  for (;;) {
    if (pos_ >= size) return fail(kEofString, size);
    char c = text_[pos_++];
    if (c == '"') break;
    if (c == '\\') {
      if (auto escape = decode_escape(text_, pos_, scratch); !escape) return std::unexpected(std::move(escape.error()));
    } else {
      return fail(kControlCharacter, pos_);
    }
    const size_t run = pos_;
    while (pos_ < size && !ends_plain_run(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    scratch.append(text_.substr(run, pos_ - run));
  }
  // UTF-8 is checked on the decoded text, after escapes are expanded.
  if (!valid_utf8(scratch)) return fail(kInvalidCodePoint, pos_);
  return std::string_view(scratch);
}

Result<void> Reader::enter(Kind container, std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != container) return std::unexpected(invalid_type_here(expected));
  // The limit is checked before the bracket is consumed, so the error points at the bracket.
  if (depth_ >= max_depth_) return fail(kRecursionLimit, pos_ + 1);
  ++pos_;
  ++depth_;
  // Tells the next next_element or next_member that no comma is due.
  first_ = true;
  return {};
}

Result<void> Reader::begin_array() { return enter(Kind::Array, "a sequence"); }

// Returns true when an element follows, which the caller must then read or skip. Returns false
// once the closing bracket is consumed, which also lowers depth_. Example: "[1,]" fails with
// trailing comma at the ']'.
Result<bool> Reader::next_element() {
  const bool first = first_;
  first_ = false;
  auto c = peek_byte();
  if (!c) return fail(kEofList, text_.size());
  if (*c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) return true;
  if (*c != ',') return fail(kExpectedListEnd, pos_ + 1);
  ++pos_;
  auto next = peek_byte();
  if (!next) return fail(kEofValue, text_.size());
  if (*next == ']') return fail(kTrailingComma, pos_ + 1);
  return true;
}

// Requires the array to close here. A comma then ']' is a trailing comma, and a comma then
// anything else is trailing characters.
Result<void> Reader::end_array() {
  first_ = false;
  auto c = peek_byte();
  if (!c) return fail(kEofList, text_.size());
  if (*c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (*c == ',') {
    ++pos_;
    auto next = peek_byte();
    if (next == ']') return fail(kTrailingComma, pos_ + 1);
    // min keeps the offset inside the text when the comma is the last byte.
    return fail(kTrailingCharacters, std::min(pos_ + 1, text_.size()));
  }
  return fail(kTrailingCharacters, pos_ + 1);
}

Result<void> Reader::begin_object() { return enter(Kind::Object, "a map"); }

// Returns the key with its colon consumed, leaving pos_ at the value the caller must read or skip;
// returns nullopt once the brace is consumed. begin is the offset of the key's opening quote, and
// name may point into scratch.
Result<std::optional<Member>> Reader::next_member(std::string& scratch) {
  const bool first = first_;
  first_ = false;
  auto c = peek_byte();
  if (!c) return fail(kEofObject, text_.size());
  if (*c == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if (!first) {
    if (*c != ',') return fail(kExpectedObjectEnd, pos_ + 1);
    ++pos_;
    c = peek_byte();
    if (!c) return fail(kEofValue, text_.size());
    if (*c == '}') return fail(kTrailingComma, pos_ + 1);
  }
  if (*c != '"') return fail(kKeyNotString, pos_ + 1);
  Member member;
  member.begin = pos_;
  auto name = read_string(scratch);
  if (!name) return std::unexpected(std::move(name.error()));
  member.name = *name;
  auto colon = peek_byte();
  if (!colon) return fail(kEofObject, text_.size());
  if (*colon != ':') return fail(kExpectedColon, pos_ + 1);
  ++pos_;
  return member;
}

// Validates one value without recursion or decoding, and returns its byte span from its first
// non-space byte to just past its end. It uses depth_ and max_depth_ as enter does, with a
// FrameStack for the kinds it opens. It closes only containers it opened itself, so the outer
// comma or bracket is left for the caller.
Result<Span> Reader::skip_value() {
  const size_t size = text_.size();
  FrameStack frames;
  size_t& pos = pos_;
  auto skip_space = [&] {
    while (pos < size && is_space(text_[pos])) ++pos;
  };
  // After an object's opening brace or comma: the member's name and colon.
  auto skip_name = [&]() -> Result<void> {
    skip_space();
    if (pos >= size) return fail(kEofObject, size);
    if (text_[pos] != '"') return fail(kKeyNotString, pos + 1);
    ++pos;
    if (auto name = skip_string_body(text_, pos); !name) return name;
    skip_space();
    if (pos >= size) return fail(kEofObject, size);
    if (text_[pos] != ':') return fail(kExpectedColon, pos + 1);
    ++pos;
    return {};
  };
  auto close = [&] {
    ++pos;
    --depth_;
    frames.pop();
  };

  skip_space();
  const size_t begin = pos;
  for (;;) {
    // A value is expected here.
    skip_space();
    if (pos >= size) return fail(kEofValue, size);
    const char c = text_[pos];
    bool opened = false;
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
        if (auto ident = read_ident(text_, pos, word); !ident) return std::unexpected(std::move(ident.error()));
        break;
      }
      case '"':
        ++pos;
        if (auto string = skip_string_body(text_, pos); !string) return std::unexpected(std::move(string.error()));
        break;
      case '[':
      case '{': {
        // Skipped nesting counts toward the same depth limit as enter.
        if (depth_ >= max_depth_) return fail(kRecursionLimit, pos + 1);
        ++pos;
        ++depth_;
        frames.push(c == '{');
        opened = true;
        skip_space();
        const char close_byte = c == '{' ? '}' : ']';
        // An empty container closes at once and counts as a finished value.
        if (pos < size && text_[pos] == close_byte) {
          close();
          opened = false;
        } else if (c == '{') {
          // An object's first name and colon are consumed here, so the loop next meets its value.
          if (auto name = skip_name(); !name) return std::unexpected(std::move(name.error()));
        } else if (pos >= size) {
          return fail(kEofList, size);
        }
        break;
      }
      default: {
        if (c != '-' && !is_digit(c)) return fail(kExpectedValue, pos + 1);
        bool integral = true;
        if (auto number = scan_number(text_, pos, integral); !number) return std::unexpected(std::move(number.error()));
        break;
      }
    }
    // A non-empty container goes back to read its first value.
    if (opened) continue;
    // A value has ended: close containers until one goes on with a comma.
    for (;;) {
      // No open frames means the value that started the skip is complete.
      if (frames.empty()) return Span{begin, pos};
      skip_space();
      const bool object = frames.top_is_object();
      if (pos >= size) return fail(object ? kEofObject : kEofList, size);
      const char next = text_[pos];
      if (next == ',') {
        ++pos;
        if (object) {
          if (auto name = skip_name(); !name) return std::unexpected(std::move(name.error()));
        }
        break;
      }
      // Example: "[1 2]" fails here with expected `,` or `]` at column 4, the '2'.
      if (next != (object ? '}' : ']')) return fail(object ? kExpectedObjectEnd : kExpectedListEnd, pos + 1);
      close();
    }
  }
}

Result<void> Reader::finish() {
  // Any non-space byte left after the value is an error.
  if (peek_byte()) return fail(kTrailingCharacters, pos_ + 1);
  return {};
}

// Consumes a scalar in order to describe it, but only peeks at arrays and objects.
Result<Unexpected> Reader::describe_here(std::string& scratch) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case Kind::Null:
      if (auto read = read_ident(text_, pos_, "null"); !read) return std::unexpected(std::move(read.error()));
      return Unexpected::null();
    case Kind::Bool: {
      auto value = read_bool();
      if (!value) return std::unexpected(std::move(value.error()));
      return Unexpected::of_bool(*value);
    }
    case Kind::Number: {
      auto number = read_number();
      if (!number) return std::unexpected(std::move(number.error()));
      return Unexpected::of_number(*number);
    }
    case Kind::String: {
      auto string = read_string(scratch);
      if (!string) return std::unexpected(std::move(string.error()));
      return Unexpected::of_string(*string);
    }
    case Kind::Array: return Unexpected::sequence();
    case Kind::Object: return Unexpected::map();
  }
  return Unexpected::map();
}

// Reports at the value's first byte. When the value itself is malformed, that syntax error is
// returned instead.
Error Reader::invalid_type_here(std::string_view expected) {
  std::string scratch;
  peek_byte();
  const size_t begin = pos_;
  auto met = describe_here(scratch);
  if (!met) return std::move(met.error());
  return error_at(begin, invalid_type(*met, expected));
}

Error Reader::invalid_value_here(std::string_view expected) {
  std::string scratch;
  peek_byte();
  const size_t begin = pos_;
  auto met = describe_here(scratch);
  if (!met) return std::move(met.error());
  return error_at(begin, invalid_value(*met, expected));
}

Result<Span> check_document(std::string_view text) {
  // The depth is unlimited: skip_value keeps nesting in bits rather than on the call stack.
  Reader reader(text, std::numeric_limits<size_t>::max());
  auto span = reader.skip_value();
  if (!span) return span;
  if (auto rest = reader.finish(); !rest) return std::unexpected(std::move(rest.error()));
  return span;
}

}  // namespace json

// The JSON reader: a pull cursor over a text that checks syntax as it goes,
// hands out the exact source span of any value (so values pass through byte
// for byte), decodes strings and classifies numbers. Every JSON input of the
// program goes through it; it allocates only for strings with escapes and for
// error messages, never per character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/error.h"

namespace json {

// A byte range [begin, end) of the text being read.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
  bool operator==(const Span&) const = default;
};

// A reader error: its message and where it was found, as the number of bytes
// of the text up to and including the character in question (the text's
// length when the text ended early). `to_json_error` turns it into line and
// column.
struct Error {
  std::string message;
  size_t offset = 0;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The JSON kind of the next value.
enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// A number as read: an integer when it fits in unsigned or signed 64 bits
// (non-negative integers are always Unsigned), else floating point. `raw` is
// the number's text, a view into the text being read.
struct Number {
  enum class Type : uint8_t { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  uint64_t u = 0;  // Type::Unsigned
  int64_t i = 0;   // Type::Signed (always negative)
  double f = 0;    // Type::Float
  std::string_view raw;
  double as_double() const;  // the value as a 64-bit float, whatever its type
};

// The value met, as type errors describe it.
struct Unexpected {
  enum class Type : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
  Type type = Type::Null;
  bool boolean = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string_view str;  // Type::String, decoded

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool value);
  static Unexpected of_number(const Number& number);
  static Unexpected of_string(std::string_view decoded);
  static Unexpected sequence();
  static Unexpected map();
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"" (a quoted literal with \" \\ \t \r \n \0 and \u{..} escapes),
// "sequence", "map".
std::string describe(const Unexpected& value);
// A text as the quoted literal that `describe` uses for strings.
std::string quoted_literal(std::string_view text);


// Message texts of the errors that decoders of typed values raise.
std::string invalid_type(const Unexpected& met, std::string_view expected);   // "invalid type: {}, expected {}"
std::string invalid_value(const Unexpected& met, std::string_view expected);  // "invalid value: {}, expected {}"
std::string invalid_length(size_t length, std::string_view expected);         // "invalid length {}, expected {}"
std::string duplicate_field(std::string_view name);                           // "duplicate field `{}`"
std::string missing_field(std::string_view name);                             // "missing field `{}`"
std::string unknown_variant(std::string_view variant, std::string_view expected);  // "unknown variant `{}`, expected {}"
// The expectation of `unknown_variant` for a list of names: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`" ("there are no variants" for none).
std::string one_of(std::span<const std::string_view> names);

// Line (from 1) and column (bytes from the start of the line up to and
// including the character in question; 0 at the start of a line) of an error
// in `text`.
JsonError to_json_error(std::string_view text, const Error& error);

// One member name met by `Reader::next_member`: the decoded name (valid until
// the next call that reads from the reader or touches the scratch string) and
// where the name's opening quote stands in the text.
struct Member {
  std::string_view name;
  size_t begin = 0;
};

// A cursor over one JSON text. Reading functions skip white space (space, tab,
// line feed, carriage return) first. After an error the reader is in an
// unspecified place and must not be used further.
//
// Where errors point: syntax errors at the offending character (or the end of
// the text); errors about a value met (`invalid_type_here` and friends) at the
// value's first character; errors that decoders raise after a container is read
// (missing field, invalid length) belong at its closing bracket, i.e.
// `offset()` right after `next_element`/`next_member` returned the end.
class Reader {
 public:
  // `max_depth`: how many arrays and objects may be open at once; one more is
  // refused with "recursion limit exceeded".
  Reader(std::string_view text, size_t max_depth);

  std::string_view text() const { return text_; }
  // Bytes consumed so far.
  size_t offset() const { return pos_; }

  // Skips white space; the next byte, or nothing at the end of the text.
  std::optional<char> peek_byte();
  // Skips white space; the kind of the next value, without consuming it.
  // "EOF while parsing a value" at the end, "expected value" on a byte that
  // cannot begin a value.
  Result<Kind> peek_kind();

  Result<void> read_null();
  Result<bool> read_bool();
  // A number; "invalid number" when malformed, "number out of range" when its
  // magnitude is beyond a 64-bit float.
  Result<Number> read_number();
  // A string, decoded. The view points into the text when the string holds no
  // escape, else into `scratch`. Decoded text must be valid UTF-8 ("invalid
  // unicode code point"); a lone surrogate escape is refused.
  Result<std::string_view> read_string(std::string& scratch);

  // Arrays: `begin_array` consumes '['. Then call `next_element` before each
  // element: true when an element follows (read or skip it next), false once
  // the closing ']' has been consumed.
  Result<void> begin_array();
  Result<bool> next_element();
  // Closes an array whose remaining elements a decoder does not take: ']' is
  // consumed; anything else is "trailing characters" ("trailing comma" for a
  // comma followed by ']').
  Result<void> end_array();

  // Objects: `begin_object` consumes '{'. Then call `next_member` before each
  // member: the member's name (the ':' is consumed; read or skip the value
  // next), or nothing once the closing '}' has been consumed.
  Result<void> begin_object();
  Result<std::optional<Member>> next_member(std::string& scratch);

  // Skips one whole value, checking its syntax within the depth limit, and
  // returns its span (without the white space around it). Escapes are checked
  // but not decoded; no UTF-8 check.
  Result<Span> skip_value();

  // After the value: only white space may remain, else "trailing characters".
  Result<void> finish();

  // Reads the value at the cursor just far enough to describe it (scalars are
  // consumed, arrays and objects are not) and returns the error
  // `invalid_type(met, expected)` at the value's first character; a syntax
  // error met on the way is returned instead.
  Error invalid_type_here(std::string_view expected);
  // Consumes the opening bracket of an array or object, within the depth limit.
  Result<void> enter(Kind container, std::string_view expected);
  Error invalid_value_here(std::string_view expected);
  // The value at the cursor, described (consumed as above).
  Result<Unexpected> describe_here(std::string& scratch);

  // An error with `message` that points at the character at `index` (0-based).
  static Error error_at(size_t index, std::string message) { return {std::move(message), index + 1}; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t max_depth_;
  bool first_ = false;  // true between begin_array/begin_object and the next next_element/next_member
};

// Checks that `text` is one JSON value with only white space around it,
// without building it and with no nesting limit; the value's span. Errors:
// any syntax error, "EOF while parsing a value" for an empty text,
// "trailing characters".
Result<Span> check_document(std::string_view text);

// Whether `bytes` is valid UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace json

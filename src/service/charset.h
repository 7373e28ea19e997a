// Text encodings of error replies: the charset of a Content-Type header,
// looked up among the labels of the WHATWG Encoding Standard, and a decoder
// that never fails (a byte-order mark wins, bad bytes become U+FFFD).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The encodings of the standard, one per name.
enum class TextEncoding : uint8_t {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

// The encoding a label names, after trimming ASCII white space and ignoring
// ASCII case; nothing for a label the standard does not define.
std::optional<TextEncoding> encoding_for_label(std::string_view label);

// The `charset` parameter of a media type ("text/html; charset=latin1"), or
// nothing when the text is no valid media type or has no such parameter.
std::optional<std::string> media_type_charset(std::string_view media_type);

// Decodes `bytes` to UTF-8: a UTF-8, UTF-16LE or UTF-16BE byte-order mark
// overrides `encoding` and is dropped; bytes that do not decode become U+FFFD.
std::string decode_text(std::string_view bytes, TextEncoding encoding);

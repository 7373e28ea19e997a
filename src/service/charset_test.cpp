/*
 * Tests label lookup, charset extraction from media types and decoding to UTF-8, each as a table
 * of inputs against exact expected values; the `s` literals keep embedded NUL bytes that a plain
 * literal would cut off.
 */
#include "service/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(EncodingForLabel, FindsLabelsWhateverTheirCaseAndSpacing) {
  struct Case {
    std::string label;
    std::optional<TextEncoding> expected;
  };
  // Case and surrounding white space, form feed included, are ignored, but white space inside a
  // label is not, so `latin 1` fails. Several labels share one encoding: latin1, iso-8859-1 and
  // ascii all name windows-1252, and utf-16 names the little-endian form.
  const Case cases[] = {
      {"utf-8", TextEncoding::Utf8},
      {"UTF8", TextEncoding::Utf8},
      {" \tLatin1\n\f", TextEncoding::Windows1252},
      {"iso-8859-1", TextEncoding::Windows1252},
      {"ascii", TextEncoding::Windows1252},
      {"utf-16", TextEncoding::Utf16Le},
      {"unicodefffe", TextEncoding::Utf16Be},
      {"sjis", TextEncoding::ShiftJis},
      {"x-gbk", TextEncoding::Gbk},
      {"iso-2022-kr", TextEncoding::Replacement},
      {"x-user-defined", TextEncoding::XUserDefined},
      {"866", TextEncoding::Ibm866},
      {"koi8-u", TextEncoding::Koi8U},
      {"l2", TextEncoding::Iso8859_2},
      {"x-unicode20utf8", TextEncoding::Utf8},
      {"utf-7", std::nullopt},
      {"latin 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding_for_label(c.label), c.expected) << c.label;
}

TEST(MediaTypeCharset, ReadsTheFirstUsableCharsetOfAValidMediaType) {
  struct Case {
    std::string media_type;
    std::optional<std::string> expected;
  };
  // The first usable charset wins: an empty `charset=` is skipped so big5 follows, and a later
  // charset=utf-8 never replaces koi8-r. Quoted values lose their quotes and backslash escapes. A
  // space after the slash makes the subtype no token, so the whole type is refused.
  const Case cases[] = {
      {"text/html; charset=latin1", "latin1"},
      {"text/html;charset=UTF-16", "UTF-16"},
      {"  application/json ; CharSet=\"shift_jis\"  ", "shift_jis"},
      {"text/plain; format=flowed; charset=koi8-r; charset=utf-8", "koi8-r"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset=;charset=big5", "big5"},
      {"text/plain; charset", std::nullopt},
      {"application/json", std::nullopt},
      {"application/json;", std::nullopt},
      {"text/", std::nullopt},
      {"/plain; charset=latin1", std::nullopt},
      {"text plain; charset=latin1", std::nullopt},
      {"text/ plain; charset=latin1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_charset(c.media_type), c.expected) << c.media_type;
}

TEST(DecodeText, DecodesEachKindOfEncodingAndReplacesBadBytes) {
  struct Case {
    std::string bytes;
    TextEncoding encoding;
    std::string expected;
  };
  // In UTF-8, F0 80 gives two replacements because 80 lies outside the range allowed after F0, so
  // F0 fails alone and 80 is then bad on its own; an unfinished E2 82 at the end gives one. The
  // 5000-byte input outgrows the 4096-byte buffer of the iconv path. For GB18030, 81 30 80 breaks
  // the four-byte shape at its third byte, so only 81 is replaced, then `0` and a lone 80 follow.
  // In UTF-16, a lone lead surrogate and an odd last byte each give one replacement.
  const Case cases[] = {
      {"caf\xC3\xA9", TextEncoding::Utf8, "caf\xC3\xA9"},
      {"a\xF0\x80z", TextEncoding::Utf8, "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"a\xFFz", TextEncoding::Utf8, "a\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", TextEncoding::Utf8, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", TextEncoding::Utf8, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"end\xE2\x82", TextEncoding::Utf8, "end\xEF\xBF\xBD"},
      {"\xE0\x9F\x80", TextEncoding::Utf8, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"caf\xE9", TextEncoding::Windows1252, "caf\xC3\xA9"},
      {"\x80\x81", TextEncoding::Windows1252, "\xE2\x82\xAC\xC2\x81"},
      {"\x8D\x8F\x90\x9D", TextEncoding::Windows1252, "\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"\xF0\xC9\xD2", TextEncoding::Koi8R, "\xD0\x9F\xD0\xB8\xD1\x80"},
      {"\xE0", TextEncoding::Iso8859_8I, "\xD7\x90"},
      {std::string(5000, 'a'), TextEncoding::Koi8R, std::string(5000, 'a')},  // more than one buffer of output
      {"\x82\xA0", TextEncoding::ShiftJis, "\xE3\x81\x82"},
      {"\x82", TextEncoding::ShiftJis, "\xEF\xBF\xBD"},
      {"C:\\tmp~", TextEncoding::ShiftJis, "C:\\tmp~"},  // no yen sign, no overline
      {"\xC7\xD1", TextEncoding::EucKr, "\xED\x95\x9C"},
      {"\x81\x41", TextEncoding::EucKr, "\xEA\xB0\x82"},  // beyond the KS X 1001 rows
      {"\xC4\xE3", TextEncoding::Gbk, "\xE4\xBD\xA0"},
      // A lone 0x80 is the euro sign; as the trail of a pair it is part of that character.
      {"\x80", TextEncoding::Gbk, "\xE2\x82\xAC"},
      {"a\x80" "b", TextEncoding::Gb18030, "a\xE2\x82\xAC" "b"},
      {"\x81\x80", TextEncoding::Gb18030, "\xE4\xBA\x90"},
      {"\xC4\xE3\x80", TextEncoding::Gbk, "\xE4\xBD\xA0\xE2\x82\xAC"},
      // A refused four-byte sequence is one bad character; a broken one gives up its lead alone.
      {"\x84\x31\xA5\x30" "0", TextEncoding::Gb18030, "\xEF\xBF\xBD" "0"},
      {"\x81\x30\x80", TextEncoding::Gb18030, "\xEF\xBF\xBD" "0\xE2\x82\xAC"},
      {"\xA4\xA4", TextEncoding::Big5, "\xE4\xB8\xAD"},
      {"h\0i\0"s, TextEncoding::Utf16Le, "hi"},
      {"\0h\0i"s, TextEncoding::Utf16Be, "hi"},
      {"\x3D\xD8\x00\xDE"s, TextEncoding::Utf16Le, "\xF0\x9F\x98\x80"},
      {"\xDB\xFF\xDF\xFF"s, TextEncoding::Utf16Be, "\xF4\x8F\xBF\xBF"},
      {"\x00\xD8h\0"s, TextEncoding::Utf16Le, "\xEF\xBF\xBDh"},
      {"h\0i"s, TextEncoding::Utf16Le, "h\xEF\xBF\xBD"},
      {"abc", TextEncoding::Replacement, "\xEF\xBF\xBD"},
      {"", TextEncoding::Replacement, ""},
      {"a\x80", TextEncoding::XUserDefined, "a\xEF\x9E\x80"},
      // A byte-order mark wins over the named encoding and is dropped.
      {"\xEF\xBB\xBF" "caf\xC3\xA9", TextEncoding::Windows1252, "caf\xC3\xA9"},
      {"\xFF\xFEh\0i\0"s, TextEncoding::Windows1252, "hi"},
      {"\xFE\xFF\0h\0i"s, TextEncoding::Utf16Le, "hi"},
      {"\xFE\xFF\0h\0i"s, TextEncoding::Replacement, "hi"},
  };
  // The raw bytes are printed on failure, and may not be readable.
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, c.encoding), c.expected) << c.bytes;
}

}  // namespace

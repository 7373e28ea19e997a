/*
 * Covers scanning, lossy decoding, character cutting, byte-order-mark handling with strict and
 * partial decoding, and control escaping, mostly as tables of inputs with their expected results.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, ScanFindsInvalidBytesAndNul) {
  struct Case {
    std::string bytes;
    bool valid;
    bool has_nul;
  };
  // The cases hit both paths of the scanner: a NUL after the first whole word, one inside it, and
  // a bad byte right after an all-ASCII word.
  const Case cases[] = {
      {"", true, false},
      {"plain ascii text, long enough to use whole words", true, false},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, false},
      {std::string("0123456789\0abc", 14), true, true},
      {std::string("bad\0name and more", 17), true, true},  // within a whole word of ASCII
      {"\xC3", false, false},              // cut short
      {"\xC0\xAF", false, false},          // overlong form
      {"\xED\xA0\x80", false, false},      // surrogate
      {"\xF4\x90\x80\x80", false, false},  // above U+10FFFF
      {"abcdefgh\xFF", false, false},
  };
  for (const Case& c : cases) {
    const Utf8Scan scan = scan_utf8(c.bytes);
    EXPECT_EQ(scan.valid, c.valid) << c.bytes;
    // has_nul is only compared for valid input, since an invalid scan reports it false whatever
    // the bytes hold.
    if (c.valid) {
      EXPECT_EQ(scan.has_nul, c.has_nul) << c.bytes;
    }
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\xFF", r},
      {"a\xC3", "a" + r},
      {"\xE2\x82", r},                          // a valid prefix cut off: one mark
      {"\xF0\x80\x80", r + r + r},              // F0 80 is no valid start
      {"\xE2\x82x\xE2\x82\xAC", r + "x\xE2\x82\xAC"},
      {"\xED\xA0\x80", r + r + r},
      {"ok", "ok"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_utf8_lossy(bytes), text) << bytes;
}

TEST(Utf8, CutCharsCountsCharactersNotBytes) {
  std::string ascii = "abcdef";
  EXPECT_FALSE(cut_chars(ascii, 6));
  EXPECT_EQ(ascii, "abcdef");
  EXPECT_TRUE(cut_chars(ascii, 5));
  EXPECT_EQ(ascii, "abcde");

  // The three characters take 2, 3 and 4 bytes.
  std::string wide = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 3 characters in 9 bytes
  EXPECT_FALSE(cut_chars(wide, 3));
  // Seven is below the 9 bytes, so the character loop runs and finds only 3 characters; nothing is
  // cut.
  EXPECT_FALSE(cut_chars(wide, 7));
  EXPECT_EQ(count_chars(wide), 3u);
  EXPECT_TRUE(cut_chars(wide, 2));
  EXPECT_EQ(wide, "\xC3\xA9\xE2\x82\xAC");
  EXPECT_TRUE(cut_chars(wide, 1));
  EXPECT_EQ(wide, "\xC3\xA9");
}

TEST(FileBytes, ByteOrderMarkChoosesTheEncodingAndIsDropped) {
  EXPECT_EQ(decode_file_bytes("\xEF\xBB\xBFhi", true), "hi");
  EXPECT_EQ(decode_file_bytes("\xEF\xBB\xBF", true), "");
  // Little-endian units 0068 and 00E9 become "h" and the two-byte é.
  EXPECT_EQ(decode_file_bytes(std::string("\xFF\xFEh\0\xE9\0", 6), true), "h\xC3\xA9");
  // Big-endian units D83D DE00 form a surrogate pair for U+1F600, four bytes in UTF-8.
  EXPECT_EQ(decode_file_bytes(std::string("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8), true), "h\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_file_bytes("plain", true), "plain");
  // The mark is only looked for at the start.
  EXPECT_EQ(decode_file_bytes("a\xEF\xBB\xBF", true), "a\xEF\xBB\xBF");
}

TEST(FileBytes, MalformedInputIsRefused) {
  EXPECT_EQ(decode_file_bytes("caf\xE9", true), std::nullopt);           // ISO-8859-1
  EXPECT_EQ(decode_file_bytes("\xC3", true), std::nullopt);              // cut short at the end
  EXPECT_EQ(decode_file_bytes("\xF0\x80\x80\x80", false), std::nullopt);  // bad even mid-input
  EXPECT_EQ(decode_file_bytes(std::string("\xFF\xFE\x00\xDC", 4), true), std::nullopt);  // lone low half
  // A high half followed by 'h' instead of a low half.
  EXPECT_EQ(decode_file_bytes(std::string("\xFF\xFE\x3D\xD8h\0", 6), true), std::nullopt);
  EXPECT_EQ(decode_file_bytes(std::string("\xFF\xFEh\0x", 5), true), std::nullopt);  // odd byte
  // A single FE is not a mark and is no valid UTF-8 lead.
  EXPECT_EQ(decode_file_bytes("\xFE", true), std::nullopt);
}

TEST(FileBytes, CharacterCutOffBeforeTheEndOfALongerInputIsLeftOut) {
  EXPECT_EQ(decode_file_bytes("ab\xC3", false), "ab");
  EXPECT_EQ(decode_file_bytes("ab\xF0\x9F\x98", false), "ab");
  // The odd trailing byte is left out when more input follows; with at_end true the same bytes are
  // refused.
  EXPECT_EQ(decode_file_bytes(std::string("\xFF\xFEh\0x", 5), false), "h");
  // A high half whose partner is still to come is left out.
  EXPECT_EQ(decode_file_bytes(std::string("\xFF\xFEh\0\x3D\xD8", 6), false), "h");
}

// The last cases show that a C2 joins a C1 escape only when a byte 80..9F follows it; alone or
// before ESC it stays raw.
TEST(EscapeControls, WritesEveryControlVisiblyAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text, caf\xC3\xA9 \xE2\x82\xAC \\n stays", "plain text, caf\xC3\xA9 \xE2\x82\xAC \\n stays"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0!", 5), "nul\\0!"},
      {"\x1B[2J\x01\x1F\x7F", "\\u{1b}[2J\\u{1}\\u{1f}\\u{7f}"},
      {"\xC2\x80\xC2\x9B""1m\xC2\x9F", "\\u{80}\\u{9b}1m\\u{9f}"},  // C1
      {"\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},                      // just past C1
      {"\xC2", "\xC2"},
      {"\xC2\x1B", "\xC2\\u{1b}"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_controls(text), escaped) << text;
}

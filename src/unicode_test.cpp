#include "unicode.h"

#include <gtest/gtest.h>

#include <string>

TEST(WhiteSpace, IsTheUnicodeWhiteSpaceProperty) {
  const std::pair<char32_t, bool> cases[] = {
      {0x08, false},   {0x09, true},   {0x0D, true},    {0x0E, false},  {0x20, true},   {0x21, false},
      {0x84, false},   {0x85, true},   {0xA0, true},    {0x1680, true}, {0x180E, false}, {0x1FFF, false},
      {0x2000, true},  {0x200A, true}, {0x200B, false}, {0x2028, true}, {0x2029, true},  {0x202F, true},
      {0x205F, true},  {0x3000, true}, {0xFEFF, false},
  };
  for (const auto& [c, white] : cases) EXPECT_EQ(is_white_space(c), white) << std::hex << uint32_t(c);
}

// A zero-width space or a byte-order mark is text: a question of one is not
// empty, and a key keeps it.
TEST(WhiteSpace, BlankAndTrimmedTexts) {
  const std::pair<std::string, std::string> trimmed[] = {
      {"", ""},
      {" \t\xE3\x80\x80", ""},
      {"\xC2\xA0key\xE2\x80\x8A\n", "key"},
      {"\xE2\x80\x8Bkey\xEF\xBB\xBF", "\xE2\x80\x8Bkey\xEF\xBB\xBF"},
      {" \xA0 ", "\xA0"},  // a byte that is not UTF-8
  };
  for (const auto& [text, expected] : trimmed) {
    EXPECT_EQ(trim_white_space(text), expected) << text;
    EXPECT_EQ(is_blank(text), expected.empty()) << text;
  }
}

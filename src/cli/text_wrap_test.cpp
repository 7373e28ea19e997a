/*
 * Tests the help-text wrapping with a table of line, indent, width and expected output, one case
 * per rule: exact fit, kept gaps, long words, multi-byte characters and the empty line. It then
 * tests multi-line text, both wrapped and with no width.
 */
#include "cli/text_wrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string wrapped_text(std::string_view text, std::optional<size_t> width) {
  std::string out;
  append_wrapped_text(out, text, width);
  return out;
}

// The width is always given here; the unwrapped path is tested through wrapped_text.
std::string wrapped_line(std::string_view line, size_t indent, size_t width) {
  std::string out;
  append_wrapped_line(out, line, indent, width);
  return out;
}

TEST(TextWrap, LinesBreakBetweenWordsAndContinueUnderTheIndent) {
  struct Case {
    std::string line;
    size_t indent;
    size_t width;
    std::string out;
  };
  // At width 12, "one two" reaches column 7, and " three" needs 6 more, making 13 > 12, so "three"
  // moves to a new line after 4 spaces.
  const std::vector<Case> cases = {
      {"one two three", 4, 13, "one two three\n"},  // exactly the width
      {"one two three", 4, 12, "one two\n    three\n"},
      {"  --a <N>   Help text here", 12, 20, "  --a <N>   Help\n            text\n            here\n"},
      // The spaces of a gap stay unless the line breaks there.
      {"a  b    c", 2, 6, "a  b\n  c\n"},
      // A word longer than the room stands alone and is not cut.
      {"see https://example.com/a/long/path now", 2, 10, "see\n  https://example.com/a/long/path\n  now\n"},
      {"https://example.com/a/long/path", 2, 10, "https://example.com/a/long/path\n"},
      // Characters are counted, not bytes.
      {"\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9", 0, 7, "\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9\n"},
      {"\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9", 0, 6, "\xC3\xA9t\xC3\xA9\n\xC3\xA9t\xC3\xA9\n"},
      {"", 2, 10, "\n"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the failure output.
    SCOPED_TRACE(c.line + " at " + std::to_string(c.width));
    EXPECT_EQ(wrapped_line(c.line, c.indent, c.width), c.out);
  }
}

TEST(TextWrap, EachLineOfATextContinuesUnderItsOwnIndentation) {
  const std::string text = "Examples:\n  tool run --all files here\n\n    deep one two";
  // Each line continues under its own leading spaces: "  tool run" reaches column 10, and " --all"
  // would make 16 > 14, so it breaks with an indent of 2. The empty line stays empty.
  EXPECT_EQ(wrapped_text(text, 14), "Examples:\n  tool run\n  --all files\n  here\n\n    deep one\n    two\n");
  // With no width, the lines are copied unchanged, and a line feed is added after the last one.
  EXPECT_EQ(wrapped_text(text, std::nullopt), text + "\n");
}

}  // namespace

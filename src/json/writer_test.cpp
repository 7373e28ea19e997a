/*
 * Checks the JSON string writer case by case, and that error text leaves out the position when
 * line and column are zero.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <string>

#include "json/error.h"

namespace {

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"/\x7f\xC3\xA9\xF0\x9F\x98\x80", "\"/\x7f\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that the string is appended after existing content, not written over
    // it.
    std::string out = "x";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "x" + c.expected);
  }
}

TEST(JsonErrorText, PositionOnlyWhenThereIsALine) {
  EXPECT_EQ(json_error_text({"trailing characters", 1, 9}), "trailing characters at line 1 column 9");
  EXPECT_EQ(json_error_text({"missing field `type`", 0, 0}), "missing field `type`");
}

}  // namespace

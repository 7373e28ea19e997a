/*
 * Tests the JSON reader at two levels: the whole-text syntax check `check_document`, and the pull
 * interface a decoder drives (peek, read, element and member steps, skip, finish). Each error is
 * turned into line and column text, so every case pins both the message and where it points. The
 * recursive helper `walk` reads any value through the typed interface, and `walk_text` adds the
 * final `finish`. The conformance test reuses both helpers to judge every file of the public suite
 * twice, once by the syntax check and once by typed reading; the other tests cover spans, string
 * decoding, number classes, descriptions and the message builders.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using json::Reader;

// The syntax check's verdict on `text`, as the user would read it.
std::string check_text(std::string_view text) {
  // The syntax check builds nothing and has no depth limit; on success the value's span is printed
  // after "ok " so tests can see exactly which bytes it covers.
  auto span = json::check_document(text);
  if (span) return "ok " + std::string(span->of(text));
  return json_error_text(json::to_json_error(text, span.error()));
}

TEST(CheckDocument, SyntaxErrorsCarryMessageAndPosition) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Several texts here reappear in the typed-reading test with other messages: the syntax check
  // says "expected value" or "key must be a string" where typed reading says "trailing comma",
  // e.g. "[1,]" at column 4 in both.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 ", "EOF while parsing a list at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "expected value at line 1 column 4"},
      {"[}", "expected value at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"[fals3]", "expected ident at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{]", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": tru e\n}", "expected ident at line 2 column 11"},
      {"[\r\n1,\r\n  x]", "expected value at line 3 column 3"},
  };
  // Streaming the text names the failing case, since one loop runs them all.
  for (const auto& c : cases) EXPECT_EQ(check_text(c.text), c.expected) << c.text;
}

// Only the white space around the value is cut; the white space inside it stays in the span as it
// was.
TEST(CheckDocument, SpanLeavesOutSurroundingWhiteSpaceOnly) {
  EXPECT_EQ(check_text(" \t\r\n{ \"a\" : [1, {\"b\":null}] }\n "), "ok { \"a\" : [1, {\"b\":null}] }");
  // A lone surrogate escape passes the syntax check because escapes are checked for form only;
  // typed reading refuses it.
  EXPECT_EQ(check_text("\"\\ud800\""), "ok \"\\ud800\"");  // escapes are checked, not decoded
}

// 100000 nested arrays pass the syntax check although typed reading at the usual depth would
// refuse them; the unclosed form fails at column 100000, the text's length.
TEST(CheckDocument, HasNoNestingLimit) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(json::check_document(deep));
  std::string open = std::string(100000, '[');
  EXPECT_EQ(check_text(open), "EOF while parsing a list at line 1 column 100000");
}

// Reads any value through the typed interface, decoding every string and
// number, the way a decoder walks a document.
json::Result<void> walk(Reader& reader) {
  // The kind is peeked first because each read call expects its own kind, and `peek_kind` also
  // reports the end of the text and bytes that cannot begin a value.
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  // Each level has its own scratch; decoded strings and names are dropped at once, so no view into
  // it outlives the next read.
  std::string scratch;
  switch (*kind) {
    case json::Kind::Null: return reader.read_null();
    case json::Kind::Bool: {
      auto value = reader.read_bool();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case json::Kind::Number: {
      auto value = reader.read_number();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case json::Kind::String: {
      auto value = reader.read_string(scratch);
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case json::Kind::Array: {
      // `begin_array` returns a `Result<void>`, which is handed back unchanged when it fails.
      if (auto open = reader.begin_array(); !open) return open;
      for (;;) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        // False means the closing ']' has already been consumed, so the array is done without
        // `end_array`.
        if (!*more) return {};
        if (auto element = walk(reader); !element) return element;
      }
    }
    case json::Kind::Object: {
      if (auto open = reader.begin_object(); !open) return open;
      for (;;) {
        auto member = reader.next_member(scratch);
        if (!member) return std::unexpected(member.error());
        // An empty optional means the closing '}' has been consumed; otherwise ':' is already
        // consumed and the member's value comes next.
        if (!*member) return {};
        if (auto value = walk(reader); !value) return value;
      }
    }
  }
  return {};
}

// The default depth of 128 is the one the conformance choices assume.
std::string walk_text(std::string_view text, size_t max_depth = 128) {
  Reader reader(text, max_depth);
  auto result = walk(reader);
  // `finish` runs only after a successful walk, so "trailing characters" is reported only behind a
  // valid value.
  if (result) result = reader.finish();
  if (result) return "ok";
  return json_error_text(json::to_json_error(text, result.error()));
}

// Run at depth 2, so the third open container is refused: "[[[]]]" at its third '[' (column 3),
// and "[{\"a\":{}}]" at the inner '{' (index 6, column 7). Surrogate errors point at the last byte
// read of the escape or at the character that should have begun a second one; "number out of
// range" points at the number's last digit; the UTF-8 error points at the closing quote, after the
// whole string has been read.
TEST(Reader, TypedReadingErrors) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[\"\\udc00\"]", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[\"\\ud800x\"]", "unexpected end of hex escape at line 1 column 9"},
      {"[\"\\ud800\\n\"]", "unexpected end of hex escape at line 1 column 10"},
      {"[\"\\ud800\\u0041\"]", "lone leading surrogate in hex escape at line 1 column 14"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"[[[]]]", "recursion limit exceeded at line 1 column 3"},
      {"[{\"a\":{}}]", "recursion limit exceeded at line 1 column 7"},
      {"\"ok\" x", "trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_text(c.text, 2), c.expected) << c.text;
}

// A span is measured from the value's first byte, so the leading space in " [[[1]]]" is left out,
// and the error offset 4 is the third '[' at index 3.
TEST(Reader, SkipValueKeepsTheDepthLimit) {
  Reader ok("[[1]]", 2);
  EXPECT_EQ(ok.skip_value(), (json::Span{0, 5}));
  Reader deep(" [[[1]]]", 2);
  auto error = deep.skip_value();
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), (json::Error{"recursion limit exceeded", 4}));
  // The limit counts the containers the cursor is already inside.
  Reader inner("[[[1]]]", 2);
  ASSERT_TRUE(inner.begin_array());
  ASSERT_EQ(inner.next_element(), true);
  EXPECT_EQ(inner.skip_value().error().message, "recursion limit exceeded");
}

// The first string has no escape, so its view points into the text at index 2, just past '[' and
// the opening quote; the escaped strings are built in scratch.
TEST(Reader, DecodesStringsAndPointsIntoTheTextWithoutEscapes) {
  std::string text = R"(["plain", "a\u0062\n\"\\\/\b\f\r\t", "\ud83d\ude00 é"])";
  Reader reader(text, 128);
  std::string scratch;
  ASSERT_TRUE(reader.begin_array());
  ASSERT_EQ(reader.next_element(), true);
  auto plain = reader.read_string(scratch);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "plain");
  EXPECT_EQ(plain->data(), text.data() + 2);
  ASSERT_EQ(reader.next_element(), true);
  // Each escape decodes to one byte, "\/" giving a plain slash.
  EXPECT_EQ(reader.read_string(scratch), "ab\n\"\\/\b\f\r\t");
  ASSERT_EQ(reader.next_element(), true);
  // The surrogate pair escape is joined into one four-byte UTF-8 character, and the unescaped é is
  // taken as its UTF-8 bytes.
  EXPECT_EQ(reader.read_string(scratch), "\xF0\x9F\x98\x80 \xC3\xA9");
  // False means ']' has been consumed, so `finish` then sees only the end of the text.
  EXPECT_EQ(reader.next_element(), false);
  EXPECT_TRUE(reader.finish());
}

// The cases sit at the class boundaries: the largest unsigned 64-bit integer stays Unsigned and
// one more becomes Float; the most negative signed 64-bit integer stays Signed and one less
// becomes Float. "-0" is Float because Signed holds only negative values and the sign must be
// kept. Whole floats are described with ".0" and no exponent, and underflow gives 0.0 or -0.0.
TEST(Reader, ClassifiesNumbers) {
  struct Case {
    std::string text;
    json::Number::Type type;
    std::string described;
  };
  using T = json::Number::Type;
  const Case cases[] = {
      {"5", T::Unsigned, "integer `5`"},
      {"18446744073709551615", T::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", T::Float, "floating point `18446744073709552000.0`"},
      {"-1", T::Signed, "integer `-1`"},
      {"-9223372036854775808", T::Signed, "integer `-9223372036854775808`"},
      {"-9223372036854775809", T::Float, "floating point `-9223372036854776000.0`"},
      {"-0", T::Float, "floating point `-0.0`"},
      {"0", T::Unsigned, "integer `0`"},
      {"1.5", T::Float, "floating point `1.5`"},
      {"1.0", T::Float, "floating point `1.0`"},
      {"1e3", T::Float, "floating point `1000.0`"},
      {"12.0", T::Float, "floating point `12.0`"},
      {"2E-7", T::Float, "floating point `0.0000002`"},
      {"1e-400", T::Float, "floating point `0.0`"},
      {"-1e-400", T::Float, "floating point `-0.0`"},
      {"1.0000001", T::Float, "floating point `1.0000001`"},
      {"1e22", T::Float, "floating point `10000000000000000000000.0`"},
  };
  for (const auto& c : cases) {
    Reader reader(c.text, 128);
    auto number = reader.read_number();
    ASSERT_TRUE(number) << c.text;
    EXPECT_EQ(number->type, c.type) << c.text;
    // With nothing around the number, `raw` is the whole input text.
    EXPECT_EQ(number->raw, c.text);
    EXPECT_EQ(json::describe(json::Unexpected::of_number(*number)), c.described);
  }
}

TEST(Reader, DescribesTheValueMet) {
  struct Case {
    std::string text;
    std::string described;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {R"("x")", R"(string "x")"},
      {R"("q\"b\\t\t\n\r\u0000\u001b\u007f\u0085é")", R"(string "q\"b\\t\t\n\r\0\u{1b}\u{7f}\u{85}é")"},
      {"[1, 2]", "sequence"},
      {R"({"a": 1})", "map"},
  };
  for (const auto& c : cases) {
    Reader reader(c.text, 128);
    std::string scratch;
    auto met = reader.describe_here(scratch);
    ASSERT_TRUE(met) << c.text;
    EXPECT_EQ(json::describe(*met), c.described);
  }
}

TEST(Reader, TypedErrorsPointAtTheValueMet) {
  std::string text = "{\"a\":\n  [1, \"two\"]}";
  Reader reader(text, 128);
  std::string scratch;
  ASSERT_TRUE(reader.begin_object());
  ASSERT_TRUE(reader.next_member(scratch));
  auto error = reader.read_string(scratch);
  ASSERT_FALSE(error);
  EXPECT_EQ(json_error_text(json::to_json_error(text, error.error())),
            "invalid type: sequence, expected a string at line 2 column 3");

  Reader second(text, 128);
  ASSERT_TRUE(second.begin_object());
  ASSERT_TRUE(second.next_member(scratch));
  ASSERT_TRUE(second.begin_array());
  ASSERT_EQ(second.next_element(), true);
  ASSERT_TRUE(second.skip_value());
  ASSERT_EQ(second.next_element(), true);
  auto value_error = second.invalid_value_here("an integer");
  EXPECT_EQ(json_error_text(json::to_json_error(text, value_error)),
            "invalid value: string \"two\", expected an integer at line 2 column 7");
}

// `one_of` changes its wording with the count of names: three use "one of", two use "or", one
// stands alone.
TEST(Reader, MessageBuilders) {
  const std::string_view kinds[] = {"noul", "choice", "score"};
  EXPECT_EQ(json::unknown_variant("Noul", json::one_of(kinds)),
            "unknown variant `Noul`, expected one of `noul`, `choice`, `score`");
  EXPECT_EQ(json::one_of(std::span(kinds).first(2)), "`noul` or `choice`");
  EXPECT_EQ(json::one_of(std::span(kinds).first(1)), "`noul`");
  EXPECT_EQ(json::invalid_length(0, "struct ReplyBody with 2 elements"),
            "invalid length 0, expected struct ReplyBody with 2 elements");
  EXPECT_EQ(json::invalid_type(json::Unexpected::null(), "a map"), "invalid type: null, expected a map");
  EXPECT_EQ(json::duplicate_field("type"), "duplicate field `type`");
  EXPECT_EQ(json::missing_field("answers"), "missing field `answers`");
}

// `next_member` reports every name in input order, repeats included; refusing duplicates is up to
// the decoder. Escaped names are decoded, and an empty name is allowed.
TEST(Reader, MembersComeInInputOrderWithRepeatsAndDecodedNames) {
  std::string text = R"({"b": 1, "a\u0062": [2], "b": {"c": 3}, "": null})";
  Reader reader(text, 128);
  std::string scratch;
  ASSERT_TRUE(reader.begin_object());
  std::vector<std::pair<std::string, std::string>> members;
  for (;;) {
    auto member = reader.next_member(scratch);
    ASSERT_TRUE(member);
    if (!*member) break;
    // The name is copied before `skip_value`, because its view is valid only until the next call
    // that reads from the reader.
    std::string name((*member)->name);
    auto span = reader.skip_value();
    ASSERT_TRUE(span);
    members.emplace_back(name, std::string(span->of(text)));
  }
  EXPECT_TRUE(reader.finish());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"b", "1"}, {"ab", "[2]"}, {"b", R"({"c": 3})"}, {"", "null"}};
  EXPECT_EQ(members, expected);
}

// `end_array` after one element: a further element is "trailing characters" at its first byte
// ("[1, 2]" gives column 5, the '2'), a comma before ']' is "trailing comma" at the ']', and a
// missing ']' is EOF.
TEST(Reader, EndArrayRefusesFurtherElements) {
  auto end_after_one = [](std::string_view text) -> std::string {
    Reader reader(text, 128);
    EXPECT_TRUE(reader.begin_array());
    EXPECT_EQ(reader.next_element(), true);
    EXPECT_TRUE(reader.skip_value());
    auto end = reader.end_array();
    if (end) end = reader.finish();
    return end ? "ok" : json_error_text(json::to_json_error(text, end.error()));
  };
  EXPECT_EQ(end_after_one("[1]"), "ok");
  EXPECT_EQ(end_after_one("[1, 2]"), "trailing characters at line 1 column 5");
  EXPECT_EQ(end_after_one("[1,]"), "trailing comma at line 1 column 4");
  EXPECT_EQ(end_after_one("[1"), "EOF while parsing a list at line 1 column 2");
}

// One valid text that mixes sequences of several lengths, then one refused sequence per case.
TEST(Reader, Utf8Validation) {
  EXPECT_TRUE(json::valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(json::valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(json::valid_utf8("\xE0\x9F\xBF"));      // overlong
  EXPECT_FALSE(json::valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(json::valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(json::valid_utf8("\xE2\x82"));          // cut short
  EXPECT_FALSE(json::valid_utf8("\x80"));
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode passes every byte through unchanged, byte-order marks and UTF-16 included, so the
  // reader sees the files exactly as stored.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The public conformance suite: y_ texts must be accepted, n_ texts refused,
// both by the syntax check and by typed reading. For the i_ texts the reader
// makes these choices (syntax check, typed reading at depth 128):
TEST(Reader, ConformanceSuite) {
  // `checked` is the verdict of `check_document`, and `read` that of `walk_text` at depth 128. For
  // example, 500 nested arrays pass the check, which has no depth limit, but are refused when
  // read.
  struct Choice {
    bool checked;
    bool read;
  };
  // Numbers beyond a 64-bit float are "number out of range" when read; tiny
  // ones read as zero; integers too big for 64 bits read as floating point.
  // Escapes are checked, not decoded, by the syntax check; typed reading
  // refuses lone surrogates and invalid UTF-8. Byte-order marks and UTF-16
  // are not JSON text.
  const std::map<std::string, Choice> choices = {
      {"i_number_double_huge_neg_exp.json", {true, true}},
      {"i_number_huge_exp.json", {true, false}},
      {"i_number_neg_int_huge_exp.json", {true, false}},
      {"i_number_pos_double_huge_exp.json", {true, false}},
      {"i_number_real_neg_overflow.json", {true, false}},
      {"i_number_real_pos_overflow.json", {true, false}},
      {"i_number_real_underflow.json", {true, true}},
      {"i_number_too_big_neg_int.json", {true, true}},
      {"i_number_too_big_pos_int.json", {true, true}},
      {"i_number_very_big_negative_int.json", {true, true}},
      {"i_object_key_lone_2nd_surrogate.json", {true, false}},
      {"i_string_1st_surrogate_but_2nd_missing.json", {true, false}},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", {true, false}},
      {"i_string_UTF-16LE_with_BOM.json", {false, false}},
      {"i_string_UTF-8_invalid_sequence.json", {true, false}},
      {"i_string_UTF8_surrogate_U+D800.json", {true, false}},
      {"i_string_incomplete_surrogate_and_escape_valid.json", {true, false}},
      {"i_string_incomplete_surrogate_pair.json", {true, false}},
      {"i_string_incomplete_surrogates_escape_valid.json", {true, false}},
      {"i_string_invalid_lonely_surrogate.json", {true, false}},
      {"i_string_invalid_surrogate.json", {true, false}},
      {"i_string_invalid_utf-8.json", {true, false}},
      {"i_string_inverted_surrogates_U+1D11E.json", {true, false}},
      {"i_string_iso_latin_1.json", {true, false}},
      {"i_string_lone_second_surrogate.json", {true, false}},
      {"i_string_lone_utf8_continuation_byte.json", {true, false}},
      {"i_string_not_in_unicode_range.json", {true, false}},
      {"i_string_overlong_sequence_2_bytes.json", {true, false}},
      {"i_string_overlong_sequence_6_bytes.json", {true, false}},
      {"i_string_overlong_sequence_6_bytes_null.json", {true, false}},
      {"i_string_truncated-utf-8.json", {true, false}},
      {"i_string_utf16BE_no_BOM.json", {false, false}},
      {"i_string_utf16LE_no_BOM.json", {false, false}},
      {"i_structure_500_nested_arrays.json", {true, false}},
      {"i_structure_UTF-8_BOM_empty_object.json", {false, false}},
  };
  const std::filesystem::path dir = std::filesystem::path(TOLVANE_TEST_DATA) / "JSONTestSuite" / "test_parsing";
  size_t seen = 0, seen_choices = 0;
  // Each file is judged on its own, so the order in which the directory lists them does not
  // matter.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    Choice expected{};
    if (name.starts_with("y_")) {
      expected = {true, true};
    } else if (name.starts_with("n_")) {
      expected = {false, false};
    } else {
      auto choice = choices.find(name);
      ASSERT_NE(choice, choices.end()) << "no choice stated for " << name;
      expected = choice->second;
      ++seen_choices;
    }
    // On a mismatch the verdicts of both checks are printed with the file name.
    EXPECT_EQ(json::check_document(text).has_value(), expected.checked) << name << ": " << check_text(text);
    EXPECT_EQ(walk_text(text) == "ok", expected.read) << name << ": " << walk_text(text);
    ++seen;
  }
  // A floor on the number of files keeps an empty or wrong directory from passing the test with
  // nothing checked.
  EXPECT_GT(seen, 300u);
  // Map keys are unique and each file is visited once, so equal counts mean every stated choice
  // matched a file.
  EXPECT_EQ(seen_choices, choices.size());
}

}  // namespace

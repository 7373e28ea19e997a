/*
 * Checks TomlDocument edits both by exact text and by meaning. Table-driven cases give a file
 * before and after one set_value or remove and compare the whole text, so any stray change to
 * comments, blank lines, order or line ends fails. Further tests cover the text order from
 * ordered_items, the TOML spelling of values, read-back of written values, the parse error display
 * and the NotUtf8 refusal. A last test edits many file shapes and compares the reparsed root with
 * a table changed the same way through toml++ directly.
 */
#include "config/toml_edit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>

#include <limits>

namespace {

// Parses text that every caller expects to be valid; EXPECT_TRUE is used because gtest's ASSERT
// macros can only appear in functions returning void.
TomlDocument parsed(std::string text) {
  auto document = TomlDocument::parse(std::move(text));
  EXPECT_TRUE(document.has_value());
  return std::move(*document);
}

// One set_value case: the document text before, where and what to set, and the exact text expected
// after.
struct SetCase {
  const char* name;
  std::string before;
  std::optional<std::string_view> section;
  std::string key;
  TomlValue value;
  std::string after;
};

TEST(TomlEdit, SetKeepsTheRestOfTheText) {
  // The cases pin where new text lands. A new top-level key goes straight after the last top-level
  // key, ahead of the blank lines and comments that lead into the first header. A key added to a
  // section without keys goes right under its header, before any comment. A section named only
  // through [s.deep] gets its own [s] header at the end. Setting a key that held the table
  // [s.extra] drops that header and its lines.
  const SetCase cases[] = {
      {"replaces in place keeping the comment", "# top\nmodel = \"a\"   # mine\nconcurrency = 4\n", std::nullopt,
       "model", std::string("b"), "# top\nmodel = \"b\"   # mine\nconcurrency = 4\n"},
      {"replaces a multi-line value", "a = [\n  1,\n  2,\n] # list\nb = 1\n", std::nullopt, "a", int64_t{3},
       "a = 3 # list\nb = 1\n"},
      {"replaces an inline table", "a = { x = 1 }\n", std::nullopt, "a", int64_t{3}, "a = 3\n"},
      {"adds after the last top-level key", "a = 1\n\n# about s\n[s]\nx = 1\n", std::nullopt, "b", 2.5,
       "a = 1\nb = 2.5\n\n# about s\n[s]\nx = 1\n"},
      {"adds before the comments of the first header", "# file\n\n# about s\n[s]\nx = 1\n", std::nullopt, "b",
       int64_t{2}, "# file\n\nb = 2\n\n# about s\n[s]\nx = 1\n"},
      {"adds to an empty file", "", std::nullopt, "b", int64_t{2}, "b = 2\n"},
      {"adds to a file without a final line feed", "a = 1", std::nullopt, "b", int64_t{2}, "a = 1\nb = 2\n"},
      {"adds at the end of a section", "[s]\nx = 1 # c\n\n[t]\ny = 2\n", "s", "z", int64_t{3},
       "[s]\nx = 1 # c\nz = 3\n\n[t]\ny = 2\n"},
      {"adds to a section without keys", "[s]\n# nothing yet\n[t]\n", "s", "z", int64_t{3},
       "[s]\nz = 3\n# nothing yet\n[t]\n"},
      {"adds a missing section at the end", "a = 1\n", "kestrin", "model", std::string("m"),
       "a = 1\n\n[kestrin]\nmodel = \"m\"\n"},
      {"adds a section to an empty file", "", "kestrin", "model", std::string("m"), "[kestrin]\nmodel = \"m\"\n"},
      {"replaces in a dotted section", "s.x = 1\ns.y = 2 # c\n", "s", "y", int64_t{5}, "s.x = 1\ns.y = 5 # c\n"},
      {"adds to a dotted section", "s.x = 1\nb = 2\n[t]\n", "s", "y", int64_t{5}, "s.x = 1\ns.y = 5\nb = 2\n[t]\n"},
      {"adds a header for a section named only by a deeper one", "[s.deep]\nx = 1\n", "s", "y", int64_t{5},
       "[s.deep]\nx = 1\n\n[s]\ny = 5\n"},
      {"replaces in an inline section", "s = { x = 1, y = 2 }\n", "s", "x", int64_t{7}, "s = { x = 7, y = 2 }\n"},
      {"adds to an inline section", "s = { x = 1 } # c\n", "s", "y", std::string("v"),
       "s = { x = 1, y = \"v\" } # c\n"},
      {"adds to an empty inline section", "s = {}\n", "s", "y", int64_t{1}, "s = { y = 1 }\n"},
      {"a table under the key gives way to the value", "a = 1\n[s]\nx = 1\n[s.extra]\ny = 2\n", "s", "extra",
       int64_t{3}, "a = 1\n[s]\nx = 1\nextra = 3\n"},
      {"quotes keys that are not bare", "", std::nullopt, "a.b", int64_t{1}, "\"a.b\" = 1\n"},
      {"keeps CRLF line ends", "a = 1\r\n", std::nullopt, "b", int64_t{2}, "a = 1\r\nb = 2\r\n"},
      {"counts columns in characters", "a = \"é€\" # c\n", std::nullopt, "a", std::string("x"), "a = \"x\" # c\n"},
      {"skips a byte-order mark", "\xEF\xBB\xBF" "a = 1\n", std::nullopt, "a", int64_t{2}, "\xEF\xBB\xBF" "a = 2\n"},
      {"adds a first line after a byte-order mark", "\xEF\xBB\xBF" "[s]\nx = 1\n", std::nullopt, "b", int64_t{2},
       "\xEF\xBB\xBF" "b = 2\n\n[s]\nx = 1\n"},
      {"adds a section after a lone byte-order mark", "\xEF\xBB\xBF", "s", "x", int64_t{1},
       "\xEF\xBB\xBF" "[s]\nx = 1\n"},
  };
  // Each case starts from a fresh parse, and the case name tags any failure.
  for (const SetCase& c : cases) {
    TomlDocument document = parsed(c.before);
    EXPECT_TRUE(document.set_value(c.section, c.key, c.value).has_value()) << c.name;
    EXPECT_EQ(document.text(), c.after) << c.name;
  }
}

// One remove case: the text before, the key and its section, and the exact text after.
struct RemoveCase {
  const char* name;
  std::string before;
  std::optional<std::string_view> section;
  std::string key;
  std::string after;
};

TEST(TomlEdit, RemoveTakesOnlyTheLinesOfTheKey) {
  // A removal takes the key's own lines with its trailing comment. A gap around a middle key is
  // kept once, and a last key takes its gaps with it. The removal also takes every dotted line of
  // a section, its sub-table headers and each [[s]] block. In an inline table it takes the member
  // with the comma that joins it, and a comma inside a quoted key name does not count.
  const RemoveCase cases[] = {
      {"a key and its comment", "a = 1 # one\nb = 2\n", std::nullopt, "a", "b = 2\n"},
      {"a multi-line value", "a = \"\"\"\nx\n\"\"\"\nb = 2\n", std::nullopt, "a", "b = 2\n"},
      {"a key between gaps", "a = 1\n\nb = 2\n\nc = 3\n", std::nullopt, "b", "a = 1\n\nc = 3\n"},
      {"the last key with the gap before it", "a = 1\n\nb = 2\n\n", std::nullopt, "b", "a = 1\n"},
      {"the only key after a blank first line", "\na = 1\n", std::nullopt, "a", ""},
      {"a section key", "[s]\nx = 1\ny = 2\n", "s", "x", "[s]\ny = 2\n"},
      {"a whole section with its sub-tables", "a = 1\n\n[s]\nx = 1\n\n[s.deep]\ny = 2\n\n[t]\nz = 3\n",
       std::nullopt, "s", "a = 1\n\n[t]\nz = 3\n"},
      {"a section made by dotted keys", "s.x = 1\na = 2\ns.y = 3\n", std::nullopt, "s", "a = 2\n"},
      {"an inline section", "a = 1\ns = { x = 1 }\n", std::nullopt, "s", "a = 1\n"},
      {"the first member of an inline table", "s = { x = 1, y = 2 }\n", "s", "x", "s = { y = 2 }\n"},
      {"the last member of an inline table", "s = { x = 1, y = 2 }\n", "s", "y", "s = { x = 1 }\n"},
      {"the only member of an inline table", "s = { x = 1 }\n", "s", "x", "s = {}\n"},
      {"a member key with a comma in its name", "s = { \"a,b\" = 1, c = 2 }\n", "s", "a,b", "s = { c = 2 }\n"},
      {"an array of tables", "a = 1\n[[s]]\nx = 1\n[[s]]\nx = 2\n", std::nullopt, "s", "a = 1\n"},
      {"the first section of the file", "[s]\nx = 1\n\n[t]\ny = 2\n", std::nullopt, "s", "[t]\ny = 2\n"},
      {"the first line after a byte-order mark", "\xEF\xBB\xBF" "a = 1\nb = 2\n", std::nullopt, "a",
       "\xEF\xBB\xBF" "b = 2\n"},
  };
  // Every case names a key that exists, so remove must report true.
  for (const RemoveCase& c : cases) {
    TomlDocument document = parsed(c.before);
    EXPECT_EQ(document.remove(c.section, c.key), true) << c.name;
    EXPECT_EQ(document.text(), c.after) << c.name;
  }
}

// A missing top-level key, a missing key in an existing section and a section that does not exist
// all give false and leave the text as parsed.
TEST(TomlEdit, RemoveOfAMissingKeyChangesNothing) {
  TomlDocument document = parsed("a = 1\n[s]\nx = 1\n");
  EXPECT_EQ(document.remove(std::nullopt, "b"), false);
  EXPECT_EQ(document.remove("s", "y"), false);
  EXPECT_EQ(document.remove("t", "x"), false);
  EXPECT_EQ(document.text(), "a = 1\n[s]\nx = 1\n");
}

TEST(TomlEdit, ItemsComeInTextOrder) {
  // toml++ keeps keys sorted, which would give aa, alpha, mid, zeta; text order instead puts the
  // two headers after the top-level keys they follow.
  const TomlDocument document = parsed("zeta = 1\nalpha = 2\n[mid]\n[aa]\n");
  std::vector<std::string> keys;
  for (const auto& [key, node] : ordered_items(document.root())) keys.emplace_back(key->str());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "aa"}));
}

TEST(TomlEdit, ValueTexts) {
  const std::pair<TomlValue, std::string> cases[] = {
      {int64_t{-8}, "-8"},
      {1.1, "1.1"},
      {100.0, "100.0"},
      {1e-7, "0.0000001"},
      {-0.0, "-0.0"},
      {1e300, "1e+300"},
      {1e-62, "0." + std::string(61, '0') + "1"},  // 64 characters: the longest without an exponent
      {1e-63, "1e-63"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {std::string("zenth-latest"), "\"zenth-latest\""},
      {std::string("say \"hi\"\\\n\x01\x7f"), "\"say \\\"hi\\\"\\\\\\n\\u0001\\u007f\""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(toml_value_text(value), text);
}

TEST(TomlEdit, WrittenValuesReadBack) {
  // 5e-324 is the smallest positive double. The string mixes a tab, the control 0x1f and a
  // non-ASCII letter, all of which must survive a write and a fresh parse.
  const TomlValue values[] = {int64_t{-8}, 1e300, 5e-324, std::string("tab\there \"q\" \x1f é")};
  for (const TomlValue& value : values) {
    TomlDocument document = parsed("");
    ASSERT_TRUE(document.set_value(std::nullopt, "k", value).has_value());
    const toml::node* node = document.root().get("k");
    ASSERT_NE(node, nullptr);
    // Compares with whichever alternative the written value holds, read back as that same type.
    std::visit([&](const auto& expected) { EXPECT_EQ(node->value<std::decay_t<decltype(expected)>>(), expected); },
               value);
  }
}

TEST(TomlEdit, ParseErrorShowsThePlace) {
  // The second line's value is missing: "b = " has four characters, so the line feed that ends it
  // sits at column 5, where the caret points.
  const auto document = TomlDocument::parse("a = 1\nb = \n");
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(toml_parse_error_text(document.error()),
            "TOML parse error at line 2, column 5\n"
            "  |\n"
            "2 | b = \n"
            "  |     ^\n"
            "Error while parsing key-value pair: expected value, saw '\\n'");
}

TEST(TomlEdit, AValueThatIsNotUtf8LeavesTheDocumentAlone) {
  // The byte 0xff cannot start a UTF-8 sequence, so the edit is refused with NotUtf8 and the text
  // stays as parsed.
  TomlDocument document = parsed("a = 1\n");
  EXPECT_EQ(document.set_value(std::nullopt, "b", std::string("\xff")),
            std::unexpected(TomlEditError{TomlEditError::NotUtf8{}}));
  EXPECT_EQ(document.text(), "a = 1\n");
}

}  // namespace

namespace {

// Files of many shapes; every edit must leave exactly the intended change.
const char* const kShapes[] = {
    "",
    "# only a comment",
    "a = 1\nb = \"two\" # c\n",
    "a = 1\n\n[s]\nx = 1\n\n[t]\ny = [\n  1,\n  2,\n]\n",
    "s.x = 1\ns.y = { p = 1 }\na = 'lit'\n[t]\nq = 1\n",
    "s = { x = 1, y = \"{,}\" }\n[t.u]\nv = 1\n",
    "[s.deep]\nx = 1\n[[arr]]\nk = 1\n[[arr]]\nk = 2\n",
    "\xEF\xBB\xBF# bom\r\na = \"é\" # é\r\n[s]\r\nx = 1\r\n",
    "\xEF\xBB\xBF[s]\nx = 1\n",
    "a = \"\"\"\nmulti\nline\"\"\" # end\n[s] # header comment\nx = 1",
};

TEST(TomlEdit, EditsChangeOnlyTheirKey) {
  // Targets cover an existing key, a new key, a whole section or array of tables, keys inside a
  // section, a sub-table, and a key in a section that may not exist.
  const std::pair<std::optional<std::string_view>, std::string_view> targets[] = {
      {std::nullopt, "a"}, {std::nullopt, "z"}, {std::nullopt, "s"}, {std::nullopt, "arr"},
      {"s", "x"},          {"s", "y"},          {"s", "deep"},       {"t", "new"},
  };
  for (const char* shape : kShapes) {
    for (const auto& [section, key] : targets) {
      const TomlDocument original = parsed(shape);
      const toml::node* holder = section ? original.root().get(*section) : &original.root();
      // set_value needs an existing section to be a table, so pairs where it is something else are
      // skipped.
      if (holder != nullptr && !holder->is_table()) continue;
      const std::string where = fmt::format("{} / {}.{}", shape, section.value_or(""), key);

      // A copy reparses the text, so each edit starts from the same original with its source
      // positions.
      TomlDocument edited = original;
      ASSERT_TRUE(edited.set_value(section, key, std::string("v")).has_value()) << where;
      // The expectation applies the same change with toml++: emplace adds an empty section only
      // when it is missing, and insert_or_assign overwrites a value or a table alike. Comparing
      // whole roots therefore catches any other key that the text edit disturbed.
      toml::table expected = original.root();
      toml::table* table = &expected;
      if (section) table = expected.emplace<toml::table>(*section).first->second.as_table();
      table->insert_or_assign(key, "v");
      EXPECT_EQ(edited.root(), expected) << where << "\n" << edited.text();

      TomlDocument removed = original;
      // True only when the holder exists as a table and has the key; a missing section must give
      // false.
      const bool present = holder != nullptr && holder->as_table()->contains(key);
      EXPECT_EQ(removed.remove(section, key), present) << where;
      expected = original.root();
      if (present) {
        table = section ? expected.get(*section)->as_table() : &expected;
        table->erase(key);
        // A section made only by what was removed goes with it.
        if (section && table->empty() && !original.root().get(*section)->as_table()->is_inline() &&
            removed.root().get(*section) == nullptr) {
          expected.erase(*section);
        }
      }
      EXPECT_EQ(removed.root(), expected) << where << "\n" << removed.text();
    }
  }
}

}  // namespace

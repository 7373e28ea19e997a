// A TOML document that keeps the text it was read from. Edits splice the
// original text at the parser's source positions, so comments, blank lines and
// the order of keys and tables survive a change to one key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <toml++/toml.h>

// A value as the settings file stores it: the editor never writes booleans,
// dates, arrays or tables.
using TomlValue = std::variant<int64_t, double, std::string>;

// The value as written in a TOML file: 8, 1.1, 100.0, inf, "zenth-latest".
std::string toml_value_text(const TomlValue& value);

// A syntax error with its place (line and column from 1, column in characters).
struct TomlParseError {
  std::string message;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string source_line;  // the text of that line, for the caret display
  bool operator==(const TomlParseError&) const = default;
};

// "TOML parse error at line {}, column {}", then the numbered source line, a
// caret under the column and the message, on further lines.
std::string toml_parse_error_text(const TomlParseError& error);

// Why an edit was not made: the key or a string value is not UTF-8, or the
// edited text would not read back (with the parser's error on that text).
struct TomlEditError {
  struct NotUtf8 {
    bool operator==(const NotUtf8&) const = default;
  };
  std::variant<NotUtf8, TomlParseError> value;
  bool operator==(const TomlEditError&) const = default;
};

// The items of a table in the order they appear in the text (the parser keeps
// its tables sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> ordered_items(const toml::table& table);

class TomlDocument {
 public:
  static std::expected<TomlDocument, TomlParseError> parse(std::string text);

  // The parser's copies drop source positions, so a copy reads the text again.
  TomlDocument(const TomlDocument& other);
  TomlDocument& operator=(const TomlDocument& other);
  TomlDocument(TomlDocument&&) = default;
  TomlDocument& operator=(TomlDocument&&) = default;

  // The whole text, with the byte-order mark it was read with.
  std::string text() const;
  const toml::table& root() const { return root_; }

  // Sets `key` in the top level (no section) or in the section, a table under
  // the top-level key `section`. An existing value is replaced in place, its
  // comment kept; a key that held a table is replaced; a new key goes at the
  // end of its table, and a missing section is added at the end of the file.
  // The section, when it exists, must be a table. On an error the document
  // is left as it was.
  std::expected<void, TomlEditError> set_value(std::optional<std::string_view> section, std::string_view key,
                                               const TomlValue& value);

  // Removes whatever stands under `key` in the top level or in the section (a
  // table), with all the lines that define it. False when there was nothing
  // to remove; an error (and no change) when the rest would not read back.
  std::expected<bool, TomlParseError> remove(std::optional<std::string_view> section, std::string_view key);

 private:
  TomlDocument(bool byte_order_mark, std::string text, toml::table root);

  // Replaces the text and reads it again; no change when it would not read
  // back.
  std::expected<void, TomlParseError> replace_text(std::string text);

  // A leading byte-order mark is kept apart, so that edits at the start of
  // the text land after it.
  bool byte_order_mark_ = false;
  std::string text_;
  toml::table root_;
  std::vector<size_t> line_starts_;
};

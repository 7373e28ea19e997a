/*
 * Keeps a TOML text and its parsed tree together and edits the text directly, so comments, spacing
 * and key order survive an edit. Layout turns the parser's line/column positions into byte offsets
 * and tells the kinds of node apart: statements written after "=", tables with header lines,
 * dotted-key tables and inline tables. set_value and remove use it to choose an insertion point or
 * the ranges to cut. Every edit ends in replace_text, which re-parses the new text; text that
 * would not parse is refused and the document keeps its old state. A leading byte order mark is
 * stripped before parsing and restored by text().
 */
#include "config/toml_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "decimal.h"

#include "json/reader.h"
#include "json/writer.h"

namespace {

// An empty key is never bare and is always quoted, which is how `""` keys are written back.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A basic string. TOML escapes as JSON does, and refuses a raw DEL besides.
std::string quoted(std::string_view text) {
  // append_json_string produces the quoted, escaped form; the loop below only rewrites DEL bytes.
  std::string json;
  append_json_string(json, text);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : quoted(key); }

// Turns a double into TOML float text. 1.1 stays "1.1", while 100.0 gives "100" and gains ".0" so
// it reads back as a float rather than an integer. A value whose plain spelling passes 64
// characters, such as 1e300, switches to scientific form instead, and 64 bytes is ample for that
// form.
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The digits a setting reads back as, where TOML wants a fraction. Readers
  // refuse very long numbers, so extreme magnitudes keep their exponent.
  std::string text = shortest_decimal(value);
  if (text.size() > 64) {
    char buffer[64];
    const auto scientific = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return std::string(buffer, scientific.ptr);
  }
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The UTF-8 byte order mark.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

// Covers the three alternatives handled here: an integer in decimal, a double through float_text,
// and anything else as a quoted basic string.
std::string toml_value_text(const TomlValue& value) {
  if (const auto* integer = std::get_if<int64_t>(&value)) return fmt::format("{}", *integer);
  if (const auto* number = std::get_if<double>(&value)) return float_text(*number);
  return quoted(std::get<std::string>(value));
}

std::string toml_parse_error_text(const TomlParseError& error) {
  const std::string number = fmt::format("{}", error.line);
  const std::string gutter(number.size() + 1, ' ');
  const std::string indent(error.column > 0 ? error.column - 1 : 0, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}^\n{}", error.line, error.column,
                     gutter, number, error.source_line, gutter, indent, error.message);
}

// Table iteration does not follow the text, so the items are sorted by where each key starts. In
// "zz = 1\n[aa]" this puts zz first. The sort is stable, so keys with equal positions keep their
// iteration order.
std::vector<std::pair<const toml::key*, const toml::node*>> ordered_items(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> items;
  for (const auto& [key, node] : table) items.emplace_back(&key, &node);
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const toml::source_position& pa = a.first->source().begin;
    const toml::source_position& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return items;
}

namespace {

std::vector<size_t> find_line_starts(std::string_view text) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

// Lines are counted from 1. A line past the end gives an empty view, and a CR before the line feed
// is dropped so the error display shows the bare line.
std::string_view line_at(std::string_view text, uint32_t line) {
  size_t start = 0;
  for (uint32_t n = 1; n < line; ++n) {
    const size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) return {};
    start = newline + 1;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

// A half-open byte range [begin, end). whole_lines is set only for ranges that cover complete
// lines, and only those may be widened over neighbouring blank lines.
struct Range {
  size_t begin;
  size_t end;
  bool whole_lines;
};

// The positions of a parsed text that the edits need, worked out from the
// parser's source positions.
class Layout {
 public:
  // Holds references to the document's text and line starts, so its offsets describe text_ as it
  // stood when the layout was built. After any replace_text the layout is stale, which is why
  // set_value builds a new one after a removal.
  Layout(const std::string& text, const std::vector<size_t>& line_starts)
      : text_(text), line_starts_(line_starts) {}

  // Columns count code points, so continuation bytes (10xxxxxx) are skipped. On the line "é = 1",
  // column 3 starts at byte 0; column 1 steps over the two bytes of é to 2, and column 2 steps to
  // 3, the "=". A line of 0 or past the last line maps to the text size.
  size_t offset(const toml::source_position& position) const {
    if (position.line == 0 || position.line > line_starts_.size()) return text_.size();
    size_t at = line_starts_[position.line - 1];
    for (uint32_t column = 1; column < position.column && at < text_.size(); ++column) {
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }
  size_t begin(const toml::node& node) const { return offset(node.source().begin); }
  size_t end(const toml::node& node) const { return offset(node.source().end); }

  size_t line_start(size_t at) const {
    // Searching from at - 1 makes an offset just after a line feed its own line start, while an
    // offset on a line feed belongs to the line that feed ends.
    const size_t newline = text_.rfind('\n', at == 0 ? 0 : at - 1);
    return at == 0 || newline == std::string::npos ? 0 : newline + 1;
  }
  // Just past the line feed that ends the line holding `at`.
  size_t next_line(size_t at) const {
    // On the last line, when there is no line feed, this gives the end of the text.
    const size_t newline = text_.find('\n', at);
    return newline == std::string::npos ? text_.size() : newline + 1;
  }

  // A value written after "key =", as opposed to a table made by a header or
  // by dotted keys.
  bool is_statement(const toml::node& node) const {
    // Steps back over spaces and tabs from the node's first byte. A value follows "=", while a
    // header table begins at its "[".
    size_t at = begin(node);
    while (at > 0 && is_blank(text_[at - 1])) --at;
    return at > 0 && text_[at - 1] == '=';
  }

  // A table that has a header line of its own. Tables that only lead to a
  // deeper header share that header's position with their child.
  bool has_header(const toml::table& table) const {
    if (table.is_inline()) return false;
    const size_t at = begin(table);
    if (at >= text_.size() || text_[at] != '[') return false;
    // A child that starts where the table starts shows that the "[" belongs to the child's deeper
    // header, for example a table named only by "[a.b]".
    for (const auto& [key, child] : table) {
      if (child.source().begin == table.source().begin) return false;
    }
    return true;
  }

  // The statements below a table or array of tables, inline tables counting
  // as one statement.
  void collect_statements(const toml::node& node, std::vector<const toml::node*>& out) const {
    auto visit = [&](const toml::node& child) {
      if (is_statement(child)) {
        out.push_back(&child);
      } else if (child.is_table() || child.is_array()) {
        collect_statements(child, out);
      }
    };
    if (const auto* table = node.as_table()) {
      for (const auto& [key, child] : *table) visit(child);
    } else if (const auto* array = node.as_array()) {
      for (const auto& child : *array) visit(child);
    }
  }

  // Collects the line start of every header at any depth below node. Statements are skipped, so
  // inline tables and value arrays contribute none.
  void collect_headers(const toml::node& node, std::vector<size_t>& out) const {
    auto visit = [&](const toml::node& child) {
      if (is_statement(child)) return;
      if (const auto* table = child.as_table(); table && has_header(*table)) out.push_back(line_start(begin(*table)));
      collect_headers(child, out);
    };
    if (const auto* table = node.as_table()) {
      for (const auto& [key, child] : *table) visit(child);
    } else if (const auto* array = node.as_array()) {
      for (const auto& child : *array) visit(child);
    }
  }

  // The part of the text that a removal of `node` takes away: its statements'
  // lines and its header lines, or its members of an inline table.
  void collect_removal(const toml::node& node, const toml::table* inline_table, std::vector<Range>& out) const {
    if (is_statement(node)) {
      if (inline_table != nullptr) {
        out.push_back(member_range(*inline_table, node));
      } else {
        out.push_back({line_start(begin(node)), next_line(end(node)), true});
      }
      return;
    }
    if (const auto* table = node.as_table()) {
      if (inline_table == nullptr && has_header(*table)) {
        const size_t header = line_start(begin(*table));
        out.push_back({header, next_line(header), true});
      }
      for (const auto& [key, child] : *table) collect_removal(child, inline_table, out);
    } else if (const auto* array = node.as_array()) {
      for (const auto& child : *array) collect_removal(child, inline_table, out);
    }
  }

  // The members of an inline table in text order.
  std::vector<const toml::node*> members(const toml::table& inline_table) const {
    // Sorted by value position because iteration order may differ from the text.
    std::vector<const toml::node*> list;
    collect_statements(inline_table, list);
    std::sort(list.begin(), list.end(), [&](const auto* a, const auto* b) { return begin(*a) < begin(*b); });
    return list;
  }

 private:
  size_t skip_blanks(size_t at) const {
    while (at < text_.size() && is_blank(text_[at])) ++at;
    return at;
  }

  // Where a member's key starts: after the opening brace or the comma that
  // follows the previous member.
  size_t member_start(const toml::table& inline_table, const std::vector<const toml::node*>& list, size_t i) const {
    if (i == 0) return skip_blanks(begin(inline_table) + 1);
    size_t at = skip_blanks(end(*list[i - 1]));
    if (at < text_.size() && text_[at] == ',') ++at;
    return skip_blanks(at);
  }

  // There are three cases. A sole member takes everything between the braces, so "{ a = 1 }"
  // becomes "{}". A member other than the last takes its text up to the next member's key,
  // including its own comma. The last member takes text from the end of the previous value,
  // including the comma before it. Removing b from "{ a = 1, b = 2 }" thus gives "{ a = 1 }".
  Range member_range(const toml::table& inline_table, const toml::node& member) const {
    const std::vector<const toml::node*> list = members(inline_table);
    const size_t i = static_cast<size_t>(std::find(list.begin(), list.end(), &member) - list.begin());
    if (list.size() == 1) return {begin(inline_table) + 1, end(inline_table) - 1, false};
    if (i + 1 < list.size()) return {member_start(inline_table, list, i), member_start(inline_table, list, i + 1), false};
    return {end(*list[i - 1]), end(member), false};
  }

  const std::string& text_;
  const std::vector<size_t>& line_starts_;
};

// True when [start, next) holds only spaces, tabs, CRs and line feeds.
bool is_blank_line(std::string_view text, size_t start, size_t next) {
  for (size_t i = start; i < next; ++i) {
    if (!is_blank(text[i]) && text[i] != '\r' && text[i] != '\n') return false;
  }
  return true;
}

bool only_white_space_after(std::string_view text, size_t at) {
  return text.find_first_not_of(" \t\r\n", at) == std::string_view::npos;
}

// at is a line start; searching from at - 2 skips the line feed that ends the previous line and
// finds the one before it.
size_t previous_line_start(std::string_view text, size_t at) {
  if (at < 2) return 0;
  const size_t newline = text.rfind('\n', at - 2);
  return newline == std::string_view::npos ? 0 : newline + 1;
}

// Takes the blank lines around a removed run of lines with it, so that the
// removal leaves no double gap and no gap at the end of the file.
Range widen_over_blank_lines(std::string_view text, Range range) {
  if (!range.whole_lines) return range;
  auto previous_line_blank = [&](size_t at) {
    return at > 0 && is_blank_line(text, previous_line_start(text, at), at);
  };
  // When the cut runs to the end of the file, the blank lines before it go too. In "model =
  // \"a\"\n\n[kestrin]\nmodel = \"k\"\n" the cut starts at 13, and the blank line at 12 is taken,
  // leaving "model = \"a\"\n".
  if (only_white_space_after(text, range.end)) {
    range.end = text.size();
    while (previous_line_blank(range.begin)) range.begin = previous_line_start(text, range.begin);
  } else if (range.begin == 0 || previous_line_blank(range.begin)) {
    while (range.end < text.size()) {
      const size_t newline = text.find('\n', range.end);
      if (newline == std::string_view::npos || !is_blank_line(text, range.end, newline)) break;
      range.end = newline + 1;
    }
  }
  return range;
}

}  // namespace

// Line starts are computed once per text. Every edit replaces the whole document, so they never
// lag behind text_.
TomlDocument::TomlDocument(bool byte_order_mark, std::string text, toml::table root)
    : byte_order_mark_(byte_order_mark),
      text_(std::move(text)),
      root_(std::move(root)),
      line_starts_(find_line_starts(text_)) {}

// Copying re-parses rather than copying the tree. text() includes any byte order mark, so the copy
// detects it again. The dereference relies on every stored text having parsed once already.
TomlDocument::TomlDocument(const TomlDocument& other) : TomlDocument(*parse(other.text())) {}

TomlDocument& TomlDocument::operator=(const TomlDocument& other) {
  if (this != &other) *this = *parse(other.text());
  return *this;
}

std::expected<TomlDocument, TomlParseError> TomlDocument::parse(std::string text) {
  // The parser counts lines and columns from after the mark, as we do.
  const bool byte_order_mark = text.starts_with(kByteOrderMark);
  if (byte_order_mark) text.erase(0, kByteOrderMark.size());
  try {
    toml::table root = toml::parse(std::string_view(text));
    return TomlDocument(byte_order_mark, std::move(text), std::move(root));
  } catch (const toml::parse_error& error) {
    // The offending line is cut from the text without its mark, which matches the parser's line
    // numbers.
    const toml::source_position& at = error.source().begin;
    return std::unexpected(
        TomlParseError{std::string(error.description()), at.line, at.column, std::string(line_at(text, at.line))});
  }
}

std::string TomlDocument::text() const {
  return byte_order_mark_ ? std::string(kByteOrderMark) + text_ : text_;
}

// This document is left untouched on failure. The byte order mark flag is carried over because
// edits work on text_, which never contains the mark.
std::expected<void, TomlParseError> TomlDocument::replace_text(std::string text) {
  auto parsed = parse(std::move(text));
  if (!parsed) return std::unexpected(parsed.error());
  parsed->byte_order_mark_ = byte_order_mark_;
  *this = std::move(*parsed);
  return {};
}

namespace {

// Gives null when the section is missing or names something other than a table; callers treat both
// as "no section".
const toml::table* find_table(const toml::table& root, std::optional<std::string_view> section) {
  if (!section) return &root;
  const toml::node* node = root.get(*section);
  return node != nullptr ? node->as_table() : nullptr;
}

}  // namespace

std::expected<void, TomlEditError> TomlDocument::set_value(std::optional<std::string_view> section,
                                                           std::string_view key, const TomlValue& value) {
  // All inputs are checked for UTF-8 before anything is edited, so a refusal changes nothing.
  const auto* string = std::get_if<std::string>(&value);
  if ((section && !json::valid_utf8(*section)) || !json::valid_utf8(key) || (string && !json::valid_utf8(*string))) {
    return std::unexpected(TomlEditError{TomlEditError::NotUtf8{}});
  }
  const auto refused = [](TomlParseError error) { return std::unexpected(TomlEditError{std::move(error)}); };
  // A single CRLF anywhere makes every new line use CRLF.
  const std::string newline = text_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::string value_text = toml_value_text(value);
  const std::string statement = fmt::format("{} = {}", key_text(key), value_text);
  {
    const Layout layout(text_, line_starts_);
    const toml::table* table = find_table(root_, section);
    const toml::node* current = table != nullptr ? table->get(key) : nullptr;
    // An existing value is overwritten in place, only its own span, so the key spelling and any
    // trailing comment stay. "model = \"top\" # everyone" becomes "model = 1.1 # everyone".
    if (current != nullptr && layout.is_statement(*current)) {
      std::string text = text_;
      const size_t from = layout.begin(*current);
      text.replace(from, layout.end(*current) - from, value_text);
      if (auto replaced = replace_text(std::move(text)); !replaced) return refused(replaced.error());
      return {};
    }
  }
  // A table under the key gives way to the new value; the text before that
  // comes back if the value cannot go in.
  std::optional<std::string> before_removal;
  // The key holds a table (a header, dotted keys or an inline table). That table is removed first,
  // and the section is looked up again afterwards because the removal rebuilt root_.
  if (const toml::table* table = find_table(root_, section); table != nullptr && table->contains(key)) {
    before_removal = text_;
    if (auto removed = remove(section, key); !removed) return refused(removed.error());
  }

  const Layout layout(text_, line_starts_);
  const toml::table* table = find_table(root_, section);
  std::string text = text_;
  // Adds a line feed first when at is not at a line start, as when the file does not end with one.
  auto insert_line = [&](size_t at, const std::string& line) {
    std::string piece = line + newline;
    if (at > 0 && text[at - 1] != '\n') piece = newline + piece;
    text.insert(at, piece);
  };
  // Ends the text with a line feed, then adds a blank line unless one is already there or the text
  // is a lone line feed. An empty text gets the header with no gap.
  auto append_section = [&] {
    std::string piece;
    if (!text.empty()) {
      if (text.back() != '\n') piece += newline;
      if (!text.ends_with(newline + newline) && text != newline) piece += newline;
    }
    piece += fmt::format("[{}]{}{}{}", key_text(*section), newline, statement, newline);
    text += piece;
  };

  // Header line starts, sorted. Each header's region runs up to the next one, which region_end
  // looks up.
  std::vector<size_t> headers;
  layout.collect_headers(root_, headers);
  std::sort(headers.begin(), headers.end());
  auto region_end = [&](size_t at) {
    const auto next = std::upper_bound(headers.begin(), headers.end(), at);
    return next == headers.end() ? text.size() : *next;
  };
  // The last statement of `node` between `from` and `to`, as the offset of the
  // line after it.
  auto after_last_statement = [&](const toml::node& node, size_t from, size_t to) -> std::optional<size_t> {
    std::vector<const toml::node*> statements;
    layout.collect_statements(node, statements);
    std::optional<size_t> last;
    for (const toml::node* statement_node : statements) {
      const size_t at = layout.begin(*statement_node);
      if (at >= from && at < to) last = std::max(last.value_or(0), layout.end(*statement_node));
    }
    if (!last) return std::nullopt;
    return layout.next_line(*last);
  };

  if (table == nullptr) {
    append_section();
  } else if (table->is_inline()) {
    const std::vector<const toml::node*> members = layout.members(*table);
    if (members.empty()) {
      const size_t open = layout.begin(*table) + 1;
      text.replace(open, layout.end(*table) - 1 - open, fmt::format(" {} ", statement));
    } else {
      text.insert(layout.end(*members.back()), fmt::format(", {}", statement));
    }
  } else if (!section) {
    const size_t first_header = headers.empty() ? text.size() : headers.front();
    if (auto at = after_last_statement(*table, 0, first_header)) {
      insert_line(*at, statement);
    } else if (headers.empty()) {
      insert_line(text.size(), statement);
    } else {
      // Before the comment lines that belong to the first header.
      size_t at = first_header;
      while (at > 0) {
        const size_t previous = layout.line_start(at - 1);
        const std::string_view line = std::string_view(text).substr(previous, at - previous);
        const size_t first = line.find_first_not_of(" \t");
        // The loop stops at a blank line or at a line that is not a comment.
        if (first == std::string_view::npos || line[first] != '#') break;
        at = previous;
      }
      text.insert(at, statement + newline + newline);
    }
  } else if (layout.has_header(*table)) {
    const size_t header = layout.line_start(layout.begin(*table));
    const auto at = after_last_statement(*table, header, region_end(header));
    insert_line(at.value_or(layout.next_line(header)), statement);
  } else if (text[layout.begin(*table)] != '[') {
    // A section made by dotted keys grows by one more dotted key.
    const size_t own = layout.begin(*table);
    // The dotted keys' region runs from the header before their first key (or the top of the file)
    // to the next header.
    const auto before = std::upper_bound(headers.begin(), headers.end(), own);
    const size_t from = before == headers.begin() ? 0 : *(before - 1);
    const auto at = after_last_statement(*table, from, region_end(own));
    insert_line(at.value_or(layout.next_line(own)), fmt::format("{}.{}", key_text(*section), statement));
  } else {
    // Only deeper headers name the section: it gets a header of its own.
    append_section();
  }
  // If the new text will not parse, the text from before the removal is restored, so a failed set
  // leaves no half-done edit.
  if (auto replaced = replace_text(std::move(text)); !replaced) {
    if (before_removal) (void)replace_text(std::move(*before_removal));
    return refused(replaced.error());
  }
  return {};
}

std::expected<bool, TomlParseError> TomlDocument::remove(std::optional<std::string_view> section,
                                                         std::string_view key) {
  const toml::table* table = find_table(root_, section);
  const toml::node* node = table != nullptr ? table->get(key) : nullptr;
  // A missing section, a section that is not a table, or a missing key all give false with no
  // change.
  if (node == nullptr) return false;
  const Layout layout(text_, line_starts_);
  std::vector<Range> ranges;
  layout.collect_removal(*node, table->is_inline() ? table : nullptr, ranges);
  // Ranges are sorted, then overlapping or touching ones are merged, and a merged range keeps
  // whole_lines only when all its parts had it.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> merged;
  for (const Range& range : ranges) {
    if (!merged.empty() && range.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
      merged.back().whole_lines = merged.back().whole_lines && range.whole_lines;
    } else {
      merged.push_back(range);
    }
  }
  std::string text = text_;
  // Ranges are cut from last to first, so the offsets of earlier ranges still point at unchanged
  // text.
  for (auto range = merged.rbegin(); range != merged.rend(); ++range) {
    const Range wide = widen_over_blank_lines(text, *range);
    text.erase(wide.begin, wide.end - wide.begin);
  }
  if (auto replaced = replace_text(std::move(text)); !replaced) return std::unexpected(replaced.error());
  return true;
}

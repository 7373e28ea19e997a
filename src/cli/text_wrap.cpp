#include "cli/text_wrap.h"

#include <algorithm>

#include "text.h"

void append_wrapped_line(std::string& out, std::string_view line, size_t indent, std::optional<size_t> width) {
  if (!width) {
    out.append(line).push_back('\n');
    return;
  }
  size_t column = 0;
  bool line_empty = true;  // no word on the present line yet: the next one goes there whatever its length
  size_t at = 0;
  while (at < line.size()) {
    size_t word = line.find_first_not_of(' ', at);
    if (word == std::string_view::npos) {
      out.append(line.substr(at));
      break;
    }
    size_t end = std::min(line.find(' ', word), line.size());
    std::string_view gap = line.substr(at, word - at);
    std::string_view text = line.substr(word, end - word);
    size_t needed = gap.size() + count_chars(text);
    if (!line_empty && column + needed > *width) {
      // The spaces at the break are dropped; the word starts the next line.
      out.push_back('\n');
      out.append(indent, ' ');
      column = indent;
      gap = {};
      needed = count_chars(text);
    }
    out.append(gap).append(text);
    column += needed;
    line_empty = false;
    at = end;
  }
  out.push_back('\n');
}

void append_wrapped_text(std::string& out, std::string_view text, std::optional<size_t> width) {
  while (true) {
    size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    append_wrapped_line(out, line, std::min(line.find_first_not_of(' '), line.size()), width);
    if (end == text.size()) return;
    text.remove_prefix(end + 1);
  }
}

// Wrapping of help text at a terminal's width: lines break between words
// (a word longer than the room left stands alone), and each continuation
// starts under a given column. Widths count characters, not bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Appends `line` (no line feed in it) and a line feed; with a width, words
// that would pass it go to new lines that start with `indent` spaces.
void append_wrapped_line(std::string& out, std::string_view line, size_t indent, std::optional<size_t> width);

// Appends every line of `text` and a line feed after each, each line wrapped
// under its own leading spaces.
void append_wrapped_text(std::string& out, std::string_view text, std::optional<size_t> width);

// Character-level helpers for parsers that read UTF-8 text one character at a
// time and must treat Unicode white space as the user would expect.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Decodes the character at byte `pos` and moves `pos` past it. A malformed
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) gives nullopt and
// moves `pos` one byte on.
std::optional<char32_t> next_utf8_char(std::string_view text, size_t& pos);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// True when the text is empty or only white space; false also for bytes that
// are not UTF-8.
bool is_blank(std::string_view text);

// The text without Unicode white space at either end; bytes that are not
// UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 bytes of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

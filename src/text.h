// UTF-8 helpers shared by the line reader and the file-record reader: checking
// and decoding bytes, counting and cutting characters (Unicode scalar values),
// and making text from outside safe to show on a terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What one pass over a line's bytes found.
struct Utf8Scan {
  bool valid = true;    // well-formed UTF-8
  bool has_nul = false; // holds a U+0000 (checked only while valid)
};

Utf8Scan scan_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every maximal ill-formed subsequence with
// U+FFFD, as text editors and most decoders do.
std::string decode_utf8_lossy(std::string_view bytes);

// The number of characters of a UTF-8 text: the bytes that do not continue one.
size_t count_chars(std::string_view text);

// Cuts a UTF-8 text in place to its first n characters (n >= 1). Returns true
// when it cut, false when the text had n characters or fewer and is unchanged.
bool cut_chars(std::string& text, size_t n);

// Decodes a file's bytes strictly: a byte-order mark selects UTF-8 (EF BB BF),
// UTF-16BE (FE FF) or UTF-16LE (FF FE) and is dropped; without one the bytes
// are UTF-8. Any malformed sequence gives nullopt. When at_end is false the
// bytes are only the start of a longer input, so a character cut off at their
// end is left out instead of being an error.
std::optional<std::string> decode_file_bytes(std::string_view bytes, bool at_end);

// The text with every control character written as a visible escape: \t, \r,
// \n and \0 for those four, \u{1b} (lowercase hex) for the other C0 controls,
// DEL and the C1 controls U+0080 to U+009F. Text that came from outside passes
// through it before it joins a message, so one message stays one line and
// cannot drive the terminal. Everything else, backslashes too, is unchanged.
std::string escape_controls(std::string_view text);

// An I/O error as the program reports it: the system's description of an errno
// value followed by " (os error N)", or a message of our own for errors that do
// not come from the system.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

struct IoError {
  int code = 0;         // errno value; 0 when the error is not the system's
  std::string message;  // used when code is 0

  static IoError from_errno(int code) { return IoError{code, {}}; }
  static IoError custom(std::string message) { return IoError{0, std::move(message)}; }
  // Text that had to be UTF-8 and is not.
  static IoError invalid_utf8() { return custom("stream did not contain valid UTF-8"); }
  // A write that took nothing.
  static IoError write_zero() { return custom("failed to write whole buffer"); }
};

// "No such file or directory (os error 2)", or the custom message.
std::string io_error_text(const IoError& error);

// "cannot write output: {}": standard output that a command could not write.
std::string output_error_text(const IoError& error);

// Writes the whole text to the descriptor, repeating interrupted and short
// writes; a write that takes nothing fails with "failed to write whole buffer".
// `written`, when given, counts the bytes that went out, on failure too.
std::expected<void, IoError> write_whole(int fd, std::string_view text, size_t* written = nullptr);

// Reads from the descriptor until its end or until `limit` bytes have come,
// repeating interrupted reads.
std::expected<std::string, IoError> read_at_most(int fd, size_t limit);

// Reads the descriptor to its end; one that holds more than `limit` bytes (a
// device such as /dev/zero reads on and on) fails with EFBIG instead of
// being read until memory runs out.
std::expected<std::string, IoError> read_within(int fd, size_t limit);

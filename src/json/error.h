// An error of the JSON reader as the program keeps it: a message and the
// position it was found at (line from 1, column in bytes; line 0 = no position).
#pragma once

#include <cstdint>
#include <string>

struct JsonError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;
  bool operator==(const JsonError&) const = default;
};

// "{message} at line {line} column {column}" when line > 0, else the message.
std::string json_error_text(const JsonError& error);

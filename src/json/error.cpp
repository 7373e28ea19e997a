#include "json/error.h"

#include <fmt/format.h>

// Renders an error with its position, or only the message when line is 0.
std::string json_error_text(const JsonError& error) {
  if (error.line == 0) return error.message;
  return fmt::format("{} at line {} column {}", error.message, error.line, error.column);
}

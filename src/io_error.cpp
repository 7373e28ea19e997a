/*
 * Formats IoError values and wraps read and write on raw descriptors, retrying EINTR and turning
 * other errno values into IoError.
 */
#include "io_error.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

std::string io_error_text(const IoError& error) {
  // Code 0 is a custom error whose message is the whole text.
  if (error.code == 0) return error.message;
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* description = strerror_r(error.code, buffer, sizeof buffer);
#else
  // The XSI form returns 0 on success and fills the buffer.
  const char* description = strerror_r(error.code, buffer, sizeof buffer) == 0 ? buffer : "Unknown error";
#endif
  return fmt::format("{} (os error {})", description, error.code);
}

std::string output_error_text(const IoError& error) {
  return fmt::format("cannot write output: {}", io_error_text(error));
}

std::expected<void, IoError> write_whole(int fd, std::string_view text, size_t* written) {
  if (written != nullptr) *written = 0;
  while (!text.empty()) {
    // Some systems refuse single writes beyond INT_MAX bytes.
    ssize_t n = ::write(fd, text.data(), std::min<size_t>(text.size(), INT_MAX));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    // A write that takes nothing would otherwise loop forever.
    if (n == 0) return std::unexpected(IoError::write_zero());
    text.remove_prefix(static_cast<size_t>(n));
    if (written != nullptr) *written += static_cast<size_t>(n);
  }
  return {};
}

std::expected<std::string, IoError> read_at_most(int fd, size_t limit) {
  std::string text;
  char buffer[65536];
  // Each read asks for at most the bytes still allowed, so the result never exceeds limit.
  while (text.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(IoError::from_errno(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

std::expected<std::string, IoError> read_within(int fd, size_t limit) {
  // One byte past the limit tells a full input from a longer one. With limit 10, getting 11 bytes
  // gives EFBIG; exactly 10 bytes passes.
  auto text = read_at_most(fd, limit + 1);
  if (text && text->size() > limit) return std::unexpected(IoError::from_errno(EFBIG));
  return text;
}

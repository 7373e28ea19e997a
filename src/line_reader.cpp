#include "line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

std::expected<size_t, int> LineReader::fill() {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got >= 0) {
      start_ = 0;
      end_ = static_cast<size_t>(got);
      return end_;
    }
    if (errno == EINTR) continue;
    // A closed standard input reads as empty rather than as a failure.
    if (errno == EBADF && fd_ == 0) {
      start_ = end_ = 0;
      return 0;
    }
    return std::unexpected(errno);
  }
}

std::expected<std::string_view, int> LineReader::read_line(size_t limit) {
  line_.clear();
  for (;;) {
    if (start_ == end_) {
      auto got = fill();
      if (!got) {
        line_.clear();
        return std::unexpected(got.error());
      }
      if (*got == 0) return std::string_view(line_);
    }
    const size_t room = limit - line_.size();
    const size_t available = std::min(end_ - start_, room);
    const char* from = buffer_ + start_;
    const void* feed = std::memchr(from, '\n', available);
    const size_t take = feed ? static_cast<const char*>(feed) - from + 1 : available;
    start_ += take;
    // The common case: a whole line inside the buffer is handed out in place.
    if (line_.empty() && feed) return std::string_view(from, take);
    line_.append(from, take);
    if (feed || line_.size() == limit) return std::string_view(line_);
  }
}

std::expected<void, int> LineReader::skip_line() {
  for (;;) {
    if (start_ == end_) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return {};
    }
    const char* from = buffer_ + start_;
    const void* feed = std::memchr(from, '\n', end_ - start_);
    if (feed) {
      start_ += static_cast<const char*>(feed) - from + 1;
      return {};
    }
    start_ = end_;
  }
}

SharedStdin& shared_stdin() {
  // Built in static storage and never destroyed: the input and key threads
  // are detached and may still be reading standard input while the process
  // runs its exit handlers.
  alignas(SharedStdin) static unsigned char storage[sizeof(SharedStdin)];
  static SharedStdin* const instance = new (storage) SharedStdin;
  return *instance;
}

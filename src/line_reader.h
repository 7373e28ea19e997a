// Reads lines from a file descriptor through a buffer of its own, with read(2)
// and no stdio, so the input thread pays one system call per 8192 bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

class LineReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line: its bytes up to and including the next line feed, at most
  // limit bytes; empty at the end of input. Interrupted reads are repeated; a
  // failed read gives its errno and drops the bytes of the unfinished line.
  // The view stays valid until the next call.
  std::expected<std::string_view, int> read_line(size_t limit);

  // Reads and drops bytes up to and including the next line feed, or to the
  // end of input. Keeps a line returned by read_line that ended at its limit.
  std::expected<void, int> skip_line();

 private:
  // Refills the buffer: the number of bytes now in it, 0 at the end of input.
  std::expected<size_t, int> fill();

  int fd_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string line_;  // a line that spans refills or ended at its limit
  char buffer_[kBufferSize];
};

// The process's one standard-input reader. Hold the mutex while reading: bytes
// buffered but not taken stay for the next reader of standard input. It lives
// until the process ends, exit handlers included.
struct SharedStdin {
  std::mutex mutex;
  LineReader reader{0};
};

SharedStdin& shared_stdin();

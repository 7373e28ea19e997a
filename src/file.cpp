/*
 * Reads one file record. The status picks out directories and failures; then the bytes are read up
 * to kFileReadLimit plus one, decoded, and judged empty, binary or content. The text is cut to
 * kRecordCharLimit characters, and truncated is set when bytes lay past the bound or the cut
 * removed characters.
 */
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text.h"


std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::Directory: return "directory";
    case SkipReason::Empty: return "empty";
    case SkipReason::Binary: return "binary";
  }
  return "binary";
}

RecordFailure io_failure(int code) { return RecordFailure{RecordFailure::Unreadable{io_kind_from_errno(code)}}; }

FileRead read_file_record(const std::string& path) {
  struct stat status;
  // stat follows symbolic links, so a link to a directory counts as a Directory.
  if (::stat(path.c_str(), &status) != 0) return io_failure(errno);
  if (S_ISDIR(status.st_mode)) return SkipReason::Directory;

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_failure(errno);

  // One byte past the bound tells whether more follows: the status of a pipe
  // or a /proc file says 0 whatever it holds.
  const uint64_t size = static_cast<uint64_t>(std::max<off_t>(status.st_size, 0));
  std::string bytes;
  // A zero size starts at 8192 bytes and doubles as it fills; otherwise the buffer is the size
  // plus one, capped at kFileReadLimit + 1. For a 10-byte file that is 11 bytes, so the final read
  // of 0 needs no growth.
  bytes.resize(size == 0 ? 8192 : std::min<uint64_t>(size, kFileReadLimit) + 1);
  size_t filled = 0;
  while (filled <= kFileReadLimit) {
    if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kFileReadLimit + 1));
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return io_failure(code);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  // Bytes are passed as whole only when nothing lay past the bound, so a character split at the
  // bound is dropped rather than judged binary.
  const bool longer = filled > kFileReadLimit || size > kFileReadLimit;
  bytes.resize(std::min(filled, kFileReadLimit));

  std::optional<std::string> text = decode_file_bytes(bytes, !longer);
  bytes = std::string();  // the raw bytes go as soon as they are decoded
  if (!text) return SkipReason::Binary;
  if (text->empty()) return SkipReason::Empty;
  if (text->find('\0') != std::string::npos) return SkipReason::Binary;
  bool cut = cut_chars(*text, kRecordCharLimit);
  return FileContent{std::move(*text), longer || cut};
}

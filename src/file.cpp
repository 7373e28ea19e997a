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
  if (::stat(path.c_str(), &status) != 0) return io_failure(errno);
  if (S_ISDIR(status.st_mode)) return SkipReason::Directory;

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_failure(errno);

  std::string bytes;
  bytes.resize(std::min<uint64_t>(static_cast<uint64_t>(std::max<off_t>(status.st_size, 0)), kFileReadLimit));
  if (bytes.empty()) bytes.resize(8192);  // a size of 0 may still hide content (pipes, /proc)
  size_t filled = 0;
  while (filled < kFileReadLimit) {
    if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kFileReadLimit));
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
  bytes.resize(filled);

  uint64_t size = static_cast<uint64_t>(std::max<off_t>(status.st_size, 0));
  std::optional<std::string> text = decode_file_bytes(bytes, size <= kFileReadLimit);
  bytes = std::string();  // the raw bytes go as soon as they are decoded
  if (!text) return SkipReason::Binary;
  if (text->empty()) return SkipReason::Empty;
  if (text->find('\0') != std::string::npos) return SkipReason::Binary;
  bool cut = cut_chars(*text, kRecordCharLimit);
  return FileContent{std::move(*text), size > kFileReadLimit || cut};
}

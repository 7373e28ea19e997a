#include "config/file_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace {

// As many links as the system itself follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::from_errno(code)); }

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a chain of symbolic links ends in: the file to replace, so that the
// links stay links. A name that is missing or cannot be looked at ends the
// chain; writing to it reports what is wrong.
std::expected<std::string, IoError> link_target(std::string path) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat status{};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    if (links == kMaxLinks) break;
    std::vector<char> buffer(std::max<size_t>(static_cast<size_t>(status.st_size), PATH_MAX) + 1);
    const ssize_t size = readlink(path.c_str(), buffer.data(), buffer.size());
    if (size < 0) return os_error(errno);
    if (static_cast<size_t>(size) == buffer.size()) return os_error(ENAMETOOLONG);
    std::string target(buffer.data(), static_cast<size_t>(size));
    path = target.starts_with('/') ? std::move(target) : directory_of(path) + target;
  }
  return os_error(ELOOP);
}

std::expected<void, IoError> write_in_place(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  auto written = write_whole(fd, text);
  if (close(fd) != 0 && written) return os_error(errno);
  return written;
}

// A new file beside the target, created only by us (O_EXCL).
struct Temporary {
  std::string path;
  int fd = -1;
};

std::expected<Temporary, IoError> create_temporary(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    Temporary temporary{fmt::format("{}.{}.{}-{}.tmp", directory_of(target), name, getpid(), attempt)};
    temporary.fd = open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (temporary.fd >= 0) return temporary;
    if (errno != EEXIST || attempt == 100) return os_error(errno);
  }
}

// The temporary file gets the old mode and the text, and reaches the disk
// before it may take the target's place.
std::expected<void, IoError> fill(const Temporary& temporary, std::optional<mode_t> mode, std::string_view text) {
  std::expected<void, IoError> done;
  if (mode && fchmod(temporary.fd, *mode) != 0) done = os_error(errno);
  if (done) done = write_whole(temporary.fd, text);
  if (done && fsync(temporary.fd) != 0) done = os_error(errno);
  if (close(temporary.fd) != 0 && done) done = os_error(errno);
  return done;
}

// A write beyond the file-size limit raises SIGXFSZ, which would end the
// process with the temporary file left behind; ignored, the write fails.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = sigaction(SIGXFSZ, &ignore, &previous_) == 0;
  }
  ~FileSizeSignalIgnored() {
    if (saved_) sigaction(SIGXFSZ, &previous_, nullptr);
  }
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

 private:
  struct sigaction previous_{};
  bool saved_ = false;
};

}  // namespace

std::expected<void, IoError> replace_file(const std::string& path, std::string_view text) {
  const FileSizeSignalIgnored ignored;
  auto target = link_target(path);
  if (!target) return std::unexpected(target.error());
  struct stat status{};
  std::optional<mode_t> mode;
  if (stat(target->c_str(), &status) == 0) {
    // A device or a pipe is written to, never replaced.
    if (!S_ISREG(status.st_mode)) return write_in_place(*target, text);
    // A file the user may not write stays protected, as if written in place.
    if (faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return os_error(errno);
    mode = status.st_mode & 07777;
  }
  auto temporary = create_temporary(*target);
  if (!temporary) {
    // A writable file in a directory that takes no new file.
    const int code = temporary.error().code;
    if (code == EACCES || code == EPERM || code == EROFS) return write_in_place(*target, text);
    return std::unexpected(temporary.error());
  }
  auto filled = fill(*temporary, mode, text);
  if (filled && rename(temporary->path.c_str(), target->c_str()) == 0) return {};
  const IoError error = filled ? IoError::from_errno(errno) : filled.error();
  unlink(temporary->path.c_str());
  // A file that may be written but not replaced is rewritten: one mounted on
  // its own name (EBUSY), or someone else's in a sticky shared directory
  // (EPERM; EACCES where a security module says no).
  if (filled && (error.code == EBUSY || error.code == EPERM || error.code == EACCES)) {
    return write_in_place(*target, text);
  }
  return std::unexpected(error);
}

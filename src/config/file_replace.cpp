#include "config/file_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "config/settings.h"

namespace {

// As many links as the system itself follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::from_errno(code)); }

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a chain of symbolic links ends in: the file to replace, so that the
// links stay links. A missing name ends the chain: the file is made there. A
// name that cannot be looked at is an error, as a link taken for a file would
// be replaced by one.
std::expected<std::string, IoError> link_target(std::string path) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat status{};
    if (lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) return path;
      return os_error(errno);
    }
    if (!S_ISLNK(status.st_mode)) return path;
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

// A device or a pipe: written to, as there is no old text to keep.
std::expected<void, IoError> write_to(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  auto written = write_whole(fd, text);
  if (close(fd) != 0 && written) return os_error(errno);
  return written;
}

// Brings the file from `held`, what it holds as far as the calls on it tell,
// to `wanted`: writes from the start up to the last byte that differs, flushes
// when asked and cuts only when the length differs. `held` follows every call
// that goes through, a write cut short too.
std::expected<void, IoError> bring_to(int fd, std::string& held, std::string_view wanted, bool flush) {
  size_t end = wanted.size();
  while (end > 0 && end <= held.size() && held[end - 1] == wanted[end - 1]) --end;
  if (end > 0) {
    if (lseek(fd, 0, SEEK_SET) != 0) return os_error(errno);
    size_t written = 0;
    auto done = write_whole(fd, wanted.substr(0, end), &written);
    held.replace(0, written, wanted.substr(0, written));
    if (!done) return done;
  }
  if (flush && fsync(fd) != 0) return os_error(errno);
  if (held.size() != wanted.size()) {
    if (ftruncate(fd, static_cast<off_t>(wanted.size())) != 0) return os_error(errno);
    held.resize(wanted.size());
  }
  return {};
}

// A rewrite that failed (`failure`) and could not put the old text back
// (`restore`): the new text was finished instead, or could not be either
// (`finish`).
IoError not_restored(const IoError& failure, const IoError& restore, const std::optional<IoError>& finish) {
  std::string text = fmt::format("{}; the old text could not be put back: {}", io_error_text(failure),
                                 io_error_text(restore));
  if (!finish) return IoError::custom(fmt::format("{}; the file holds the new text", text));
  return IoError::custom(fmt::format("{}; nor could the new text be finished: {}; the file holds neither text", text,
                                     io_error_text(*finish)));
}

// The file itself gets the new text, so it keeps its owner, links and
// attributes. Nothing is cut before the whole text is written. After a failed
// step the old bytes go back before the old length (they fit in space the
// file holds); when they cannot, the new text is finished instead. The file
// is left holding one text or the other, unless both ways fail, and the error
// says which.
std::expected<void, IoError> rewrite(int fd, std::string_view text) {
  struct stat status{};
  if (fstat(fd, &status) != 0) return os_error(errno);
  const auto old = read_at_most(fd, static_cast<size_t>(status.st_size));
  if (!old) return std::unexpected(old.error());
  std::string held = *old;
  // Errors a file system reports late (a quota, a network file system) show
  // at the flush, while the old text can still be put back.
  auto written = bring_to(fd, held, text, true);
  if (written) return {};
  auto restored = bring_to(fd, held, *old, false);
  if (restored) return written;
  auto finished = bring_to(fd, held, text, false);
  return std::unexpected(not_restored(written.error(), restored.error(),
                                      finished ? std::nullopt : std::optional<IoError>(finished.error())));
}

// `create` makes a file only where none stands.
std::expected<void, IoError> write_in_place(const std::string& path, std::string_view text, bool create) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | (create ? O_EXCL : 0) | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  auto written = rewrite(fd, text);
  if (close(fd) != 0 && written) return os_error(errno);
  return written;
}

// Extended attributes; the calls take a position and options on macOS.
#if defined(__APPLE__)
constexpr int kNoAttribute = ENOATTR;
ssize_t list_attributes(const char* path, char* names, size_t size) { return listxattr(path, names, size, 0); }
ssize_t get_attribute(const char* path, const char* name, char* value, size_t size) {
  return getxattr(path, name, value, size, 0, 0);
}
int set_attribute(int fd, const char* name, const char* value, size_t size) {
  return fsetxattr(fd, name, value, size, 0, 0);
}
#else
constexpr int kNoAttribute = ENODATA;
ssize_t list_attributes(const char* path, char* names, size_t size) { return listxattr(path, names, size); }
ssize_t get_attribute(const char* path, const char* name, char* value, size_t size) {
  return getxattr(path, name, value, size);
}
int set_attribute(int fd, const char* name, const char* value, size_t size) {
  return fsetxattr(fd, name, value, size, 0);
}
#endif

// A list of names or a value, whose size is asked first; when it grew in
// between, it is asked again. The error is the errno.
template <class Fetch>
std::expected<std::string, int> fetch_sized(Fetch fetch) {
  while (true) {
    const ssize_t size = fetch(nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    std::string bytes(static_cast<size_t>(size), '\0');
    const ssize_t got = fetch(bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<size_t>(got));
      return bytes;
    }
    if (errno != ERANGE) return std::unexpected(errno);
  }
}

// Gives the new file all extended attributes of the old one (a security
// label, an access-control list, the user's own). False when one cannot be.
bool copy_attributes(const std::string& from, int fd) {
  auto names = fetch_sized([&](char* out, size_t size) { return list_attributes(from.c_str(), out, size); });
  if (!names) return names.error() == ENOTSUP;  // a file system without them
  for (size_t at = 0; at < names->size();) {
    const std::string name = names->c_str() + at;
    at += name.size() + 1;
    auto value =
        fetch_sized([&](char* out, size_t size) { return get_attribute(from.c_str(), name.c_str(), out, size); });
    if (!value && value.error() == kNoAttribute) continue;  // removed meanwhile
    if (!value || set_attribute(fd, name.c_str(), value->data(), value->size()) != 0) return false;
  }
  return true;
}

// A new file beside the target, created only by us (O_EXCL).
struct Temporary {
  std::string path;
  int fd = -1;
};

std::expected<Temporary, IoError> create_temporary(const std::string& target, mode_t mode) {
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    Temporary temporary{fmt::format("{}.{}.{}-{}.tmp", directory_of(target), name, getpid(), attempt)};
    temporary.fd = open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (temporary.fd >= 0) return temporary;
    if (errno != EEXIST || attempt == 100) return os_error(errno);
  }
}

// Removes the temporary file after `failure`, or before a rewrite in place
// (no failure). One that cannot be removed is named in the error, after the
// failure: it holds the new text and is left beside the target.
std::expected<void, IoError> discard(const Temporary& temporary, const std::optional<IoError>& failure) {
  if (unlink(temporary.path.c_str()) == 0) {
    if (failure) return std::unexpected(*failure);
    return {};
  }
  const IoError kept = IoError::from_errno(errno);
  std::string text = fmt::format("the temporary file {} could not be removed: {}", display_path(temporary.path),
                                 io_error_text(kept));
  if (failure) text = fmt::format("{}; {}", io_error_text(*failure), text);
  return std::unexpected(IoError::custom(std::move(text)));
}

// Gives the filled temporary file the name of a target that must not exist:
// one that appeared meanwhile is someone else's and stays (EEXIST). Linux
// renames without replacing where the file system can; elsewhere the file
// gets the target's name as a second one, and the result is true: the
// temporary name is still to be removed. The errno on failure.
std::expected<bool, int> place_new(const Temporary& temporary, const std::string& target) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (renameat2(AT_FDCWD, temporary.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return false;
  // A kernel or file system without it.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
#endif
  if (link(temporary.path.c_str(), target.c_str()) != 0) return std::unexpected(errno);
  return true;
}

// Whether a file this process makes can be given the owner and group of
// `old`: root gives any; another user only itself and one of its groups.
bool can_give_owner(const struct stat& old) {
  if (geteuid() == 0) return true;
  if (old.st_uid != geteuid()) return false;
  if (old.st_gid == getegid()) return true;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, old.st_gid) != groups.begin() + count;
}

// The temporary file gets the text, then what the old file has beyond it
// (owner and group first, as a change of owner drops the set-id bits, and
// attributes last, as a write drops file capabilities), and reaches the disk
// before it may take the target's place. False when the old file has
// something that this user cannot give it.
std::expected<bool, IoError> fill(const Temporary& temporary, const std::string& target, const struct stat* old,
                                  std::string_view text) {
  auto done = write_whole(temporary.fd, text);
  bool carried = true;
  if (done && old) {
    carried = fchown(temporary.fd, old->st_uid, old->st_gid) == 0 && fchmod(temporary.fd, old->st_mode & 07777) == 0 &&
              copy_attributes(target, temporary.fd);
  }
  if (done && carried && fsync(temporary.fd) != 0) done = os_error(errno);
  if (close(temporary.fd) != 0 && done) done = os_error(errno);
  if (!done) return std::unexpected(done.error());
  return carried;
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

std::expected<void, IoError> replace_file(const std::string& path, std::string_view text, bool only_new) {
  const FileSizeSignalIgnored ignored;
  auto target = link_target(path);
  if (!target) return std::unexpected(target.error());
  struct stat status{};
  const bool exists = stat(target->c_str(), &status) == 0;
  // Only a missing file is made anew; one that cannot be looked at would lose
  // its owner, mode and other names.
  if (!exists && errno != ENOENT) return os_error(errno);
  if (exists) {
    // Someone else's file, come since the text was made.
    if (only_new) return os_error(EEXIST);
    if (!S_ISREG(status.st_mode)) return write_to(*target, text);
    // A file the user may not write stays protected, as if written in place.
    if (faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return os_error(errno);
    // A new file would leave the other names with the old one, or could not
    // be the old one's user's or group's.
    if (status.st_nlink > 1 || !can_give_owner(status)) return write_in_place(*target, text, false);
  }
  // Only its owner may read the new file until it has the old one's mode.
  auto temporary = create_temporary(*target, exists ? 0600 : 0666);
  if (!temporary) {
    // A writable file in a directory that takes no new file.
    const int code = temporary.error().code;
    if (code == EACCES || code == EPERM || code == EROFS) return write_in_place(*target, text, only_new);
    return std::unexpected(temporary.error());
  }
  auto filled = fill(*temporary, *target, exists ? &status : nullptr, text);
  if (!filled) return discard(*temporary, filled.error());
  if (!*filled) {
    // The new file cannot be given what the old one has.
    if (auto discarded = discard(*temporary, std::nullopt); !discarded) return discarded;
    return write_in_place(*target, text, false);
  }
  int code = 0;
  if (!only_new) {
    if (rename(temporary->path.c_str(), target->c_str()) == 0) return {};
    code = errno;
  } else if (auto placed = place_new(*temporary, *target)) {
    if (*placed) return discard(*temporary, std::nullopt);
    return {};
  } else {
    code = placed.error();
  }
  // A file that may be written but not replaced is rewritten: one mounted on
  // its own name (EBUSY), or someone else's in a sticky shared directory
  // (EPERM; EACCES where a security module says no). A new file where the
  // file system has no second names (EPERM) is written in place too.
  if (code != EBUSY && code != EPERM && code != EACCES) return discard(*temporary, IoError::from_errno(code));
  if (auto discarded = discard(*temporary, std::nullopt); !discarded) return discarded;
  return write_in_place(*target, text, only_new);
}

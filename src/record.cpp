/*
 * Runs the input side of a run: a detached thread opens each file argument, or the shared standard
 * input, in turn and splits it into lines with LineReader. It sends each non-blank line as a Line
 * or BadLine record. It sends a BadFile record when a file cannot be opened or read, or when it
 * starts with a UTF-16 mark. One line counter runs across all inputs, so blank and failed lines
 * use up numbers too. Every send reports whether the receiver is gone, and a gone receiver stops
 * the thread; the errno-to-IoKind mapping and the failure texts supply each failed record's
 * reason.
 */
#include "record.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <memory>
#include <new>

#include "line_reader.h"
#include "runtime/thread.h"
#include "text.h"

namespace {

// Pairs a kind's user-facing text with its enumerator name; kKinds is indexed by IoKind's numeric
// value.
struct KindEntry {
  std::string_view text;
  std::string_view name;
};

// In the order of IoKind.
constexpr std::array<KindEntry, 41> kKinds{{
    {"not found", "NotFound"},
    {"permission denied", "PermissionDenied"},
    {"connection refused", "ConnectionRefused"},
    {"connection reset", "ConnectionReset"},
    {"host unreachable", "HostUnreachable"},
    {"network unreachable", "NetworkUnreachable"},
    {"connection aborted", "ConnectionAborted"},
    {"not connected", "NotConnected"},
    {"address in use", "AddrInUse"},
    {"address not available", "AddrNotAvailable"},
    {"network down", "NetworkDown"},
    {"broken pipe", "BrokenPipe"},
    {"entity already exists", "AlreadyExists"},
    {"operation would block", "WouldBlock"},
    {"not a directory", "NotADirectory"},
    {"is a directory", "IsADirectory"},
    {"directory not empty", "DirectoryNotEmpty"},
    {"read-only filesystem or storage medium", "ReadOnlyFilesystem"},
    {"filesystem loop or indirection limit (e.g. symlink loop)", "FilesystemLoop"},
    {"stale network file handle", "StaleNetworkFileHandle"},
    {"invalid input parameter", "InvalidInput"},
    {"timed out", "TimedOut"},
    {"no storage space", "StorageFull"},
    {"seek on unseekable file", "NotSeekable"},
    {"quota exceeded", "QuotaExceeded"},
    {"file too large", "FileTooLarge"},
    {"resource busy", "ResourceBusy"},
    {"executable file busy", "ExecutableFileBusy"},
    {"deadlock", "Deadlock"},
    {"cross-device link or rename", "CrossesDevices"},
    {"too many links", "TooManyLinks"},
    {"invalid filename", "InvalidFilename"},
    {"argument list too long", "ArgumentListTooLong"},
    {"operation interrupted", "Interrupted"},
    {"unsupported", "Unsupported"},
    {"out of memory", "OutOfMemory"},
    {"in progress", "InProgress"},
    {"too many open files", "TooManyOpenFiles"},
    {"invalid data", "InvalidData"},
    {"other error", "Other"},
    {"uncategorized error", "Uncategorized"},
}};
// Checks only the count against IoKind. The order of the entries must match the enum by hand, or
// io_kind_text and io_kind_debug return another kind's strings.
static_assert(kKinds.size() == static_cast<size_t>(IoKind::Uncategorized) + 1);

// A read takes at most this much of one line; anything longer is over-long.
constexpr size_t kMaxLineRead = 400001;
// kMaxLineRead is this limit times four bytes plus one: 100000 four-byte UTF-8 characters and a
// line feed (400001 bytes) still arrive whole. A read that fills all 400001 bytes without a line
// feed marks the line over-long.
constexpr size_t kMaxLineChars = 100000;
// The path placed in BadFile records for standard input, whichever of its spellings was given.
constexpr std::string_view kStandardInputPath = "(standard input)";

// Only space, tab, line feed, form feed and carriage return count, so a vertical tab or any
// non-ASCII space keeps a line; an empty view is blank.
bool is_blank(std::string_view bytes) {
  for (char byte : bytes) {
    if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r') return false;
  }
  return true;
}

// Matches either two-byte order mark at the very start; a single 0xFF or 0xFE byte does not match.
bool starts_with_utf16_mark(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

// Builds a BadFile carrying the IoKind of an errno value, used for open failures, read failures
// and memory exhaustion alike.
InputRecord unreadable(std::string_view path, int code) {
  return {InputRecord::BadFile{std::string(path), {RecordFailure::Unreadable{io_kind_from_errno(code)}}}};
}

// Reads one input to its end. Returns false when the receiving end is gone.
bool read_input(LineReader& reader, std::string_view path, uint64_t& counter, RecordSender& sender) {
  // first is per call, so when standard input is read again for a later argument, its next line is
  // checked for the mark again.
  bool first = true;
  for (;;) {
    auto line = reader.read_line(kMaxLineRead);
    // A read error ends this input with one BadFile. The result is true unless that send found the
    // receiver gone, so the caller moves on to the next file.
    if (!line) return !send_record(sender, unreadable(path, line.error()));
    // An empty read is taken as the end of this input.
    if (line->empty()) return true;
    if (first) {
      first = false;
      // Only the first line decides, and the whole input is refused before that line is counted or
      // sent; a mark on a later line is just invalid text.
      if (starts_with_utf16_mark(*line)) {
        return !send_record(sender, {InputRecord::BadFile{std::string(path), {RecordFailure::Utf16{}}}});
      }
    }
    bool over_long = false;
    // A full-size read without a line feed means the line goes on. The rest is discarded so the
    // next read starts at the next line, and the kept prefix is reported as too large.
    if (line->size() == kMaxLineRead && line->back() != '\n') {
      over_long = true;
      if (auto skipped = reader.skip_line(); !skipped) {
        return !send_record(sender, unreadable(path, skipped.error()));
      }
    }
    // The counter advances before the blank check, so blank lines take numbers too. The check sees
    // only the kept prefix, so an over-long line whose first 400001 bytes are white space is
    // dropped.
    ++counter;
    if (is_blank(*line)) continue;
    // send_record is true when the receiver is gone; returning false then tells read_records to
    // stop.
    if (send_record(sender, line_record(*line, counter, over_long))) return false;
  }
}

// read_input, where memory that runs out for a line fails the input as a read
// error would ("out of memory") instead of ending the process from the input
// thread.
bool read_input_or_fail(LineReader& reader, std::string_view path, uint64_t& counter, RecordSender& sender) {
  // counter is shared by reference, so lines counted before a failure keep their numbers and later
  // inputs continue from there.
  try {
    return read_input(reader, path, counter, sender);
  } catch (const std::bad_alloc&) {
    return !send_record(sender, unreadable(path, ENOMEM));
  }
}

// Owns a file descriptor for the time one input file is read.
class FileDescriptor {
 public:
  // Takes an already opened descriptor; copying is deleted so a single owner closes it.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // Closes without checking the result. In read_records the LineReader is declared after its
  // owner, so the reader is destroyed before the descriptor closes.
  ~FileDescriptor() { ::close(fd_); }

 private:
  int fd_;
};

// Retries open when a signal interrupts it and otherwise returns its result, leaving errno as open
// set it for the caller. O_CLOEXEC keeps the descriptor out of programs started by exec.
int open_read_only(const char* path) {
  for (;;) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

// Any errno not listed, such as EIO, becomes Uncategorized; no code here yields InvalidData or
// Other.
IoKind io_kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    // EPERM and EACCES share one kind, as ENOSYS and EOPNOTSUPP do, and ENFILE and EMFILE.
    case EPERM:
    case EACCES: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ELOOP: return IoKind::FilesystemLoop;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ENOSPC: return IoKind::StorageFull;
    case ESPIPE: return IoKind::NotSeekable;
    case EDQUOT: return IoKind::QuotaExceeded;
    case EFBIG: return IoKind::FileTooLarge;
    case EBUSY: return IoKind::ResourceBusy;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EDEADLK: return IoKind::Deadlock;
    case EXDEV: return IoKind::CrossesDevices;
    case EMLINK: return IoKind::TooManyLinks;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case EINPROGRESS: return IoKind::InProgress;
    case ENFILE:
    case EMFILE: return IoKind::TooManyOpenFiles;
    default: return IoKind::Uncategorized;
  }
}

// Indexes the table directly, so kind must be a declared enumerator.
std::string_view io_kind_text(IoKind kind) { return kKinds[static_cast<size_t>(kind)].text; }

std::string_view io_kind_debug(IoKind kind) { return kKinds[static_cast<size_t>(kind)].name; }

// A Refused cause yields its refusal text verbatim, even when empty; the return after the switch
// covers values outside Kind.
std::string unavailable_cause_text(const UnavailableCause& cause) {
  switch (cause.kind) {
    case UnavailableCause::Kind::TimedOut: return "timed out";
    case UnavailableCause::Kind::ConnectionFailed: return "connection failed";
    case UnavailableCause::Kind::Refused: return cause.refusal;
  }
  return {};
}

std::string unavailable_cause_debug(const UnavailableCause& cause) {
  switch (cause.kind) {
    case UnavailableCause::Kind::TimedOut: return "TimedOut";
    case UnavailableCause::Kind::ConnectionFailed: return "ConnectionFailed";
    // The {:?} specifier writes the refusal as a quoted, escaped string, so a refusal of no "x"
    // becomes Refused("no \"x\"").
    case UnavailableCause::Kind::Refused: return fmt::format("Refused({:?})", cause.refusal);
  }
  return {};
}

// Visits the variant with one overload per alternative, so a new RecordFailure alternative fails
// to compile until this and record_failure_debug handle it.
std::string record_failure_text(const RecordFailure& failure) {
  struct Text {
    std::string operator()(const RecordFailure::Unreadable& f) const { return std::string(io_kind_text(f.kind)); }
    std::string operator()(const RecordFailure::NotText&) const { return "not text"; }
    std::string operator()(const RecordFailure::Utf16&) const { return "UTF-16, convert it to UTF-8"; }
    std::string operator()(const RecordFailure::TooLarge&) const { return "too large"; }
    std::string operator()(const RecordFailure::ServiceUnavailable& f) const {
      return fmt::format("service unavailable ({})", unavailable_cause_text(f.cause));
    }
  };
  return std::visit(Text{}, failure.value);
}

std::string record_failure_debug(const RecordFailure& failure) {
  struct Debug {
    std::string operator()(const RecordFailure::Unreadable& f) const {
      return fmt::format("Unreadable({})", io_kind_debug(f.kind));
    }
    std::string operator()(const RecordFailure::NotText&) const { return "NotText"; }
    std::string operator()(const RecordFailure::Utf16&) const { return "Utf16"; }
    std::string operator()(const RecordFailure::TooLarge&) const { return "TooLarge"; }
    std::string operator()(const RecordFailure::ServiceUnavailable& f) const {
      return fmt::format("ServiceUnavailable({})", unavailable_cause_debug(f.cause));
    }
  };
  return std::visit(Debug{}, failure.value);
}

bool names_standard_input(std::string_view argument) {
  if (argument == "-") return true;
  if (!argument.starts_with("-/")) return false;
  // Later components may only be empty or ".", which a path walk skips.
  std::string_view rest = argument.substr(2);
  // For "-/./", rest is "./": the component "." passes, the empty rest then ends the loop, and the
  // result is true. "-/.." or "-/x" fails on its first component.
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// Creates the channel between the input thread and the run, with capacity kRecordChannelCapacity
// records.
std::pair<RecordSender, RecordReceiver> record_channel() {
  return make_channel<InputRecord>(kRecordChannelCapacity);
}

InputRecord line_record(std::string_view bytes, uint64_t line, bool over_long) {
  // Strips at most one ending, trying CR LF first, then a lone LF, then a lone CR, which is also
  // reported as CrLf. A CR inside the line, as in a CR b LF, stays in the text.
  LineEnding ending = LineEnding::None;
  if (bytes.ends_with("\r\n")) {
    bytes.remove_suffix(2);
    ending = LineEnding::CrLf;
  } else if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
    ending = LineEnding::Lf;
  } else if (bytes.ends_with('\r')) {
    bytes.remove_suffix(1);
    ending = LineEnding::CrLf;
  }

  const Utf8Scan scan = scan_utf8(bytes);
  // Invalid bytes go through decode_utf8_lossy, which the tests show putting U+FFFD in their
  // place; a NUL is valid UTF-8 but still marks the line as not text.
  std::string text = scan.valid ? std::string(bytes) : decode_utf8_lossy(bytes);
  const bool not_text = !scan.valid || scan.has_nul;
  // cut_chars trims text to kMaxLineChars characters and reports whether it did. Counting happens
  // after the lossy decode, so each replacement counts as one character.
  const bool cut = cut_chars(text, kMaxLineChars);

  // Too large wins over not text, and the BadLine carries the trimmed, decoded text with the
  // line's number and ending.
  if (cut || over_long) {
    return {InputRecord::BadLine{std::move(text), line, ending, {RecordFailure::TooLarge{}}}};
  }
  if (not_text) return {InputRecord::BadLine{std::move(text), line, ending, {RecordFailure::NotText{}}}};
  return {InputRecord::Line{std::move(text), line, ending}};
}

// Inverts the result of send, so true means the record was not delivered because the receiver is
// gone.
bool send_record(RecordSender& sender, InputRecord record) { return !sender.send(std::move(record)); }

void read_records(std::vector<std::string> files, RecordSender sender) {
  // One counter for all arguments, so a line's number is its position across all inputs taken
  // together; BadFile records take no number.
  uint64_t counter = 0;
  for (const std::string& argument : files) {
    if (names_standard_input(argument)) {
      SharedStdin& input = shared_stdin();
      // The mutex is held until this argument is read to its end or its failure. The shared reader
      // keeps its position, so a later "-" argument continues where this one stopped.
      std::lock_guard lock(input.mutex);
      if (!read_input_or_fail(input.reader, kStandardInputPath, counter, sender)) return;
      continue;
    }
    const int fd = open_read_only(argument.c_str());
    if (fd < 0) {
      // errno is read right after open fails. A failed file produces one BadFile, and reading goes
      // on unless the receiver is gone.
      if (send_record(sender, unreadable(argument, errno))) return;
      continue;
    }
    FileDescriptor owner(fd);
    LineReader reader(fd);
    if (!read_input_or_fail(reader, argument, counter, sender)) return;
  }
}

std::expected<RecordReceiver, IoError> start_reader(std::vector<std::string> files) {
  // No file arguments means standard input, as if "-" were given.
  if (files.empty()) files.emplace_back("-");
  auto [sender, receiver] = record_channel();
  // The files and the sender move into the thread, which owns them until read_records returns; the
  // receiver is handed back only if the thread started.
  auto started = start_detached_thread(
      "input", [files = std::move(files), sender = std::move(sender)]() mutable {
        read_records(std::move(files), std::move(sender));
      });
  if (!started) return std::unexpected(started.error());
  return std::move(receiver);
}

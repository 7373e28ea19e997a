// Input records: what the input thread reads from the input files and sends to
// the run, and the shared failure type whose text is a failed record's reason.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io_error.h"
#include "runtime/channel.h"

// The platform's classification of an operating-system error, as a failed
// record shows it ("not found", "permission denied", ...).
enum class IoKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  TimedOut,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  InvalidData,  // a questions file that is not UTF-8 text
  Other,        // a background file read died
  Uncategorized,
};

IoKind io_kind_from_errno(int code);
std::string_view io_kind_text(IoKind kind);
std::string_view io_kind_debug(IoKind kind);  // the kind's name, as in "NotFound"

enum class LineEnding : uint8_t { Lf = 0, CrLf = 1, None = 2 };

// Why the service was unavailable for a record.
struct UnavailableCause {
  enum class Kind : uint8_t { TimedOut, ConnectionFailed, Refused };
  Kind kind = Kind::TimedOut;
  std::string refusal;  // the refusal's text, for Refused only

  static UnavailableCause timed_out() { return {Kind::TimedOut, {}}; }
  static UnavailableCause connection_failed() { return {Kind::ConnectionFailed, {}}; }
  static UnavailableCause refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  bool operator==(const UnavailableCause&) const = default;
};

// "timed out", "connection failed", or the refusal's text.
std::string unavailable_cause_text(const UnavailableCause& cause);
std::string unavailable_cause_debug(const UnavailableCause& cause);

// Why a record failed; its text is the record's "reason".
struct RecordFailure {
  struct Unreadable {
    IoKind kind;
    bool operator==(const Unreadable&) const = default;
  };
  struct NotText {
    bool operator==(const NotText&) const = default;
  };
  struct Utf16 {
    bool operator==(const Utf16&) const = default;
  };
  struct TooLarge {
    bool operator==(const TooLarge&) const = default;
  };
  struct ServiceUnavailable {
    UnavailableCause cause;
    bool operator==(const ServiceUnavailable&) const = default;
  };
  std::variant<Unreadable, NotText, Utf16, TooLarge, ServiceUnavailable> value;
  bool operator==(const RecordFailure&) const = default;
};

std::string record_failure_text(const RecordFailure& failure);
std::string record_failure_debug(const RecordFailure& failure);

// One item of the record channel, moved by value.
struct InputRecord {
  struct Line {
    std::string text;
    uint64_t line = 0;
    LineEnding ending = LineEnding::None;
    bool operator==(const Line&) const = default;
  };
  struct BadLine {
    std::string text;
    uint64_t line = 0;
    LineEnding ending = LineEnding::None;
    RecordFailure failure;
    bool operator==(const BadLine&) const = default;
  };
  struct BadFile {
    std::string path;
    RecordFailure failure;
    bool operator==(const BadFile&) const = default;
  };
  std::variant<Line, BadLine, BadFile> value;
  bool operator==(const InputRecord&) const = default;
};

// The record channel: from the input thread to the run, in input order.
using RecordSender = Sender<InputRecord>;
using RecordReceiver = Receiver<InputRecord>;

inline constexpr size_t kRecordChannelCapacity = 256;

std::pair<RecordSender, RecordReceiver> record_channel();

// Starts the detached thread "input" reading the files in order ("-", or no
// file at all, is standard input). Returns the receiving end of its records,
// or the error of starting the thread.
std::expected<RecordReceiver, IoError> start_reader(std::vector<std::string> files);

// The input thread's body: sends every non-blank line of the files, and a
// record for each file that cannot be read, until done or nobody receives.
void read_records(std::vector<std::string> files, RecordSender sender);

// True when a file argument, taken as a path, is the single component "-"
// ("-", "-/", "-//", "-/."): standard input. "./-" names a file.
bool names_standard_input(std::string_view argument);

// Turns one raw line (line ending included) into a Line or a BadLine.
InputRecord line_record(std::string_view bytes, uint64_t line, bool over_long);

// Blocking send from a plain thread; true when the receiving end is gone.
bool send_record(RecordSender& sender, InputRecord record);

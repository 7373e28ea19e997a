// Input records: what the input thread reads from the input files and sends to
// the run, and the shared failure type whose text is a failed record's reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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

// File records (--read-files): a record's line names a file, whose status,
// opening and first 400000 bytes are read on the blocking pool and decoded
// (UTF-8, or UTF-16 by byte-order mark) into the text a request sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "record.h"

// Why a file record was skipped without a request; its text is the "reason".
enum class SkipReason : uint8_t { Directory = 0, Empty = 1, Binary = 2 };
std::string_view skip_reason_text(SkipReason reason);

// A file's text in the form in which it is sent.
struct FileContent {
  std::string text;  // valid UTF-8, at most 100000 characters
  bool truncated = false;
  bool operator==(const FileContent&) const = default;
};

using FileRead = std::variant<FileContent, SkipReason, RecordFailure>;

inline constexpr size_t kFileReadLimit = 400000;
inline constexpr size_t kRecordCharLimit = 100000;

// The whole blocking part for one path: status (following links), open, read,
// decode, skip rules and cut. Runs on a blocking thread, never on the loop.
FileRead read_file_record(const std::string& path);

// An errno from a file record's status, open or read, as a failure.
RecordFailure io_failure(int code);

// The bodies of the decision service's replies: a 2xx reply carries the
// answers (kept as their exact raw JSON text) and the usage; any other reply
// may carry an error body in the form of either provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/error.h"
#include "service/limit_source.h"

// Reply bodies, and the answers they carry, nest no deeper than this; the
// reader refuses anything deeper.
inline constexpr size_t kReplyMaxDepth = 128;

// What a cost or a probability must be, as a type error names it.
inline constexpr std::string_view kFloatExpectation = "a 64-bit float";

// What a request cost; absent and null are both "not reported".
struct UsageBody {
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<double> cost;
  bool operator==(const UsageBody&) const = default;
};

struct ReplyBody {
  std::string answers;  // the "answers" value byte for byte, without the white space around it
  UsageBody usage;
  bool operator==(const ReplyBody&) const = default;
};

struct ErrorMetadata {
  std::optional<LimitSource> limit_source;
  bool operator==(const ErrorMetadata&) const = default;
};

struct ErrorDetail {
  std::string message;
  std::optional<ErrorMetadata> metadata;
  bool operator==(const ErrorDetail&) const = default;
};

struct Detail {
  std::optional<std::string> message;
  std::optional<std::string> error_type;
  bool operator==(const Detail&) const = default;
};

struct ErrorBody {
  struct OpenRouter {  // {"error": {...}}
    ErrorDetail error;
    bool operator==(const OpenRouter&) const = default;
  };
  struct Kestrin {  // {"detail": {...}}
    Detail detail;
    bool operator==(const Kestrin&) const = default;
  };
  std::variant<OpenRouter, Kestrin> value;
  bool operator==(const ErrorBody&) const = default;
};

// Decodes the complete bytes of a 2xx reply, or gives the JSON reader's error.
std::expected<ReplyBody, JsonError> parse_reply_body(std::string_view bytes);

// The error body of a non-2xx reply's decoded text, OpenRouter's form tried
// first; nothing when the text matches neither form.
std::optional<ErrorBody> parse_error_body(std::string_view text);

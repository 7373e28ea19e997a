// What one failed attempt of a decision request tells the request: try again
// later, give up on the record, stop for the quota, or end the run. Built from
// a non-2xx reply or from a failure of the HTTP client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "duration.h"
#include "record.h"
#include "service/http_types.h"
#include "service/reply.h"

struct ServiceError {
  struct Unavailable {  // the only kind that is tried again
    UnavailableCause cause;
    std::optional<Duration> retry_after;  // whole seconds, refusals only
    bool operator==(const Unavailable&) const = default;
  };
  struct TooLarge {
    bool operator==(const TooLarge&) const = default;
  };
  struct Quota {
    LimitSource source;  // KeyLimit or Credits
    bool operator==(const Quota&) const = default;
  };
  struct Message {  // ends the run; the text is shown
    std::string text;
    bool operator==(const Message&) const = default;
  };
  std::variant<Unavailable, TooLarge, Quota, Message> value;
  bool operator==(const ServiceError&) const = default;
};

// The reason phrase of a status code, or empty for a code that has none.
std::string_view reason_phrase(long status);

// "{status} {phrase}", then ": {message}" when the body has a message, its
// control characters escaped.
std::string error_text(long status, const std::optional<ErrorBody>& body);

// A Retry-After value as whole seconds, or nothing unless it is digits only
// (one leading '+' and white space around them allowed).
std::optional<Duration> parse_retry_after(std::string_view value);

ServiceError status_error(long status, const std::optional<ErrorBody>& body);
ServiceError refusal_error(long status, const std::optional<ErrorBody>& body, std::optional<Duration> retry_after);

// Classifies a complete reply whose status lies outside 200 to 299.
ServiceError read_error_reply(const HttpReply& reply);

// Classifies a failure of the HTTP client: a request that could not be built
// ends the run, anything else is worth another attempt.
ServiceError transport_error(const HttpFailure& failure);

std::string service_error_debug(const ServiceError& error);

// What the HTTP layer hands to the service logic: a failure of the client
// itself, or a complete reply.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The client's own words for a request it cannot build.
inline constexpr std::string_view kBuilderError = "builder error";

// A request that failed inside the HTTP client (no reply to read).
struct HttpFailure {
  enum class Kind : unsigned char {
    Build,     // the request could not be built (bad URL, a key that is no header value)
    TimedOut,  // the client's own, the protocol's or the system's time-out
    Other,     // connecting, TLS, protocol, redirects, a body that broke off
    Client,    // the client itself cannot go on: libcurl cannot make a transfer handle
  };
  Kind kind = Kind::Other;
  std::string url;          // the request address, when the client attached one
  std::string description;  // the client's own words, for diagnostics only
};

// A complete reply: status, headers in arrival order (names as received), body bytes.
struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

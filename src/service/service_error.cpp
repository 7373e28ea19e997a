/*
 * Turns a failed attempt into a ServiceError. For a non-2xx reply, read_error_reply takes the
 * first Retry-After header and decodes the body by the first Content-Type's charset. It parses the
 * provider error body, then picks the kind by status; 400 and 402 also consult the body.
 * error_text builds the line shown to the user from the status, its registry phrase and the body's
 * message, and transport_error maps HTTP client failures by kind.
 */
#include "service/service_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "service/charset.h"
#include "text.h"

namespace {

// kPhrases must stay in ascending status order, because reason_phrase binary-searches it; a row
// out of order can make a listed code look unknown.
struct Phrase {
  long status;
  std::string_view text;
};

// The IANA registry's phrases; codes that are missing have none.
constexpr Phrase kPhrases[] = {
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// A header value is usable as text only when it is visible ASCII or tab.
bool is_visible_ascii(std::string_view value) {
  // The cast keeps bytes from 0x80 up from turning negative, so every non-ASCII byte fails, as
  // does DEL 0x7F; an empty value passes.
  return std::ranges::all_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// ASCII-only case folding; ranges::equal also fails on different lengths, so "content-type" never
// matches a longer name.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The first header of that name; later ones are ignored.
const std::string* first_header(const HttpReply& reply, std::string_view name) {
  // Headers are scanned in the order they arrived, so the earliest match is returned even if its
  // value is unusable.
  for (const auto& [key, value] : reply.headers) {
    if (same_name(key, name)) return &value;
  }
  return nullptr;
}

// An OpenRouter message is always returned, even an empty one, which still adds ": " to the line;
// a Kestrin body gives its message, else its error_type, else nothing.
std::optional<std::string> reply_message(const std::optional<ErrorBody>& body) {
  if (!body) return std::nullopt;
  if (const auto* open_router = std::get_if<ErrorBody::OpenRouter>(&body->value)) {
    return open_router->error.message;
  }
  const Detail& detail = std::get<ErrorBody::Kestrin>(body->value).detail;
  return detail.message ? detail.message : detail.error_type;
}

// Falls back to UTF-8 when there is no Content-Type, when it holds bytes outside visible ASCII,
// when it names no charset, or when encoding_for_label does not know the label.
std::string body_text(const HttpReply& reply) {
  TextEncoding encoding = TextEncoding::Utf8;
  const std::string* content_type = first_header(reply, "content-type");
  if (content_type && is_visible_ascii(*content_type)) {
    if (auto label = media_type_charset(*content_type)) {
      encoding = encoding_for_label(*label).value_or(TextEncoding::Utf8);
    }
  }
  return decode_text(reply.body, encoding);
}

// Nothing for a missing body, a Kestrin body, absent metadata or metadata whose limit_source is
// null.
std::optional<LimitSource> open_router_limit_source(const std::optional<ErrorBody>& body) {
  if (!body) return std::nullopt;
  const auto* open_router = std::get_if<ErrorBody::OpenRouter>(&body->value);
  if (!open_router || !open_router->error.metadata) return std::nullopt;
  return open_router->error.metadata->limit_source;
}

}  // namespace

std::string_view reason_phrase(long status) {
  // lower_bound gives the first entry at or above the status, so the equality check is needed: 306
  // lands on 307's entry and gets no phrase.
  auto found = std::ranges::lower_bound(kPhrases, status, {}, &Phrase::status);
  if (found == std::end(kPhrases) || found->status != status) return {};
  return found->text;
}

std::string error_text(long status, const std::optional<ErrorBody>& body) {
  std::string_view phrase = reason_phrase(status);
  // {:03} pads to three digits, and a code without a phrase, such as 529, gets "<unknown status
  // code>" in its place.
  std::string line = fmt::format("{:03} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
  // The service's words, made safe for the one line the message will be.
  if (auto message = reply_message(body)) return fmt::format("{}: {}", line, escape_controls(*message));
  return line;
}

std::optional<Duration> parse_retry_after(std::string_view value) {
  // Checked before trimming, so a value holding a newline or NBSP byte is refused even at its end.
  if (!is_visible_ascii(value)) return std::nullopt;
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  // Only one '+' is dropped: "++7" and "+ 7" then fail the digit check.
  if (value.starts_with('+')) value.remove_prefix(1);
  // The digit check comes before from_chars, so a sign, a date or a fraction never reaches it;
  // "007" passes and reads as 7.
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t seconds = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars fails with result_out_of_range past 18446744073709551615, so the value
  // 18446744073709551616 gives nothing rather than wrapping.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return Duration{seconds, 0};
}

ServiceError status_error(long status, const std::optional<ErrorBody>& body) {
  return {ServiceError::Message{error_text(status, body)}};
}

ServiceError refusal_error(long status, const std::optional<ErrorBody>& body, std::optional<Duration> retry_after) {
  // The only error that keeps Retry-After, and the refusal text is built the same way as a
  // Message.
  return {ServiceError::Unavailable{UnavailableCause::refused(error_text(status, body)), retry_after}};
}

// Retry-After and the body are read once for every status; only the refusal branches use the
// delay.
ServiceError read_error_reply(const HttpReply& reply) {
  long status = reply.status;
  std::optional<Duration> retry_after;
  if (const std::string* value = first_header(reply, "retry-after")) retry_after = parse_retry_after(*value);
  std::string text = body_text(reply);
  std::optional<ErrorBody> body = parse_error_body(text);

  // These statuses are refusals, retried later with the header's delay.
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 524:
    case 529:
      return refusal_error(status, body, retry_after);
    case 413:
      return {ServiceError::TooLarge{}};
    case 400:
      // A case-sensitive search of the decoded text, so the token counts anywhere, even outside
      // JSON, while "MAX_TOKENS_EXCEEDED" does not.
      if (text.find("max_tokens_exceeded") != std::string::npos) return {ServiceError::TooLarge{}};
      break;
    case 402:
      // Without an OpenRouter source, whether there is no body, a Kestrin body or no metadata,
      // Other applies and the reply ends the run as a Message.
      switch (open_router_limit_source(body).value_or(LimitSource::Other)) {
        case LimitSource::KeyLimit: return {ServiceError::Quota{LimitSource::KeyLimit}};
        case LimitSource::Credits: return {ServiceError::Quota{LimitSource::Credits}};
        // An in-flight budget limit is temporary, so it is retried with the reply's delay instead
        // of stopping for the quota.
        case LimitSource::InFlightBudget: return refusal_error(status, body, retry_after);
        case LimitSource::Other: break;
      }
      break;
    default:
      break;
  }
  // Every status not handled above, including 3xx, ends the run with the status line and any
  // message.
  return status_error(status, body);
}

ServiceError transport_error(const HttpFailure& failure) {
  // Only Build ends the run; timeouts and every other failure become Unavailable without a delay.
  switch (failure.kind) {
    case HttpFailure::Kind::Build:
      if (failure.url.empty()) return {ServiceError::Message{std::string(kBuilderError)}};
      return {ServiceError::Message{fmt::format("{} for url ({})", kBuilderError, failure.url)}};
    case HttpFailure::Kind::TimedOut:
      return {ServiceError::Unavailable{UnavailableCause::timed_out(), std::nullopt}};
    case HttpFailure::Kind::Other:
    case HttpFailure::Kind::Client:
      break;
  }
  return {ServiceError::Unavailable{UnavailableCause::connection_failed(), std::nullopt}};
}

// A one-line form of each kind for test output; strings print through fmt's {:?}, quoted and
// escaped.
std::string service_error_debug(const ServiceError& error) {
  struct Printer {
    std::string operator()(const ServiceError::Unavailable& unavailable) const {
      std::string cause;
      switch (unavailable.cause.kind) {
        case UnavailableCause::Kind::TimedOut: cause = "TimedOut"; break;
        case UnavailableCause::Kind::ConnectionFailed: cause = "ConnectionFailed"; break;
        case UnavailableCause::Kind::Refused: cause = fmt::format("Refused({:?})", unavailable.cause.refusal); break;
      }
      std::string delay = unavailable.retry_after ? fmt::format("{}s", unavailable.retry_after->secs) : "none";
      return fmt::format("Unavailable(cause: {}, retry_after: {})", cause, delay);
    }
    std::string operator()(const ServiceError::TooLarge&) const { return "TooLarge"; }
    std::string operator()(const ServiceError::Quota& quota) const {
      // Indexed by LimitSource's underlying value, so these names must keep the enum's declaration
      // order.
      constexpr std::string_view kNames[] = {"KeyLimit", "Credits", "InFlightBudget", "Other"};
      return fmt::format("Quota({})", kNames[static_cast<size_t>(quota.source)]);
    }
    std::string operator()(const ServiceError::Message& message) const {
      return fmt::format("Message({:?})", message.text);
    }
  };
  return std::visit(Printer{}, error.value);
}

/*
 * Tests error_text, parse_retry_after, read_error_reply and transport_error, each over a table of
 * cases. PrintTo gives gtest a readable ServiceError on a mismatch, and refused and message build
 * the expected values.
 */
#include "service/service_error.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Defined in the global namespace, where ServiceError is, so gtest finds it by argument-dependent
// lookup; inside the anonymous namespace it would not be found.
void PrintTo(const ServiceError& error, std::ostream* out) { *out << service_error_debug(error); }

namespace {

using namespace std::string_literals;

// The delay is given in whole seconds and becomes Duration{seconds, 0}, the form parse_retry_after
// returns.
ServiceError refused(std::string text, std::optional<uint64_t> retry_after = std::nullopt) {
  std::optional<Duration> delay;
  if (retry_after) delay = Duration{*retry_after, 0};
  return {ServiceError::Unavailable{UnavailableCause::refused(std::move(text)), delay}};
}

ServiceError message(std::string text) { return {ServiceError::Message{std::move(text)}}; }

// 100 has no phrase because the table starts at 300, and 306 falls between listed codes. An empty
// OpenRouter message still adds ": ", while a Kestrin body with neither field adds nothing.
// Newline, carriage return, ESC, the C1 byte 0x9B and DEL are all escaped, so a message stays on
// one line.
TEST(ErrorText, IsTheStatusLineAndTheBodysMessage) {
  struct Case {
    long status;
    std::optional<ErrorBody> body;
    std::string expected;
  };
  const Case cases[] = {
      {404, std::nullopt, "404 Not Found"},
      {418, std::nullopt, "418 I'm a teapot"},
      {422, ErrorBody{ErrorBody::Kestrin{{"no model zenth-9", std::nullopt}}},
       "422 Unprocessable Entity: no model zenth-9"},
      {511, std::nullopt, "511 Network Authentication Required"},
      {306, std::nullopt, "306 <unknown status code>"},
      {529, std::nullopt, "529 <unknown status code>"},
      {999, std::nullopt, "999 <unknown status code>"},
      {100, std::nullopt, "100 <unknown status code>"},
      {429, ErrorBody{ErrorBody::OpenRouter{{"slow down", std::nullopt}}}, "429 Too Many Requests: slow down"},
      {402, ErrorBody{ErrorBody::OpenRouter{{"", std::nullopt}}}, "402 Payment Required: "},
      {401, ErrorBody{ErrorBody::Kestrin{{std::nullopt, "invalid_key"}}}, "401 Unauthorized: invalid_key"},
      {401, ErrorBody{ErrorBody::Kestrin{{"bad key", "invalid_key"}}}, "401 Unauthorized: bad key"},
      {500, ErrorBody{ErrorBody::Kestrin{{std::nullopt, std::nullopt}}}, "500 Internal Server Error"},
      // The service's text never breaks the line or reaches the terminal as controls.
      {400, ErrorBody{ErrorBody::OpenRouter{{"a\nb\r\x1B[2J\xC2\x9B\x7F", std::nullopt}}},
       "400 Bad Request: a\\nb\\r\\u{1b}[2J\\u{9b}\\u{7f}"},
      {401, ErrorBody{ErrorBody::Kestrin{{std::nullopt, "bad\tkey\n"}}}, "401 Unauthorized: bad\\tkey\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.status, c.body), c.expected) << c.status;
}

// Only space and tab are trimmed; leading zeros are accepted. 18446744073709551615 is the largest
// value taken and one more is refused, as are signs other than one '+', fractions, units, dates,
// an NBSP, DEL and a newline.
TEST(ParseRetryAfter, TakesWholeSecondsOnly) {
  struct Case {
    std::string value;
    std::optional<uint64_t> seconds;
  };
  const Case cases[] = {
      {"7", 7},
      {"  7\t", 7},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"7s", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"+ 7", std::nullopt},
      {"7 7", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"7\xC2\xA0", std::nullopt},
      {"7\x7F", std::nullopt},
      {"7\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<Duration> expected;
    if (c.seconds) expected = Duration{*c.seconds, 0};
    EXPECT_EQ(parse_retry_after(c.value), expected) << c.value;
  }
}

// Header names match in any case, and the first Retry-After wins even when unreadable: "x" gives
// no delay despite a later "5". 524 and 529 are refused without a phrase, and Retry-After is
// dropped for Quota and Message results. A byte-order mark decides the encoding over the charset,
// latin1 decodes one byte per character, and under an unknown charset an invalid byte becomes
// U+FFFD.
TEST(ReadErrorReply, ClassifiesByStatusAndBody) {
  const std::string json = "application/json";
  const std::string credits = R"({"error":{"message":"no credits","metadata":{"limit_source":"openrouter_credits"}}})";
  struct Case {
    std::string name;
    HttpReply reply;
    ServiceError expected;
  };
  const Case cases[] = {
      {"429 with a delay and a message",
       {429, {{"Retry-After", "30"}, {"Content-Type", json}}, R"({"error":{"message":"slow down"}})"},
       refused("429 Too Many Requests: slow down", 30)},
      {"only the first Retry-After counts",
       {503, {{"retry-after", "x"}, {"RETRY-AFTER", "5"}}, ""},
       refused("503 Service Unavailable")},
      {"503 with an empty body", {503, {}, ""}, refused("503 Service Unavailable")},
      {"529", {529, {{"Retry-After", "0"}}, ""}, refused("529 <unknown status code>", 0)},
      {"524", {524, {}, ""}, refused("524 <unknown status code>")},
      {"408", {408, {}, ""}, refused("408 Request Timeout")},
      {"500 Kestrin", {500, {}, R"({"detail":{"message":"oops"}})"}, refused("500 Internal Server Error: oops")},
      {"502 with a page", {502, {{"Content-Type", "text/html"}}, "<html>Bad Gateway</html>"}, refused("502 Bad Gateway")},
      {"504", {504, {}, ""}, refused("504 Gateway Timeout")},
      {"413 whatever its body", {413, {}, R"({"error":{"message":"big"}})"}, {ServiceError::TooLarge{}}},
      {"400 naming the token limit",
       {400, {}, R"({"error":{"message":"x","code":"max_tokens_exceeded"}})"},
       {ServiceError::TooLarge{}}},
      {"400 naming it in plain text", {400, {}, "error: max_tokens_exceeded"}, {ServiceError::TooLarge{}}},
      {"400 naming it in another case", {400, {}, "MAX_TOKENS_EXCEEDED"}, message("400 Bad Request")},
      {"400 otherwise", {400, {}, R"({"error":{"message":"bad"}})"}, message("400 Bad Request: bad")},
      {"402 credits", {402, {{"Retry-After", "9"}}, credits}, {ServiceError::Quota{LimitSource::Credits}}},
      {"402 key limit",
       {402, {}, R"({"error":{"message":"m","metadata":{"limit_source":"openrouter_key_limit"}}})"},
       {ServiceError::Quota{LimitSource::KeyLimit}}},
      {"402 in-flight budget",
       {402, {{"Retry-After", "2"}}, R"({"error":{"message":"busy","metadata":{"limit_source":"openrouter_in_flight_budget"}}})"},
       refused("402 Payment Required: busy", 2)},
      {"402 other source",
       {402, {}, R"({"error":{"message":"pay","metadata":{"limit_source":"other"}}})"},
       message("402 Payment Required: pay")},
      {"402 without metadata", {402, {}, R"({"error":{"message":"pay"}})"}, message("402 Payment Required: pay")},
      {"402 Kestrin", {402, {}, R"({"detail":{"message":"pay"}})"}, message("402 Payment Required: pay")},
      {"402 with a numeric source",
       {402, {}, R"({"error":{"message":"pay","metadata":{"limit_source":1}}})"},
       message("402 Payment Required")},
      {"401 Kestrin type", {401, {}, R"({"detail":{"error_type":"invalid_key"}})"}, message("401 Unauthorized: invalid_key")},
      {"404 no body", {404, {{"Retry-After", "1"}}, "Not Found"}, message("404 Not Found")},
      {"404 with a body", {404, {}, R"({"detail":"Not Found"})"}, message("404 Not Found")},
      {"302", {302, {}, ""}, message("302 Found")},
      {"UTF-16 by its mark whatever the charset",
       {401, {{"Content-Type", "application/json; charset=iso-8859-1"}},
        "\xFF\xFE{\0\"\0d\0e\0t\0a\0i\0l\0\"\0:\0{\0\"\0m\0e\0s\0s\0a\0g\0e\0\"\0:\0\"\0\xE9\0\"\0}\0}\0"s},
       message("401 Unauthorized: \xC3\xA9")},
      {"charset of the media type",
       {401, {{"Content-Type", "application/json; charset=latin1"}}, "{\"detail\":{\"message\":\"caf\xE9\"}}"},
       message("401 Unauthorized: caf\xC3\xA9")},
      {"unknown charset means UTF-8",
       {401, {{"Content-Type", "application/json; charset=x-nonsense"}}, "{\"detail\":{\"message\":\"caf\xE9\"}}"},
       message("401 Unauthorized: caf\xEF\xBF\xBD")},
      {"a header that is not visible ASCII means UTF-8",
       {401, {{"Content-Type", "text/plain; charset=latin1; x=\xE9"}}, "{\"detail\":{\"message\":\"\xC3\xA9\"}}"},
       message("401 Unauthorized: \xC3\xA9")},
      {"a header holding DEL means UTF-8",
       {401, {{"Content-Type", "text/plain; x=\x7F; charset=latin1"}}, "{\"detail\":{\"message\":\"\xC3\xA9\"}}"},
       message("401 Unauthorized: \xC3\xA9")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error_reply(c.reply), c.expected) << c.name;
}

TEST(TransportError, BuildFailuresEndTheRunOthersAreRetried) {
  // Without a url the text is kBuilderError alone; with one, the url is appended in parentheses.
  // The failure's own text is never shown.
  EXPECT_EQ(transport_error({HttpFailure::Kind::Build, "", "bad header"}), message("builder error"));
  EXPECT_EQ(transport_error({HttpFailure::Kind::Build, "https://example.test/v1/mardel", ""}),
            message("builder error for url (https://example.test/v1/mardel)"));
  EXPECT_EQ(transport_error({HttpFailure::Kind::TimedOut, "https://a.test", "timeout"}),
            (ServiceError{ServiceError::Unavailable{UnavailableCause::timed_out(), std::nullopt}}));
  EXPECT_EQ(transport_error({HttpFailure::Kind::Other, "https://a.test", "refused"}),
            (ServiceError{ServiceError::Unavailable{UnavailableCause::connection_failed(), std::nullopt}}));
}

}  // namespace

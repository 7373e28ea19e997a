/*
 * Tests the two reply readers against literal bodies, each through a table of cases that reports
 * its own input when it fails. parse_reply_body is checked for the exact answers text and usage it
 * keeps from a 2xx body, in object or array form, and for the reader's exact message and position
 * when it refuses one. parse_error_body is checked for which provider form a non-2xx text matches,
 * or for matching neither.
 */
#include "service/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Renders usage as "input output cost" with "-" for each field not reported; std::to_string prints
// a double with six decimals, so a cost of 2e-6 shows as 0.000002 and 0 as 0.000000.
std::string usage_text(const UsageBody& usage) {
  auto show = [](const auto& value) { return value ? std::to_string(*value) : std::string("-"); };
  return show(usage.input_tokens) + " " + show(usage.output_tokens) + " " + show(usage.cost);
}

TEST(ParseReplyBody, KeepsTheAnswersTextByteForByte) {
  struct Case {
    std::string body;
    std::string answers;
    std::string usage;  // input, output, cost; "-" when not reported
  };
  // Array rows show the second form, [answers, [input, output, cost]], where [answers] alone
  // leaves usage unreported. A token count of 18446744073709551615, the largest uint64_t, is
  // accepted, and a negative cost such as -0.5 is kept as it is.
  const Case cases[] = {
      {" \r\n\t{\"answers\":  { \"a\" : {\"type\":\"noul\", \"noul\":5e-1} }  ,\n"
       "\"usage\":{\"input_tokens\":10,\"output_tokens\":null,\"cost\":2e-6}}\n ",
       "{ \"a\" : {\"type\":\"noul\", \"noul\":5e-1} }", "10 - 0.000002"},
      {"{\"answers\":{}}", "{}", "- - -"},
      {"{\"usage\":{\"zzz\":[1],\"cost\":0},\"answers\":\"\\u00e9\\\"\"}", "\"\\u00e9\\\"\"", "- - 0.000000"},
      {"{\"extra\":[{\"a\":1},{\"b\":[]}],\"answers\":[1, 2.50]}", "[1, 2.50]", "- - -"},
      {"{\"answers\":\"caf\xC3\xA9\",\"usage\":{\"cost\":-0.5}}", "\"caf\xC3\xA9\"", "- - -0.500000"},
      {"[{\"m\":1}]", "{\"m\":1}", "- - -"},
      {"[{}, [1,2,0.5]]", "{}", "1 2 0.500000"},
      {"[{}, [null,null,null]]", "{}", "- - -"},
      {"{\"answers\":null,\"usage\":{\"input_tokens\":18446744073709551615,\"output_tokens\":0}}", "null",
       "18446744073709551615 0 -"},
  };
  for (const auto& c : cases) {
    auto body = parse_reply_body(c.body);
    // ASSERT rather than EXPECT, so the first refused body ends the whole test before body-> is
    // read, showing the reader's message.
    ASSERT_TRUE(body) << c.body << "\n" << json_error_text(body.error());
    EXPECT_EQ(body->answers, c.answers) << c.body;
    EXPECT_EQ(usage_text(body->usage), c.usage) << c.body;
  }
}

// Each refusal is the reader's text followed by " at line L column C"; an empty body gives column
// 0. A usage array with too few elements is refused for its length, and one with too many for
// trailing characters. 1e3 and 18446744073709551616 both arrive as floats and fail as token
// counts. Nesting 129 arrays exceeds kReplyMaxDepth of 128.
TEST(ParseReplyBody, RefusesWithTheReadersMessageAndPosition) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected a reply object at line 1 column 1"},
      {"{\"answers\":{}} {}", "trailing characters at line 1 column 16"},
      {"{\"usage\":{}}", "missing field `answers` at line 1 column 12"},
      {"{\"answers\":1,\"answers\":2}", "duplicate field `answers` at line 1 column 14"},
      {"{\"answers\":1,\"usage\":{},\n\"usage\":{}}", "duplicate field `usage` at line 2 column 1"},
      {"{\"answers\":{},\"usage\":null}", "invalid type: null, expected a usage object at line 1 column 23"},
      {"[]", "invalid length 0, expected a reply of 2 elements at line 1 column 2"},
      {"[{},{},3]", "trailing characters at line 1 column 8"},
      {"[{},[1,2]]", "invalid length 2, expected a usage of 3 elements at line 1 column 9"},
      {"[{},[1,2,3,4]]", "trailing characters at line 1 column 12"},
      {"{\"answers\":1,\"usage\":{\"cost\":1,\"cost\":2}}", "duplicate field `cost` at line 1 column 32"},
      {"{\"answers\":1,\"usage\":{\"input_tokens\":-1}}",
       "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 1 column 38"},
      {"{\"answers\":1,\"usage\":{\"output_tokens\":12.0}}",
       "invalid type: floating point `12.0`, expected an unsigned 64-bit integer at line 1 column 39"},
      {"{\"answers\":1,\"usage\":[1e3,0,0]}",
       "invalid type: floating point `1000.0`, expected an unsigned 64-bit integer at line 1 column 23"},
      {"{\"answers\":1,\"usage\":[18446744073709551616,0,0]}",
       "invalid type: floating point `18446744073709552000.0`, expected an unsigned 64-bit integer at line 1 column "
       "23"},
      {"{\"answers\":1,\"usage\":[\"12\",0,0]}",
       "invalid type: string \"12\", expected an unsigned 64-bit integer at line 1 column 23"},
      {"{\"answers\":1,\"usage\":[0,0,true]}",
       "invalid type: boolean `true`, expected a 64-bit float at line 1 column 27"},
      {"{\"answers\":\"\xFF\"}", "invalid unicode code point at line 1 column 14"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto body = parse_reply_body(c.body);
    ASSERT_FALSE(body) << c.body;
    EXPECT_EQ(json_error_text(body.error()), c.error) << c.body;
  }
}

// Expected OpenRouter body; metadata defaults to absent, which differs from metadata present but
// empty.
ErrorBody open_router(std::string message, std::optional<ErrorMetadata> metadata = std::nullopt) {
  return {ErrorBody::OpenRouter{{std::move(message), metadata}}};
}

ErrorBody kestrin(std::optional<std::string> message, std::optional<std::string> error_type) {
  return {ErrorBody::Kestrin{{std::move(message), std::move(error_type)}}};
}

// limit(std::nullopt) is metadata that is present but has no source, which is what both {} and a
// null limit_source read as.
ErrorMetadata limit(std::optional<LimitSource> source) { return {source}; }

// The OpenRouter form wins whenever "error" reads as a valid error body; when it does not (a null
// message, or "error" given twice), a valid "detail" is tried next. Null metadata reads as absent.
// Any unknown limit_source string, even "", becomes Other, but a number or a multi-key object
// makes the whole text match nothing. Arrays must have their exact element count. Text that is not
// one complete JSON object, or nests too deep, matches neither form.
TEST(ParseErrorBody, MatchesOpenRouterFirstThenKestrin) {
  struct Case {
    std::string text;
    std::optional<ErrorBody> expected;
  };
  const Case cases[] = {
      {R"({"error":{"message":"no","code":402,"metadata":{"limit_source":"openrouter_in_flight_budget","x":1}}})",
       open_router("no", limit(LimitSource::InFlightBudget))},
      {R"( {"error":{"message":"m","metadata":null}} )", open_router("m")},
      {R"({"error":{"message":""}})", open_router("")},
      {R"({"error":{"message":"m","metadata":{}}})", open_router("m", limit(std::nullopt))},
      {R"({"error":{"message":"m","metadata":{"limit_source":null}}})", open_router("m", limit(std::nullopt))},
      {R"({"error":{"message":"m","metadata":{"limit_source":"openrouter_key_limit"}}})",
       open_router("m", limit(LimitSource::KeyLimit))},
      {R"({"error":{"message":"m","metadata":{"limit_source":"other"}}})", open_router("m", limit(LimitSource::Other))},
      {R"({"error":{"message":"m","metadata":{"limit_source":""}}})", open_router("m", limit(LimitSource::Other))},
      {R"({"error":{"message":"m","metadata":{"limit_source":{"openrouter_credits":null}}}})",
       open_router("m", limit(LimitSource::Credits))},
      {R"({"error":["m",["openrouter_credits"]]})", open_router("m", limit(LimitSource::Credits))},
      {R"({"error":{"mess\u0061ge":"esc\"aped"}})", open_router("esc\"aped")},
      {R"({"detail":{"message":"bad key","error_type":"auth"}})", kestrin("bad key", "auth")},
      {R"({"detail":{"error_type":"auth","message":null}})", kestrin(std::nullopt, "auth")},
      {R"({"detail":{}})", kestrin(std::nullopt, std::nullopt)},
      {R"({"detail":["m",null]})", kestrin("m", std::nullopt)},
      {R"({"detail":{"message":"k"},"error":{"message":"o"}})", open_router("o")},
      {R"({"error":{"message":null},"detail":{"message":"k"}})", kestrin("k", std::nullopt)},
      {R"({"error":{"message":"o"},"error":{"message":"p"},"detail":{"message":"k"}})", kestrin("k", std::nullopt)},
      // Neither form.
      {R"({"error":"boom"})", std::nullopt},
      {R"({"error":{"code":500}})", std::nullopt},
      {R"({"error":{"message":"m","message":"n"}})", std::nullopt},
      {R"({"error":{"message":"m","metadata":{"limit_source":5}}})", std::nullopt},
      {R"({"error":{"message":"m","metadata":{"limit_source":{"a":null,"b":null}}}})", std::nullopt},
      {R"({"error":{"message":"m","metadata":{"limit_source":{"a":1}}}})", std::nullopt},
      {R"({"error":["m"]})", std::nullopt},
      {R"({"error":["m",null,null]})", std::nullopt},
      {R"({"detail":"Not Found"})", std::nullopt},
      {R"({"detail":{"message":404}})", std::nullopt},
      {R"({"detail":{"message":"a","message":"b"}})", std::nullopt},
      {R"({"detail":["m"]})", std::nullopt},
      {R"([{"error":{"message":"m"}}])", std::nullopt},
      {R"({"error":{"message":"m"}} x)", std::nullopt},
      {R"({"error":{"message":"m"}, "x": [})", std::nullopt},
      {"<html><body>Bad Gateway</body></html>", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {R"({"error":{"message":"m","x":)" + std::string(200, '[') + std::string(200, ']') + "}}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_body(c.text), c.expected) << c.text;
}

}  // namespace

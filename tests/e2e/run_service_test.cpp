// How a run talks to the decision service: the request it sends, how it
// retries and gives up, and the replies that end the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>

#include "case_name.h"
#include "growing_limit.h"
#include "run_fixture.h"

namespace {

using std::chrono::milliseconds;

std::string failed_object(std::string_view record, std::string_view reason) {
  return fmt::format(R"({{"record":"{}","outcome":"failed","reason":"{}"}})", record, reason) + "\n";
}

std::string answered_object(std::string_view record, std::string_view answers) {
  return fmt::format(R"({{"record":"{}","answers":{}}})", record, answers) + "\n";
}

TEST(RunService, SendsTheRecordTheModelAndTheQuestionsByteForByte) {
  MockService mock(answer_by_record([](const std::string&) { return ok_answer(); }));
  // Trailing slashes of the base address are dropped before the path.
  RunFixture fixture(mock.base_url() + "///");
  const std::string questions = "\n  {\"ok\" :  {\"type\": \"noul\",\n   \"instructions\": \"Fine?\"}}  \n";

  ProcessResult result =
      fixture.run({"map", "-q", questions, "--model", "m1 "}, "say \"hi\"\\\tnow\x1b\xC3\xA9/\x7F\n");

  ASSERT_EQ(result.status, 0) << result.err;
  auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 1u);
  const MockRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/mardel");
  EXPECT_EQ(sent.body,
            "{\"model\":\"m1 \",\"state\":\"say \\\"hi\\\"\\\\\\tnow\\u001b\xC3\xA9/\x7F\",\"questions\":"
            "{\"ok\" :  {\"type\": \"noul\",\n   \"instructions\": \"Fine?\"}}}");
  EXPECT_EQ(sent.header("Authorization"), "Bearer test-key");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), "tolvane/0.2.1");
  EXPECT_EQ(sent.header("Accept"), "*/*");
}

// The time from the first request's arrival to the last one's.
milliseconds arrival_spread(const MockService& mock) {
  auto requests = mock.requests();
  if (requests.empty()) return milliseconds::max();
  return std::chrono::duration_cast<milliseconds>(requests.back().arrived - requests.front().arrived);
}

const std::string kTimedOut = "service unavailable (timed out)";

struct RetryCase {
  const char* name;
  std::vector<MockReply> replies;
  bool ended_by_timeout;  // false: the replies end the record, long before the fixture's timeout
  size_t requests;
  std::string reason;  // empty: answered
  friend void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }
};

class TransientFailures : public testing::TestWithParam<RetryCase> {};

// Each case sends the one record "a". Where the request timeout is what ends
// the record, it grows from run to run until the machine was quick enough to
// have the case's requests sent and their replies read before it.
TEST_P(TransientFailures, AreRetriedWithinTheRequestTimeout) {
  const RetryCase& c = GetParam();
  struct Outcome {
    ProcessResult result;
    size_t requests;
  };
  auto run = [&](std::optional<std::chrono::seconds> timeout) {
    MockService mock(reply_sequence(c.replies));
    RunFixture fixture(mock);
    std::vector<std::string> args = {"map", "-q", std::string(kMapQuestions)};
    if (timeout) args.insert(args.end(), {"--request-timeout", limit_text(*timeout)});
    ProcessResult result = fixture.run(args, "a\n");
    return Outcome{std::move(result), mock.request_count()};
  };
  // The timeout passed before the retry was sent, or before the first reply was read.
  auto too_soon = [&](const Outcome& outcome) {
    return outcome.requests < c.requests ||
           (c.reason != kTimedOut && outcome.result.out == failed_object("a", kTimedOut));
  };

  const Outcome outcome = c.ended_by_timeout ? with_growing_limit(run, too_soon) : run(std::nullopt);

  const ProcessResult& result = outcome.result;
  if (c.reason.empty()) {
    EXPECT_EQ(result.out, answered_object("a", ok_answer()));
    EXPECT_EQ(result.err, summary_line("1 records, 1 answered, 0 skipped, 0 failed"));
    EXPECT_EQ(result.status, 0);
  } else {
    EXPECT_EQ(result.out, failed_object("a", c.reason));
    EXPECT_EQ(result.err, fmt::format("tolvane: line 1: {}\n", c.reason) +
                              summary_line("1 records, 0 answered, 0 skipped, 1 failed"));
    EXPECT_EQ(result.status, 2);
  }
  EXPECT_EQ(outcome.requests, c.requests);
}

MockReply with_status(MockReply reply, int status) {
  reply.status = status;
  return reply;
}

const std::string kSlowDown = R"({"error":{"message":"Slow down"}})";
const std::string kInFlightBudget =
    R"({"error":{"message":"Too many","metadata":{"limit_source":"openrouter_in_flight_budget"}}})";

INSTANTIATE_TEST_SUITE_P(
    RunService, TransientFailures,
    testing::Values(
        RetryCase{"FiveRefusalsUseUpTheAttempts", {status_reply(503, "", "0")}, false, 5,
                  "service unavailable (503 Service Unavailable)"},
        RetryCase{"AHangAfterARefusalReportsTheRefusal", {status_reply(503, "", "0"), hang_reply()}, true, 2,
                  "service unavailable (503 Service Unavailable)"},
        RetryCase{"AFirstAttemptThatHangsTimesOut", {hang_reply()}, true, 1, kTimedOut},
        // An hour: beyond any timeout tried.
        RetryCase{"ARetryAfterBeyondTheTimeout", {status_reply(429, kSlowDown, "3600")}, true, 1,
                  "service unavailable (429 Too Many Requests: Slow down)"},
        // Beyond what the clock can count: the sleep never ends before the timeout.
        RetryCase{"ARetryAfterPastTheClock", {status_reply(429, kSlowDown, "18446744073709551615")}, true, 1,
                  "service unavailable (429 Too Many Requests: Slow down)"},
        RetryCase{"ARetryAfterOf0IsRetried", {status_reply(429, kSlowDown, "0"), answer_reply(ok_answer())}, false, 2,
                  ""},
        RetryCase{"ABudgetOfRequestsInFlightIsRetried",
                  {status_reply(402, kInFlightBudget, "0"), answer_reply(ok_answer())}, false, 2, ""},
        RetryCase{"AnUnknownStatusCodeIsRetried", {status_reply(529, "", "0")}, false, 5,
                  "service unavailable (529 <unknown status code>)"},
        // Every 2xx status is a reply to read, not a failure to retry.
        RetryCase{"AnyOther2xxStatusIsAnAnswer", {with_status(answer_reply(ok_answer()), 299)}, false, 1, ""}),
    CaseName{});

}  // namespace

// A refused connection is retried until the attempts are used up, and the
// record fails with the refusal as its cause. The fixture's timeout, far
// beyond those retries, is only a safety net: however slow the machine, the
// cause is never the timeout.
TEST(RunService, AConnectionThatCannotBeMadeFailsTheRecord) {
  RunFixture fixture(refused_url());

  ProcessResult result = fixture.run({"filter", "Keep?"}, "a\n");

  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvane: line 1: service unavailable (connection failed)\n" +
                            summary_line("1 records, 0 kept, 0 skipped, 1 failed"));
  EXPECT_EQ(result.status, 2);
}

// Without a Retry-After the first retry waits half a second, plus up to as
// much again of jitter (whose bounds the backoff's own tests check exactly).
// The retry never comes sooner, however busy the machine. That it comes
// within its longest delay the request timeout decides: a retry that waited
// much longer would find the record's time up, and the refusal would be its
// outcome. The timeout leaves the machine three seconds to send the retry
// and read its reply.
TEST(RunService, TheFirstRetryWaitsForItsBackoffDelay) {
  MockService mock(reply_sequence({status_reply(503), answer_reply(ok_answer())}));
  RunFixture fixture(mock);

  ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions), "--request-timeout", "4s"}, "a\n");

  EXPECT_EQ(result.out, answered_object("a", ok_answer()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(mock.request_count(), 2u);
  EXPECT_GE(arrival_spread(mock), milliseconds(500));
}

// A Retry-After of 0 replaces the backoff: the five attempts follow one
// another at once, where the backoff alone would spread them over at least
// 0.5 + 1 + 2 + 4 seconds, past the record's time: it would end after four.
TEST(RunService, ARetryAfterOf0IsRetriedAtOnce) {
  MockService mock(reply_sequence({status_reply(429, kSlowDown, "0")}));
  RunFixture fixture(mock);

  ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions), "--request-timeout", "5s"}, "a\n");

  EXPECT_EQ(result.out, failed_object("a", "service unavailable (429 Too Many Requests: Slow down)"));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(mock.request_count(), 5u);
}

// A reply that breaks the run's contract ends it at once: the lines already
// written stay, and there is neither stop line nor summary.
TEST(RunService, FatalRepliesEndTheRunWithoutSummary) {
  struct Case {
    std::string name;
    std::vector<std::string> extra_args;
    MockReply second_reply;
    std::string error;
  };
  const std::string usage = R"({"input_tokens":3,"output_tokens":4,"cost":0.001})";
  std::vector<Case> cases = {
      {"unauthorized", {}, status_reply(401, R"({"error":{"message":"No auth credentials found"}})"),
       "service error: 401 Unauthorized: No auth credentials found"},
      {"not a decision service", {}, status_reply(404, "<html>nothing here</html>"), "service error: 404 Not Found"},
      {"a question left unanswered", {}, answer_reply(R"({"ok":{"type":"noul","noul":0.5}})", usage),
       "service error: unexpected answer to `kind`: missing"},
      {"no cost under a spend limit", {"--max-cost", "5"}, answer_reply(R"({"ok":["noul",0.5],"kind":["choice"]})"),
       "the service reported no cost, so --max-cost cannot be enforced"},
      {"no tokens under a token limit", {"--max-tokens", "1M"},
       answer_reply(R"({"ok":["noul",0.5],"kind":["choice"]})", R"({"cost":0.5})"),
       "the service reported no token count, so --max-tokens cannot be enforced"},
      {"one token count under a token limit", {"--max-tokens", "1M"},
       answer_reply(R"({"ok":["noul",0.5],"kind":["choice"]})", R"({"input_tokens":3,"cost":0.5})"),
       "the service reported no token count, so --max-tokens cannot be enforced"},
      {"a cost that is no amount", {}, answer_reply(R"({"ok":["noul",0.5],"kind":["choice"]})", R"({"cost":-0.5})"),
       "service error: unexpected cost: not an amount of US dollars, for example 0.5 or 2"},
      // Only a status from 200 to 299 carries answers.
      {"a status just past them", {}, status_reply(300), "service error: 300 Multiple Choices"},
  };
  const std::string questions =
      R"({"ok": {"type": "noul", "instructions": "Fine?"}, "kind": {"type": "choice", "instructions": "Which?", "criteria": {"x": "y"}}})";
  const std::string first_answers = R"({"ok":{"type":"noul","noul":0.5},"kind":{"type":"choice","choice":"x"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockService mock(reply_sequence({answer_reply(first_answers, usage), c.second_reply, answer_reply(first_answers, usage)}));
    RunFixture fixture(mock);
    std::vector<std::string> args = {"map", "-q", questions, "--concurrency", "1"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());

    ProcessResult result = fixture.run(args, "a\nb\nc\n");

    EXPECT_EQ(result.out, answered_object("a", first_answers));
    EXPECT_EQ(result.err, fmt::format("tolvane: error: {}\n", c.error));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(mock.request_count(), 2u);
  }
}

// Text from the service reaches standard error with its controls escaped: a
// hostile message can neither forge a line nor drive the terminal.
TEST(RunService, ServiceTextStaysOnItsOwnLine) {
  struct Case {
    std::string name;
    MockReply reply;
    std::string error;
  };
  std::vector<Case> cases = {
      {"an error message",
       status_reply(400, R"({"error":{"message":"bad\ntolvane: 1 records, 1 kept, 0 skipped, 0 failed, 0.1s\n\u001b[2J"}})"),
       R"(service error: 400 Bad Request: bad\ntolvane: 1 records, 1 kept, 0 skipped, 0 failed, 0.1s\n\u{1b}[2J)"},
      {"an error type", status_reply(401, R"({"detail":{"error_type":"bad\u009b2J\r\u007fkey"}})"),
       R"(service error: 401 Unauthorized: bad\u{9b}2J\r\u{7f}key)"},
      {"an answer's tag", answer_reply(R"({"ok":{"type":"no\u001b]0;x\u0007ul"}})"),
       R"(service error: unexpected answer: unknown variant `no\u{1b}]0;x\u{7}ul`, expected one of `noul`, `choice`, `score` at line 1 column 15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockService mock(reply_sequence({c.reply}));
    RunFixture fixture(mock);

    ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions)}, "a\n");

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, fmt::format("tolvane: error: {}\n", c.error));
    EXPECT_EQ(result.status, 2);
  }
}

// A refusal's text is the record's reason on both streams, escaped the same way.
TEST(RunService, ARefusalsTextIsEscapedOnBothStreams) {
  MockService mock(reply_sequence({status_reply(503, R"({"error":{"message":"busy\r\nline 2: forged"}})", "0")}));
  RunFixture fixture(mock);

  ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions)}, "a\n");

  const std::string reason = R"(service unavailable (503 Service Unavailable: busy\r\nline 2: forged))";
  EXPECT_EQ(result.out, failed_object("a", R"(service unavailable (503 Service Unavailable: busy\\r\\nline 2: forged))"));
  EXPECT_EQ(result.err, fmt::format("tolvane: line 1: {}\n", reason) +
                            summary_line("1 records, 0 answered, 0 skipped, 1 failed"));
  EXPECT_EQ(result.status, 2);
}

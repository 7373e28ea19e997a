// How a run talks to the decision service: the request it sends, how it
// retries and gives up, and the replies that end the run.
#include <gtest/gtest.h>

#include <mutex>

#include "run_fixture.h"

namespace {

using std::chrono::milliseconds;

std::string failed_object(std::string_view record, std::string_view reason) {
  return fmt::format(R"({{"record":"{}","outcome":"failed","reason":"{}"}})", record, reason) + "\n";
}

std::string answered_object(std::string_view record, std::string_view answers) {
  return fmt::format(R"({{"record":"{}","answers":{}}})", record, answers) + "\n";
}

}  // namespace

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

// Each case sends the one record "a" with the given request timeout. Where
// the outcome depends on a reply read before the deadline, the timeout leaves
// whole seconds for it.
TEST(RunService, RetriesTransientFailuresWithinTheRequestTimeout) {
  struct Case {
    std::string name;
    std::vector<MockReply> replies;
    std::string timeout;
    size_t requests;
    std::string reason;  // empty: answered
  };
  const std::string slow_down = R"({"error":{"message":"Slow down"}})";
  const std::string in_flight =
      R"({"error":{"message":"Too many","metadata":{"limit_source":"openrouter_in_flight_budget"}}})";
  std::vector<Case> cases = {
      {"five refusals use up the attempts", {status_reply(503, "", "0")}, "10s", 5,
       "service unavailable (503 Service Unavailable)"},
      {"a hang after a refusal reports the refusal", {status_reply(503, "", "0"), hang_reply()}, "2s", 2,
       "service unavailable (503 Service Unavailable)"},
      {"a first attempt that hangs times out", {hang_reply()}, "1s", 1, "service unavailable (timed out)"},
      {"a Retry-After beyond the timeout", {status_reply(429, slow_down, "60")}, "2s", 1,
       "service unavailable (429 Too Many Requests: Slow down)"},
      {"a Retry-After of 0 is retried", {status_reply(429, slow_down, "0"), answer_reply(ok_answer())}, "10s", 2,
       ""},
      {"a budget of requests in flight is retried", {status_reply(402, in_flight, "0"), answer_reply(ok_answer())},
       "10s", 2, ""},
      {"an unknown status code is retried", {status_reply(529, "", "0")}, "10s", 5,
       "service unavailable (529 <unknown status code>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockService mock(reply_sequence(c.replies));
    RunFixture fixture(mock);

    ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions), "--request-timeout", c.timeout}, "a\n");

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
    EXPECT_EQ(mock.request_count(), c.requests);
  }
}

// The first attempt must fail before the deadline, or the cause would be the timeout.
TEST(RunService, AConnectionThatCannotBeMadeFailsTheRecord) {
  RunFixture fixture(refused_url());

  ProcessResult result = fixture.run({"filter", "Keep?", "--request-timeout", "2s"}, "a\n");

  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvane: line 1: service unavailable (connection failed)\n" +
                            summary_line("1 records, 0 kept, 0 skipped, 1 failed"));
  EXPECT_EQ(result.status, 2);
}

// Without a Retry-After the first retry waits half a second, plus up to as
// much again of jitter (whose bounds the backoff's own tests check exactly).
TEST(RunService, TheFirstRetryWaitsForItsBackoffDelay) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  MockService mock([&](const MockRequest& request) {
    std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    return request.index == 0 ? status_reply(503) : answer_reply(ok_answer());
  });
  RunFixture fixture(mock);

  ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions)}, "a\n");

  EXPECT_EQ(result.out, answered_object("a", ok_answer()));
  EXPECT_EQ(result.status, 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), 2u);
  auto gap = std::chrono::duration_cast<milliseconds>(arrivals[1] - arrivals[0]);
  EXPECT_GE(gap, milliseconds(500));
  EXPECT_LT(gap, milliseconds(1000) + std::chrono::seconds(2));  // the rest is slack for a loaded machine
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

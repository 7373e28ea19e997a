// Runs that stop early: the spend, token and time limits and the service's
// quota, each with the line to resume from and status 3.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "run_fixture.h"

namespace {

using std::chrono::milliseconds;

std::string answered_line(std::string_view record) {
  return fmt::format(R"({{"record":"{}","answers":{}}})", record, ok_answer()) + "\n";
}

std::string records(std::initializer_list<std::string_view> texts) {
  std::string input;
  for (auto text : texts) input += std::string(text) + "\n";
  return input;
}

MockReply costing(std::string_view usage, milliseconds delay = milliseconds(0)) {
  MockReply reply = answer_reply(ok_answer(), usage);
  reply.delay = delay;
  return reply;
}

}  // namespace

TEST(RunLimits, UsageLimitsStopTheRunAtTheFirstRecordNotSent) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    MockHandler handler;
    std::string out;
    std::string err;
    int status;
    size_t requests;
  };
  const std::string fifth = R"({"cost":0.2})";
  std::vector<Case> cases = {
      {"spend limit, one at a time",
       {"--max-cost", "1", "--concurrency", "1"},
       records({"r0", "r1", "r2", "r3", "r4", "r5", "r6"}),
       reply_sequence({costing(fifth)}),
       answered_line("r0") + answered_line("r1") + answered_line("r2") + answered_line("r3") + answered_line("r4"),
       "tolvane: stopped: spend limit $1 reached ($1 spent); input from line 6 on was not processed\n" +
           summary_line("5 records, 5 answered, 0 skipped, 0 failed, $1"),
       3, 5},
      // A blank line before the first record not sent is where to resume.
      {"spend limit after a blank line",
       {"--max-cost", "1", "--concurrency", "1"},
       records({"r0", "r1", "r2", "r3", "r4", "", "r5"}),
       reply_sequence({costing(fifth)}),
       answered_line("r0") + answered_line("r1") + answered_line("r2") + answered_line("r3") + answered_line("r4"),
       "tolvane: stopped: spend limit $1 reached ($1 spent); input from line 6 on was not processed\n" +
           summary_line("5 records, 5 answered, 0 skipped, 0 failed, $1"),
       3, 5},
      {"spend limit met by the last record",
       {"--max-cost", "1", "--concurrency", "1"},
       records({"r0", "r1", "r2", "r3", "r4"}),
       reply_sequence({costing(fifth)}),
       answered_line("r0") + answered_line("r1") + answered_line("r2") + answered_line("r3") + answered_line("r4"),
       summary_line("5 records, 5 answered, 0 skipped, 0 failed, $1"),
       0, 5},
      // r0 answers first and passes the limit; r1 and r2 were sent before and
      // still count, so the stop line shows the final total.
      {"spend limit passed by the requests in flight",
       {"--max-cost", "1", "--concurrency", "3"},
       records({"r0", "r1", "r2", "r3", "r4"}),
       [](const MockRequest& request) {
         return record_text(request) == "r0" ? costing(R"({"cost":1.2})", milliseconds(200))
                                              : costing(R"({"cost":0.1})", milliseconds(400));
       },
       answered_line("r0") + answered_line("r1") + answered_line("r2"),
       "tolvane: stopped: spend limit $1 reached ($1.4 spent); input from line 4 on was not processed\n" +
           summary_line("3 records, 3 answered, 0 skipped, 0 failed, $1.4"),
       3, 3},
      {"token limit",
       {"--max-tokens", "1000000", "--concurrency", "1"},
       records({"r0", "r1", "r2", "r3"}),
       reply_sequence({costing(R"({"input_tokens":400000,"output_tokens":200000})")}),
       answered_line("r0") + answered_line("r1"),
       "tolvane: stopped: token limit 1000000 reached (1200000 used); input from line 3 on was not processed\n" +
           summary_line("2 records, 2 answered, 0 skipped, 0 failed, 1.2M tokens"),
       3, 2},
      {"both limits reached name the spend limit",
       {"--max-tokens", "10", "--max-cost", "0.1", "--concurrency", "1"},
       records({"r0", "r1"}),
       reply_sequence({costing(R"({"input_tokens":10,"output_tokens":5,"cost":0.25})")}),
       answered_line("r0"),
       "tolvane: stopped: spend limit $0.1 reached ($0.25 spent); input from line 2 on was not processed\n" +
           summary_line("1 records, 1 answered, 0 skipped, 0 failed, 15 tokens, $0.25"),
       3, 1},
      // A reported total of zero is shown; one never reported is not.
      {"no limits, zero usage",
       {},
       records({"r0"}),
       reply_sequence({costing(R"({"input_tokens":0,"output_tokens":0,"cost":0})")}),
       answered_line("r0"),
       summary_line("1 records, 1 answered, 0 skipped, 0 failed, 0 tokens, $0"),
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockService mock(c.handler);
    RunFixture fixture(mock);
    std::vector<std::string> args = {"map", "-q", std::string(kMapQuestions)};
    args.insert(args.end(), c.args.begin(), c.args.end());

    ProcessResult result = fixture.run(args, c.input);

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(mock.request_count(), c.requests);
  }
}

TEST(RunLimits, QuotaUsedUpStopsTheRun) {
  struct Case {
    std::string source;
    std::string text;
  };
  std::vector<Case> cases = {
      {"openrouter_credits", "the OpenRouter account's credits are used up"},
      {"openrouter_key_limit", "the API key's spend limit is used up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string body =
        fmt::format(R"({{"error":{{"message":"Out of money","metadata":{{"limit_source":"{}"}}}}}})", c.source);
    MockService mock(reply_sequence({answer_reply(noul_answer(0.9)), answer_reply(noul_answer(0.9)),
                                     status_reply(402, body, "0"), answer_reply(noul_answer(0.9))}));
    RunFixture fixture(mock);

    ProcessResult result = fixture.run({"filter", "Keep?", "--concurrency", "1"}, records({"r0", "r1", "r2", "r3"}));

    EXPECT_EQ(result.out, "r0\nr1\n");
    EXPECT_EQ(result.err, fmt::format("tolvane: stopped: {}; input from line 3 on was not processed\n", c.text) +
                              summary_line("2 records, 2 kept, 0 skipped, 0 failed"));
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(mock.request_count(), 3u);
  }
}

// Only the time limit ends a run at once: records in progress are dropped
// unwritten, even those that finished behind one still waiting.
TEST(RunLimits, TheTimeLimitEndsTheRunAtOnce) {
  MockService mock([](const MockRequest& request) {
    return record_text(request) == "r1" ? hang_reply() : answer_reply(ok_answer());
  });
  RunFixture fixture(mock);

  ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions), "--max-time", "1s", "--concurrency", "4"},
                                     records({"r0", "r1", "r2", "r3"}));

  EXPECT_EQ(result.out, answered_line("r0"));
  EXPECT_EQ(result.err, "tolvane: stopped: time limit 1s reached; input from line 2 on was not processed\n" +
                            summary_line("1 records, 1 answered, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 3);
}

// Records that finished while standard output was blocked past the time limit
// are dropped: the limit is looked at before each record is written.
TEST(RunLimits, TheTimeLimitIsCheckedBetweenFinishedRecords) {
  const std::string big(90000, 'a');  // more than a pipe holds
  MockService mock([&](const MockRequest& request) {
    MockReply reply = answer_reply(ok_answer());
    if (record_text(request) == big) reply.delay = milliseconds(300);  // r2 finishes first
    return reply;
  });
  RunFixture fixture(mock);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ProcessOptions options = fixture.options(records({"r0", big, "r2"}));
  options.stdout_fd = fds[1];
  std::string out;
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(2500));  // the write of the big record blocks past the limit
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  });

  ProcessResult result = run_tolvane({"map", "-q", std::string(kMapQuestions), "--max-time", "1s"}, options);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  EXPECT_EQ(out, answered_line("r0") + answered_line(big));
  EXPECT_EQ(normalise_elapsed(result.err),
            "tolvane: stopped: time limit 1s reached; input from line 3 on was not processed\n" +
                summary_line("2 records, 2 answered, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 3);
}

TEST(RunLimits, TimeLimitAtTheEdges) {
  MockService mock(reply_sequence({answer_reply(noul_answer(0.9))}));
  RunFixture fixture(mock);

  // Passed before the first record is pulled.
  ProcessResult at_once = fixture.run({"filter", "Keep?", "--max-time", "1ns"}, records({"r0", "r1"}));
  EXPECT_EQ(at_once.out, "");
  EXPECT_EQ(at_once.err, "tolvane: stopped: time limit 1ns reached; input from line 1 on was not processed\n" +
                             summary_line("0 records, 0 kept, 0 skipped, 0 failed"));
  EXPECT_EQ(at_once.status, 3);

  // Not reached: no stop line, and the status follows the records.
  ProcessResult in_time = fixture.run({"filter", "Keep?", "--max-time", "1m 30s"}, records({"r0", "r1"}));
  EXPECT_EQ(in_time.out, "r0\nr1\n");
  EXPECT_EQ(in_time.err, summary_line("2 records, 2 kept, 0 skipped, 0 failed"));
  EXPECT_EQ(in_time.status, 0);
  EXPECT_EQ(mock.request_count(), 2u);
}

// A reader that goes away after a stop still gets the stop line and the
// summary on standard error, and the status is 0.
TEST(RunLimits, OutputClosedAfterAStop) {
  const std::string credits =
      R"({"error":{"message":"Out of money","metadata":{"limit_source":"openrouter_credits"}}})";
  MockService mock([&](const MockRequest& request) {
    std::string text = record_text(request);
    if (text == "r2") return status_reply(402, credits);
    MockReply reply = answer_reply(noul_answer(0.9));
    // r1 is written after head has read r0 and gone, and after r2 stopped the run.
    if (text == "r1") reply.delay = milliseconds(300);
    return reply;
  });
  RunFixture fixture(mock);

  ProcessResult result = run_process(
      "/bin/sh", {"-c", fmt::format("('{}' filter Keep? --concurrency 3; echo \"status $?\" >&2) | head -1", TOLVANE_BINARY)},
      fixture.options(records({"r0", "r1", "r2", "r3"})));

  EXPECT_EQ(result.out, "r0\n");
  EXPECT_EQ(normalise_elapsed(result.err),
            "tolvane: stopped: the OpenRouter account's credits are used up; input from line 3 on was not processed\n" +
                summary_line("2 records, 2 kept, 0 skipped, 0 failed") + "status 0\n");
  EXPECT_EQ(result.status, 0);
}

// After a stop the run only drains: a record already sent that fails is
// dropped unwritten, while a fatal reply still ends the run.
TEST(RunLimits, WhatARunDoesAfterTheQuotaStoppedIt) {
  const std::string credits =
      R"({"error":{"message":"Out of money","metadata":{"limit_source":"openrouter_credits"}}})";
  struct Case {
    std::string name;
    MockReply second;
    std::string timeout;
    std::string err;
  };
  MockReply late_401 = status_reply(401, R"({"error":{"message":"Key revoked"}})");
  late_401.delay = milliseconds(300);
  std::vector<Case> cases = {
      {"a request sent before the stop times out", hang_reply(), "500ms",
       "tolvane: stopped: the OpenRouter account's credits are used up; input from line 1 on was not processed\n" +
           summary_line("0 records, 0 answered, 0 skipped, 0 failed")},
      {"a fatal reply comes in", late_401, "10s", "tolvane: error: service error: 401 Unauthorized: Key revoked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockService mock([&](const MockRequest& request) {
      if (record_text(request) != "r0") return c.second;
      // Late enough for r1 to have been sent as well.
      MockReply reply = status_reply(402, credits);
      reply.delay = milliseconds(200);
      return reply;
    });
    RunFixture fixture(mock);

    ProcessResult result =
        fixture.run({"map", "-q", std::string(kMapQuestions), "--concurrency", "2", "--request-timeout", c.timeout},
                    records({"r0", "r1", "r2"}));

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.err.starts_with("tolvane: error") ? 2 : 3);
    EXPECT_EQ(mock.request_count(), 2u);
  }
}

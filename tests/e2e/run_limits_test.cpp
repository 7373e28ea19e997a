// Runs that stop early: the spend, token and time limits and the service's
// quota, each with the line to resume from and status 3.
#include <gtest/gtest.h>

#include <fcntl.h>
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

MockReply costing(std::string_view usage) { return answer_reply(ok_answer(), usage); }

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
    std::optional<OutputMark> mark = std::nullopt;
  };
  const std::string fifth = R"({"cost":0.2})";
  const OutputMark r0_written{answered_line("r0")};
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
      // still count, so the stop line shows the final total. r0 is answered once
      // all three have arrived, r1 and r2 once r0 has been written.
      {"spend limit passed by the requests in flight",
       {"--max-cost", "1", "--concurrency", "3"},
       records({"r0", "r1", "r2", "r3", "r4"}),
       gather_first(3,
                    [gate = r0_written.reached](const MockRequest& request) {
                      if (record_text(request) == "r0") return costing(R"({"cost":1.2})");
                      MockReply reply = costing(R"({"cost":0.1})");
                      reply.after = gate;
                      return reply;
                    }),
       answered_line("r0") + answered_line("r1") + answered_line("r2"),
       "tolvane: stopped: spend limit $1 reached ($1.4 spent); input from line 4 on was not processed\n" +
           summary_line("3 records, 3 answered, 0 skipped, 0 failed, $1.4"),
       3, 3, r0_written},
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
    ProcessOptions options = fixture.options(c.input);
    options.mark = c.mark;

    ProcessResult result = fixture.run(args, options);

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
    return record_text(request) == "r0" ? hang_reply() : answer_reply(ok_answer());
  });
  RunFixture fixture(mock);

  ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions), "--max-time", "1s", "--concurrency", "4"},
                                     records({"r0", "r1", "r2", "r3"}));

  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvane: stopped: time limit 1s reached; input from line 1 on was not processed\n" +
                            summary_line("0 records, 0 answered, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 3);
}

// Records that finished while standard output was blocked past the time limit
// are dropped: the limit is looked at before each record is written. Nobody
// reads the output until the limit has certainly passed, so the write of the
// big record, begun well within the two seconds, ends after them, while r2
// waits finished behind it.
TEST(RunLimits, TheTimeLimitIsCheckedBetweenFinishedRecords) {
  const std::string big(90000, 'a');  // more than a pipe holds
  // r3 and r4 start only when r0 and r2 have given back their permits, so
  // once r4 has arrived r2 has finished, and the run's clock was started.
  auto r2_finished = std::make_shared<Gate>();
  MockService mock([&](const MockRequest& request) {
    const std::string text = record_text(request);
    if (text == "r3") return hang_reply();
    if (text == "r4") {
      r2_finished->open();
      return hang_reply();
    }
    MockReply reply = answer_reply(ok_answer());
    if (text == big) reply.after = r2_finished;
    return reply;
  });
  RunFixture fixture(mock);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ProcessOptions options = fixture.options(records({"r0", big, "r2", "r3", "r4"}));
  options.stdout_fd = fds[1];
  const auto limit = std::chrono::seconds(2);
  std::string out;
  std::thread reader([&] {
    // The run's clock started before it read any input: its deadline is less
    // than `limit` after r4 arrived.
    r2_finished->wait();
    std::this_thread::sleep_for(limit);
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  });

  ProcessResult result =
      run_tolvane({"map", "-q", std::string(kMapQuestions), "--max-time", "2s", "--concurrency", "3"}, options);
  r2_finished->open();  // a run that went wrong and ended early leaves nothing to wait for
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  EXPECT_EQ(out, answered_line("r0") + answered_line(big));
  EXPECT_EQ(normalise_elapsed(result.err),
            "tolvane: stopped: time limit 2s reached; input from line 3 on was not processed\n" +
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
// summary on standard error, and the status is 0. r0 passes the spend limit,
// which stops the run as r0's permit goes to r2, before r0 is written; the
// reader goes away after r0, and only then is r1 answered and written.
TEST(RunLimits, OutputClosedAfterAStop) {
  OutputMark reader_gone{"r0\n", std::make_shared<Gate>(), true};
  MockService mock(gather_first(2, [&](const MockRequest& request) {
    if (record_text(request) == "r0") return answer_reply(noul_answer(0.9), R"({"cost":1.2})");
    MockReply reply = answer_reply(noul_answer(0.9), R"({"cost":0.1})");
    reply.after = reader_gone.reached;
    return reply;
  }));
  RunFixture fixture(mock);
  ProcessOptions options = fixture.options(records({"r0", "r1", "r2", "r3"}));
  options.mark = reader_gone;

  ProcessResult result = fixture.run({"filter", "Keep?", "--concurrency", "2", "--max-cost", "1"}, options);

  EXPECT_EQ(result.out, "r0\n");
  EXPECT_EQ(result.err, "tolvane: stopped: spend limit $1 reached ($1.3 spent); input from line 3 on was not processed\n" +
                            summary_line("2 records, 2 kept, 0 skipped, 0 failed, $1.3"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(mock.request_count(), 2u);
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
  // The fatal reply ends the run whichever reply is read first; coming later, it comes after the stop.
  MockReply late_401 = status_reply(401, R"({"error":{"message":"Key revoked"}})");
  late_401.delay = milliseconds(300);
  std::vector<Case> cases = {
      // r0's refusal must be read within the timeout, both of r0's and of r1's.
      {"a request sent before the stop times out", hang_reply(), "2s",
       "tolvane: stopped: the OpenRouter account's credits are used up; input from line 1 on was not processed\n" +
           summary_line("0 records, 0 answered, 0 skipped, 0 failed")},
      {"a fatal reply comes in", late_401, "10s", "tolvane: error: service error: 401 Unauthorized: Key revoked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // r0 is refused once r1 has been sent as well.
    MockService mock(gather_first(2, [&](const MockRequest& request) {
      return record_text(request) == "r0" ? status_reply(402, credits) : c.second;
    }));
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

// Runs that stop early: the spend, token and time limits and the service's
// quota, each with the line to resume from and status 3.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include "case_name.h"
#include "growing_limit.h"
#include "run_fixture.h"

namespace {

using std::chrono::milliseconds;

std::string answered_line(std::string_view record) {
  return fmt::format(R"({{"record":"{}","answers":{}}})", record, ok_answer()) + "\n";
}

// The answered lines of r0, r1, ... up to `count` records.
std::string answered_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += answered_line(fmt::format("r{}", i));
  return lines;
}

std::string records(std::initializer_list<std::string_view> texts) {
  std::string input;
  for (auto text : texts) input += std::string(text) + "\n";
  return input;
}

MockReply costing(std::string_view usage) { return answer_reply(ok_answer(), usage); }

// The mock of a case, given the gate that opens once r0's line has been written.
using HandlerFor = std::function<MockHandler(const std::shared_ptr<Gate>& r0_written)>;

HandlerFor every_reply(MockReply reply) {
  return [reply](const std::shared_ptr<Gate>&) { return reply_sequence({reply}); };
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  HandlerFor handler;
  std::string out;
  std::string err;
  int status;
  size_t requests;
  friend void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }
};

class UsageLimits : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageLimits, StopTheRunAtTheFirstRecordNotSent) {
  const UsageCase& c = GetParam();
  OutputMark r0_written{answered_line("r0")};
  MockService mock(c.handler(r0_written.reached));
  RunFixture fixture(mock);
  std::vector<std::string> args = {"map", "-q", std::string(kMapQuestions)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ProcessOptions options = fixture.options(c.input);
  options.mark = r0_written;

  ProcessResult result = fixture.run(args, options);

  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(mock.request_count(), c.requests);
}

const std::string kFifth = R"({"cost":0.2})";

INSTANTIATE_TEST_SUITE_P(
    RunLimits, UsageLimits,
    testing::Values(
        UsageCase{"SpendLimitOneAtATime",
                  {"--max-cost", "1", "--concurrency", "1"},
                  records({"r0", "r1", "r2", "r3", "r4", "r5", "r6"}),
                  every_reply(costing(kFifth)),
                  answered_lines(5),
                  "tolvane: stopped: spend limit $1 reached ($1 spent); input from line 6 on was not processed\n" +
                      summary_line("5 records, 5 answered, 0 skipped, 0 failed, $1"),
                  3, 5},
        // A blank line before the first record not sent is where to resume.
        UsageCase{"SpendLimitAfterABlankLine",
                  {"--max-cost", "1", "--concurrency", "1"},
                  records({"r0", "r1", "r2", "r3", "r4", "", "r5"}),
                  every_reply(costing(kFifth)),
                  answered_lines(5),
                  "tolvane: stopped: spend limit $1 reached ($1 spent); input from line 6 on was not processed\n" +
                      summary_line("5 records, 5 answered, 0 skipped, 0 failed, $1"),
                  3, 5},
        UsageCase{"SpendLimitMetByTheLastRecord",
                  {"--max-cost", "1", "--concurrency", "1"},
                  records({"r0", "r1", "r2", "r3", "r4"}),
                  every_reply(costing(kFifth)),
                  answered_lines(5),
                  summary_line("5 records, 5 answered, 0 skipped, 0 failed, $1"),
                  0, 5},
        // r0 answers first and passes the limit; r1 and r2 were sent before and
        // still count, so the stop line shows the final total. r0 is answered once
        // all three have arrived, r1 and r2 once r0 has been written.
        UsageCase{"SpendLimitPassedByTheRequestsInFlight",
                  {"--max-cost", "1", "--concurrency", "3"},
                  records({"r0", "r1", "r2", "r3", "r4"}),
                  [](const std::shared_ptr<Gate>& r0_written) {
                    return gather_first(3, [r0_written](const MockRequest& request) {
                      if (record_text(request) == "r0") return costing(R"({"cost":1.2})");
                      MockReply reply = costing(R"({"cost":0.1})");
                      reply.after = r0_written;
                      return reply;
                    });
                  },
                  answered_lines(3),
                  "tolvane: stopped: spend limit $1 reached ($1.4 spent); input from line 4 on was not processed\n" +
                      summary_line("3 records, 3 answered, 0 skipped, 0 failed, $1.4"),
                  3, 3},
        UsageCase{"TokenLimit",
                  {"--max-tokens", "1000000", "--concurrency", "1"},
                  records({"r0", "r1", "r2", "r3"}),
                  every_reply(costing(R"({"input_tokens":400000,"output_tokens":200000})")),
                  answered_lines(2),
                  "tolvane: stopped: token limit 1000000 reached (1200000 used); input from line 3 on was not "
                  "processed\n" +
                      summary_line("2 records, 2 answered, 0 skipped, 0 failed, 1.2M tokens"),
                  3, 2},
        UsageCase{"BothLimitsReachedNameTheSpendLimit",
                  {"--max-tokens", "10", "--max-cost", "0.1", "--concurrency", "1"},
                  records({"r0", "r1"}),
                  every_reply(costing(R"({"input_tokens":10,"output_tokens":5,"cost":0.25})")),
                  answered_line("r0"),
                  "tolvane: stopped: spend limit $0.1 reached ($0.25 spent); input from line 2 on was not processed\n" +
                      summary_line("1 records, 1 answered, 0 skipped, 0 failed, 15 tokens, $0.25"),
                  3, 1},
        // A request that passed its gate before the stop is retried all the
        // same: r1's first attempt is refused once r0 has reached the limit.
        // r0 is answered once both have arrived.
        UsageCase{"ARetryAfterTheStopIsStillSent",
                  {"--max-cost", "1", "--concurrency", "2"},
                  records({"r0", "r1", "r2"}),
                  [](const std::shared_ptr<Gate>& r0_written) {
                    auto r1_attempts = std::make_shared<std::atomic<int>>(0);
                    return gather_first(2, [r0_written, r1_attempts](const MockRequest& request) {
                      if (record_text(request) == "r0") return costing(R"({"cost":1})");
                      if (r1_attempts->fetch_add(1) > 0) return costing(R"({"cost":0.1})");
                      MockReply refusal = status_reply(503, "", "0");
                      refusal.after = r0_written;
                      return refusal;
                    });
                  },
                  answered_lines(2),
                  "tolvane: stopped: spend limit $1 reached ($1.1 spent); input from line 3 on was not processed\n" +
                      summary_line("2 records, 2 answered, 0 skipped, 0 failed, $1.1"),
                  3, 3},
        // A stop outranks a failed record in the exit status: a script resumes on 3.
        UsageCase{"SpendLimitAfterAFailedRecord",
                  {"--max-cost", "1", "--concurrency", "1"},
                  records({"r0", "big", "r1", "r2"}),
                  [](const std::shared_ptr<Gate>&) {
                    return [](const MockRequest& request) {
                      return record_text(request) == "big" ? status_reply(413) : costing(R"({"cost":0.5})");
                    };
                  },
                  answered_line("r0") + R"({"record":"big","outcome":"failed","reason":"too large"})" "\n" +
                      answered_line("r1"),
                  "tolvane: line 2: too large\n"
                  "tolvane: stopped: spend limit $1 reached ($1 spent); input from line 4 on was not processed\n" +
                      summary_line("3 records, 2 answered, 0 skipped, 1 failed, $1"),
                  3, 3},
        // A reply's token sum past 64 bits is held at the most, which stops the run.
        UsageCase{"TokenSumHeldAtTheMost",
                  {"--max-tokens", "18446744073709551615", "--concurrency", "1"},
                  records({"r0", "r1"}),
                  every_reply(costing(R"({"input_tokens":18446744073709551615,"output_tokens":1})")),
                  answered_line("r0"),
                  "tolvane: stopped: token limit 18446744073709551615 reached (18446744073709551615 used); input "
                  "from line 2 on was not processed\n" +
                      summary_line("1 records, 1 answered, 0 skipped, 0 failed, 18.4E tokens"),
                  3, 1},
        // A reported total of zero is shown; one never reported is not.
        UsageCase{"NoLimitsZeroUsage",
                  {},
                  records({"r0"}),
                  every_reply(costing(R"({"input_tokens":0,"output_tokens":0,"cost":0})")),
                  answered_line("r0"),
                  summary_line("1 records, 1 answered, 0 skipped, 0 failed, 0 tokens, $0"),
                  0, 1}),
    CaseName{});

}  // namespace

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
// big record, begun within the limit, ends after it, while r2 waits finished
// behind it. The limit grows from run to run until the machine was quick
// enough to begin that write within it.
TEST(RunLimits, TheTimeLimitIsCheckedBetweenFinishedRecords) {
  const std::string big(90000, 'a');  // more than a pipe holds
  struct Outcome {
    std::string out;
    ProcessResult result;
    std::chrono::seconds limit;
  };
  auto run = [&](std::chrono::seconds limit) {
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
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ProcessOptions options = fixture.options(records({"r0", big, "r2", "r3", "r4"}));
    options.stdout_fd = fds[1];
    Outcome outcome{"", {}, limit};
    std::thread reader([&] {
      // The run's clock started before it read any input: its deadline is less
      // than `limit` after r4 arrived.
      r2_finished->wait();
      std::this_thread::sleep_for(limit);
      char buffer[65536];
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) outcome.out.append(buffer, size_t(n));
    });

    outcome.result = fixture.run(
        {"map", "-q", std::string(kMapQuestions), "--max-time", limit_text(limit), "--concurrency", "3"}, options);
    r2_finished->open();  // a run that went wrong and ended early leaves nothing to wait for
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    return outcome;
  };
  // The limit passed before the big record was written: it was dropped as well.
  auto too_soon = [&](const Outcome& outcome) { return outcome.out.empty() || outcome.out == answered_line("r0"); };

  const Outcome outcome = with_growing_limit(run, too_soon);

  EXPECT_EQ(outcome.out, answered_line("r0") + answered_line(big));
  EXPECT_EQ(outcome.result.err, fmt::format("tolvane: stopped: time limit {} reached; input from line 3 on was not "
                                            "processed\n",
                                            limit_text(outcome.limit)) +
                                    summary_line("2 records, 2 answered, 0 skipped, 0 failed"));
  EXPECT_EQ(outcome.result.status, 3);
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

namespace {

struct AfterQuotaCase {
  const char* name;
  MockReply second;        // r1's reply
  bool ended_by_timeout;   // false: the replies end the run, long before the fixture's timeout
  std::string err;
  friend void PrintTo(const AfterQuotaCase& c, std::ostream* out) { *out << c.name; }
};

class AfterTheQuotaStop : public testing::TestWithParam<AfterQuotaCase> {};

// After a stop the run only drains: a record already sent that fails is
// dropped unwritten, while a fatal reply still ends the run. Where r1's
// timeout is what ends it, the timeout grows from run to run until the
// machine was quick enough to read r0's refusal within it.
TEST_P(AfterTheQuotaStop, TheRunOnlyDrains) {
  const AfterQuotaCase& c = GetParam();
  const std::string credits =
      R"({"error":{"message":"Out of money","metadata":{"limit_source":"openrouter_credits"}}})";
  struct Outcome {
    ProcessResult result;
    size_t requests;
  };
  auto run = [&](std::optional<std::chrono::seconds> timeout) {
    // r0 is refused once r1 has been sent as well.
    MockService mock(gather_first(2, [&](const MockRequest& request) {
      return record_text(request) == "r0" ? status_reply(402, credits) : c.second;
    }));
    RunFixture fixture(mock);
    std::vector<std::string> args = {"map", "-q", std::string(kMapQuestions), "--concurrency", "2"};
    if (timeout) args.insert(args.end(), {"--request-timeout", limit_text(*timeout)});
    ProcessResult result = fixture.run(args, records({"r0", "r1", "r2"}));
    return Outcome{std::move(result), mock.request_count()};
  };
  // r0 timed out before its refusal was read.
  auto too_soon = [](const Outcome& outcome) {
    return outcome.result.err.starts_with("tolvane: line 1: service unavailable (timed out)\n");
  };

  const Outcome outcome = c.ended_by_timeout ? with_growing_limit(run, too_soon) : run(std::nullopt);

  EXPECT_EQ(outcome.result.out, "");
  EXPECT_EQ(outcome.result.err, c.err);
  EXPECT_EQ(outcome.result.status, c.err.starts_with("tolvane: error") ? 2 : 3);
  EXPECT_EQ(outcome.requests, 2u);
}

// The fatal reply ends the run whichever reply is read first; coming later, it comes after the stop.
MockReply late_401() {
  MockReply reply = status_reply(401, R"({"error":{"message":"Key revoked"}})");
  reply.delay = milliseconds(300);
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    RunLimits, AfterTheQuotaStop,
    testing::Values(
        AfterQuotaCase{"ARequestSentBeforeTheStopTimesOut", hang_reply(), true,
                       "tolvane: stopped: the OpenRouter account's credits are used up; input from line 1 on was not "
                       "processed\n" +
                           summary_line("0 records, 0 answered, 0 skipped, 0 failed")},
        AfterQuotaCase{"AFatalReplyComesIn", late_401(), false,
                       "tolvane: error: service error: 401 Unauthorized: Key revoked\n"}),
    CaseName{});

}  // namespace

// What filter and map write for their records: the order, the bytes of each
// line, the summary and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <random>
#include <thread>

#include "case_name.h"
#include "run_fixture.h"

namespace {

// "r{i}" for i in [0, count), one per line.
std::string numbered_records(int count) {
  std::string input;
  for (int i = 0; i < count; ++i) input += fmt::format("r{}\n", i);
  return input;
}

int record_number(const std::string& text) { return std::stoi(text.substr(1)); }

TEST(RunOutput, MapWritesInInputOrderWhateverOrderTheRepliesComeIn) {
  constexpr int kRecords = 40;
  std::mt19937 random(7);
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < kRecords; ++i) delays.emplace_back(std::uniform_int_distribution<int>(0, 30)(random));
  // The answers carry white space of their own, which the output keeps.
  auto answers = [](int i) { return fmt::format(R"({{ "ok": {{"type": "noul", "noul": 0.5, "note": "r{}"}} }})", i); };
  MockService mock([&](const MockRequest& request) {
    int i = record_number(record_text(request));
    MockReply reply = answer_reply(answers(i));
    reply.delay = delays[i];
    return reply;
  });
  RunFixture fixture(mock);

  ProcessResult result =
      fixture.run({"map", "-q", std::string(kMapQuestions), "--concurrency", "8"}, numbered_records(kRecords));

  std::string expected;
  for (int i = 0; i < kRecords; ++i) expected += fmt::format(R"({{"record":"r{}","answers":{}}})", i, answers(i)) + "\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, summary_line("40 records, 40 answered, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(mock.request_count(), 40u);
}

// Many more records than the read-ahead window (50 per request in flight)
// and the input channel hold: all flow through, in order.
TEST(RunOutput, LongInputFlowsThroughTheReadAheadWindow) {
  MockService mock(answer_by_record([](const std::string& text) { return noul_answer(text.ends_with('7') ? 0.9 : 0.1); }));
  RunFixture fixture(mock);

  ProcessResult result = fixture.run({"filter", "Keep?", "--concurrency", "2"}, numbered_records(700));

  std::string expected;
  for (int i = 0; i < 700; ++i) {
    if (i % 10 == 7) expected += fmt::format("r{}\n", i);
  }
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, summary_line("700 records, 70 kept, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 0);
  EXPECT_LE(mock.peak_in_flight(), 2u);
}

// With every reply held, a run reads ahead 50 records per request in flight
// (the window), the 256 that wait in the input channel and the one the input
// thread holds while it waits for room, and no further: a slow service stalls
// the reading instead of filling memory.
struct ReadAheadCase {
  int concurrency;
  size_t lines_read;
  friend void PrintTo(const ReadAheadCase& c, std::ostream* out) { *out << "concurrency " << c.concurrency; }
};

class ReadAhead : public testing::TestWithParam<ReadAheadCase> {};

TEST_P(ReadAhead, StopsAtTheWindowAndTheInputChannel) {
  const ReadAheadCase c = GetParam();
  // Each line is longer than the program's read buffer, so the bytes it has
  // taken from the pipe tell how many whole lines it has read.
  const std::string line = std::string(9000, 'x') + "\n";
  auto release = std::make_shared<Gate>();
  MockService mock([&](const MockRequest&) {
    MockReply reply = answer_reply(ok_answer());
    reply.after = release;
    return reply;
  });
  RunFixture fixture(mock);
  // The reading end stays open here too, to see how much still waits in the pipe.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ::fcntl(input[1], F_SETFL, O_NONBLOCK);
  ProcessOptions options = fixture.options(std::nullopt);
  options.stdin_fd = input[0];
  const size_t total = c.lines_read + 20;

  size_t most_read = 0;
  std::atomic<bool> run_over = false;  // a run that went wrong may end early
  std::thread feeder([&] {
    size_t written = 0;
    // Writes what the pipe takes now; returns the whole lines the run has read.
    auto feed = [&] {
      while (written < total * line.size()) {
        const size_t at = written % line.size();
        const ssize_t put = ::write(input[1], line.data() + at, line.size() - at);
        if (put <= 0) break;
        written += size_t(put);
      }
      int waiting = 0;
      ::ioctl(input[0], FIONREAD, &waiting);
      return (written - size_t(waiting)) / line.size();
    };
    auto wait_for_room = [&] {
      pollfd room{input[1], POLLOUT, 0};
      ::poll(&room, 1, 10);
    };
    // Only a run that went wrong takes this long to read its window.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((most_read = feed()) < c.lines_read && !run_over && std::chrono::steady_clock::now() < give_up) {
      wait_for_room();
    }
    // A run that reads past its bound does so at once.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < settled) {
      most_read = std::max(most_read, feed());
      wait_for_room();
    }
    release->open();
    while (written < total * line.size() && !run_over) {
      feed();
      wait_for_room();
    }
    ::close(input[1]);
  });

  ProcessResult result =
      fixture.run({"map", "-q", std::string(kMapQuestions), "--concurrency", std::to_string(c.concurrency)}, options);
  run_over = true;
  feeder.join();
  ::close(input[0]);

  EXPECT_EQ(most_read, c.lines_read);
  EXPECT_EQ(result.err, summary_line(fmt::format("{} records, {} answered, 0 skipped, 0 failed", total, total)));
  EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(RunOutput, ReadAhead,
                         testing::Values(ReadAheadCase{1, 307}, ReadAheadCase{2, 357}, ReadAheadCase{3, 407},
                                         ReadAheadCase{7, 607}),
                         [](const testing::TestParamInfo<ReadAheadCase>& info) {
                           return "Concurrency" + std::to_string(info.param.concurrency);
                         });

// A concurrency too large to multiply by the window's 50 still runs.
TEST(RunOutput, HugeConcurrencySaturates) {
  MockService mock(answer_by_record([](const std::string&) { return noul_answer(0.9); }));
  RunFixture fixture(mock);

  ProcessResult result = fixture.run({"filter", "Keep?", "--concurrency", "9223372036854775808"}, "a\nb\n");

  EXPECT_EQ(result.out, "a\nb\n");
  EXPECT_EQ(result.err, summary_line("2 records, 2 kept, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 0);
}

class RequestsInFlight : public testing::TestWithParam<int> {};

TEST_P(RequestsInFlight, NoMoreThanTheConcurrency) {
  const int concurrency = GetParam();
  MockService mock(gather_first(concurrency, [](const MockRequest&) {
    MockReply reply = answer_reply(ok_answer());
    reply.delay = std::chrono::milliseconds(30);
    return reply;
  }));
  RunFixture fixture(mock);

  ProcessResult result = fixture.run(
      {"map", "-q", std::string(kMapQuestions), "--concurrency", std::to_string(concurrency)}, numbered_records(12));

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(mock.request_count(), 12u);
  EXPECT_EQ(mock.peak_in_flight(), static_cast<size_t>(concurrency));
}

INSTANTIATE_TEST_SUITE_P(RunOutput, RequestsInFlight, testing::Values(1, 3), [](const testing::TestParamInfo<int>& info) {
  return "Concurrency" + std::to_string(info.param);
});

struct KeptCase {
  const char* name;
  std::vector<std::string> extra_args;
  std::string input;
  std::string out;
  std::string summary;
  friend void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }
};

class FilterWritesKeptRecords : public testing::TestWithParam<KeptCase> {};

// "yes" is answered 0.9, "half" exactly the threshold, "nearly" just below it, "no" 0.1.
TEST_P(FilterWritesKeptRecords, UnchangedWithTheirLineEndings) {
  const KeptCase& c = GetParam();
  MockService mock(answer_by_record([](const std::string& text) {
    if (text.find("yes") != std::string::npos) return noul_answer(0.9);
    if (text.starts_with("half")) return noul_answer(0.5);
    if (text.starts_with("nearly")) return noul_answer(0.4999);
    return noul_answer(0.1);
  }));
  RunFixture fixture(mock);

  std::vector<std::string> args = {"filter", "Worth keeping?", "--concurrency", "3"};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  ProcessResult result = fixture.run(args, c.input);

  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, summary_line(c.summary));
  EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    RunOutput, FilterWritesKeptRecords,
    testing::Values(KeptCase{"MixedLineEndingsAndBlankLines",
                             {},
                             "\xEF\xBB\xBFyes one\r\nno two\nhalf three\r\nnearly four\n\n  \nyes five",
                             "\xEF\xBB\xBFyes one\r\nhalf three\r\nyes five\n",
                             "5 records, 3 kept, 0 skipped, 0 failed"},
                    KeptCase{"ALastLineEndingInACarriageReturn", {}, "yes a\nyes b\r", "yes a\nyes b\r\n",
                             "2 records, 2 kept, 0 skipped, 0 failed"},
                    // 0.9 is kept at its own threshold; 0.5 is not.
                    KeptCase{"AThresholdOfItsOwn", {"--threshold", "0.9"}, "half one\nyes two\nno three\n",
                             "yes two\n", "3 records, 1 kept, 0 skipped, 0 failed"},
                    // Below the default: 0.4999 is kept at 0.4, 0.1 is not.
                    KeptCase{"ALowerThreshold", {"--threshold", "0.4"}, "nearly one\nno two\n", "nearly one\n",
                             "2 records, 1 kept, 0 skipped, 0 failed"}),
    CaseName{});

TEST(RunOutput, MapEscapesTheRecordAndWritesFailuresInPlace) {
  MockService mock([](const MockRequest& request) {
    if (record_text(request) == "big") return status_reply(413);
    return answer_reply(ok_answer());
  });
  RunFixture fixture(mock);

  ProcessResult result =
      fixture.run({"map", "-q", std::string(kMapQuestions), "--concurrency", "1"},
                  "say \"hi\"\tnow\x1b/\\ \xC3\xA9\x7F\nbig\nlast\n");

  EXPECT_EQ(result.out,
            "{\"record\":\"say \\\"hi\\\"\\tnow\\u001b/\\\\ \xC3\xA9\x7F\",\"answers\":{\"ok\":{\"type\":\"noul\",\"noul\":0.9}}}\n"
            "{\"record\":\"big\",\"outcome\":\"failed\",\"reason\":\"too large\"}\n"
            "{\"record\":\"last\",\"answers\":{\"ok\":{\"type\":\"noul\",\"noul\":0.9}}}\n");
  EXPECT_EQ(result.err, "tolvane: line 2: too large\n" + summary_line("3 records, 2 answered, 0 skipped, 1 failed"));
  EXPECT_EQ(result.status, 2);
  // A text record refused as too large is not sent again.
  EXPECT_EQ(mock.request_count(), 3u);
}

// A service that pretty-prints its answers still gives one line per record:
// each CR and LF between the tokens becomes a space, all else stays as sent.
TEST(RunOutput, MapKeepsPrettyPrintedAnswersOnOneLine) {
  const std::string answers = "{\r\n  \"ok\": {\n\t\"type\": \"noul\",\r\t\"noul\": 0.9,\n\t\"why\": \"a\\nb\"}\n}";
  MockService mock([&](const MockRequest&) { return answer_reply(answers); });
  RunFixture fixture(mock);

  ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions)}, "one\n");

  EXPECT_EQ(result.out,
            "{\"record\":\"one\",\"answers\":{    \"ok\": { \t\"type\": \"noul\", \t\"noul\": 0.9, \t\"why\": \"a\\nb\"} }}\n");
  EXPECT_EQ(result.err, summary_line("1 records, 1 answered, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 0);
}

struct StatusCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::string out;
  std::string err;
  int status;
  friend void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }
};

class ExitStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, FollowsWhatTheRunDid) {
  const StatusCase& c = GetParam();
  MockService mock([](const MockRequest& request) {
    std::string text = record_text(request);
    if (text.starts_with("big")) return status_reply(413);
    double p = text.starts_with("yes") ? 0.9 : 0.1;
    return answer_reply(request.body.find("\"match\"") != std::string::npos ? noul_answer(p) : ok_answer(p));
  });
  RunFixture fixture(mock);

  ProcessResult result = fixture.run(c.args, c.input);

  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  if (c.input.empty()) {
    EXPECT_EQ(mock.request_count(), 0u);
  }
}

const std::string kQuestions(kMapQuestions);

INSTANTIATE_TEST_SUITE_P(
    RunOutput, ExitStatus,
    testing::Values(
        StatusCase{"FilterKeptNone", {"filter", "Keep?"}, "no a\nno b\n", "",
                   summary_line("2 records, 0 kept, 0 skipped, 0 failed"), 1},
        StatusCase{"FilterEmptyInput", {"filter", "Keep?"}, "", "", summary_line("0 records, 0 kept, 0 skipped, 0 failed"),
                   1},
        StatusCase{"FilterKeptOne", {"filter", "Keep?"}, "no a\nyes b\n", "yes b\n",
                   summary_line("2 records, 1 kept, 0 skipped, 0 failed"), 0},
        StatusCase{"FilterAFailedRecord", {"filter", "Keep?", "--concurrency", "1"}, "yes a\nbig b\n", "yes a\n",
                   "tolvane: line 2: too large\n" + summary_line("2 records, 1 kept, 0 skipped, 1 failed"), 2},
        StatusCase{"MapAnswersLow", {"map", "-q", kQuestions}, "no a\n",
                   "{\"record\":\"no a\",\"answers\":{\"ok\":{\"type\":\"noul\",\"noul\":0.1}}}\n",
                   summary_line("1 records, 1 answered, 0 skipped, 0 failed"), 0},
        StatusCase{"MapEmptyInput", {"map", "-q", kQuestions}, "", "",
                   summary_line("0 records, 0 answered, 0 skipped, 0 failed"), 0}),
    CaseName{});

// A reader that stops early (like head -1) is no error: the run stops, writes
// its summary and ends with 0, and starts no request for the records after it.
// r1 is answered only once the reader has read r0 and gone.
TEST(RunOutput, ClosedOutputEndsTheRunQuietly) {
  OutputMark reader_gone{"r0\n", std::make_shared<Gate>(), true};
  MockService mock([&](const MockRequest& request) {
    MockReply reply = answer_reply(noul_answer(0.9));
    if (request.index == 1) reply.after = reader_gone.reached;
    return reply;
  });
  RunFixture fixture(mock);
  ProcessOptions options = fixture.options(numbered_records(50));
  options.mark = reader_gone;

  ProcessResult result = fixture.run({"filter", "Keep?", "--concurrency", "1"}, options);

  EXPECT_EQ(result.out, "r0\n");
  EXPECT_EQ(result.err, summary_line("2 records, 2 kept, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 0);
  // The record after the second may have taken the permit the second gave back; no later one was sent.
  EXPECT_LE(mock.request_count(), 3u);
}

// Any other failure to write the output is an error that ends the run.
TEST(RunOutput, AFailedWriteEndsTheRunWithAnError) {
  MockService mock(answer_by_record([](const std::string&) { return noul_answer(0.9); }));
  RunFixture fixture(mock);

  ProcessResult result = run_process(
      "/bin/sh", {"-c", fmt::format("'{}' filter Keep? > /dev/full", TOLVANE_BINARY)}, fixture.options("a\nb\n"));

  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvane: error: cannot write output: No space left on device (os error 28)\n");
  EXPECT_EQ(result.status, 2);
}

}  // namespace

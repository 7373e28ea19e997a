// Whole runs in which system calls do not simply succeed, as on real systems:
// reads and writes that come back short or interrupted, a disk that fills in
// the middle of a line, input and files of records that fail to read, libcurl
// that cannot make a handle or take on a transfer, and that refuses to wait or
// drive its transfers for a moment or for good. What the user sees is
// compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ostream>

#include <curl/curl.h>

#include "case_name.h"
#include "help_texts.h"
#include "run_fixture.h"
#include "runtime/event_loop.h"
#include "syscall_faults.h"

namespace {

using Call = SyscallFaults::Call;

// Every read and write moves one byte at most, and each is interrupted once
// before it goes through.
SyscallFaults short_and_interrupted() { return SyscallFaults().short_pieces(1).interrupt_every(2); }

// Records whose text starts with "keep" are kept (filter) or answered 0.9 (map).
double probability_for(const std::string& text) { return text.starts_with("keep") ? 0.9 : 0.1; }

// Lines that cross every boundary a piece could fall on: characters of two
// to four bytes, a CR LF ending, a blank line, a line longer than the
// program's read buffer, and a last line without a line feed.
const std::vector<std::string> kLines = {
    "keep alpha\n", "drop beta\r\n", "keep \xC3\xBC\xE2\x82\xAC \xF0\x9D\x84\x9E\n", "\n",
    "keep " + std::string(9000, 'x') + "\n", "drop last"};

enum class Source { File, StandardInput, ReadFiles };

struct RunCase {
  std::string name;
  std::string command;
  Source source;
  bool questions_file = false;  // map: the questions come from a file (-f)
  friend void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }
};

class ShortAndInterruptedRun : public testing::TestWithParam<RunCase> {};

// The run's output, summary and status, and the record texts the service got.
struct Seen {
  ProcessResult result;
  std::vector<std::string> sent;
};

Seen run_case(const RunCase& c, const SyscallFaults* faults) {
  MockService mock(answer_by_record([&](const std::string& text) {
    return c.command == "filter" ? noul_answer(probability_for(text)) : ok_answer(probability_for(text));
  }));
  RunFixture fixture(mock);
  std::vector<std::string> args = {c.command};
  if (c.command == "filter") args.emplace_back("Keep?");
  if (c.command == "map" && c.questions_file) {
    args.insert(args.end(), {"-f", fixture.dir().write("questions.json", std::string(kMapQuestions))});
  } else if (c.command == "map") {
    args.insert(args.end(), {"-q", std::string(kMapQuestions)});
  }
  args.insert(args.end(), {"--concurrency", "1"});
  std::string input;
  for (const std::string& line : kLines) input += line;
  if (c.source == Source::File) {
    fixture.dir().write("in.txt", input);
    args.emplace_back("in.txt");
    input.clear();
  } else if (c.source == Source::ReadFiles) {
    // Each line's text is the content of a file of its own, named by a line.
    args.emplace_back("--read-files");
    input.clear();
    for (size_t i = 0; i < kLines.size(); ++i) {
      const std::string name = fmt::format("f{}.txt", i);
      fixture.dir().write(name, kLines[i]);
      input += name + "\n";
    }
  }
  ProcessOptions options = fixture.options(input);
  if (faults) faults->apply_to(options);
  Seen seen{fixture.run(args, options), {}};
  for (const MockRequest& request : mock.requests()) seen.sent.push_back(record_text(request));
  return seen;
}

TEST_P(ShortAndInterruptedRun, IsTheSameAsARunWhereEveryCallSucceeds) {
  const RunCase& c = GetParam();
  const Seen plain = run_case(c, nullptr);
  // The plain run itself went through: every record was judged.
  EXPECT_EQ(plain.result.status, 0) << plain.result.err;
  EXPECT_EQ(plain.sent.size(), c.source == Source::ReadFiles ? 6u : 5u) << plain.result.err;

  const SyscallFaults faults = short_and_interrupted();
  const Seen faulted = run_case(c, &faults);
  EXPECT_EQ(faulted.result.out, plain.result.out);
  EXPECT_EQ(faulted.result.err, plain.result.err);
  EXPECT_EQ(faulted.result.status, plain.result.status);
  EXPECT_EQ(faulted.sent, plain.sent);
}

INSTANTIATE_TEST_SUITE_P(SystemCalls, ShortAndInterruptedRun,
                         testing::Values(RunCase{"FilterFromAFile", "filter", Source::File},
                                         RunCase{"FilterFromStandardInput", "filter", Source::StandardInput},
                                         RunCase{"FilterWithReadFiles", "filter", Source::ReadFiles},
                                         RunCase{"MapFromAFile", "map", Source::File},
                                         RunCase{"MapFromStandardInput", "map", Source::StandardInput},
                                         RunCase{"MapWithReadFiles", "map", Source::ReadFiles},
                                         RunCase{"MapWithAQuestionsFile", "map", Source::StandardInput, true}),
                         CaseName{});

// A file of --read-files that comes in pieces, as a pipe, a network file or a
// /proc file does, is sent whole; one beyond the read limit is cut there.
TEST(SystemCalls, AFileThatComesInPiecesIsSentWhole) {
  MockService mock(answer_by_record([](const std::string&) { return ok_answer(); }));
  RunFixture fixture(mock);
  const std::vector<size_t> sizes = {2, 8191, 8193, 99999, 400001};
  std::string input;
  for (size_t size : sizes) {
    const std::string name = fmt::format("{}.txt", size);
    fixture.dir().write(name, std::string(size, 'y'));
    input += name + "\n";
  }
  ProcessOptions options = fixture.options(input);
  SyscallFaults().short_pieces(4000).only_kinds({SyscallFaults::Kind::Files}).apply_to(options);

  ProcessResult result =
      fixture.run({"map", "-q", std::string(kMapQuestions), "--read-files", "--concurrency", "1"}, options);

  EXPECT_EQ(result.err, summary_line("5 records, 5 answered, 0 skipped, 0 failed, 1 truncated"));
  EXPECT_EQ(result.status, 0);
  std::vector<size_t> sent;
  for (const MockRequest& request : mock.requests()) sent.push_back(record_text(request).size());
  EXPECT_EQ(sent, (std::vector<size_t>{2, 8191, 8193, 99999, 100000}));
}

// A file whose status tells no size, as a /proc file's does, is read to its end.
TEST(SystemCalls, AFileWhoseStatusTellsNoSizeIsReadToItsEnd) {
  MockService mock(answer_by_record([](const std::string&) { return ok_answer(); }));
  RunFixture fixture(mock);
  const std::string content = read_file("/proc/version");
  ASSERT_FALSE(content.empty());

  ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions), "--read-files"}, "/proc/version\n");

  EXPECT_EQ(result.out, "{\"record\":\"/proc/version\",\"answers\":" + ok_answer() + "}\n");
  EXPECT_EQ(result.err, summary_line("1 records, 1 answered, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(record_text(mock.requests()[0]), content);
}

// A write to standard output that fails after part of a line went out ends
// the run with the error, whichever error it is; never as a success.
TEST(SystemCalls, AnOutputWriteThatFailsPartwayThroughALineEndsTheRun) {
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {ENOSPC, "No space left on device (os error 28)"},
      {EFBIG, "File too large (os error 27)"},
      {EIO, "Input/output error (os error 5)"},
      {0, "failed to write whole buffer"},  // a write that takes nothing
  };
  MockService mock(answer_by_record([](const std::string& text) { return noul_answer(probability_for(text)); }));
  RunFixture fixture(mock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The line cut is the last: nothing written later may be what reports it.
    ProcessOptions options = fixture.options("keep one\ndrop two\n");
    SyscallFaults()
        .only_descriptors({STDOUT_FILENO})
        .short_pieces(4)
        .fail_from(Call::Write, 2, c.code)
        .apply_to(options);

    ProcessResult result = fixture.run({"filter", "Keep?", "--concurrency", "1"}, options);

    EXPECT_EQ(result.out, "keep");
    EXPECT_EQ(result.err, "tolvane: error: cannot write output: " + c.text + "\n");
    EXPECT_EQ(result.status, 2);
  }
}

// The same on a real system: a file-size limit reached in the middle of a
// line, with the signal that would end the process ignored.
TEST(SystemCalls, AFileSizeLimitReachedInTheMiddleOfALineEndsTheRun) {
  MockService mock(answer_by_record([](const std::string& text) { return noul_answer(probability_for(text)); }));
  RunFixture fixture(mock);
  const std::string first = "keep " + std::string(300, 'k') + "\n";
  const std::string second = "keep " + std::string(1000, 'k') + "\n";
  fixture.dir().write("in.txt", first + second);
  const std::string out = fixture.dir().path() + "/out.txt";

  // The limit is in blocks of 512 bytes (dash) or 1024 (bash): either cuts
  // the second line, the last one written.
  ProcessResult result = run_process(
      "/bin/sh",
      {"-c", "trap '' XFSZ; ulimit -f 1 && exec \"$0\" \"$@\" > out.txt", TOLVANE_BINARY, "filter", "Keep?", "in.txt",
       "--concurrency", "1"},
      fixture.options(std::nullopt));

  EXPECT_EQ(result.err, "tolvane: error: cannot write output: File too large (os error 27)\n");
  EXPECT_EQ(result.status, 2);
  const std::string written = read_file(out);
  EXPECT_TRUE(written.size() == 512 || written.size() == 1024) << written.size();
  EXPECT_EQ(written, (first + second).substr(0, written.size()));
}

// A read that fails part of the way through an input: the lines read before
// it are judged, the rest of that input is given up with the error's kind, and
// the run goes on with the next input. A file of --read-files whose read fails
// is a failed record.
struct FailedReadCase {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> input;
  SyscallFaults faults;
  std::string out;
  std::string err;
  friend void PrintTo(const FailedReadCase& c, std::ostream* out) { *out << c.name; }
};

class FailedRead : public testing::TestWithParam<FailedReadCase> {};

TEST_P(FailedRead, GivesUpThatInputWithTheErrorsKind) {
  const FailedReadCase& c = GetParam();
  MockService mock(answer_by_record([](const std::string& text) { return noul_answer(probability_for(text)); }));
  RunFixture fixture(mock);
  fixture.dir().write("b.txt", "keep b1\n");
  // An over-long first line (500000 bytes) before a short one.
  fixture.dir().write("long.txt", std::string(500000, 'x') + "\nkeep after\n");
  fixture.dir().write("keep.txt", "keep me");
  fixture.dir().write("broken.txt", std::string(10000, 'y'));
  ProcessOptions options = fixture.options(c.input);
  c.faults.apply_to(options);

  ProcessResult result = fixture.run(c.args, options);

  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    SystemCalls, FailedRead,
    testing::Values(
        // Reads of 12 bytes: the second fails, with one line and a half read.
        FailedReadCase{"StandardInput",
                       {"filter", "Keep?", "-", "b.txt", "--concurrency", "1"},
                       "keep a1\nkeep a2\nkeep a3\n",
                       SyscallFaults().only_descriptors({STDIN_FILENO}).short_pieces(12).fail_once(Call::Read, 2, EIO),
                       "keep a1\nkeep b1\n",
                       "tolvane: (standard input): uncategorized error\n" +
                           summary_line("3 records, 2 kept, 0 skipped, 1 failed")},
        // Reads of the program's 8192 bytes: the 49th ends the 400001 bytes
        // kept of the long line, the 55th is among those that drop the rest.
        FailedReadCase{"WhileTheRestOfAnOverLongLineIsDropped",
                       {"filter", "Keep?", "long.txt", "b.txt", "--concurrency", "1"},
                       std::nullopt,
                       SyscallFaults().only_paths_containing("long.txt").fail_once(Call::Read, 55, EIO),
                       "keep b1\n",
                       "tolvane: long.txt: uncategorized error\n" +
                           summary_line("2 records, 1 kept, 0 skipped, 1 failed")},
        FailedReadCase{"ReadFiles",
                       {"filter", "Keep?", "--read-files", "--concurrency", "1"},
                       "broken.txt\nkeep.txt\n",
                       SyscallFaults()
                           .only_paths_containing("broken.txt")
                           .short_pieces(4096)
                           .fail_from(Call::Read, 2, EIO),
                       "keep.txt\n",
                       "tolvane: line 1: uncategorized error\n" +
                           summary_line("2 records, 1 kept, 0 skipped, 1 failed")},
        // Opens that fail as they do once the process has no descriptors left.
        FailedReadCase{"InputThatCannotBeOpened",
                       {"filter", "Keep?", "long.txt", "b.txt", "--concurrency", "1"},
                       std::nullopt,
                       SyscallFaults().only_paths_containing("long.txt").fail_from(Call::Open, 1, EMFILE),
                       "keep b1\n",
                       "tolvane: long.txt: too many open files\n" +
                           summary_line("2 records, 1 kept, 0 skipped, 1 failed")},
        FailedReadCase{"ReadFilesThatCannotBeOpened",
                       {"filter", "Keep?", "--read-files", "--concurrency", "1"},
                       "broken.txt\nkeep.txt\n",
                       SyscallFaults().only_paths_containing("broken.txt").fail_from(Call::Open, 1, EMFILE),
                       "keep.txt\n",
                       "tolvane: line 1: too many open files\n" +
                           summary_line("2 records, 1 kept, 0 skipped, 1 failed")}),
    CaseName{});

// A standard input open only for writing cannot be read (EBADF): it counts as
// a closed one, which reads as empty.
TEST(SystemCalls, AStandardInputThatCannotBeReadIsEmpty) {
  MockService mock(answer_by_record([](const std::string& text) { return noul_answer(probability_for(text)); }));
  RunFixture fixture(mock);
  fixture.dir().write("b.txt", "keep b1\n");
  const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  ProcessOptions options = fixture.options(std::nullopt);
  options.stdin_fd = write_only;

  ProcessResult result = fixture.run({"filter", "Keep?", "-", "b.txt"}, options);
  ::close(write_only);

  EXPECT_EQ(result.out, "keep b1\n");
  EXPECT_EQ(result.err, summary_line("1 records, 1 kept, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 0);
}

// libcurl that cannot make a handle ends the run with an error that says so,
// before any record: no record is blamed on the service.
TEST(SystemCalls, AHandleLibcurlCannotMakeEndsTheRunWithItsError) {
  struct Case {
    std::string name;
    SyscallFaults faults;
    std::string err;
  };
  MockService mock(answer_by_record([](const std::string&) { return noul_answer(0.9); }));
  RunFixture fixture(mock);
  const std::string config = fixture.dir().path() + "/config.toml";
  const Case cases[] = {
      {"transfer handle", SyscallFaults().fail_from(Call::CurlEasyInit, 1),
       "tolvane: error: cannot start the HTTP client: libcurl cannot make a transfer handle\n"},
      {"multi handle", SyscallFaults().fail_from(Call::CurlMultiInit, 1),
       "tolvane: error: cannot start the HTTP client: cannot make a libcurl multi handle\n"},
      {"URL handle", SyscallFaults().fail_from(Call::CurlUrl, 1),
       fmt::format("tolvane: error: {}: cannot check '{}' for `base-url`: libcurl cannot make a URL handle\n", config,
                   mock.base_url())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = fixture.options("one\ntwo\n");
    c.faults.apply_to(options);

    ProcessResult result = fixture.run({"filter", "Keep?"}, options);

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 2);
  }
  EXPECT_EQ(mock.request_count(), 0u);
}

// The same for a handle needed later in the run. A transfer handle: the first
// one made serves the first record, whose reply never comes, and the second
// record needs another; the run ends once the first record's time is up,
// since outcomes are taken in input order. A URL handle: the first request
// needs one to check its address, which is libcurl's failure and no fault of
// the address.
TEST(SystemCalls, AHandleLibcurlCannotMakeLaterInTheRunEndsItWithItsError) {
  struct Case {
    std::string name;
    SyscallFaults faults;
    std::string err;
  };
  MockService mock([](const MockRequest&) { return hang_reply(); });
  RunFixture fixture(mock);
  fixture.dir().write("config.toml", fmt::format("base-url = \"{}\"\nrequest-timeout = \"1s\"\n", mock.base_url()));
  const Case cases[] = {
      {"transfer handle", SyscallFaults().fail_from(Call::CurlEasyInit, 2),
       "tolvane: line 1: service unavailable (timed out)\n"
       "tolvane: error: cannot start the HTTP client: libcurl cannot make a transfer handle\n"},
      // The first URL handle checks the settings' base-url.
      {"URL handle", SyscallFaults().fail_from(Call::CurlUrl, 2),
       "tolvane: error: cannot start the HTTP client: libcurl cannot make a URL handle\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = fixture.options("one\ntwo\n");
    c.faults.apply_to(options);

    ProcessResult result = fixture.run({"filter", "Keep?", "--concurrency", "2"}, options);

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 2);
  }
}

// A wait or a drive of the transfers that libcurl refuses for want of memory
// or of the system's poll, in the middle of a run (by its sixth wait some
// records are written and others are in flight), or at its first wait, costs
// the run nothing: each record is sent once and answered, in order, and the
// run ends as it does when nothing is refused.
TEST(SystemCalls, AWaitOrDriveLibcurlRefusesForAMomentCostsTheRunNothing) {
  struct Case {
    std::string name;
    std::optional<SyscallFaults> faults;
  };
  const Case cases[] = {
      {"nothing refused", std::nullopt},
      {"the first wait's poll refused by the system", SyscallFaults().fail_once(Call::Poll, 1, ENOMEM)},
      {"a wait that fails inside libcurl", SyscallFaults().fail_once(Call::CurlMultiPoll, 6, CURLM_UNRECOVERABLE_POLL)},
      {"waits libcurl has no memory for, a few in a row",
       SyscallFaults().fail_times(Call::CurlMultiPoll, 5, 4, CURLM_OUT_OF_MEMORY)},
      {"a drive libcurl has no memory for", SyscallFaults().fail_once(Call::CurlMultiPerform, 6, CURLM_OUT_OF_MEMORY)},
      {"drives libcurl has no memory for, a few in a row",
       SyscallFaults().fail_times(Call::CurlMultiPerform, 5, 4, CURLM_OUT_OF_MEMORY)},
  };
  MockService mock(answer_by_record([](const std::string& text) { return noul_answer(probability_for(text)); }));
  RunFixture fixture(mock);
  std::string input, kept;
  std::vector<std::string> records;
  for (int i = 1; i <= 20; ++i) {
    records.push_back(fmt::format("{} {}", i % 3 == 0 ? "drop" : "keep", i));
    input += records.back() + "\n";
    if (i % 3 != 0) kept += records.back() + "\n";
  }
  std::sort(records.begin(), records.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = fixture.options(input);
    if (c.faults) c.faults->apply_to(options);
    const std::size_t sent_before = mock.request_count();

    ProcessResult result = fixture.run({"filter", "Keep?", "--concurrency", "4"}, options);

    EXPECT_EQ(result.out, kept);
    EXPECT_EQ(result.err, summary_line("20 records, 14 kept, 0 skipped, 0 failed"));
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> sent;
    for (const MockRequest& request : mock.requests()) {
      if (request.index >= sent_before) sent.push_back(record_text(request));
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, records);
  }
}

// A run whose service holds the reply sleeps in its waits until something
// is due: it waits for its transfers a few times while it starts the request
// and once more for the time limit that ends it, where a loop that did not
// sleep would wait thousands of times in that second.
TEST(SystemCalls, ARunWaitingForItsServiceSleepsUntilSomethingIsDue) {
  MockService mock([](const MockRequest&) { return hang_reply(); });
  RunFixture fixture(mock);
  ProcessOptions options = fixture.options("keep one\n");
  const std::string counts = fixture.dir().path() + "/counts";
  SyscallFaults().count_calls_in(counts).apply_to(options);

  ProcessResult result = fixture.run({"filter", "Keep?", "--max-time", "1s"}, options);

  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvane: stopped: time limit 1s reached; input from line 1 on was not processed\n" +
                            summary_line("0 records, 0 kept, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 3);
  const std::optional<unsigned> waits = calls_counted(counts, Call::CurlMultiPoll);
  ASSERT_TRUE(waits.has_value());
  EXPECT_LT(*waits, 100u);
}

// A refusal that lasts, or one that cannot pass (a bad handle, an error
// inside libcurl), ends the run with the reason, however long the service
// would take. The run waits for its transfers once before each drive and
// once for each refusal, and ends at the refusal past those it outlives: a
// loop that spun through the refusals would wait thousands of times. A
// refused drive carries no errno of its own, whatever an earlier call left.
TEST(SystemCalls, AWaitOrDriveLibcurlRefusesOnAndOnEndsTheRunWithItsReason) {
  struct Case {
    std::string name;
    SyscallFaults faults;
    std::string reason;
    unsigned waits;
  };
  const unsigned lasting = EventLoop::kRefusalsOutlived + 1;
  const Case cases[] = {
      {"every poll refused by the system", SyscallFaults().fail_from(Call::Poll, 1, ENOMEM),
       "libcurl cannot wait for its transfers: Cannot allocate memory (os error 12)", lasting},
      {"every wait from the third failing inside libcurl",
       SyscallFaults().fail_from(Call::CurlMultiPoll, 3, CURLM_UNRECOVERABLE_POLL),
       "libcurl cannot wait for its transfers: Unrecoverable error in select/poll", 2 + lasting},
      {"every drive from the second without memory",
       SyscallFaults().fail_from(Call::CurlMultiPerform, 2, CURLM_OUT_OF_MEMORY),
       "libcurl cannot drive its transfers: Out of memory", 1 + lasting},
      {"a wait refused for a bad handle", SyscallFaults().fail_once(Call::CurlMultiPoll, 3, CURLM_BAD_HANDLE),
       "libcurl cannot wait for its transfers: Invalid multi handle", 3},
      {"a drive refused for an error inside libcurl",
       SyscallFaults().fail_once(Call::CurlMultiPerform, 2, CURLM_INTERNAL_ERROR),
       "libcurl cannot drive its transfers: Internal error", 2},
  };
  MockService mock([](const MockRequest&) { return hang_reply(); });
  RunFixture fixture(mock);
  // Far beyond the program's patience with refusals, yet short enough that a
  // loop that wrongly goes on fails the test soon.
  fixture.dir().write("config.toml", fmt::format("base-url = \"{}\"\nrequest-timeout = \"20s\"\n", mock.base_url()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = fixture.options("keep one\nkeep two\n");
    const std::string counts = fixture.dir().path() + "/counts-" + std::to_string(&c - cases);
    SyscallFaults(c.faults).count_calls_in(counts).apply_to(options);

    ProcessResult result = fixture.run({"filter", "Keep?", "--concurrency", "2"}, options);

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tolvane: error: HTTP client failed: " + c.reason + "\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(calls_counted(counts, Call::CurlMultiPoll), c.waits);
  }
}

// A transfer libcurl refuses to take on is a connection that failed: it is
// tried again, and once the record's time is up it fails as such.
TEST(SystemCalls, ATransferLibcurlRefusesToTakeOnIsAConnectionThatFailed) {
  struct Case {
    std::string name;
    SyscallFaults faults;
    std::string timeout;
    std::string out;
    std::string err;
    int status;
  };
  MockService mock(answer_by_record([](const std::string& text) { return noul_answer(probability_for(text)); }));
  RunFixture fixture(mock);
  const Case cases[] = {
      {"once", SyscallFaults().fail_once(Call::CurlMultiAdd, 1, CURLM_OUT_OF_MEMORY), "60s", "keep one\n",
       summary_line("1 records, 1 kept, 0 skipped, 0 failed"), 0},
      {"every time", SyscallFaults().fail_from(Call::CurlMultiAdd, 1, CURLM_OUT_OF_MEMORY), "1s", "",
       "tolvane: line 1: service unavailable (connection failed)\n" +
           summary_line("1 records, 0 kept, 0 skipped, 1 failed"),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.dir().write("config.toml",
                        fmt::format("base-url = \"{}\"\nrequest-timeout = \"{}\"\n", mock.base_url(), c.timeout));
    ProcessOptions options = fixture.options("keep one\n");
    c.faults.apply_to(options);

    ProcessResult result = fixture.run({"filter", "Keep?"}, options);

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
  // Only the retry of the first run reached the service.
  EXPECT_EQ(mock.request_count(), 1u);
}

// Each call made for a file record of --read-files that fails: a status
// query or an open that fails is the record's failure with the error's kind,
// never a skip or an empty file; an interrupted open is made again; a close
// that fails loses nothing that was read.
TEST(SystemCalls, AFileRecordWhoseCallFailsIsReportedWithItsKind) {
  struct Case {
    std::string name;
    SyscallFaults faults;
    std::string out;
    std::string err;
    int status;
  };
  const std::string failed_a = summary_line("2 records, 1 kept, 0 skipped, 1 failed");
  const std::string both_kept = summary_line("2 records, 2 kept, 0 skipped, 0 failed");
  auto on_a = [] { return SyscallFaults().only_paths_containing("a.txt"); };
  const Case cases[] = {
      {"status: input/output error", on_a().fail_from(Call::Stat, 1, EIO), "b.txt\n",
       "tolvane: line 1: uncategorized error\n" + failed_a, 2},
      {"status: permission denied", on_a().fail_from(Call::Stat, 1, EACCES), "b.txt\n",
       "tolvane: line 1: permission denied\n" + failed_a, 2},
      {"status: not found", on_a().fail_from(Call::Stat, 1, ENOENT), "b.txt\n",
       "tolvane: line 1: not found\n" + failed_a, 2},
      {"status: a link loop", on_a().fail_from(Call::Stat, 1, ELOOP), "b.txt\n",
       "tolvane: line 1: filesystem loop or indirection limit (e.g. symlink loop)\n" + failed_a, 2},
      {"open: permission denied", on_a().fail_from(Call::Open, 1, EACCES), "b.txt\n",
       "tolvane: line 1: permission denied\n" + failed_a, 2},
      {"open: interrupted once", on_a().fail_once(Call::Open, 1, EINTR), "a.txt\nb.txt\n", both_kept, 0},
      {"read: interrupted once", on_a().fail_once(Call::Read, 1, EINTR), "a.txt\nb.txt\n", both_kept, 0},
      {"close after the whole file", on_a().fail_from(Call::Close, 1, EIO), "a.txt\nb.txt\n", both_kept, 0},
      {"close after a failed read", on_a().fail_from(Call::Read, 1, EACCES).fail_from(Call::Close, 1, EIO), "b.txt\n",
       "tolvane: line 1: permission denied\n" + failed_a, 2},
  };
  MockService mock(answer_by_record([](const std::string& text) { return noul_answer(probability_for(text)); }));
  RunFixture fixture(mock);
  fixture.dir().write("a.txt", "keep a");
  fixture.dir().write("b.txt", "keep b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = fixture.options("a.txt\nb.txt\n");
    c.faults.apply_to(options);

    ProcessResult result = fixture.run({"filter", "Keep?", "--read-files", "--concurrency", "1"}, options);

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

// A questions file that reads on and on is refused past a size far beyond
// any question set, as a file that cannot be read, instead of being read until
// memory runs out; a read that fails is refused alike, and one that is
// interrupted is made again. A close that fails loses nothing that was read.
// Nothing is sent for a refused set.
TEST(SystemCalls, AQuestionsFileIsReadWholeOrRefused) {
  struct Case {
    std::string name;
    std::string path;
    SyscallFaults faults;
    std::string out;
    std::string err;
    int status;
  };
  MockService mock(answer_by_record([](const std::string&) { return ok_answer(); }));
  RunFixture fixture(mock);
  const std::string questions = fixture.dir().write("questions.json", std::string(kMapQuestions));
  auto on_questions = [] { return SyscallFaults().only_paths_containing("questions.json"); };
  const std::string answered = "{\"record\":\"one\",\"answers\":" + ok_answer() + "}\n";
  const std::string answered_summary = summary_line("1 records, 1 answered, 0 skipped, 0 failed");
  const Case cases[] = {
      {"endless", "/dev/zero", SyscallFaults(), "",
       value_error("invalid value '/dev/zero' for '--questions-file <FILE>': file too large"), 2},
      {"a failed read", questions, on_questions().fail_from(Call::Read, 1, EIO), "",
       value_error("invalid value '" + questions + "' for '--questions-file <FILE>': uncategorized error"), 2},
      {"a failed read, then a failed close", questions,
       on_questions().fail_from(Call::Read, 1, EIO).fail_from(Call::Close, 1, ENOSPC), "",
       value_error("invalid value '" + questions + "' for '--questions-file <FILE>': uncategorized error"), 2},
      {"a failed close", questions, on_questions().fail_from(Call::Close, 1, EIO), answered, answered_summary, 0},
      {"an interrupted read", questions, on_questions().fail_once(Call::Read, 1, EINTR), answered, answered_summary, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = fixture.options("one\n");
    c.faults.apply_to(options);

    ProcessResult result = fixture.run({"map", "-f", c.path}, options);

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
  EXPECT_EQ(mock.request_count(), 2u);
}

}  // namespace

// The program's own threads at the edges: a run that ends while the input
// thread is still reading standard input, and threads the system refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <ostream>

#include "case_name.h"
#include "run_fixture.h"
#include "threads.h"

namespace {

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Runs `args` with standard input fed without end from a file of one long
// line written again and again, so that the input thread is copying a line
// whenever the run ends.
ProcessResult run_on_endless_input(const RunFixture& fixture, const std::vector<std::string>& args,
                                   int stdout_fd) {
  // 300 kB of text, but fewer characters than a record may hold.
  const std::string line = fixture.dir().write("line", repeated("\U0001F600", 75000) + "\n");
  std::vector<std::string> sh_args = {"-c", "line=$1; shift; while cat \"$line\"; do :; done | \"$0\" \"$@\"",
                                      TOLVANE_BINARY, line};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  ProcessOptions options = fixture.options(std::nullopt);
  options.stdout_fd = stdout_fd;
  ProcessResult result = run_process("/bin/sh", sh_args, options);
  result.err = normalise_elapsed(result.err);
  return result;
}

struct EndCase {
  const char* name;
  MockHandler handler;
  std::vector<std::string> options;
  bool output_closed;
  std::string err;
  int status;
  friend void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }
};

class InputThread : public testing::TestWithParam<EndCase> {};

// Whatever ends the run, the process ends with the run's own status and
// messages: nothing the input thread still uses is taken away under it.
TEST_P(InputThread, TheRunEndsCleanlyWhileStandardInputIsStillRead) {
  const EndCase& c = GetParam();
  MockService mock(c.handler);
  RunFixture fixture(mock);
  std::vector<std::string> args = {"filter", "Q", "--concurrency", "2"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  // The end races with the copying of a line, so it is tried a few times.
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(run);
    int out[2] = {-1, -1};
    if (c.output_closed) {
      ASSERT_EQ(::pipe(out), 0);
      ::close(out[0]);
    }
    ProcessResult result = run_on_endless_input(fixture, args, out[1]);
    if (out[1] >= 0) ::close(out[1]);
    ASSERT_EQ(result.err, c.err);
    ASSERT_EQ(result.status, c.status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, InputThread,
    testing::Values(
        EndCase{"AFatalReply",
                [](const MockRequest&) { return status_reply(401, R"({"error":{"message":"No key"}})"); },
                {},
                false,
                "tolvane: error: service error: 401 Unauthorized: No key\n",
                2},
        EndCase{"OutputClosedByItsReader", answer_by_record([](const std::string&) { return noul_answer(0.9); }), {},
                true, summary_line("1 records, 1 kept, 0 skipped, 0 failed"), 0},
        EndCase{"TheTimeLimit",
                [](const MockRequest&) { return hang_reply(); },
                {"--max-time", "300ms"},
                false,
                "tolvane: stopped: time limit 300ms reached; input from line 1 on was not processed\n" +
                    summary_line("0 records, 0 kept, 0 skipped, 0 failed"),
                3}),
    CaseName{});

}  // namespace

// The threads of tolvane while the service holds its only request: the file
// pool has started no worker without --read-files, and one for the one file
// read with it, however large the pool may grow.
TEST(FilePool, WorkersStartOnlyForFileReads) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> threads;  // sorted, the input thread left out
  };
  const std::vector<Case> cases = {
      {{}, {"tolvane"}},
      {{"--read-files"}, {"blocking", "tolvane"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "text records" : "file records");
    TempDir dir;
    const std::string pid_file = dir.path() + "/pid";
    std::mutex mutex;
    std::vector<std::string> threads;
    MockService mock([&](const MockRequest&) {
      std::vector<std::string> names = thread_names(std::stoi(read_file(pid_file)));
      std::erase(names, "input");
      std::sort(names.begin(), names.end());
      std::lock_guard lock(mutex);
      threads = names;
      return answer_reply(noul_answer(0.9));
    });
    RunFixture fixture(mock);
    fixture.dir().write("f", "text\n");
    std::vector<std::string> args = {"-c", "echo $$ > \"$1\"; shift; exec \"$0\" \"$@\"", TOLVANE_BINARY, pid_file,
                                     "filter", "Q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ProcessOptions options = fixture.options("f\n");
    options.env["TOLVANE_WORKER_THREADS"] = "50";
    ProcessResult result = run_process("/bin/sh", args, options);
    EXPECT_EQ(result.out, "f\n");
    EXPECT_EQ(result.status, 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads, c.threads);
  }
}

// Threads the system refuses, found by lowering tolvane's address-space limit
// (ulimit -v, in KiB) until its thread stacks no longer fit. The first input
// file holds one record, which names a file; the FIFO named after it holds the
// input thread in its open for good; standard output is closed, so the run
// ends after its first outcome. A worker of the file pool needs a stack of
// its own only while the input thread still has its stack.
TEST(ThreadStarts, RefusedThreadsEndInTheirOwnErrors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#endif
  MockService mock([](const MockRequest&) { return answer_reply(ok_answer()); });
  RunFixture fixture(mock);
  fixture.dir().write("f", "text\n");
  const std::string records = fixture.dir().write("records", "f\n");
  const std::string fifo = fixture.dir().path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto run_within = [&](long kib) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    ::close(out[0]);
    ProcessOptions options = fixture.options(std::nullopt);
    options.env["TOLVANE_WORKER_THREADS"] = "64";
    options.stdout_fd = out[1];
    ProcessResult result =
        run_process("/bin/sh",
                    {"-c", "ulimit -v \"$1\" && shift && exec \"$0\" \"$@\"", TOLVANE_BINARY, std::to_string(kib),
                     "map", "-q", std::string(kMapQuestions), "--read-files", records, fifo},
                    options);
    ::close(out[1]);
    result.err = normalise_elapsed(result.err);
    return result;
  };
  auto runs_normally = [](const ProcessResult& result) {
    return result.status == 0 && result.err == summary_line("1 records, 1 answered, 0 skipped, 0 failed");
  };

  // The lowest limit at which the run works, to within 128 KiB.
  long low = 4096, high = 1 << 20;
  ASSERT_TRUE(runs_normally(run_within(high)));
  while (high - low > 128) {
    const long middle = (low + high) / 2;
    (runs_normally(run_within(middle)) ? high : low) = middle;
  }
  // Just below it a thread is what the system refuses first: the file pool's
  // worker, then the input thread. Each refusal ends in its own error.
  const std::string input_refused = "tolvane: error: cannot read input: Resource temporarily unavailable (os error 11)\n";
  const std::string file_read_lost =
      "tolvane: line 1: other error\n" + summary_line("1 records, 0 answered, 0 skipped, 1 failed");
  bool seen_input_refused = false, seen_file_read_lost = false;
  for (long kib = high - 128; kib > high - 8192 && !(seen_input_refused && seen_file_read_lost); kib -= 128) {
    ProcessResult result = run_within(kib);
    seen_input_refused |= result.err == input_refused && result.status == 2;
    seen_file_read_lost |= result.err == file_read_lost && result.status == 0;
  }
  EXPECT_TRUE(seen_input_refused);
  EXPECT_TRUE(seen_file_read_lost);
}

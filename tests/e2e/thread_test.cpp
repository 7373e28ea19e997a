// The program's own threads at the edges: a run that ends while the input
// thread is still reading standard input, and threads the system refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include "run_fixture.h"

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

}  // namespace

// Whatever ends the run, the process ends with the run's own status and
// messages: nothing the input thread still uses is taken away under it.
TEST(InputThread, TheRunEndsCleanlyWhileStandardInputIsStillRead) {
  struct Case {
    std::string name;
    MockHandler handler;
    std::vector<std::string> options;
    bool output_closed;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"a fatal reply", [](const MockRequest&) { return status_reply(401, R"({"error":{"message":"No key"}})"); }, {},
       false, "tolvane: error: service error: 401 Unauthorized: No key\n", 2},
      {"output closed by its reader", answer_by_record([](const std::string&) { return noul_answer(0.9); }), {}, true,
       summary_line("1 records, 1 kept, 0 skipped, 0 failed"), 0},
      {"the time limit", [](const MockRequest&) { return hang_reply(); }, {"--max-time", "300ms"}, false,
       "tolvane: stopped: time limit 300ms reached; input from line 1 on was not processed\n" +
           summary_line("0 records, 0 kept, 0 skipped, 0 failed"),
       3},
  };
  // The end races with the copying of a line, so each end is tried a few times.
  constexpr int kRuns = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockService mock(c.handler);
    RunFixture fixture(mock);
    std::vector<std::string> args = {"filter", "Q", "--concurrency", "2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (int i = 0; i < kRuns; ++i) {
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
}

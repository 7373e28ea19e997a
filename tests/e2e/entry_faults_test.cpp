// The process entry when what it relies on is missing or refused: standard
// descriptors closed at start, a /dev/null that cannot be opened in their
// place, and worker counts that are no count. What the user sees is compared
// byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "run_fixture.h"
#include "syscall_faults.h"

namespace {

using Call = SyscallFaults::Call;

// Runs tolvane through the shell with `redirections` (say "<&-" to close
// standard input) applied to it alone.
ProcessResult run_redirected(const std::string& redirections, const std::vector<std::string>& args,
                             const ProcessOptions& options) {
  std::vector<std::string> shell_args = {"-c", "exec \"$0\" \"$@\" " + redirections, TOLVANE_BINARY};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  ProcessResult result = run_process("/bin/sh", shell_args, options);
  result.err = normalise_elapsed(result.err);
  return result;
}

// A run with a standard descriptor closed goes on as with that stream on
// /dev/null: input that reads as empty, output and messages that go nowhere,
// and the status of what the run did.
TEST(ProcessEntryFaults, ARunWithAClosedStandardDescriptorGoesOn) {
  struct Case {
    std::string redirections;
    std::vector<std::string> files;
    std::string out;
    std::string err;
    int status;
  };
  MockService mock(answer_by_record([](const std::string& text) { return noul_answer(text == "keep" ? 0.9 : 0.1); }));
  RunFixture fixture(mock);
  fixture.dir().write("in.txt", "keep\ndrop\n");
  const Case cases[] = {
      {"<&-", {}, "", summary_line("0 records, 0 kept, 0 skipped, 0 failed"), 1},
      {"<&-", {"in.txt"}, "keep\n", summary_line("2 records, 1 kept, 0 skipped, 0 failed"), 0},
      // Written to /dev/null: the kept record is no failed write.
      {">&-", {"in.txt"}, "", summary_line("2 records, 1 kept, 0 skipped, 0 failed"), 0},
      {"2>&-", {"in.txt"}, "keep\n", "", 0},
      {"<&- >&- 2>&-", {"in.txt"}, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    std::vector<std::string> args = {"filter", "Keep?", "--concurrency", "1"};
    args.insert(args.end(), c.files.begin(), c.files.end());

    ProcessResult result = run_redirected(c.redirections, args, fixture.options(std::nullopt));

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
  EXPECT_EQ(mock.request_count(), 8u);
}

// A closed descriptor that /dev/null cannot fill would be taken by the next
// file opened, and output or messages would land in it: the process ends
// before anything else, with the reason where standard error is still open.
TEST(ProcessEntryFaults, AClosedStandardDescriptorThatCannotBeFilledEndsTheProcess) {
  struct Case {
    std::string redirections;
    int code;
    std::string err;
  };
  MockService mock(answer_by_record([](const std::string&) { return noul_answer(0.9); }));
  RunFixture fixture(mock);
  fixture.dir().write("in.txt", "keep\n");
  const Case cases[] = {
      {"<&-", ENOENT,
       "tolvane: error: cannot open /dev/null for closed descriptor 0: No such file or directory (os error 2)\n"},
      {">&-", EACCES,
       "tolvane: error: cannot open /dev/null for closed descriptor 1: Permission denied (os error 13)\n"},
      {"2>&-", ENFILE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    ProcessOptions options = fixture.options(std::nullopt);
    SyscallFaults().only_paths_containing("/dev/null").fail_from(Call::Open, 1, c.code).apply_to(options);

    ProcessResult result = run_redirected(c.redirections, {"filter", "Keep?", "in.txt"}, options);

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 2);
  }
  EXPECT_EQ(mock.request_count(), 0u);
}

// A worker count that is no positive count in range stops the process before
// anything runs; one worker still reads many file records.
TEST(ProcessEntryFaults, WorkerCountsThatAreNoCountAreRefused) {
  MockService mock(answer_by_record([](const std::string&) { return ok_answer(); }));
  RunFixture fixture(mock);
  for (const std::string workers : {"", "2x", "-1", "+2", "4294967296"}) {
    SCOPED_TRACE(workers);
    ProcessOptions options = fixture.options("");
    options.env["TOLVANE_WORKER_THREADS"] = workers;

    ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions)}, options);

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tolvane: error: Failed building the Runtime: TOLVANE_WORKER_THREADS must be a positive "
                          "integer, not '" + workers + "'\n");
    EXPECT_EQ(result.status, 101);
  }

  std::string input, out;
  for (int i = 0; i < 6; ++i) {
    const std::string name = fmt::format("f{}.txt", i);
    fixture.dir().write(name, "text");
    input += name + "\n";
    out += fmt::format("{{\"record\":\"{}\",\"answers\":{}}}\n", name, ok_answer());
  }
  ProcessOptions options = fixture.options(input);
  options.env["TOLVANE_WORKER_THREADS"] = "1";

  ProcessResult result =
      fixture.run({"map", "-q", std::string(kMapQuestions), "--read-files", "--concurrency", "4"}, options);

  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, summary_line("6 records, 6 answered, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 0);
}

}  // namespace
